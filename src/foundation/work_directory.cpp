#include "foundation/work_directory.h"

#include <windows.h>

#include <cwchar>
#include <cwctype>

#include "foundation/file_system.h"

namespace torv {

const wchar_t* const claim_suffix = L".torv-work";

namespace {

// The claim is opened for reading only, with read and write sharing but no
// delete sharing: the parent and its launched copy can both hold it, and
// nobody can delete it (or open it for deletion) meanwhile.
Handle open_claim(const std::wstring& path, DWORD disposition) {
    return Handle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Whether a braced GUID as new_guid_string makes it, in either case.
bool is_braced_guid(const std::wstring& name) {
    if (name.size() != 38 || name.front() != L'{' || name.back() != L'}') return false;
    for (std::size_t i = 1; i < 37; ++i) {
        wchar_t c = name[i];
        bool hyphen = i == 9 || i == 14 || i == 19 || i == 24;
        if (hyphen ? c != L'-' : !iswxdigit(c)) return false;
    }
    return true;
}

bool open_elsewhere(const std::wstring& file) {
    // No sharing at all: any handle of another process refuses this open,
    // and asking for write access also refuses a program or library that
    // runs from the file (its image stays mapped without a handle).
    Handle probe(CreateFileW(file.c_str(), DELETE | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES, 0, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                             nullptr));
    return !probe.valid() && GetLastError() == ERROR_SHARING_VIOLATION;
}

}  // namespace

std::wstring claim_path(const std::wstring& directory) { return directory + claim_suffix; }

bool work_directory::make() {
    if (!directory.empty()) return true;
    const std::wstring temp = temp_path();
    if (temp.empty()) return false;
    const std::wstring name = new_guid_string();
    // The claim comes first: a directory is never there without it.
    std::wstring base = temp;
    if (base.back() != L'\\') base += L'\\';
    Handle claim = open_claim(claim_path(base + name), CREATE_NEW);
    if (!claim.valid()) return false;
    std::wstring made = make_new_directory(temp, name);
    if (made.empty()) {
        claim.reset();
        DeleteFileW(claim_path(base + name).c_str());
        return false;
    }
    // Read and write sharing only: entries can be made and removed inside,
    // the directory itself cannot be renamed or removed.
    directory_hold.reset(CreateFileW(made.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    directory = made;
    claim_hold = std::move(claim);
    return true;
}

void work_directory::release_directory() { directory_hold.reset(); }

void work_directory::keep() {
    directory_hold.reset();
    bool held = claim_hold.valid();
    claim_hold.reset();
    if (held && !directory.empty()) DeleteFileW(claim_path(directory).c_str());
}

void work_directory::finish_removal() {
    directory_hold.reset();
    bool held = claim_hold.valid();
    claim_hold.reset();
    if (held && !directory.empty() && !file_exists(directory)) DeleteFileW(claim_path(directory).c_str());
}

bool work_directory::hold_claim_of(const std::wstring& path) {
    std::wstring trimmed = path;
    while (!trimmed.empty() && (trimmed.back() == L'\\' || trimmed.back() == L'/')) trimmed.pop_back();
    Handle claim = open_claim(claim_path(trimmed), OPEN_EXISTING);
    if (!claim.valid()) return false;
    claim_hold = std::move(claim);
    // Not this object's to remove or keep: only held.
    directory.clear();
    return true;
}

void abandoned_directory::finish() {
    claim.reset();
    if (!file_exists(path)) DeleteFileW(claim_path(path).c_str());
}

std::vector<abandoned_directory> abandoned_work_directories() {
    std::vector<abandoned_directory> found;
    std::wstring temp = temp_path();
    if (temp.empty()) return found;
    if (temp.back() != L'\\') temp += L'\\';
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileExW((temp + L"{*}" + claim_suffix).c_str(), FindExInfoBasic, &entry,
                                     FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return found;
    const std::size_t suffix = std::wcslen(claim_suffix);
    do {
        if (entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        std::wstring name = entry.cFileName;
        if (name.size() <= suffix) continue;
        name.resize(name.size() - suffix);
        if (!is_braced_guid(name)) continue;
        abandoned_directory item;
        item.path = temp + name;
        // Opening the claim for deletion fails while a run holds it.
        item.claim.reset(CreateFileW((temp + entry.cFileName).c_str(), DELETE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
        if (!item.claim.valid()) continue;
        DWORD attributes = GetFileAttributesW(item.path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            // Its directory is gone already: only the claim was left.
            item.finish();
            continue;
        }
        // A link in its place is not the directory that was claimed.
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            found.push_back(std::move(item));
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    return found;
}

bool has_files_in_use(const std::wstring& directory) {
    std::vector<std::wstring> pending{directory};
    while (!pending.empty()) {
        std::wstring current = pending.back();
        pending.pop_back();
        WIN32_FIND_DATAW entry;
        HANDLE search = FindFirstFileExW((current + L"\\*").c_str(), FindExInfoBasic, &entry,
                                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
        if (search == INVALID_HANDLE_VALUE) continue;
        bool in_use = false;
        do {
            std::wstring name = entry.cFileName;
            if (name == L"." || name == L"..") continue;
            std::wstring path = current + L"\\" + name;
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                pending.push_back(path);
            else if (open_elsewhere(path))
                in_use = true;
        } while (!in_use && FindNextFileW(search, &entry));
        FindClose(search);
        if (in_use) return true;
    }
    return false;
}

}  // namespace torv
