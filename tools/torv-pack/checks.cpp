/*
 * Examines a package before it is released: it parses the XML settings, reads the content archive
 * and the nested archives that <extract> names, and reports what the stub would refuse, ignore or
 * never run. check_package hands its arguments to a package_checker, whose run goes through the
 * settings, the content archive, the plug-in folder and the named entries, and last asks whether
 * anything would start. Each step relies on members that earlier ones set, so their order matters.
 * Findings go into the caller's report, while package_facts carries signers, catalog keys and the
 * like to later checks such as check_same_signer and check_table_size.
 */
#include "checks.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include "archive/solid_stream.h"
#include "archive/zip_reader.h"
#include "files.h"
#include "package/storage_format.h"
#include "pugixml.hpp"
#include "signatures.h"

namespace torv_pack {
namespace zip = torv::zip;
namespace {

// What a package without a marker does: elevated (as its manifest asks) and
// started from anywhere but its own working directory, it takes no orders
// from its folder and unpacks and launches as with a marker.
const char* const marker_less_run =
    "without administrator rights the package runs as a plug-in host and unpacks nothing; elevated, it "
    "unpacks and launches as with a marker, and its started copy hosts the plug-ins";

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
        // The lead byte tells how many bytes follow: 0xC3 gives one, 0xE2 two, 0xF0 three. A
        // continuation byte in this place, such as 0x80, gives 0 and is refused.
        std::size_t extra = (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 0;
        if (extra == 0 || i + extra >= n) return i;
        // The mask keeps the lead byte's payload, 5, 4 or 3 bits for 1, 2 or 3 further bytes. For
        // C3 A9 that is 3, and the next step makes (3 << 6) | 0x29 = 0xE9.
        std::uint32_t code = c & (0x3F >> extra);
        for (std::size_t k = 1; k <= extra; ++k) {
            if (i + k >= n || (p[i + k] & 0xC0) != 0x80) return i;
            code = (code << 6) | (p[i + k] & 0x3F);
        }
        // The smallest code that needs each length, indexed by the number of further bytes. C0 80
        // decodes to 0, which is below 0x80, so this overlong form is refused, as are surrogates
        // and codes above 0x10FFFF.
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

}  // namespace

// The text must be the very buffer that the node's document was parsed from, because the node only
// knows its offset there. The result starts with a space, or is empty when the line is unknown, so
// callers can append it without a test.
std::string at_line(const std::vector<std::uint8_t>& text, const pugi::xml_node& node) {
    std::size_t line = line_at(text, node.offset_debug());
    return line == 0 ? std::string() : " at line " + std::to_string(line);
}

namespace {

// Parses an XML file as the stub needs it (UTF-8, well-formed, no DTD);
// false after an error finding.
bool parse_xml(const std::vector<std::uint8_t>& bytes, const std::string& where, pugi::xml_document& doc,
               report& out) {
    // Tested before the UTF-8 check, which would refuse these bytes too but could only name an
    // invalid sequence at offset 0.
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
    // pugixml leaves out DOCTYPE and declaration nodes by default; the two extra flags keep them
    // for the loop below. Naming the encoding stops pugixml from guessing another one.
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
            // The name is compared in lower case, so "UTF-8" passes. Another encoding is only a
            // warning, because the bytes have already proved to be valid UTF-8.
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

// Whether an MSI (a compound file) holds the stream in which Authenticode
// keeps its signature: the stream's name in UTF-16 in the file's directory.
class msi_signature_finder final : public zip::sink {
public:
    // Works on the stream block by block, so that a large MSI need not be held in memory. Once the
    // name is found, later blocks are ignored.
    void write(const std::uint8_t* data, std::size_t n) override {
        if (found) return;
        window.insert(window.end(), data, data + n);
        found = std::search(window.begin(), window.end(), std::begin(name), std::end(name)) != window.end();
        // The tail is kept because the name may be split between two blocks. If one block ends
        // with its first 20 bytes, they are still in the window when the other 14 arrive.
        if (window.size() > sizeof name) window.erase(window.begin(), window.end() - sizeof name);
    }
    bool found = false;

private:
    // Each character is its low byte followed by 0, with no terminator: 17 units, 34 bytes.
    static constexpr std::uint8_t name[] = {5,   0, 'D', 0, 'i', 0, 'g', 0, 'i', 0, 't', 0,
                                            'a', 0, 'l', 0, 'S', 0, 'i', 0, 'g', 0, 'n', 0,
                                            'a', 0, 't', 0, 'u', 0, 'r', 0, 'e', 0};
    std::vector<std::uint8_t> window;
};

// Writes an entry to a file on disk. Failures are thrown as zip::error, so the handler that
// catches archive errors in check_nested reports them as well.
class stream_sink final : public zip::sink {
public:
    // A failed open is not tested here; it shows at the first write or, for an empty entry, in
    // close.
    explicit stream_sink(const std::string& path)
        : out(native_path(path), std::ios::binary | std::ios::trunc) {}
    void write(const std::uint8_t* data, std::size_t n) override {
        if (!out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n)))
            throw zip::error("cannot write a scratch file (is the disk full?)");
    }
    // Has to be called before the file is read back. It flushes the buffered bytes, and the
    // destructor alone would let a failed flush pass unnoticed.
    void close() {
        out.close();
        if (!out) throw zip::error("cannot write a scratch file (is the disk full?)");
    }

private:
    std::ofstream out;
};

// A missing node gives an empty string, so callers that treat missing and empty alike need no test
// of their own.
std::string text_of(const pugi::xml_node& node) { return node.text().get(); }

}  // namespace

// Edits (a letter added, dropped or changed, case aside) between two names.
std::size_t name_distance(const std::string& a, const std::string& b) {
    // One row is enough: after round i, row[j] is the distance between the first i letters of a
    // and the first j of b. Before the first round a has no letters, so j letters must be added.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t above = row[j];
            bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
            // The three choices are dropping a letter of a, adding one of b, and matching or
            // changing one. diagonal holds the previous round's row[j - 1], which this round has
            // already overwritten. "extrct" against "extract" comes to 1.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

namespace {

// A path inside an archive with '/' between its parts and no '/' at the end.
std::string archive_path(std::string path) {
    // Settings may be written with backslashes, so "plugins\" and "plugins/" both become
    // "plugins".
    std::replace(path.begin(), path.end(), '\\', '/');
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

// True when the entry is the path or lies below it, as the file system of
// the user's machine compares names.
bool at_or_below(const std::string& entry, const std::string& path) {
    // An empty path matches nothing, so a missing marker never counts as delivered.
    if (path.empty() || entry.size() < path.size()) return false;
    if (torv::zip::compare_names(entry.substr(0, path.size()), path) != 0) return false;
    // The next character must be a slash: with the path "data", "data/x" lies below it but
    // "database" does not.
    return entry.size() == path.size() || entry[path.size()] == '/';
}

// Holds the state of one check and is meant for a single run. It keeps references to the settings'
// bytes and to the report, so both must outlive it.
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
        // The content archive is read even when the settings are bad, so that one run reports the
        // faults of both. The steps after that need a usable document and are left out.
        bool meta_ok = check_meta();
        open_content();
        if (!meta_ok) return facts;
        facts.same_signer = static_cast<bool>(doc.select_node("/meta/same-signer"));
        pugi::xpath_node title = doc.select_node("/meta/title");
        facts.titled = title && !text_of(title.node()).empty();
        // Has to come before the named entries, because is_plugin_file compares the entries of
        // nested archives with plugin_dir.
        find_plugin_dir();
        check_named_entries();
        // After an error the package is refused already, for a reason of its own.
        if (!content_broken && !out.failed(false)) check_something_runs();
        return facts;
    }

private:
    // Where the stub looks for plug-in files, as a path inside the working
    // directory; empty when it lies elsewhere (an absolute plugins-dir).
    void find_plugin_dir() {
        plugin_dir = "plugins";
        pugi::xpath_node option = doc.select_node("/meta/getopt[@name='plugins-dir']");
        if (!option) return;
        std::string name = text_of(option.node());
        // A drive letter or a leading double backslash marks a path outside the package. The empty
        // plugin_dir then makes is_plugin_file refuse every entry.
        if ((name.size() > 2 && name[1] == ':') || name.compare(0, 2, "\\\\") == 0)
            plugin_dir.clear();
        else
            plugin_dir = archive_path(name);
    }

    // The launch of an unpacked package must reach something of the
    // maker's: setup.exe, or the launched copy's plug-in run (plug-ins and
    // the marker beside them), or the configuration archive of the link.
    void check_something_runs() {
        if (doc.select_node("/meta/alien")) return;
        pugi::xpath_node marker = doc.select_node("/meta/marker");
        if (!marker || text_of(marker.node()).empty()) return;  // a plug-in host: warned about above
        // The specific error comes first; the return after it then keeps the general "nothing to
        // run" error from being added on top.
        if (setup_in_content && !facts.delivers_setup)
            out.error(content_where,
                      "setup.exe lies in the content archive itself, which the stub does not unpack: it "
                      "never runs; put setup.exe in a --nest folder (a nested archive that <extract> names)");
        if (facts.delivers_setup || misspelt_extract || setup_in_content) return;
        if (plugin_dir.empty()) return;  // plug-ins from outside the package: not known here
        // The launched copy (the stub itself) finds the marker beside it and
        // runs the plug-ins there, or else fetches the configuration archive.
        const std::string marker_path = archive_path(text_of(marker.node()));
        const std::string what_to_do = "; put setup.exe in a --nest folder";
        // Looked at before the link, because a delivered marker means that the link is not used.
        // With the marker there, only a plug-in beside it can save the package.
        if (marker_delivered) {
            if (!plugins_delivered.empty()) return;
            out.error(meta_where, "nothing to run: no nested archive delivers setup.exe or a plug-in (" +
                                      plugin_dir + "/*.torv), and the marker " + marker_path +
                                      " is unpacked, so the package's own copy finds it and runs no plug-in "
                                      "(a <content> link is then not used)" +
                                      deep_setup_hint() + what_to_do);
            return;
        }
        // The link may come from <content> or from the config-link option; either one with some
        // text is enough.
        pugi::xpath_node link = doc.select_node("/meta/content");
        pugi::xpath_node link_option = doc.select_node("/meta/getopt[@name='config-link']");
        if ((link && !text_of(link.node()).empty()) || (link_option && !text_of(link_option.node()).empty()))
            return;
        // Plug-ins without a marker or a link get their own message, since the cure is to add the
        // marker file rather than a program.
        if (!plugins_delivered.empty()) {
            out.error(meta_where, "no nested archive delivers the marker " + marker_path + " beside " +
                                      plugins_delivered +
                                      ", and there is no <content> link: the package's own copy never loads "
                                      "the plug-ins and exits 1; add the marker file to a --nest folder, or "
                                      "put setup.exe in one");
            return;
        }
        out.error(meta_where, "nothing to run: no nested archive delivers setup.exe or a plug-in (" +
                                  plugin_dir + "/*.torv), and there is no <content> link" +
                                  deep_setup_hint() +
                                  ": the package would unpack, start its own copy and exit 1" + what_to_do);
    }

    // Gives the likeliest cause for the "nothing to run" errors: a setup.exe in a subfolder before
    // a program of another name. The text starts with a space and is empty when neither was seen.
    std::string deep_setup_hint() const {
        if (!deep_setup.empty())
            return " (" + deep_setup +
                   " is not at the top of its nested archive, where the stub looks for it)";
        if (!other_program.empty())
            return " (found " + other_program + ": name it setup.exe, the one name the stub starts)";
        return {};
    }

    // Returns false only when the document cannot be used at all. Unknown elements and doubtful
    // options are reported, but the result stays true so that the later steps still run.
    bool check_meta() {
        if (!parse_xml(meta, meta_where, doc, out)) return false;
        pugi::xml_node root = doc.document_element();
        if (std::strcmp(root.name(), "meta") != 0) {
            out.error(meta_where, std::string("the root element is <") + root.name() +
                                      ">, not <meta>: the stub finds nothing in it");
            return false;
        }
        // Has to name each element that the stub understands: one left out here would be reported
        // as ignored.
        static const char* const known[] = {"getopt",       "marker",  "splash",      "content",
                                            "title",        "message", "progress",    "alien",
                                            "localization", "extract", "same-signer", "content-sha256"};
        for (pugi::xml_node child : root.children()) {
            if (child.type() != pugi::node_element) continue;
            bool listed = std::any_of(std::begin(known), std::end(known),
                                      [&](const char* name) { return std::strcmp(name, child.name()) == 0; });
            if (listed) continue;
            std::string unknown =
                std::string("unknown element <") + child.name() + ">" + at_line(meta, child);
            // Up to two edits count as a slip: <extarct> differs from extract in two letters and
            // still finds it. If several names are that near, the last one in the list is
            // suggested.
            const char* near = nullptr;
            for (const char* name : known)
                if (std::strlen(name) > 4 && name_distance(child.name(), name) <= 2) near = name;
            // A misspelt <extract> leaves nothing unpacked: the run has no effect.
            if (near != nullptr && std::strcmp(near, "extract") == 0 && !root.child("extract")) {
                misspelt_extract = true;
                out.error(meta_where, unknown +
                                          ": did you mean <extract>? Without an <extract> the stub unpacks "
                                          "nothing and has nothing to run");
            } else if (near != nullptr) {
                out.warning(meta_where, unknown + ": the stub ignores it (did you mean <" + near + ">?)");
            } else {
                out.warning(meta_where, unknown + ": the stub ignores it");
            }
        }
        bool alien = !doc.select_nodes("/meta/alien").empty();
        pugi::xpath_node marker = doc.select_node("/meta/marker");
        // The online mode needs no marker, so both marker warnings are left out with <alien>.
        if (!alien && !marker) out.warning(meta_where, "no <marker>: " + std::string(marker_less_run));
        // An empty marker names the package's own directory, which exists.
        if (!alien && marker && text_of(marker.node()).empty())
            out.warning(meta_where, "<marker> is empty" + at_line(meta, marker.node()) +
                                        ": it names the package's own directory, which always exists: " +
                                        marker_less_run);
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

    // A package without a content archive is no error at this point; find_named reports it once an
    // element asks for an entry.
    void open_content() {
        if (!content) return;
        try {
            archive.reset(new zip::archive(*content));
            for (std::uint32_t i = 0; i < archive->count(); ++i) {
                // Every entry is extracted, also those that no element names, because extraction
                // is what shows a damaged one.
                null_sink sink;
                archive->extract(i, sink);
                // The full entry name is compared, so only a setup.exe at the top counts, not one
                // in a folder.
                if (zip::compare_names(archive->at(i).name, "setup.exe") == 0) setup_in_content = true;
            }
        } catch (const zip::error& failure) {
            out.error(content_where, failure.description());
            archive.reset();
            // Tells find_named to stay silent, so one damaged archive does not bring a further
            // error for each element that names an entry in it.
            content_broken = true;
        }
    }

    // The entry that an element names, or false after an error finding.
    bool find_named(const std::string& tag, const pugi::xml_node& node, const std::string& name,
                    std::uint32_t& index) {
        // Quotes the element with its text and line, so that the maker can find it in the
        // settings.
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

    // Puts the whole entry in memory, which suits the catalogs and pictures it is used for; nested
    // archives go through check_nested instead.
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
        // The splash text is either an entry name or a msg name that catalogs translate. With the
        // splash "logo" and catalogs giving "logo_de.png" and "logo_en.png", those two are checked
        // and "logo" itself is not.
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
                const unsigned long locale = std::strtoul(c.node().attribute("locale").value(), nullptr, 10);
                // Text without a leading number gives 0, so such a catalog is passed over and does
                // not count as giving texts.
                if (locale == 0) continue;
                any = true;
                // emplace keeps the first file for a locale that several files declare, while the
                // message names of all of them are gathered in one set.
                facts.catalog_where.emplace(locale, where);
                for (const pugi::xpath_node& m : c.node().select_nodes("msg[@name]"))
                    facts.catalog_names[locale].insert(m.node().attribute("name").value());
                if (splash.empty()) continue;
                for (const pugi::xpath_node& m : c.node().select_nodes("msg[@name]"))
                    if (splash == m.node().attribute("name").value()) splash_names.insert(text_of(m.node()));
            }
            if (!any)
                out.warning(
                    where, "has no <catalog locale=\"...\"> element with a locale number: it gives no texts");
        }
        if (!splash.empty()) {
            // Only when no catalog translates the name is it taken as an entry name. The set also
            // means that a picture shared by several languages is read once.
            if (splash_names.empty()) splash_names.insert(splash);
            for (const std::string& name : splash_names) {
                std::uint32_t index = 0;
                if (!find_named("splash", splash_node.node(), name, index)) continue;
                std::vector<std::uint8_t> bytes;
                if (!read_entry(index, bytes)) continue;
                static const std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
                // The size is tested first so that memcmp stays inside the entry. Only the eight
                // signature bytes are compared; the picture is not decoded.
                if (bytes.size() < sizeof png || std::memcmp(bytes.data(), png, sizeof png) != 0)
                    out.error(content_where + ": " + name, "is not a PNG picture: the stub shows no splash");
            }
        }
        // The online mode unpacks nothing: its check says so.
        if (doc.select_node("/meta/alien")) return;
        for (const pugi::xpath_node& item : doc.select_nodes("/meta/extract")) {
            std::string name = text_of(item.node());
            std::uint32_t index = 0;
            if (find_named("extract", item.node(), name, index)) check_nested(index, name);
        }
    }

    // A nested archive is unpacked onto the user's disk: every entry is
    // read and its name held to the extraction's rules.
    void check_nested(std::uint32_t index, const std::string& name) {
        // Messages name the content archive and the nested one together, since an inner entry name
        // alone could occur in several.
        std::string where = content_where + ": " + name;
        try {
            std::shared_ptr<torv::byte_source> source;
            // Declared outside the branch so that the scratch file object lives on while the
            // nested archive is read from it.
            std::unique_ptr<scratch_file> scratch;
            const zip::entry& e = archive->at(index);
            // A stored entry lies in the content archive byte for byte, so a range of it can be
            // opened as an archive directly. A compressed one has to be unpacked to a scratch file
            // first.
            if (e.is_stored()) {
                source = std::make_shared<torv::range_source>(content, archive->stored_data_offset(index),
                                                              e.uncompressed_size);
            } else {
                // A solid one is also read as the stub reads it, in one pass.
                const std::uint64_t at = archive->data_start(index);
                // Runs in addition to the normal extraction below, so a solid archive has to pass
                // both ways of reading.
                if (zip::solid_archive::starts_solid(*content, at, e.compressed_size))
                    zip::check_solid_archive(*content, at, e.compressed_size);
                scratch.reset(new scratch_file(scratch_near));
                stream_sink sink(scratch->path());
                archive->extract(index, sink);
                sink.close();
                source = std::make_shared<input_file>(scratch->path());
            }
            zip::archive nested(*source);
            // A missing or empty marker gives an empty path here, which at_or_below never matches.
            const std::string marker_path = archive_path(text_of(doc.select_node("/meta/marker").node()));
            for (std::uint32_t i = 0; i < nested.count(); ++i) {
                const zip::entry& inner = nested.at(i);
                zip::check_entry_path(inner.name);
                const std::string path = archive_path(inner.name);
                // An entry below the marker counts too, because unpacking it creates the folder:
                // with the marker "data", the file "data/a.txt" is enough.
                if (at_or_below(path, marker_path)) marker_delivered = true;
                const bool setup = zip::compare_names(inner.name, "setup.exe") == 0;
                const bool plugin = is_plugin_file(inner.name);
                if (!setup && !plugin) {
                    std::size_t slash = path.rfind('/');
                    // Only the first find is kept, as a hint for the messages. The entry itself is
                    // still read below like any other.
                    if (deep_setup.empty() && slash != std::string::npos &&
                        zip::compare_names(path.substr(slash + 1), "setup.exe") == 0)
                        deep_setup = name + ": " + inner.name;
                    // The size test also keeps the two substr calls below from starting before the
                    // path does, and leaves out a bare ".exe" or ".msi".
                    const bool top = slash == std::string::npos && path.size() > 4;
                    if (other_program.empty() && top &&
                        zip::compare_names(path.substr(path.size() - 4), ".exe") == 0)
                        other_program = name + ": " + inner.name;
                    if (top && zip::compare_names(path.substr(path.size() - 4), ".msi") == 0) {
                        // The finder takes the place of the null_sink: one extraction checks the
                        // data and looks for the signature, so the entry needs no second pass.
                        msi_signature_finder finder;
                        nested.extract(i, finder);
                        if (!finder.found)
                            out.warning(where,
                                        inner.name +
                                            " is not signed: the MSI launcher (msi-setup.exe) refuses it at "
                                            "the user's with 1619; sign it as setup.exe is signed");
                        continue;
                    }
                    null_sink sink;
                    nested.extract(i, sink);
                    continue;
                }
                if (setup) facts.delivers_setup = true;
                if (plugin && plugins_delivered.empty()) plugins_delivered = name + ": " + inner.name;
                // The signature check needs the whole file at once, so files that the stub starts
                // or loads are held in memory; the others are only streamed.
                zip::memory_sink sink;
                nested.extract(i, sink);
                check_started(where, inner.name, plugin, sink.bytes());
            }
        } catch (const zip::error& failure) {
            // The first failure ends the look at this nested archive, while other nested archives
            // are still checked. What was learnt so far stays in the members, and the error keeps
            // check_something_runs from judging half a picture.
            out.error(where, failure.description());
        }
    }

    // A plug-in file: "*.torv" directly in the plug-in directory.
    bool is_plugin_file(const std::string& entry) const {
        // A name that ends in a slash is a folder entry, not a file.
        if (plugin_dir.empty() || entry.empty() || entry.back() == '/') return false;
        std::size_t slash = entry.rfind('/');
        std::string dir = slash == std::string::npos ? std::string() : entry.substr(0, slash);
        std::string file = entry.substr(slash == std::string::npos ? 0 : slash + 1);
        // The folder must be plugin_dir itself: with "plugins", the entry "plugins/a.torv" counts
        // and "plugins/sub/a.torv" does not.
        if (dir.size() != plugin_dir.size() || (!dir.empty() && zip::compare_names(dir, plugin_dir) != 0))
            return false;
        // More than five characters are asked for, so a file named just ".torv" is no plug-in.
        return file.size() > 5 && zip::compare_names(file.substr(file.size() - 5), ".torv") == 0;
    }

    // setup.exe and plug-in files pass the stub's signature check only
    // with a signature that matches their bytes.
    void check_started(const std::string& where, const std::string& name, bool plugin,
                       const std::vector<std::uint8_t>& bytes) {
        // The two kinds differ in outcome: a plug-in is left out, while a refused setup.exe ends
        // the run, so the message names the one that applies.
        const std::string refused = plugin ? "the stub does not load it (the plug-in never runs)"
                                           : "the stub refuses to start it (exit 3)";
        signature_check check = check_signature(bytes, scratch_near);
        if (check.state == signature_check::unsigned_file) {
            out.error(where, name + " has no certificate table (it is not signed): " + refused);
        } else if (check.state == signature_check::mismatch) {
            out.error(where, name + ": " + check.problem + ": " + refused + "; sign it again");
        } else {
            // Only files that pass are recorded, so check_same_signer does not report an unsigned
            // or altered file again. The signer may still be unknown here, which is why
            // signer_known goes with it.
            facts.started.push_back({where, name, plugin, check.signer_known, check.signer});
        }
    }

    const std::vector<std::uint8_t>& meta;
    std::string meta_where;
    // Shared because the stored nested archives read through it as well. It is declared before
    // archive, which reads from it, and so is destroyed after it.
    std::shared_ptr<torv::byte_source> content;
    std::string content_where;
    std::string scratch_near;
    report& out;
    pugi::xml_document doc;
    std::unique_ptr<zip::archive> archive;
    bool content_broken = false;
    bool setup_in_content = false;  // a setup.exe at the top of the content archive
    bool misspelt_extract = false;  // an error already says why nothing runs
    bool marker_delivered = false;
    std::string plugin_dir;         // see find_plugin_dir
    std::string plugins_delivered;  // the first plug-in file found, for the messages
    std::string deep_setup;         // a setup.exe below the top of a nested archive
    std::string other_program;      // another program at the top of one (the installer, misnamed)
    package_facts facts;
};

}  // namespace

