#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "primitives/counted_ptr.h"
#include "primitives/handle.h"
#include "xml/xml.h"

namespace torv {

class meta_data;
class progress;
struct folder_guard;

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
    // The folders made or reused, and the executables once checked, held
    // until the module has started; null: each is let go once its file is
    // placed.
    std::vector<Handle>* holds = nullptr;
    // What the target's folders must be (an elevated run's); null: none.
    folder_guard* guard = nullptr;
};

// select() callback: downloads the file that the element names (attributes
// "name" and "path") from the base URL into the target directory, making its
// directories first. True means stop (a failure). context: a
// file_download_context.
bool download_listed_file(xml::node_ptr element, void* context);

// Makes the folders of path and holds them in holds, as the context asks:
// none reached through a link, and those of the target as its guard says.
// False when one is refused (traced, and told in the "failed_to_create"
// box when the window is shown) or, with the window, cannot be made.
bool make_listed_folders(const std::wstring& path, file_download_context* context,
                         std::vector<Handle>& holds);

// Why the element's name or path would lead outside the target directory;
// empty when both stay inside (an empty path does).
std::wstring unsafe_listed_path_reason(const wchar_t* name, const wchar_t* path);

}  // namespace torv
