#pragma once

#include <cstdint>
#include <string>

#include "foundation/counted_ptr.h"
#include "foundation/xml.h"

namespace torv {

class meta_data;
class progress;

// Shared by every element of one run of download_listed_file.
struct file_download_context {
    // Local root, ending with a backslash or a slash.
    std::wstring* target_directory;
    progress** progress_window;
    // Gives the caption of the directory error message; may be null.
    meta_data* meta;
    // Prefix of every URL, with its own trailing slash.
    allocator::counted_ptr<wchar_t>* base_url;
    // 0 while the product description is fetched, else the number of
    // start-up files.
    std::int32_t* total;
    // Number of the start-up file in progress.
    std::int32_t* index;
};

// select() callback: downloads the file that the element names (attributes
// "name" and "path") from the base URL into the target directory, making its
// directories first. True means stop (a failure). context: a
// file_download_context.
bool download_listed_file(xml::node_ptr element, void* context);

// Why the element's name or path would lead outside the target directory;
// empty when both stay inside (an empty path does).
std::wstring unsafe_listed_path_reason(const wchar_t* name, const wchar_t* path);

}  // namespace torv
