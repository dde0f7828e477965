#pragma once

// A folder written as a ZIP archive that depends only on the files' names,
// bytes and the method and level chosen: entries in the stub's name order,
// directories included, one fixed time stamp, already-compressed files
// stored and the rest deflated or compressed with zstd (stored as well when
// that does not make them smaller), on all processors.

#include <cstdint>
#include <string>
#include <vector>

namespace torv_pack {

struct zip_item {
    std::string name;  // stored path, UTF-8, '/' between components, "/" at the end of a directory
    std::string file;  // where the bytes are read from; empty for a directory
    // A nested archive of stored files: compressed though named .zip, in
    // zstd blocks on every processor, long matches within the stub's
    // window, after a skippable frame holding a copy of its central
    // directory and end record (solid_directory, what write_zip returned
    // for it) and the blocks' sizes (archive/solid_stream.h).
    bool solid = false;
    std::string solid_directory = std::string();
};

// How the files' data is written.
enum class zip_method { store, deflate, zstd };

struct zip_options {
    zip_method method = zip_method::deflate;
    int level = 0;  // 0: the method's default (deflate 6, zstd 19)
};

// "store", "deflate", "zstd": the method so named; false for another word.
bool parse_method(const std::string& word, zip_method& method);
// Empty when level suits method, else why not (the accepted range).
std::string level_problem(zip_method method, int level);
// Whether this build can write zstd entries (the Windows build of the
// builder cannot).
bool zstd_available();

// Every file and directory under folder, sorted; throws byte_error when the
// folder cannot be read or holds something that is neither.
std::vector<zip_item> folder_items(const std::string& folder);

// The bytes of the items' files, summed from the listing (nothing is read).
std::uint64_t listed_size(const std::vector<zip_item>& items);

// Writes the items, sorted again, as a ZIP archive to path; throws
// byte_error when a file cannot be read or the archive passes the 32-bit
// limits of a package (4 GB, 65535 entries). Returns the archive's central
// directory and end record.
std::string write_zip(std::vector<zip_item> items, const std::string& path, const zip_options& options = {});

}  // namespace torv_pack
