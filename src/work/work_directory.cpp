#include "work/work_directory.h"

#include <windows.h>

#include <cwchar>
#include <cwctype>

#include "files/file_handles.h"
#include "files/file_system.h"
#include "files/links.h"
#include "work/created_files.h"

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

namespace {

// The base folder, held for listing and for making entries in it.
Handle open_base(const std::wstring& base) {
    return Handle(CreateFileW(base.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE |
                                                FILE_ADD_SUBDIRECTORY | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

}  // namespace

bool work_directory::make() {
    if (!directory.empty()) return true;
    std::wstring base = work_base();
    if (base.empty()) return false;
    if (base.back() != L'\\') base += L'\\';
    Handle parent = open_base(base);
    if (!parent.valid()) return false;
    const std::wstring name = new_guid_string();
    // The claim comes first: a directory is never there without it.
    Handle claim = open_claim(claim_path(base + name), CREATE_NEW);
    if (!claim.valid()) return false;
    // Created and opened in one call, read and write sharing only: entries
    // can be made and removed inside, the directory itself can never be
    // renamed, removed or replaced, not even in the moment after it is made.
    Handle made = create_held_directory(parent.get(), name, private_directory_sddl().c_str());
    if (!made.valid()) {
        claim.reset();
        DeleteFileW(claim_path(base + name).c_str());
        return false;
    }
    directory_hold = std::move(made);
    directory = base + name;
    claim_hold = std::move(claim);
    // What the run writes into it is known at its removal.
    record_files_below(directory);
    return true;
}

void work_directory::keep() {
    if (!directory.empty()) forget_created_files(directory);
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
    directory.reset();
    // Through the handle that was opened for it: the claim checked is the one that goes.
    if (!file_exists(path)) delete_through(claim.get());
    claim.reset();
}

std::vector<abandoned_directory> abandoned_work_directories(const std::wstring& owner) {
    std::vector<abandoned_directory> found;
    std::wstring base = work_base();
    if (base.empty() || owner.empty()) return found;
    if (base.back() != L'\\') base += L'\\';
    Handle parent = open_base(base);
    if (!parent.valid()) return found;
    const std::wstring parent_real = final_path_of(parent.get());
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileExW((base + L"{*}" + claim_suffix).c_str(), FindExInfoBasic, &entry,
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
        item.path = base + name;
        // Opening the claim for deletion fails while a run holds it.
        item.claim = open_below(parent.get(), entry.cFileName, DELETE | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, 2);
        if (!item.claim.valid()) continue;
        if (GetFileAttributesW(item.path.c_str()) == INVALID_FILE_ATTRIBUTES) {
            // Its directory is gone already: only the claim was left.
            item.finish();
            continue;
        }
        // Opened once, relative to the base and without following a link:
        // everything that follows (the owner, the removal) goes through this
        // handle, so that a swap after this point reaches nothing else.
        item.directory = open_below(parent.get(), name, held_directory_access, FILE_SHARE_READ | FILE_SHARE_WRITE, 1);
        if (!item.directory.valid()) continue;
        DWORD attributes = attributes_of(item.directory.get());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        // A link that the system followed lands elsewhere.
        if (!same_path(final_path_of(item.directory.get()), parent_real + L"\\" + name)) continue;
        // Somebody else's directory under a name like ours is not ours.
        if (owner_of(item.directory.get()) != owner) continue;
        found.push_back(std::move(item));
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    return found;
}

namespace {

// path made absolute with "." and ".." resolved, without a trailing
// separator; empty when the system cannot say.
std::wstring full_path_of(const std::wstring& path) {
    std::wstring full = full_path(path.c_str());
    while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
    return full;
}

// The owner that a directory made with the protected descriptor gets here,
// read from one made and removed at once for the purpose: where the system
// keeps owners, Administrators; under Wine, the one owner it reports for
// everything. Found once; empty when nothing can be made in the base.
const std::wstring& protected_owner() {
    static const std::wstring owner = [] {
        std::wstring base = work_base();
        if (base.empty()) return std::wstring();
        if (base.back() != L'\\') base += L'\\';
        Handle parent = open_base(base);
        if (!parent.valid()) return std::wstring();
        Handle made =
            create_held_directory(parent.get(), new_guid_string(), private_directory_sddl().c_str());
        if (!made.valid()) return std::wstring();
        std::wstring found = owner_of(made.get());
        Handle removable = reopen_for_deletion(made, true);
        if (removable.valid()) delete_through(removable.get());
        return found;
    }();
    return owner;
}

// The base with its trailing backslash and the name of the folder right
// below it that path lies in (or is); false when path is not below the base.
bool split_below_base(const std::wstring& path, std::wstring& base, std::wstring& top) {
    base = work_base();
    if (base.empty()) return false;
    if (base.back() != L'\\') base += L'\\';
    const std::wstring full = full_path_of(path);
    if (full.size() <= base.size() || !same_path(full.substr(0, base.size()), base)) return false;
    top = full.substr(base.size());
    std::size_t slash = top.find_first_of(L"\\/");
    if (slash != std::wstring::npos) top.resize(slash);
    return !top.empty();
}

}  // namespace

bool owned_by_administrators(HANDLE handle) { return owner_is_administrative(owner_of(handle)); }

bool is_administrators_folder(const std::wstring& folder) {
    // Held as folders are that the run works in: a directory, no link.
    Handle held = hold_directory(folder);
    return held.valid() && owned_by_administrators(held.get());
}

bool is_held_work_directory(const std::wstring& directory) {
    std::wstring base, name;
    if (!split_below_base(directory, base, name) || !same_path(full_path_of(directory), base + name) ||
        !is_braced_guid(name))
        return false;
    Handle parent = open_base(base);
    if (!parent.valid()) return false;
    // Opened relative to the base without following a link, as the sweep of
    // ended runs opens what it removes.
    Handle held = open_below(parent.get(), name, READ_CONTROL | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 1);
    if (!held.valid()) return false;
    DWORD attributes = attributes_of(held.get());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    if (!same_path(final_path_of(held.get()), final_path_of(parent.get()) + L"\\" + name)) return false;
    // A folder that an unelevated program made under a name like ours is
    // owned by that program's user.
    const std::wstring owner = owner_of(held.get());
    if (owner.empty() || (!owner_is_administrative(owner) && owner != protected_owner())) return false;
    // Opening the claim for deletion fails while a run holds it.
    Handle claim = open_below(parent.get(), name + claim_suffix, DELETE | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, 2);
    return !claim.valid() && GetLastError() == ERROR_SHARING_VIOLATION;
}

bool inside_held_work_directory(const std::wstring& path) {
    std::wstring base, top;
    return split_below_base(path, base, top) && is_held_work_directory(base + top);
}

bool own_directory_is_protected() {
    static const bool is_protected = !process_is_elevated() || is_held_work_directory(directory_of(nullptr));
    return is_protected;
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
