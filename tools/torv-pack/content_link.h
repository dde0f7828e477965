#pragma once

// The configuration link and its pin: the run loads the plug-ins of the
// archive that the link brings, so a link that anybody on the way can answer
// needs the archive's digest beside it.

#include <cstdint>
#include <string>
#include <vector>

#include "checks.h"

namespace torv_pack {

// Adds line as the last child of <meta> (on a line of its own when </meta>
// has one); the rest of the text stays as it was.
void add_meta_line(std::vector<std::uint8_t>& meta, const std::string& line);

// A plain http:// link (<content>, <getopt name="config-link">) without a
// pin is an error, or with allow_http a warning; a pin must be a SHA-256
// digest. meta_where names meta.xml in the findings.
void check_content_link(const std::vector<std::uint8_t>& meta, const std::string& meta_where, bool allow_http,
                        report& out);

// --content-archive: the archive that the maker serves is checked as the
// stub unpacks it, and its SHA-256 is written into meta as
// <content-sha256>, or compared with the pin that meta has already.
void pin_content_archive(std::vector<std::uint8_t>& meta, const std::string& meta_where,
                         const std::string& archive_path, report& out);

}  // namespace torv_pack
