#pragma once

#include <cstdint>
#include <string>

#include "foundation/counted_ptr.h"

namespace torv {

// Full path of the program's own executable.
std::wstring module_path();
// Directory that holds path (or the executable when null), ending in a
// backslash; empty when path has no file part or the system call fails.
std::wstring directory_of(const wchar_t* path);
// True when the system has attributes for path (a file or a directory).
bool file_exists(const wchar_t* path);
bool is_directory(const wchar_t* path);
// The path without its last component; '\' and '/' both separate.
std::wstring parent_directory(const wchar_t* path);
// %NAME% references replaced; empty pointer for null input or no size.
allocator::counted_ptr<wchar_t> expand_environment(const wchar_t* text);
// A new GUID: "{", 36 lower-case hexadecimal characters with hyphens, "}".
std::wstring new_guid_string();
// The user's temporary directory as the system gives it (ending in a
// backslash); empty when it gives none.
std::wstring temp_path();
// The user's temporary directory followed by a new braced GUID, created
// new (with private_directory_sddl); empty when it cannot be made new.
std::wstring make_unique_temp_directory();
// parent, a backslash and name, created now by this call; empty when parent
// or name is empty or the directory cannot be created (or exists already).
std::wstring make_new_directory(const std::wstring& parent, const std::wstring& name);
// The access list of a working directory: SYSTEM and Administrators may do
// anything; the user (user_sid) may read and execute, and also write when
// the process is not elevated. Nothing is inherited from the parent; when
// elevated, the owner's implicit rights are limited to read and execute.
std::wstring private_directory_sddl(bool elevated, const std::wstring& user_sid);
// The same for this process's token.
std::wstring private_directory_sddl();
// True when path (with %NAME% references expanded) names something below
// the user's temporary directory, after "." and ".." are resolved.
bool is_inside_temp_directory(const wchar_t* path);
// The size of an open file when it is at least 1 and at most limit bytes;
// false otherwise (also for a size beyond 32 bits, or when it cannot be read).
bool file_size_within(void* file, std::uint32_t limit, std::uint32_t& size);
// The system's text for an error code (with its line break), or "Unknown".
std::wstring system_message_text(std::uint32_t code);

inline std::wstring directory_of(const std::wstring& path) { return directory_of(path.c_str()); }
inline bool file_exists(const std::wstring& path) { return file_exists(path.c_str()); }
inline bool is_directory(const std::wstring& path) { return is_directory(path.c_str()); }
inline std::wstring parent_directory(const std::wstring& path) { return parent_directory(path.c_str()); }

}  // namespace torv
