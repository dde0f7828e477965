#include "work/tree_removal.h"

#include <windows.h>

#include <utility>
#include <vector>

#include "files/file_handles.h"
#include "files/links.h"

namespace torv {
namespace {

struct found_directory {
    Handle handle;  // invalid: an entry that is not removed (a link that cannot be opened as one)
    std::wstring shown;
};

struct removal {
    removal_report report;
    void* context;
    std::vector<found_directory> directories;
};

bool is_link(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Whether the handle opened for name below a directory whose final path is
// parent_real is that entry itself: a link that the system followed, or a
// swap after the listing, lands elsewhere.
bool in_place(HANDLE opened, const std::wstring& parent_real, const std::wstring& name,
              std::wstring* real = nullptr) {
    if (parent_real.empty()) return false;
    std::wstring found = final_path_of(opened);
    bool same = same_path(found, parent_real + L"\\" + name);
    if (real != nullptr) *real = std::move(found);
    return same;
}

// A file is opened relative to its held directory, as a link where it is
// one (Windows opens it so, and its deletion removes the link); a hard link
// loses only its name. What it opened must be the entry itself: Wine
// follows a link to a file even so, and deleting through that handle would
// delete what the link reaches. (The files the run made itself have gone
// before this walk, checked by their file numbers, so the round trip of
// the final path is paid only for the few that are left.)
void remove_file(removal& work, HANDLE directory, const std::wstring& real, const listed_entry& entry,
                 const std::wstring& shown) {
    if (work.report != nullptr) work.report(false, shown, work.context);
    Handle file = open_below(directory, entry.name, DELETE | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 2);
    if (!file.valid()) return;
    if (is_link(attributes_of(file.get())) || in_place(file.get(), real, entry.name)) delete_through(file.get());
}

void descend(removal& work, HANDLE directory, const std::wstring& shown, const std::wstring& real) {
    std::vector<listed_entry> entries;
    if (!list_directory(directory, entries)) return;
    for (const listed_entry& entry : entries) {
        const std::wstring child = shown + entry.name;
        if (!(entry.attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            remove_file(work, directory, real, entry, child);
            continue;
        }
        Handle sub = open_below(directory, entry.name, held_directory_access | DELETE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, 1);
        std::wstring sub_real;
        if (sub.valid() && is_link(attributes_of(sub.get()))) {
            // The link itself, opened as a link: removed, never entered.
            work.directories.push_back(found_directory{std::move(sub), child + L"\\"});
            continue;
        }
        if (!sub.valid() || is_link(entry.attributes) || !in_place(sub.get(), real, entry.name, &sub_real)) {
            // A link that the system followed (or a swap): named, untouched.
            work.directories.push_back(found_directory{Handle(), child + L"\\"});
            continue;
        }
        HANDLE raw = sub.get();
        work.directories.push_back(found_directory{std::move(sub), child + L"\\"});
        descend(work, raw, child + L"\\", sub_real);
    }
}

}  // namespace

void remove_tree(Handle root, const std::wstring& path, removal_report report, void* context) {
    if (!root.valid()) return;
    removal work{report, context, {}};
    std::wstring shown = path;
    if (shown.empty() || (shown.back() != L'\\' && shown.back() != L'/')) shown += L'\\';
    const std::wstring real = final_path_of(root.get());
    HANDLE raw = root.get();
    work.directories.push_back(found_directory{std::move(root), path});
    descend(work, raw, shown, real);
    for (auto it = work.directories.rbegin(); it != work.directories.rend(); ++it) {
        if (report != nullptr) report(true, it->shown, context);
        if (!it->handle.valid()) continue;
        // The top is held without the right to delete it (see
        // held_directory_access); that right comes from the hold itself.
        Handle deleter = it + 1 == work.directories.rend() ? reopen_for_deletion(it->handle, true)
                                                           : std::move(it->handle);
        if (deleter.valid()) delete_through(deleter.get());
    }
}

Handle open_directory_for_removal(const std::wstring& path, bool* linked) {
    if (linked != nullptr) *linked = false;
    Handle directory(CreateFileW(path.c_str(), held_directory_access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                 nullptr));
    if (!directory.valid()) return directory;
    DWORD attributes = attributes_of(directory.get());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) || is_link(attributes) ||
        !reached_without_links(directory.get(), path)) {
        if (linked != nullptr) *linked = true;
        return Handle();
    }
    return directory;
}

}  // namespace torv
