/*
 * Checks the online section of meta.xml before a package is written, and describes for verify what
 * the stub will do with it. Both entry points parse the bytes into a pugixml document of their own
 * and yield nothing when there is no /meta/alien. check_online hands the work to a short-lived
 * online_checker, whose run() parses first and then calls the separate checks, which share that
 * document and add findings to the caller's report. One failed check does not stop the next, so a
 * run can report several problems. online_settings judges nothing: it builds text from the same
 * elements, with placeholder words for values not known yet.
 */
#include "online_checks.h"

#include <cctype>
#include <cstring>

#include "pugixml.hpp"

namespace torv_pack {
namespace {

// The elements the online mode reads, by their parent.
struct level {
    const char* parent;
    std::vector<const char*> children;
};
// check_unknown looks up each parent here and name_unknown takes its suggestions from here, so an
// element the stub learns to read must be added or it is reported as ignored. <wex-request> has no
// row of its own, which leaves its content unchecked.
const level levels[] = {{"alien", {"target", "download", "wex-request", "launch"}},
                        {"download", {"product"}},
                        {"launch", {"module", "params"}}};

// The service's default object path (option wex-path).
const char default_service_path[] = "wsvexhubtools/wsvexhub.asmx";

// Text of blanks alone gives an empty string. Past that test a last non-blank must exist, so the
// length is sound: for "  app\r\n" first is 2, the last is 4, and 3 characters are kept.
std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A missing element and a blank one both come back as "", so callers that must tell them apart
// query the node themselves.
std::string text_at(const pugi::xml_document& doc, const char* query) {
    pugi::xpath_node node = doc.select_node(query);
    return node ? trimmed(node.node().text().get()) : std::string();
}

// Only text is folded, so head has to be given in lower case. The cast matters because tolower is
// undefined for negative char values, which UTF-8 bytes can be.
bool starts_with_folded(const std::string& text, const std::string& head) {
    if (text.size() < head.size()) return false;
    for (std::size_t i = 0; i < head.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != head[i]) return false;
    return true;
}

bool ends_with_folded(const std::string& text, const std::string& tail) {
    // The size test has to come first: the unsigned subtraction would wrap for a text shorter than
    // tail.
    return text.size() >= tail.size() && starts_with_folded(text.substr(text.size() - tail.size()), tail);
}

// pugixml copies the buffer, so meta stays unchanged. A document without a root element yields an
// empty name and fails the comparison instead of crashing.
bool parse_meta(const std::vector<std::uint8_t>& meta, pugi::xml_document& doc) {
    return doc.load_buffer(meta.data(), meta.size(), pugi::parse_default, pugi::encoding_utf8) &&
           std::strcmp(doc.document_element().name(), "meta") == 0;
}

// Where a product element's file lands below the target, as the stub
// joins it: path, "/", name.
std::string landing_path(const pugi::xml_node& product) {
    return std::string(product.attribute("path").value()) + "/" + product.attribute("name").value();
}

// Whether the product element's file is TARGET\product.xml, the file the
// stub then reads: an empty path (or one of separators and "." alone).
bool lands_as_product_xml(const pugi::xml_node& product) {
    std::string path = product.attribute("path").value();
    for (char c : path)
        if (c != '/' && c != '\\' && c != '.') return false;
    std::string name = product.attribute("name").value();
    // 11 is the length of "product.xml"; together with the prefix test it makes this a whole-name
    // comparison that ignores case, so Product.XML passes and product.xml.bak does not.
    return name.size() == 11 && starts_with_folded(name, "product.xml");
}

// Serves one run over one meta.xml. The constructor only stores its arguments; the document is
// empty until run() has parsed it, so the private checks must not be called before that.
class online_checker {
public:
    online_checker(const std::vector<std::uint8_t>& meta, const std::string& meta_where, bool allow_http,
                   report& out)
        : meta(meta), meta_where(meta_where), allow_http(allow_http), out(out) {}

    void run() {
        // Leaves without a finding when the text does not parse or has no <alien>; the checks
        // below can therefore rely on that element being there.
        if (!parse_meta(meta, doc) || !doc.select_node("/meta/alien")) return;
        check_unknown();
        check_product();
        check_module();
        check_base_url();
        if (!doc.select_node("/meta/alien/target"))
            out.warning(meta_where,
                        "<alien> has no <target>: the product's files go into the run's working directory, "
                        "which the stub removes when the module ends (unless -do-not-clean)");
        for (const char* other : {"marker", "extract", "content", "content-sha256"})
            if (pugi::xpath_node node = doc.select_node((std::string("/meta/") + other).c_str()))
                out.warning(meta_where, "<" + std::string(other) + ">" + at_line(meta, node.node()) +
                                            ": the online mode (<alien>) does not use it");
    }

private:
    void check_unknown() {
        for (const level& l : levels) {
            const bool top = std::strcmp(l.parent, "alien") == 0;
            // The first row is <alien> itself, the other rows are its children, hence the two
            // forms of the query: "launch" becomes /meta/alien/launch.
            std::string query = top ? "/meta/alien" : std::string("/meta/alien/") + l.parent;
            pugi::xpath_node parent = doc.select_node(query.c_str());
            if (!parent) continue;
            for (pugi::xml_node child : parent.node().children()) {
                // Text and comments between the elements are nodes too and must not be reported as
                // unknown names.
                if (child.type() != pugi::node_element) continue;
                bool known = false;
                for (const char* name : l.children) known = known || std::strcmp(name, child.name()) == 0;
                if (!known) name_unknown(child, l.parent);
            }
        }
    }

