#pragma once

// Paths that an unelevated program could redirect: a junction, mount point
// or symbolic link in a folder that the user can write sends the elevated
// process's writes elsewhere. These checks open what they check and keep it
// open, so that nothing can be swapped between the check and its use.

#include <string>
#include <vector>

#include "foundation/handle.h"

namespace torv {

// True when the object behind handle is the one that path names with no
// link on the way: its final path (links resolved) is path's full, long
// form, compared without regard to case.
bool reached_without_links(HANDLE handle, const std::wstring& path);

// The directory path opened for listing and shared for reading and writing
// but not for deletion, so that while the handle lives nobody can rename,
// move or delete it (or a directory above it); invalid when it is missing,
// is no directory, or is reached through a link (then linked is set).
Handle hold_directory(const std::wstring& path, bool* linked = nullptr);

// Makes every directory of path that is missing, from the top down (the
// root left out), each one only inside a held directory that was reached
// without links; the directories stay held in holds (the last one is path
// itself). False when one cannot be made or is reached through a link:
// failed then names it and linked says which.
bool make_directories_without_links(const std::wstring& path, std::vector<Handle>& holds,
                                    std::wstring& failed, bool& linked);

}  // namespace torv
