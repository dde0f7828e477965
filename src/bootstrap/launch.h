#pragma once

#include <cstdint>

namespace torv {

class meta_data;

// The exit code of a child that asks to keep the working directory.
constexpr std::uint32_t keep_files_code = 0x444E434C;

// True when the file carries a valid, trusted Authenticode signature.
bool verify_file_signature(const wchar_t* path);
// Places, checks and starts "setup.exe" in the working directory, waits for
// it and cleans up; the process exit code.
std::uint32_t launch_setup(meta_data* meta);

}  // namespace torv