    // An element the online mode does not read where it stands: named with
    // the element meant, or with the place it belongs.
    void name_unknown(const pugi::xml_node& child, const char* parent) {
        std::string unknown = "unknown element <" + std::string(child.name()) + "> in <" + parent + ">" +
                              at_line(meta, child) + ": the stub ignores it";
        const char* near = nullptr;
        const char* home = nullptr;
        for (const level& l : levels)
            for (const char* name : l.children) {
                // An exact match here belongs to another parent, since check_unknown has already
                // accepted the names of this one. For <module> directly in <alien>, home becomes
                // "launch".
                if (std::strcmp(name, child.name()) == 0) home = l.parent;
                // The first close name is kept until one from the element's own parent turns up,
                // which replaces it. Names of up to three letters are left out because a distance
                // of 2 would fit too many words.
                if (std::strlen(name) > 3 && name_distance(child.name(), name) <= 2 &&
                    (near == nullptr || std::strcmp(l.parent, parent) == 0))
                    near = name;
            }
        // An exact name in the wrong place says more than a similar spelling, so it is tried
        // first.
        if (home != nullptr)
            out.warning(meta_where,
                        unknown + " (the stub reads <" + child.name() + "> only inside <" + home + ">)");
        else if (near != nullptr)
            out.warning(meta_where, unknown + " (did you mean <" + near + ">?)");
        else
            out.warning(meta_where, unknown);
    }

    void check_product() {
        pugi::xpath_node product = doc.select_node("/meta/alien/download/product");
        if (!product) {
            out.error(
                meta_where,
                "<alien> has no <download><product name=\"product.xml\" path=\"\"/></download>: the stub "
                "fetches no product description and ends with 2 (\"No product specified\")");
            return;
        }
        pugi::xml_node p = product.node();
        // This tests presence, not content: path="" is a valid value and passes, while a missing
        // path attribute is an error.
        if (!p.attribute("name") || !p.attribute("path")) {
            out.error(meta_where,
                      "<product>" + at_line(meta, p) +
                          " needs both attributes name and path (path=\"\" for the top of the base "
                          "URL): without them the stub fetches nothing and ends with 2");
            return;
        }
        if (!lands_as_product_xml(p))
            out.error(meta_where, "<product name=\"" + std::string(p.attribute("name").value()) +
                                      "\" path=\"" + p.attribute("path").value() + "\">" + at_line(meta, p) +
                                      ": the stub downloads it to TARGET\\" + landing_path(p) +
                                      " but reads the product description from TARGET\\product.xml; name it "
                                      "product.xml with path=\"\"");
    }

    void check_module() {
        pugi::xpath_node module = doc.select_node("/meta/alien/launch/module");
        if (!module) {
            out.error(meta_where,
                      "<alien> has no <launch><module>: the stub fetches the product and then starts nothing "
                      "(\"No file to launch specified\", exit 2); name the program to start, relative to the "
                      "target, for example <launch><module>app\\setup.exe</module></launch>");
            return;
        }
        std::string path = trimmed(module.node().text().get());
        // A size of 4 is ".exe" with no name before it. An empty <module> also ends up here, so
        // the next branch may read path[0].
        if (!ends_with_folded(path, ".exe") || path.size() == 4)
            out.error(meta_where,
                      "<module>" + path + "</module>" + at_line(meta, module.node()) +
                          ": not a program named .exe: the stub starts only a signed .exe as the "
                          "module (\"The module is not a program (.exe) - not started\", exit 2)");
        else if (path.find(':') != std::string::npos || path[0] == '\\' || path[0] == '/')
            out.error(meta_where, "<module>" + path + "</module>" + at_line(meta, module.node()) +
                                      ": not a path below the target: the stub starts TARGET followed by "
                                      "this text, which names no file");
    }

