#pragma once

#include <string>
#include <vector>

namespace torv {

// Waits for process pid to end, removes the remove-list's items, then the
// program's own directory. Either argument may be null.
void self_remove(const wchar_t* pid, const wchar_t* list);
// Removes a file, or a directory tree and then its empty parents.
void remove_path(const wchar_t* path);
// Appends every file below directory to files and every sub-directory
// (ending in a backslash) to directories; reparse points are not entered.
void walk_tree(const std::wstring& directory, std::vector<std::wstring>& files,
               std::vector<std::wstring>& directories);

}  // namespace torv
