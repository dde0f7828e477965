#include "checks.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include "archive/zip_reader.h"
#include "files.h"
#include "package/storage_format.h"
#include "pugixml.hpp"

namespace torv_pack {
namespace zip = torv::zip;
namespace {

// The stub reads XML files up to this size.
constexpr std::size_t xml_limit = 8u << 20;

// Offset of the first byte that is not valid UTF-8 (a NUL counts: the stub
// reads the text up to it), or npos.
std::size_t invalid_utf8_at(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        unsigned c = p[i];
        if (c == 0) return i;
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra = (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 0;
        if (extra == 0 || i + extra >= n) return i;
        std::uint32_t code = c & (0x3F >> extra);
        for (std::size_t k = 1; k <= extra; ++k) {
            if (i + k >= n || (p[i + k] & 0xC0) != 0x80) return i;
            code = (code << 6) | (p[i + k] & 0x3F);
        }
        static const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (code < least[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return i;
        i += extra + 1;
    }
    return std::string::npos;
}

std::size_t line_at(const std::vector<std::uint8_t>& text, std::ptrdiff_t offset) {
    if (offset < 0) return 0;
    std::size_t end = std::min(static_cast<std::size_t>(offset), text.size());
    return 1 + static_cast<std::size_t>(
                   std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
}

std::string at_line(const std::vector<std::uint8_t>& text, const pugi::xml_node& node) {
    std::size_t line = line_at(text, node.offset_debug());
    return line == 0 ? std::string() : " at line " + std::to_string(line);
}

// Parses an XML file as the stub needs it (UTF-8, well-formed, no DTD);
// false after an error finding.
bool parse_xml(const std::vector<std::uint8_t>& bytes, const std::string& where, pugi::xml_document& doc,
               report& out) {
    if (bytes.size() >= 2 &&
        ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
        out.error(where, "is UTF-16 (a \"Unicode\" file): the stub reads UTF-8; save it as UTF-8");
        return false;
    }
    if (bytes.size() > xml_limit) {
        out.error(where, "is larger than the 8 MiB that the stub reads of an XML file");
        return false;
    }
    std::size_t bad = invalid_utf8_at(bytes.data(), bytes.size());
    if (bad != std::string::npos) {
        out.error(where, bytes[bad] == 0
                             ? "is not UTF-8 text: a NUL byte at offset " + std::to_string(bad)
                             : "is not UTF-8: invalid byte sequence at offset " + std::to_string(bad));
        return false;
    }
    pugi::xml_parse_result result = doc.load_buffer(
        bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_doctype | pugi::parse_declaration,
        pugi::encoding_utf8);
    if (!result) {
        out.error(where, std::string("is not well-formed XML: ") + result.description() + " at line " +
                             std::to_string(line_at(bytes, result.offset)));
        return false;
    }
    for (pugi::xml_node node : doc.children()) {
        if (node.type() == pugi::node_doctype) {
            out.error(where, "has a DOCTYPE: the stub refuses a document with a DTD");
            return false;
        }
        if (node.type() == pugi::node_declaration) {
            std::string encoding = node.attribute("encoding").value();
            std::string folded = encoding;
            for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (!encoding.empty() && folded != "utf-8")
                out.warning(where, "declares the encoding " + encoding + ", but the stub reads it as UTF-8");
        }
    }
    return true;
}

// Counts what an entry yields: extract checks its method, size and CRC.
class null_sink final : public zip::sink {
public:
    void write(const std::uint8_t*, std::size_t) override {}
};

class stream_sink final : public zip::sink {
public:
    explicit stream_sink(const std::string& path)
        : out(native_path(path), std::ios::binary | std::ios::trunc) {}
    void write(const std::uint8_t* data, std::size_t n) override {
        if (!out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n)))
            throw zip::error("cannot write a scratch file (is the disk full?)");
    }
    void close() {
        out.close();
        if (!out) throw zip::error("cannot write a scratch file (is the disk full?)");
    }

private:
    std::ofstream out;
};

std::string text_of(const pugi::xml_node& node) { return node.text().get(); }

class package_checker {
public:
    package_checker(const std::vector<std::uint8_t>& meta, const std::string& meta_where,
                    const std::shared_ptr<torv::byte_source>& content, const std::string& content_where,
                    const std::string& scratch_near, report& out)
        : meta(meta),
          meta_where(meta_where),
          content(content),
          content_where(content_where),
          scratch_near(scratch_near),
          out(out) {}

    package_facts run() {
        bool meta_ok = check_meta();
        open_content();
        if (!meta_ok) return facts;
        check_named_entries();
        return facts;
    }

private:
    bool check_meta() {
        if (!parse_xml(meta, meta_where, doc, out)) return false;
        pugi::xml_node root = doc.document_element();
        if (std::strcmp(root.name(), "meta") != 0) {
            out.error(meta_where, std::string("the root element is <") + root.name() +
                                      ">, not <meta>: the stub finds nothing in it");
            return false;
        }
        static const char* const known[] = {"getopt",       "marker",  "splash",     "content",
                                            "title",        "message", "progress",   "alien",
                                            "localization", "extract", "same-signer"};
        for (pugi::xml_node child : root.children()) {
            if (child.type() != pugi::node_element) continue;
            bool listed = std::any_of(std::begin(known), std::end(known),
                                      [&](const char* name) { return std::strcmp(name, child.name()) == 0; });
            if (!listed)
                out.warning(meta_where, std::string("unknown element <") + child.name() + ">" +
                                            at_line(meta, child) + ": the stub ignores it");
        }
        bool alien = !doc.select_nodes("/meta/alien").empty();
        pugi::xpath_node marker = doc.select_node("/meta/marker");
        if (!alien && !marker)
            out.warning(meta_where, "no <marker>: the package will run as a plug-in host and unpack nothing");
        // An empty marker names the package's own directory, which exists.
        if (!alien && marker && text_of(marker.node()).empty())
            out.warning(meta_where, "<marker> is empty" + at_line(meta, marker.node()) +
                                        ": it names the package's own directory, which always exists, so the "
                                        "package will run as a plug-in host and unpack nothing");
        for (const pugi::xpath_node& option : doc.select_nodes("/meta/getopt[@name]")) {
            std::string name = option.node().attribute("name").value();
            if (name == "nsev")
                out.warning(meta_where,
                            "<getopt name=\"nsev\">" + at_line(meta, option.node()) +
                                ": the stub ignores it (nsev is taken only from its command line)");
        }
        for (const pugi::xpath_node& option : doc.select_nodes("/meta/getopt[not(@name)]"))
            out.warning(meta_where, "<getopt>" + at_line(meta, option.node()) +
                                        " has no name attribute: the stub ignores it");
        return true;
    }

    void open_content() {
        if (!content) return;
        try {
            archive.reset(new zip::archive(*content));
            for (std::uint32_t i = 0; i < archive->count(); ++i) {
                null_sink sink;
                archive->extract(i, sink);
            }
        } catch (const zip::error& failure) {
            out.error(content_where, failure.description());
            archive.reset();
            content_broken = true;
        }
    }

    // The entry that an element names, or false after an error finding.
    bool find_named(const std::string& tag, const pugi::xml_node& node, const std::string& name,
                    std::uint32_t& index) {
        std::string element = "<" + tag + ">" + name + "</" + tag + ">" + at_line(meta, node);
        if (content_broken) return false;
        if (!archive) {
            out.error(meta_where, element + ": the package has no content archive");
            return false;
        }
        if (name.empty() || !archive->find(name, index)) {
            out.error(meta_where, element + ": the content archive " + content_where + " has no entry " +
                                      (name.empty() ? "of an empty name" : name));
            return false;
        }
        return true;
    }

    bool read_entry(std::uint32_t index, std::vector<std::uint8_t>& bytes) {
        try {
            zip::memory_sink sink;
            archive->extract(index, sink);
            bytes = sink.bytes();
            return true;
        } catch (const zip::error& failure) {
            out.error(content_where, failure.description());
            return false;
        }
    }

    void check_named_entries() {
        // Catalogs first: a catalog may turn the splash name into a
        // picture per language.
        std::set<std::string> splash_names;
        std::string splash;
        pugi::xpath_node splash_node = doc.select_node("/meta/splash");
        if (splash_node) splash = text_of(splash_node.node());
        for (const pugi::xpath_node& item : doc.select_nodes("/meta/localization")) {
            std::string name = text_of(item.node());
            std::uint32_t index = 0;
            if (!find_named("localization", item.node(), name, index)) continue;
            std::vector<std::uint8_t> bytes;
            if (!read_entry(index, bytes)) continue;
            pugi::xml_document catalog;
            std::string where = content_where + ": " + name;
            if (!parse_xml(bytes, where, catalog, out)) continue;
            bool any = false;
            for (const pugi::xpath_node& c : catalog.select_nodes("//catalog[@locale]")) {
                if (std::strtoul(c.node().attribute("locale").value(), nullptr, 10) == 0) continue;
                any = true;
                if (splash.empty()) continue;
                for (const pugi::xpath_node& m : c.node().select_nodes("msg[@name]"))
                    if (splash == m.node().attribute("name").value()) splash_names.insert(text_of(m.node()));
            }
            if (!any)
                out.warning(
                    where, "has no <catalog locale=\"...\"> element with a locale number: it gives no texts");
        }
        if (!splash.empty()) {
            if (splash_names.empty()) splash_names.insert(splash);
            for (const std::string& name : splash_names) {
                std::uint32_t index = 0;
                if (!find_named("splash", splash_node.node(), name, index)) continue;
                std::vector<std::uint8_t> bytes;
                if (!read_entry(index, bytes)) continue;
                static const std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
                if (bytes.size() < sizeof png || std::memcmp(bytes.data(), png, sizeof png) != 0)
                    out.error(content_where + ": " + name, "is not a PNG picture: the stub shows no splash");
            }
        }
        for (const pugi::xpath_node& item : doc.select_nodes("/meta/extract")) {
            std::string name = text_of(item.node());
            std::uint32_t index = 0;
            if (find_named("extract", item.node(), name, index)) check_nested(index, name);
        }
    }

    // A nested archive is unpacked onto the user's disk: every entry is
    // read and its name held to the extraction's rules.
    void check_nested(std::uint32_t index, const std::string& name) {
        std::string where = content_where + ": " + name;
        try {
            std::shared_ptr<torv::byte_source> source;
            std::unique_ptr<scratch_file> scratch;
            const zip::entry& e = archive->at(index);
            if (e.is_stored()) {
                source = std::make_shared<torv::range_source>(content, archive->stored_data_offset(index),
                                                              e.uncompressed_size);
            } else {
                scratch.reset(new scratch_file(scratch_near));
                stream_sink sink(scratch->path());
                archive->extract(index, sink);
                sink.close();
                source = std::make_shared<input_file>(scratch->path());
            }
            zip::archive nested(*source);
            for (std::uint32_t i = 0; i < nested.count(); ++i) {
                const zip::entry& inner = nested.at(i);
                zip::check_entry_path(inner.name);
                if (zip::compare_names(inner.name, "setup.exe") == 0) {
                    facts.delivers_setup = true;
                    zip::memory_sink sink;
                    nested.extract(i, sink);
                    torv::storage::certificate_table table;
                    if (!torv::storage::find_certificate_table(sink.bytes().data(), sink.bytes().size(),
                                                               table))
                        out.error(where,
                                  inner.name +
                                      " has no certificate table (it is not signed): the stub refuses to "
                                      "start it (exit 3)");
                } else {
                    null_sink sink;
                    nested.extract(i, sink);
                }
            }
        } catch (const zip::error& failure) {
            out.error(where, failure.description());
        }
    }

    const std::vector<std::uint8_t>& meta;
    std::string meta_where;
    std::shared_ptr<torv::byte_source> content;
    std::string content_where;
    std::string scratch_near;
    report& out;
    pugi::xml_document doc;
    std::unique_ptr<zip::archive> archive;
    bool content_broken = false;
    package_facts facts;
};

}  // namespace

bool report::failed(bool strict) const {
    return std::any_of(list.begin(), list.end(), [strict](const finding& f) { return f.error || strict; });
}

package_facts check_package(const std::vector<std::uint8_t>& meta, const std::string& meta_where,
                            const std::shared_ptr<torv::byte_source>& content,
                            const std::string& content_where, const std::string& scratch_near, report& out) {
    return package_checker(meta, meta_where, content, content_where, scratch_near, out).run();
}

void check_table_size(std::uint64_t table_size, const package_facts& facts, const std::string& where,
                      report& out) {
    if (facts.delivers_setup || table_size <= signature_check_limit) return;
    out.warning(where,
                "the certificate table (signature and storage) is " + std::to_string(table_size) +
                    " bytes, more than 64 MiB, and no nested archive delivers a setup.exe: the copy that "
                    "the stub checks fails its signature check under Wine (exit 3); put a signed setup.exe "
                    "into a nested archive");
}

}  // namespace torv_pack
