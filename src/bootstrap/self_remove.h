#pragma once

#include <string>
#include <vector>

#include "foundation/handle.h"

namespace torv {

// Waits for process pid to end, removes the remove-list's items, then the
// program's own directory. Either argument may be null.
void self_remove(const wchar_t* pid, const wchar_t* list);
// Removes a file, or a directory tree and then its empty parents. The tree
// is opened once and removed through handles (tree_removal.h).
void remove_path(const wchar_t* path);
// Removes the tree behind directory (held, opened for removal) and then the
// empty parents of path, its path.
void remove_held_directory(Handle directory, const std::wstring& path);
class meta_data;

// The end of the run's working directory (if one was made): removed with
// remove_path when remove is true, kept otherwise. Either way no later run
// takes it for one left by a killed run, unless its removal left files.
void finish_working_directory(meta_data* meta, bool remove);
// Removes the working directories that earlier runs made and left unheld
// (they were killed) and that are owned by owner (the owner of this run's
// own working directory), unless a file in one is still in use; traced.
void remove_abandoned_work_directories(const std::wstring& owner);

// Appends every file below directory to files and every sub-directory
// (ending in a backslash) to directories; reparse points are not entered.
void walk_tree(const std::wstring& directory, std::vector<std::wstring>& files,
               std::vector<std::wstring>& directories);

}  // namespace torv
