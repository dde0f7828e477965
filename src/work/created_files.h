#pragma once

// What a run wrote into its working directory: each file it created there,
// with the identity (its file number) the file had when it was made. The
// removal at the end deletes these first, checking each opened entry by that
// identity instead of asking the system for its final path (under Wine a
// round trip to the server for every file), and walks the tree afterwards
// only for what others added.
//
// No handle is kept from the creation to the removal: one with delete access
// makes every open that does not share deletion fail (setup.exe's fopen, its
// msiexec), and under Wine each held handle is a descriptor of the one server
// process (20,000 files passed this machine's limit) while its reopening
// still goes by the path, so the identity is asked all the same.
//
// Each file's removal is four requests to Wine's server (an open, the
// descriptor for its number, the disposition, the close) where DeleteFileW
// takes two (an open with delete-on-close, the close). Not fewer: Wine 8
// follows a symbolic link at the opened name whatever the flags, an open
// with delete-on-close then deletes the file the link reaches, and neither
// FileDispositionInfo nor FileDispositionInfoEx withdraws it; the number
// must be read from an open that deletes nothing yet.

#include <windows.h>

#include <string>

#include "primitives/handle.h"
#include "work/tree_removal.h"

namespace torv {

// Files created below directory (a path without a trailing backslash) from
// now on are recorded, until remove_created_files or forget_created_files.
void record_files_below(const std::wstring& directory);

// Notes a file just created at path, open through file. Nothing happens when
// path is not below a recorded directory. Callable from any thread.
void note_created_file(const std::wstring& path, HANDLE file);

// Deletes the recorded files below directory (held as for remove_tree, path
// as reported), each opened relative to its held parent without following
// links and deleted only when it is still the file that was made; reports
// each before it goes. Runs on two threads where there are two processors. What
// is not deleted stays for the walk of remove_tree. Ends the recording.
void remove_created_files(HANDLE directory, const std::wstring& path, removal_report report, void* context);

// Ends the recording for directory (it is kept, say).
void forget_created_files(const std::wstring& directory);

}  // namespace torv
