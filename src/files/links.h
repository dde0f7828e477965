#pragma once

// Paths that an unelevated program could redirect: a junction, mount point
// or symbolic link in a folder that the user can write sends the elevated
// process's writes elsewhere. These checks open what they check and keep it
// open, so that nothing can be swapped between the check and its use.

#include <string>
#include <vector>

#include "primitives/handle.h"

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

// What an elevated run asks of the folders it puts files into for others
// (a target directory and everything below it): an existing one is reused
// only when its owner is accepted, a new one gets a descriptor of its own.
struct folder_guard {
    // The length of the first guarded prefix of the paths handed over (the
    // target, without its trailing separator).
    std::size_t guarded_from = std::wstring::npos;
    // The descriptor (SDDL) of the folders made there; null: inherited.
    const wchar_t* sddl = nullptr;
    // Whether an existing folder there may be reused, by its owner's SID.
    bool (*owner_accepted)(const std::wstring& owner) = nullptr;
    // Folders this run made or accepted (and holds): not checked again.
    std::vector<std::wstring> known;
    // The owner of the folder that was refused for it; empty when none was.
    std::wstring refused_owner;
};

// make_directories_without_links, with guard (may be null) for the folders
// from its guarded prefix on; a folder refused for its owner fails as
// failed, with guard->refused_owner set.
bool make_directories_without_links(const std::wstring& path, std::vector<Handle>& holds,
                                    std::wstring& failed, bool& linked, folder_guard* guard);

}  // namespace torv