bool report::failed(bool strict) const {
    // Errors always count and warnings only when strict is set; an empty report passes either way.
    return std::any_of(list.begin(), list.end(), [strict](const finding& f) { return f.error || strict; });
}

package_facts check_package(const std::vector<std::uint8_t>& meta, const std::string& meta_where,
                            const std::shared_ptr<torv::byte_source>& content,
                            const std::string& content_where, const std::string& scratch_near, report& out) {
    return package_checker(meta, meta_where, content, content_where, scratch_near, out).run();
}

// Does nothing unless the settings ask for one signer. It relies on facts from check_package, so
// it can run only after that.
void check_same_signer(const package_facts& facts, bool signer_known, const torv::sha256_digest& signer,
                       const std::string& where, report& out) {
    if (!facts.same_signer) return;
    // Without the package's own signer there is nothing to compare with, so one error stands for
    // all the files.
    if (!signer_known) {
        out.error(where,
                  "the package's own signer cannot be read, and meta.xml has <same-signer/>: the stub "
                  "then starts and loads nothing");
        return;
    }
    for (const started_file& f : facts.started) {
        // A file whose signer could not be read is treated like one signed by somebody else. Each
        // such file gets its own error.
        if (f.signer_known && f.signer == signer) continue;
        out.error(f.where,
                  f.name + " is signed by another certificate than the package (" +
                      torv::to_hex(f.signer_known ? f.signer : torv::sha256_digest{}).substr(0, 16) +
                      "... against " + torv::to_hex(signer).substr(0, 16) +
                      "...), and meta.xml has <same-signer/>: " +
                      (f.plugin ? "the stub does not load it" : "the stub refuses to start it (exit 3)") +
                      "; sign it with the package's certificate, or leave <same-signer/> out");
    }
}

void check_table_size(std::uint64_t table_size, const package_facts& facts, const std::string& where,
                      report& out) {
    // A table of exactly the limit still passes. With a setup.exe delivered the size does not
    // matter here, whatever it is.
    if (facts.delivers_setup || table_size <= signature_check_limit) return;
    out.warning(where,
                "the certificate table (signature and storage) is " + std::to_string(table_size) +
                    " bytes, more than 64 MiB, and no nested archive delivers a setup.exe: the copy that "
                    "the stub checks fails its signature check under Wine (exit 3); put a signed setup.exe "
                    "into a nested archive");
}

}  // namespace torv_pack