    // The stub gets its base URL from the base-url option or from the service's answer, so one of
    // the two must be there. With the option present the request goes unused, and the URL itself
    // is then examined.
    void check_base_url() {
        pugi::xpath_node option = doc.select_node("/meta/getopt[@name='base-url']");
        pugi::xpath_node request = doc.select_node("/meta/alien/wex-request/*");
        // Kept apart from request so that an empty <wex-request> beside a base-url option still
        // gets the warning.
        pugi::xpath_node holder = doc.select_node("/meta/alien/wex-request");
        if (!option && !request) {
            out.error(meta_where,
                      "<alien> has no element inside <wex-request>: the stub has no request for the "
                      "registration service and ends with 2 (\"No request node\") unless the user gives "
                      "-base-url; put the service's SOAP request inside <wex-request>, or skip the service "
                      "with <getopt name=\"base-url\">https://.../</getopt>");
            return;
        }
        if (option && holder)
            out.warning(meta_where, "<wex-request>" + at_line(meta, holder.node()) +
                                        ": <getopt name=\"base-url\"> is given, so the stub never asks the "
                                        "registration service");
        if (request && !option && request.node().select_node("following-sibling::*"))
            out.warning(meta_where, "<wex-request>" + at_line(meta, holder.node()) +
                                        " holds more than one element: the stub sends only the first, <" +
                                        request.node().name() + ">");
        if (!option) return;
        std::string url = trimmed(option.node().text().get());
        std::string element = "<getopt name=\"base-url\">" + url + "</getopt>" + at_line(meta, option.node());
        if (starts_with_folded(url, "http://")) {
            const std::string danger =
                ": over plain http:// whoever answers, or anybody on the way, chooses the product "
                "description and every file that is not a program (programs and libraries must still be "
                "signed)";
            if (allow_http)
                out.warning(meta_where, element + danger + " (allowed by --allow-http)");
            else
                out.error(meta_where, element + danger + "; use an https:// base URL, or pass --allow-http");
        } else if (!starts_with_folded(url, "https://")) {
            out.error(meta_where, element + ": not an https:// (or http://) URL: the stub fetches nothing");
        }
        if (!url.empty() && url.back() != '/')
            out.warning(meta_where, element +
                                        ": does not end with \"/\": the stub puts each file's path right "
                                        "after it (a file in app/ is fetched from " +
                                        url + "app/...)");
    }

    // A reference, like out below: both belong to the caller and must outlive the checker, which
    // holds for the temporary in check_online.
    const std::vector<std::uint8_t>& meta;
    std::string meta_where;
    bool allow_http;
    report& out;
    pugi::xml_document doc;
};

}  // namespace

void check_online(const std::vector<std::uint8_t>& meta, const std::string& meta_where, bool allow_http,
                  report& out) {
    online_checker(meta, meta_where, allow_http, out).run();
}

// Parses meta again and needs no earlier check_online, so it also has to cope with missing
// elements, which show up as empty text.
std::string online_settings(const std::vector<std::uint8_t>& meta) {
    pugi::xml_document doc;
    if (!parse_meta(meta, doc) || !doc.select_node("/meta/alien")) return std::string();
    std::string target = text_at(doc, "/meta/alien/target");
    if (target.empty())
        target = "the run's working directory (removed when the module ends)";
    else if (target.back() != '\\' && target.back() != '/')
        target += "\\";
    std::string base = text_at(doc, "/meta/getopt[@name='base-url']");
    std::string lines = "online mode (<alien>):\n  target: " + target + "\n";
    if (!base.empty()) {
        lines += "  base URL: " + base + " (from <getopt name=\"base-url\">; the service is not asked)\n";
    } else {
        std::string host = text_at(doc, "/meta/getopt[@name='wex-host']");
        std::string path = text_at(doc, "/meta/getopt[@name='wex-path']");
        // The default has no leading slash because the line below puts one between host and path.
        if (path.empty()) path = default_service_path;
        pugi::xpath_node request = doc.select_node("/meta/alien/wex-request/*");
        lines += "  base URL: the answer of the registration service, POST https://" +
                 (host.empty() ? std::string("HOST") : host) + "/" + path +
                 (host.empty() ? " (HOST: -wex-host, else the stub's build setting TORV_WEX_HOST)" : "") +
                 ", without its first four characters\n  request: <" +
                 (request ? request.node().name() : "") + "> as it stands in <wex-request>\n";
        // The real address comes only with the service's answer, so the later lines print this
        // word in its place.
        base = "BASE";
    }
    pugi::xpath_node product = doc.select_node("/meta/alien/download/product");
    if (product) lines += "  product description: " + base + landing_path(product.node()) + "\n";
    std::string module = text_at(doc, "/meta/alien/launch/module");
    std::string params = text_at(doc, "/meta/alien/launch/params");
    std::string folder = target.back() == '\\' || target.back() == '/' ? target : "WORKDIR\\";
    lines += "  start-up files: each <file name=NAME path=PATH startup=\"true\"> of product.xml, from " +
             base + " + PATH/NAME to " + folder + "PATH\\NAME\n";
    lines += "  module: \"" + folder + module + "\"" + (params.empty() ? "" : " " + params) +
             " --fileserver=" + base + "\n";
    lines += "  exit code: the module's\n";
    return lines;
}

}  // namespace torv_pack
