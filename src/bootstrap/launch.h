#pragma once

#include <cstdint>
#include <string>

#include "foundation/handle.h"

namespace torv {

class meta_data;

// The exit code of a child that asks to keep the working directory.
constexpr std::uint32_t keep_files_code = 0x444E434C;

// True when the file carries a valid, trusted Authenticode signature.
bool verify_file_signature(const wchar_t* path);
// The file opened for reading with only read sharing, so that nobody can
// write, rename or delete it while the handle lives; invalid when it cannot
// be opened that way (missing, or already open for writing elsewhere).
Handle hold_against_writing(const wchar_t* path);
// The program's own command line followed by " --" and "extract-here".
std::wstring child_command_line();
// Places, checks and starts "setup.exe" in the working directory, waits for
// it and cleans up; the process exit code.
std::uint32_t launch_setup(meta_data* meta);

}  // namespace torv
