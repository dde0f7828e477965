#pragma once

// Removal by path, traced: a file, or a directory tree opened once and
// removed through handles (tree_removal.h), then its empty parents up to the
// temporary directory, which always stays.

#include <string>
#include <vector>

#include "primitives/handle.h"

namespace torv {

// Removes a file, or a directory tree and then its empty parents. The tree
// is opened once and removed through handles (tree_removal.h).
void remove_path(const wchar_t* path);
// Removes the tree behind directory (held, opened for removal) and then the
// empty parents of path, its path.
void remove_held_directory(Handle directory, const std::wstring& path);
// The removal_report (tree_removal.h) that traces each entry before it goes.
void trace_removal(bool directory, const std::wstring& path, void* context);

// Appends every file below directory to files and every sub-directory
// (ending in a backslash) to directories; reparse points are not entered.
void walk_tree(const std::wstring& directory, std::vector<std::wstring>& files,
               std::vector<std::wstring>& directories);

}  // namespace torv
