#pragma once

// Files and directories reached through handles, relative to a directory
// that is held open, never by a path looked up again: what was checked is
// what is used, whatever another program renames or links meanwhile.

#include <cstdint>
#include <string>
#include <vector>

#include "primitives/handle.h"

namespace torv {

// Access that lets a held directory be listed, entered and written into.
// Not deletion: a handle that may delete a directory keeps others from
// listing it (Wine's FindFirstFile does not share deletion), and a setup
// may well list its own folder. See reopen_for_deletion.
extern const DWORD held_directory_access;

// A new directory name below the directory parent, made with the security
// descriptor sddl (none when null) and opened by the same call, shared for
// reading and writing but not for deletion: between its creation and its
// use there is no moment in which it can be swapped. Invalid when it exists
// already or cannot be made (GetLastError says why).
Handle create_held_directory(HANDLE parent, const std::wstring& name, const wchar_t* sddl);

// Opens name below the directory parent, without following a link at its
// place (on Windows the link itself is opened). kind: 1 only a directory,
// 2 only a file, 0 either. Invalid on failure (GetLastError says why).
Handle open_below(HANDLE parent, const std::wstring& name, DWORD access, DWORD share, int kind);

// Makes a new file name below the directory parent, opened for reading and
// writing, shared for reading only. Invalid when it exists or fails.
Handle create_file_below(HANDLE parent, const std::wstring& name);

// Reads up to n bytes of file (opened for synchronous use) at offset into
// buffer; got is 0 at the end of the file. The offset travels with the call,
// so threads may share the handle, and no completion is reported for it
// (Wine asks its server for each one a ReadFile with an OVERLAPPED reports).
// False on failure, with GetLastError set.
bool read_at(HANDLE file, std::uint64_t offset, void* buffer, DWORD n, DWORD& got);

// Copies everything that source (open for reading) holds to the current
// position of target, reading at offsets (source's position is not used).
// False on any failure, with GetLastError set (a short write: disk full).
bool copy_contents(HANDLE source, HANDLE target);

// A handle to the same file that reads only and lets others only read, in
// place of writer (which is closed): a file just written is held against
// writing from the moment it is complete. Reopened from writer's handle
// (Windows reopens the object itself; Wine 8 goes by the path writer was
// opened by) and kept only when it has writer's volume and file number.
// Invalid on failure (also when somebody else has the file open for
// writing, or the path reached another file: ERROR_FILE_INVALID).
Handle reopen_read_only(Handle& writer);

// A handle that may delete the object behind holder (which is closed),
// reopened from holder's handle as reopen_read_only is, and only when it is
// that object: the object is never without a handle on the way, and nothing
// else renamed to its path is taken for it. Invalid on failure.
Handle reopen_for_deletion(Handle& holder, bool directory);

// Marks the object behind handle for deletion (it goes when its last handle
// closes; at once where the system deletes as POSIX does). A link opened as
// a link goes as a link.
bool delete_through(HANDLE handle);

// The attributes of the object behind handle; INVALID_FILE_ATTRIBUTES when
// they cannot be read.
DWORD attributes_of(HANDLE handle);

// The final path of the object behind handle (links resolved), as a DOS
// path without the \\?\ prefix or a trailing separator; empty when the
// system cannot say.
std::wstring final_path_of(HANDLE handle);

// Same path, compared as the file system compares names (case ignored).
bool same_path(const std::wstring& a, const std::wstring& b);

// One entry of a directory listing.
struct listed_entry {
    std::wstring name;
    DWORD attributes = 0;
};

// The entries of the directory behind handle (without "." and ".."), read
// through the handle; false when it cannot be listed.
bool list_directory(HANDLE directory, std::vector<listed_entry>& entries);

// The owner of the object behind handle (opened with READ_CONTROL) as SID
// text; empty when it cannot be read.
std::wstring owner_of(HANDLE handle);

}  // namespace torv
