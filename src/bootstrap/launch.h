#pragma once

#include <cstdint>
#include <string>

#include "trust/signature.h"

namespace torv {

class meta_data;

// The exit code of a child that asks to keep the working directory.
constexpr std::uint32_t keep_files_code = 0x444E434C;

// The command line for the child exe: own followed by " --" and
// "extract-here"; where own's text would hide that option from the child's
// parser, the option is put where it is seen. Empty when no form works.
std::wstring child_command_line(const std::wstring& own, const std::wstring& exe);
// True when the child, whose file name is child_file_name, would find the
// option "extract-here" on this command line.
bool child_sees_extract_here(const std::wstring& command, const std::wstring& child_file_name);
// Places, checks and starts "setup.exe" in the working directory, waits for
// it and cleans up; the process exit code.
std::uint32_t launch_setup(meta_data* meta);

}  // namespace torv
