#pragma once

// Removal of a directory tree through handles: every entry is opened
// relative to its held parent, without following links, and deleted
// through the handle that was opened, so that a rename or a link put in
// place meanwhile sends nothing of the removal elsewhere.

#include <string>

#include "primitives/handle.h"

namespace torv {

// Told of each entry just before it goes: directory or file, and its path
// as the removal names it (directories below the top end in a backslash).
using removal_report = void (*)(bool directory, const std::wstring& path, void* context);

// Removes everything below the directory behind root, then the directory
// itself. root must be open with held_directory_access (file_handles.h), shared
// for reading and writing only;
// path is its path as reported. Files go first, in the order they are
// found (each directory before its contents), then the directories, the
// deepest found first. A link in the tree goes as a link where the system
// opens links as links; where it cannot (Wine follows them), the link stays
// and nothing behind it is touched. Failures are not reported: what cannot
// be deleted stays, and the directories above it with it.
void remove_tree(Handle root, const std::wstring& path, removal_report report, void* context);

// Opens an existing directory by path for remove_tree: not through a link
// at its place or on the way to it (linked is then set), and held so that
// it cannot be renamed meanwhile. Invalid when it cannot be opened so.
Handle open_directory_for_removal(const std::wstring& path, bool* linked = nullptr);

}  // namespace torv
