#pragma once

// A folder written as a ZIP archive that depends only on the files' names
// and bytes: entries in the stub's name order, directories included, one
// fixed time stamp, already-compressed files stored and the rest deflated
// (stored as well when deflating does not make them smaller).

#include <cstdint>
#include <string>
#include <vector>

namespace torv_pack {

struct zip_item {
    std::string name;  // stored path, UTF-8, '/' between components, "/" at the end of a directory
    std::string file;  // where the bytes are read from; empty for a directory
};

// Every file and directory under folder, sorted; throws byte_error when the
// folder cannot be read or holds something that is neither.
std::vector<zip_item> folder_items(const std::string& folder);

// The bytes of the items' files, summed from the listing (nothing is read).
std::uint64_t listed_size(const std::vector<zip_item>& items);

// Writes the items, sorted again, as a ZIP archive to path; throws
// byte_error when a file cannot be read or the archive passes the 32-bit
// limits of a package (4 GB, 65535 entries).
void write_zip(std::vector<zip_item> items, const std::string& path);

}  // namespace torv_pack
