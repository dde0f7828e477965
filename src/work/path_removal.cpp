#include "work/path_removal.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <vector>

#include "files/file_system.h"
#include "trace/trace.h"
#include "work/tree_removal.h"
#include "work/work_directory.h"

namespace torv {
namespace {

std::wstring without_trailing_separator(std::wstring path) {
    while (!path.empty() && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    return path;
}

// Same directory, whatever the case or the kind of separator.
bool same_directory(std::wstring a, std::wstring b) {
    std::replace(a.begin(), a.end(), L'/', L'\\');
    std::replace(b.begin(), b.end(), L'/', L'\\');
    return !a.empty() && _wcsicmp(a.c_str(), b.c_str()) == 0;
}

// Starts a listing of d (which ends in a backslash). The basic information
// and large fetches spare the short names and most round trips to the
// file system; the entries and their order are the same.
HANDLE find_first(const std::wstring& d, WIN32_FIND_DATAW& found) {
    return FindFirstFileExW((d + L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                            FIND_FIRST_EX_LARGE_FETCH);
}

// Whether the directory holds anything: the first entry answers it, where a
// walk would list the whole tree below (for the user's temporary directory,
// that can be large).
bool has_entries(const std::wstring& directory) {
    std::wstring d = directory;
    if (d.back() != L'\\') d += L'\\';
    WIN32_FIND_DATAW found;
    HANDLE search = find_first(d, found);
    if (search == INVALID_HANDLE_VALUE) return false;
    bool any = false;
    do {
        const wchar_t* name = found.cFileName;
        any = std::wcscmp(name, L".") != 0 && std::wcscmp(name, L"..") != 0;
    } while (!any && FindNextFileW(search, &found));
    FindClose(search);
    return any;
}

// Removes the empty directories above a removed tree, nearest first.
void remove_empty_parents(std::wstring parent) {
    write_trace(L"Processing parent directories (remove empty)");
    const std::wstring temp = without_trailing_separator(temp_path());
    const std::wstring base = without_trailing_separator(work_base());
    for (;;) {
        write_trace(L"Parent directory:");
        write_trace(parent.c_str());
        if (parent.empty() || !file_exists(parent) || !is_directory(parent)) {
            write_trace(L"Not found, doesn't exist or not directory");
            return;
        }
        if (has_entries(parent)) {
            write_trace(L"Not empty");
            return;
        }
        // The working directory sits right under the user's temporary
        // directory or the system's; when that happens to be empty it must
        // still stay, or every later temporary file of other programs fails.
        if (same_directory(parent, temp) || same_directory(parent, base)) {
            write_trace(L"Temporary directory is kept");
            return;
        }
        std::wstring current = parent;
        parent = parent_directory(current);
        if (!RemoveDirectoryW(current.c_str())) {
            write_trace(L"Can't delete");
            return;
        }
        write_trace(L"Removed");
    }
}

}  // namespace

void trace_removal(bool directory, const std::wstring& path, void*) {
    write_trace(directory ? L"Deleting directory:" : L"Deleting file:");
    write_trace(path.c_str());
}

void walk_tree(const std::wstring& directory, std::vector<std::wstring>& files,
               std::vector<std::wstring>& directories) {
    if (!file_exists(directory) || !is_directory(directory)) return;
    std::wstring d = directory;
    if (d.back() != L'\\') d += L'\\';

    WIN32_FIND_DATAW found;
    HANDLE search = find_first(d, found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const wchar_t* name = found.cFileName;
        if (std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0) continue;
        std::wstring full = d + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            directories.push_back(full + L'\\');
            // A junction or directory link is removed as a link: what it
            // points to is outside the tree.
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) walk_tree(full, files, directories);
        } else {
            files.push_back(full);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

void remove_path(const wchar_t* path) {
    if (path == nullptr) return;
    write_trace(L"Attempt to remove directory:");
    write_trace(path);
    if (!file_exists(path)) return;

    if (!is_directory(path)) {
        // A file that is in use now goes at the next restart.
        if (!DeleteFileW(path)) MoveFileExW(path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
        return;
    }

    bool linked = false;
    Handle directory = open_directory_for_removal(path, &linked);
    if (!directory.valid()) {
        // A link in place of the directory goes as a link (where the system
        // removes links so), and nothing behind it is entered.
        if (linked) {
            trace_removal(true, path, nullptr);
            RemoveDirectoryW(path);
        }
        remove_empty_parents(parent_directory(path));
        return;
    }
    remove_held_directory(std::move(directory), path);
}

void remove_held_directory(Handle directory, const std::wstring& path) {
    std::wstring parent = parent_directory(path);
    remove_tree(std::move(directory), path, &trace_removal, nullptr);
    remove_empty_parents(parent);
}
}  // namespace torv
