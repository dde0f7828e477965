/*
 * Checks and edits the configuration pin and links in the bytes of meta.xml. Each function parses
 * those bytes anew and uses the pugixml tree only to find things, while changes are made in the
 * text itself. pin_content_archive tests and hashes an archive, then adds its digest through
 * add_meta_line or compares it with the pin already there. check_content_link accepts a plain http
 * link once a pin exists, so it must run after the pinning to see an added pin. Findings go to the
 * report, and bytes that do not parse as a <meta> document are left alone without one.
 */
#include "content_link.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "archive/zip_reader.h"
#include "bytes/sha256.h"
#include "files.h"
#include "package/content_pin_format.h"
#include "pugixml.hpp"

namespace torv_pack {
namespace zip = torv::zip;
namespace {

std::string line_of(const std::vector<std::uint8_t>& meta, const pugi::xml_node& node) {
    std::ptrdiff_t offset = node.offset_debug();
    if (offset < 0) return std::string();
    std::size_t end = std::min(static_cast<std::size_t>(offset), meta.size());
    return " at line " +
           std::to_string(1 +
                          std::count(meta.begin(), meta.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
}

bool parse_meta(const std::vector<std::uint8_t>& meta, pugi::xml_document& doc) {
    // The encoding is fixed to UTF-8 so that pugixml does not guess another and convert, which
    // would part its offsets from the bytes of meta.
    return doc.load_buffer(meta.data(), meta.size(), pugi::parse_default, pugi::encoding_utf8) &&
           std::strcmp(doc.document_element().name(), "meta") == 0;
}

bool is_plain_http(std::string link) {
    // For text of nothing but blanks, find_first_not_of gives npos and the erase empties the
    // string, which the length check then turns away.
    link.erase(0, link.find_first_not_of(" \t\r\n"));
    if (link.size() < 7) return false;
    std::string scheme = link.substr(0, 7);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "http://";
}

// Lets an entry be unpacked only to see whether that works, without keeping its data.
class null_sink final : public zip::sink {
public:
    void write(const std::uint8_t*, std::size_t) override {}
};

}  // namespace

void add_meta_line(std::vector<std::uint8_t>& meta, const std::string& line) {
    pugi::xml_document doc;
    // Text that is no <meta> document stays unchanged. The line goes in as raw XML, so the caller
    // must have escaped it.
    if (!parse_meta(meta, doc)) return;
    std::string text(meta.begin(), meta.end());
    // Searched from the end, because the root's closing tag comes after its content, where the
    // same characters may stand in a comment.
    std::size_t close = text.rfind("</meta>");
    if (close != std::string::npos) {
        // On a line of its own when </meta> has one, else where it stands.
        std::size_t line_start = close;
        while (line_start > 0 && (text[line_start - 1] == ' ' || text[line_start - 1] == '\t')) --line_start;
        // Only blanks stand between the line break and </meta>, so the new line goes in before
        // that indentation and </meta> keeps its own.
        if (line_start > 0 && text[line_start - 1] == '\n')
            text.insert(line_start, "  " + line + "\n");
        else
            text.insert(close, line);
    } else {
        // <meta/>: opened and closed around the new line.
        std::ptrdiff_t at = doc.document_element().offset_debug();
        // The search begins at the root element, so that a "/>" in a comment before it is not
        // taken. An offset of -1 becomes 0.
        std::size_t end = text.find("/>", static_cast<std::size_t>(std::max<std::ptrdiff_t>(at, 0)));
        if (end == std::string::npos) return;
        // With the line <a/>, the text <meta/> becomes <meta><a/></meta>.
        text.replace(end, 2, ">" + line + "</meta>");
    }
    meta.assign(text.begin(), text.end());
}

void check_content_link(const std::vector<std::uint8_t>& meta, const std::string& meta_where, bool allow_http,
                        report& out) {
    pugi::xml_document doc;
    if (!parse_meta(meta, doc)) return;  // the package checks say why
    pugi::xpath_node pin = doc.select_node("/meta/content-sha256");
    // Any pin ends the check here, and a malformed one gives its own error instead of one about
    // the links.
    if (pin) {
        torv::sha256_digest digest{};
        std::string text = pin.node().text().get();
        if (!torv::parse_content_pin(text, digest))
            out.error(meta_where, "<content-sha256>" + text + "</content-sha256>" +
                                      line_of(meta, pin.node()) +
                                      ": not a SHA-256 digest (64 hexadecimal digits): the stub would refuse "
                                      "every configuration archive");
        // The pin vouches for the archive, whoever delivers it.
        return;
    }
    // Both places that can hold the link, each with the tags to quote in the message. select_node
    // gives an empty node for an element that is absent, and the loop passes over it.
    struct {
        pugi::xpath_node node;
        std::string open, close;
    } links[] = {
        {doc.select_node("/meta/content"), "<content>", "</content>"},
        {doc.select_node("/meta/getopt[@name='config-link']"), "<getopt name=\"config-link\">", "</getopt>"}};
    for (const auto& link : links) {
        if (!link.node || !is_plain_http(link.node.node().text().get())) continue;
        std::string element =
            link.open + link.node.node().text().get() + link.close + line_of(meta, link.node.node());
        const std::string danger =
            "a plain http:// link without a pin lets whoever answers it, or anybody on the way, choose the "
            "configuration archive and with it the plug-ins that the elevated run loads";
        if (allow_http)
            out.warning(meta_where, element + ": " + danger + " (allowed by --allow-http)");
        else
            out.error(meta_where, element + ": " + danger +
                                      "; use an https:// link, pin the archive (--content-archive FILE), or "
                                      "pass --allow-http");
    }
}

void pin_content_archive(std::vector<std::uint8_t>& meta, const std::string& meta_where,
                         const std::string& archive_path, report& out) {
    const std::string where = "--content-archive " + archive_path;
    std::unique_ptr<input_file> archive;
    try {
        // Opened in a try of its own, so that a file that cannot be opened is told apart from an
        // archive that is refused.
        archive.reset(new input_file(archive_path));
    } catch (const torv::byte_error&) {
        out.error(where, "cannot be read");
        return;
    }
    torv::sha256_digest digest{};
    try {
        // Refused here as the stub would refuse it after the download.
        zip::archive reader(*archive);
        // Every entry has its path checked and its data unpacked in full before anything is
        // written into meta, so an archive that fails here never becomes a pin.
        for (std::uint32_t i = 0; i < reader.count(); ++i) {
            zip::check_entry_path(reader.at(i).name);
            null_sink sink;
            reader.extract(i, sink);
        }
        torv::sha256 hash;
        std::vector<std::uint8_t> block(1u << 20);
        // The digest covers the archive file as it is served, not the unpacked entries. It is read
        // in pieces of 1 MiB: a file of 2.5 MiB takes two full pieces and one of half the size.
        for (std::uint64_t at = 0; at < archive->size(); at += block.size()) {
            std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), archive->size() - at));
            archive->read(at, block.data(), n);
            hash.update(block.data(), n);
        }
        digest = hash.finish();
    } catch (const zip::error& failure) {
        out.error(where, failure.description());
        return;
    }
    pugi::xml_document doc;
    if (!parse_meta(meta, doc)) return;
    const std::string hex = torv::to_hex(digest);
    pugi::xpath_node pin = doc.select_node("/meta/content-sha256");
    if (!pin) {
        // Hexadecimal digits need no XML escaping, so the line can be put together as it is.
        add_meta_line(meta, "<content-sha256>" + hex + "</content-sha256>");
        return;
    }
    torv::sha256_digest written{};
    // A pin that is no digest is named by check_content_link.
    if (torv::parse_content_pin(pin.node().text().get(), written) && written != digest)
        out.error(meta_where, "<content-sha256>" + line_of(meta, pin.node()) + " names " +
                                  torv::to_hex(written) + ", but " + archive_path + " has the SHA-256 " +
                                  hex + ": the stub would refuse the archive you serve");
}

}  // namespace torv_pack
