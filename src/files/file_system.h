#pragma once

#include <cstdint>
#include <string>

#include "primitives/counted_ptr.h"

namespace torv {

// Full path of the program's own executable.
std::wstring module_path();
// The program's own file, opened once for the life of the process with
// read access and read sharing only: nobody can write, rename or delete it
// while the run lasts, so everything read through this handle (the
// storage, the signer, the copy that is started) comes from one file. Null
// when it cannot be opened so.
HANDLE own_image();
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
// Whether this process runs elevated (or as SYSTEM): then what it makes for
// itself must lie where no unelevated program can reach.
bool process_is_elevated();
// Where working directories and their claims are made (ending in a
// backslash): for an elevated process the system's own temporary folder,
// %SystemRoot%\SystemTemp where it exists, else %SystemRoot%\Temp (both
// found from the system, not from the environment, which the user sets);
// otherwise the user's temporary directory. Empty when there is none.
std::wstring work_base();
// The user's temporary directory followed by a new braced GUID, created
// new (with private_directory_sddl); empty when it cannot be made new.
std::wstring make_unique_temp_directory();
// parent, a backslash and name, created now by this call; empty when parent
// or name is empty or the directory cannot be created (or exists already).
std::wstring make_new_directory(const std::wstring& parent, const std::wstring& name);
// The security descriptor of a working directory. Elevated: owned by
// Administrators, and only SYSTEM and Administrators may do anything; not
// elevated: SYSTEM, Administrators and the user (user_sid) may. Nothing is
// inherited from the parent either way.
std::wstring private_directory_sddl(bool elevated, const std::wstring& user_sid);
// The same for this process's token.
std::wstring private_directory_sddl();
// path made absolute against the current directory, "." and ".." resolved;
// empty when the system cannot say.
std::wstring full_path(const wchar_t* path);
// Whether path is directory or lies below it, once both are made absolute
// and "." and ".." are resolved (case ignored).
bool is_inside_directory(const std::wstring& path, const std::wstring& directory);
// The security descriptor of a folder that an elevated run makes for others
// to use (the online mode's target): owned by Administrators, full control
// for SYSTEM and Administrators, read and execute for Users, all inherited
// below it and nothing from its parent.
std::wstring admin_directory_sddl();
// Whether an elevated run may reuse a folder owned by owner (SID text):
// Administrators and SYSTEM may, and so may the owner of the system's own
// folder (system_owner: TrustedInstaller on Windows), unless that is the
// user (user_sid), as it reads back where descriptors are not kept.
bool owner_is_administrative(const std::wstring& owner, const std::wstring& system_owner,
                             const std::wstring& user_sid);
// The same, with the owner of %SystemRoot% and this process's user.
bool owner_is_administrative(const std::wstring& owner);
// True when path (with %NAME% references expanded) names something below
// the user's temporary directory, after "." and ".." are resolved.
bool is_inside_temp_directory(const wchar_t* path);
// The size of an open file when it is at least 1 and at most limit bytes;
// false otherwise (also for a size beyond 32 bits, or when it cannot be read).
bool file_size_within(void* file, std::uint32_t limit, std::uint32_t& size);

inline std::wstring directory_of(const std::wstring& path) { return directory_of(path.c_str()); }
inline bool file_exists(const std::wstring& path) { return file_exists(path.c_str()); }
inline bool is_directory(const std::wstring& path) { return is_directory(path.c_str()); }
inline std::wstring parent_directory(const std::wstring& path) { return parent_directory(path.c_str()); }

}  // namespace torv
