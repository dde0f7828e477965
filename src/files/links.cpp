#include "files/links.h"

#include <sddl.h>
#include <windows.h>

#include <vector>

#include "files/file_handles.h"
#include "files/file_system.h"

namespace torv {
namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

void drop_trailing_separator(std::wstring& path) {
    // "C:\" keeps its separator: without it, it names the current directory of the drive.
    while (path.size() > 3 && is_separator(path.back())) path.pop_back();
}

// path made absolute, "." and ".." resolved, short (8.3) names made long.
std::wstring full_long_form(const std::wstring& path) {
    DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) return std::wstring();
    std::vector<wchar_t> full(n + 1);
    n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0 || n >= full.size()) return std::wstring();
    std::wstring result(full.data(), n);
    n = GetLongPathNameW(result.c_str(), nullptr, 0);
    if (n != 0) {
        std::vector<wchar_t> long_form(n + 1);
        n = GetLongPathNameW(result.c_str(), long_form.data(), static_cast<DWORD>(long_form.size()));
        if (n != 0 && n < long_form.size()) result.assign(long_form.data(), n);
    }
    drop_trailing_separator(result);
    return result;
}

// Where the root of path ends (the drive, or the server and share of a UNC
// path); 0 for a relative path.
std::size_t root_length(const std::wstring& path) {
    if (path.size() >= 2 && path[1] == L':') return 2;
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        std::size_t at = 2;
        for (int part = 0; part < 2 && at < path.size(); ++part) {
            while (at < path.size() && !is_separator(path[at])) ++at;
            if (part == 0 && at < path.size()) ++at;
        }
        return at;
    }
    return 0;
}

}  // namespace

bool reached_without_links(HANDLE handle, const std::wstring& path) {
    const std::wstring expected = full_long_form(path);
    const std::wstring found = final_path_of(handle);
    if (expected.empty() || found.empty()) return false;
    return CompareStringOrdinal(expected.c_str(), static_cast<int>(expected.size()), found.c_str(),
                                static_cast<int>(found.size()), TRUE) == CSTR_EQUAL;
}

Handle hold_directory(const std::wstring& path, bool* linked) {
    if (linked != nullptr) *linked = false;
    // Listing access, so that the missing delete sharing counts against
    // every later open for deletion or renaming (and the owner readable).
    // A link itself is opened, not followed.
    Handle directory(CreateFileW(path.c_str(),
                                 FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!directory.valid()) return Handle();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(directory.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return Handle();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        !reached_without_links(directory.get(), path)) {
        if (linked != nullptr) *linked = true;
        return Handle();
    }
    return directory;
}

bool make_directories_without_links(const std::wstring& path, std::vector<Handle>& holds,
                                    std::wstring& failed, bool& linked) {
    return make_directories_without_links(path, holds, failed, linked, nullptr);
}

namespace {

bool is_known(const folder_guard& guard, const std::wstring& folder) {
    std::wstring wanted = folder;
    for (wchar_t& c : wanted)
        if (c == L'/') c = L'\\';
    for (const std::wstring& known : guard.known)
        if (same_path(known, wanted)) return true;
    return false;
}

// CreateDirectoryW with the descriptor sddl (none when null).
bool create_directory(const std::wstring& path, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (sddl != nullptr &&
        !ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr))
        return false;
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    BOOL made = CreateDirectoryW(path.c_str(), descriptor != nullptr ? &attributes : nullptr);
    DWORD error = GetLastError();
    if (descriptor != nullptr) LocalFree(descriptor);
    SetLastError(error);
    return made != FALSE;
}

void add_known(folder_guard& guard, const std::wstring& folder) {
    std::wstring known = folder;
    for (wchar_t& c : known)
        if (c == L'/') c = L'\\';
    guard.known.push_back(known);
}

}  // namespace

bool make_directories_without_links(const std::wstring& path, std::vector<Handle>& holds,
                                    std::wstring& failed, bool& linked, folder_guard* guard) {
    linked = false;
    const std::size_t root = root_length(path);
    // The hold of the folder above the current one; null above the first.
    HANDLE parent = nullptr;
    for (std::size_t i = root + 1; i <= path.size(); ++i) {
        if (i < path.size() && !is_separator(path[i])) continue;
        if (is_separator(path[i - 1])) continue;
        const std::wstring prefix = path.substr(0, i);
        const bool guarded = guard != nullptr && i >= guard->guarded_from;
        Handle held;
        bool made = false;
        if (guarded && guard->sddl != nullptr && parent != nullptr) {
            // Made and opened by one call inside the held folder above, with
            // its own descriptor: nobody can put another in its place.
            const std::size_t name_at = prefix.find_last_of(L"\\/") + 1;
            held = create_held_directory(parent, prefix.substr(name_at), guard->sddl);
            made = held.valid();
            if (!made && GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) {
                failed = prefix;
                return false;
            }
        } else {
            // Made only inside the directory above, which is held and was
            // reached without links: a link planted meanwhile is found below.
            made = create_directory(prefix, guarded ? guard->sddl : nullptr);
            if (!made && GetLastError() != ERROR_ALREADY_EXISTS) {
                failed = prefix;
                return false;
            }
        }
        if (!held.valid()) held = hold_directory(prefix, &linked);
        if (held.valid()) {
            // A folder that was there before may hold what its owner planted.
            if (guarded && !made && guard->owner_accepted != nullptr && !is_known(*guard, prefix)) {
                const std::wstring owner = owner_of(held.get());
                if (!guard->owner_accepted(owner)) {
                    guard->refused_owner = owner.empty() ? L"unknown" : owner;
                    failed = prefix;
                    return false;
                }
            }
            if (guarded) add_known(*guard, prefix);
            parent = held.get();
            holds.push_back(std::move(held));
            continue;
        }
        // A file of that name: making the next level fails and names it,
        // as the creation alone would.
        if (linked || i == path.size() || !file_exists(prefix)) {
            failed = prefix;
            return false;
        }
        parent = nullptr;
    }
    return true;
}

}  // namespace torv
