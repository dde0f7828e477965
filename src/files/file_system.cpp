#include "files/file_system.h"

#include <rpc.h>
#include <sddl.h>

#include <vector>

#include "files/file_handles.h"
#include "primitives/handle.h"

namespace torv {

std::wstring module_path() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::wstring();
        if (n < buffer.size()) return std::wstring(buffer.data(), n);
        // Cut to fit: ask again with room for one more character than returned.
        buffer.resize(static_cast<size_t>(n) + 1 > buffer.size() ? n + 1 : buffer.size() * 2);
    }
}

HANDLE own_image() {
    // Made on the first call and kept until the process ends.
    static Handle image(CreateFileW(module_path().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return image.valid() ? image.get() : nullptr;
}

std::wstring directory_of(const wchar_t* path) {
    std::wstring own;
    if (path == nullptr) {
        own = module_path();
        path = own.c_str();
    }
    std::vector<wchar_t> buffer(MAX_PATH);
    wchar_t* file_part = nullptr;
    DWORD n = GetFullPathNameW(path, static_cast<DWORD>(buffer.size()), buffer.data(), &file_part);
    if (n >= buffer.size()) {
        buffer.resize(static_cast<size_t>(n) + 1);
        file_part = nullptr;
        n = GetFullPathNameW(path, static_cast<DWORD>(buffer.size()), buffer.data(), &file_part);
    }
    if (n == 0 || n >= buffer.size() || file_part == nullptr) return std::wstring();
    return std::wstring(buffer.data(), static_cast<size_t>(file_part - buffer.data()));
}

bool file_exists(const wchar_t* path) {
    return path != nullptr && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

bool is_directory(const wchar_t* path) {
    if (path == nullptr) return false;
    DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::wstring parent_directory(const wchar_t* path) {
    if (path == nullptr) return std::wstring();
    std::wstring text(path);
    std::vector<std::wstring> components;
    std::wstring current;
    for (wchar_t c : text) {
        if (c == L'\\' || c == L'/') {
            if (!current.empty()) components.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) components.push_back(current);
    if (components.empty()) return std::wstring();
    components.pop_back();
    if (components.empty()) return std::wstring();

    std::wstring result;
    bool unc = text.size() > 2 && text[0] == L'\\' && text[1] == L'\\' && iswalpha(text[2]);
    if (unc) result = L"\\\\";
    for (size_t i = 0; i < components.size(); ++i) {
        if (i > 0) result += L'\\';
        result += components[i];
    }
    return result;
}

allocator::counted_ptr<wchar_t> expand_environment(const wchar_t* text) {
    if (text == nullptr) return {};
    DWORD n = ExpandEnvironmentStringsW(text, nullptr, 0);
    if (n == 0) return {};
    auto buffer = allocator::make_array<wchar_t>(static_cast<size_t>(n) + 1);
    if (!buffer) return {};
    ExpandEnvironmentStringsW(text, buffer.get(), n + 1);
    return buffer;
}

std::wstring new_guid_string() {
    GUID guid;
    if (FAILED(CoCreateGuid(&guid))) return std::wstring();
    RPC_WSTR text = nullptr;
    if (UuidToStringW(&guid, &text) != RPC_S_OK || text == nullptr) return std::wstring();
    std::wstring result = L"{";
    result += reinterpret_cast<wchar_t*>(text);
    result += L"}";
    RpcStringFreeW(&text);
    return result;
}

std::wstring private_directory_sddl(bool elevated, const std::wstring& user_sid) {
    // Protected: nothing is inherited from the parent. An elevated run's
    // directory lies in the system's temporary folder, where only the
    // system and administrators have any business.
    if (elevated) return L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    if (!user_sid.empty()) sddl += L"(A;OICI;FA;;;" + user_sid + L")";
    return sddl;
}

namespace {

// The token's user SID as text; empty when it cannot be read.
std::wstring token_user(HANDLE token) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::uint8_t> user(size != 0 ? size : 1);
    wchar_t* text = nullptr;
    std::wstring sid;
    if (GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text)) {
        sid = text;
        LocalFree(text);
    }
    return sid;
}

}  // namespace

bool process_is_elevated() {
    // Asked for every trace, plug-in and option check: the token's elevation
    // does not change while the process lives, so it is read once.
    static const bool elevated = [] {
        HANDLE raw = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
        Handle token(raw);
        TOKEN_ELEVATION elevation{};
        DWORD size = 0;
        if (GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof(elevation), &size) &&
            elevation.TokenIsElevated != 0)
            return true;
        return token_user(token.get()) == L"S-1-5-18";
    }();
    return elevated;
}

std::wstring private_directory_sddl() {
    HANDLE raw = nullptr;
    std::wstring sid;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
        Handle token(raw);
        sid = token_user(token.get());
    }
    return private_directory_sddl(process_is_elevated(), sid);
}

std::wstring admin_directory_sddl() {
    return L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
}

bool owner_is_administrative(const std::wstring& owner, const std::wstring& system_owner,
                             const std::wstring& user_sid) {
    if (owner.empty()) return false;
    if (owner == L"S-1-5-32-544" || owner == L"S-1-5-18") return true;
    return !system_owner.empty() && owner == system_owner && owner != user_sid;
}

bool owner_is_administrative(const std::wstring& owner) {
    // Read once: neither changes while the run lasts.
    static const std::wstring system_owner = [] {
        wchar_t windows[MAX_PATH + 1];
        UINT n = GetSystemWindowsDirectoryW(windows, MAX_PATH + 1);
        if (n == 0 || n > MAX_PATH) return std::wstring();
        Handle folder(CreateFileW(windows, READ_CONTROL | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        return folder.valid() ? owner_of(folder.get()) : std::wstring();
    }();
    static const std::wstring user = [] {
        HANDLE raw = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::wstring();
        Handle token(raw);
        return token_user(token.get());
    }();
    return owner_is_administrative(owner, system_owner, user);
}

namespace {

// path as the file system spells it (its case included), ending in a
// backslash; path itself when it cannot be opened.
std::wstring as_stored(const std::wstring& path) {
    Handle folder(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!folder.valid()) return path;
    const std::wstring stored = final_path_of(folder.get());
    // Only the spelling may differ: the same folder, not one a link leads to.
    if (!same_path(stored, path.substr(0, path.size() - 1))) return path;
    return stored + L"\\";
}

std::wstring system_work_base() {
    wchar_t windows[MAX_PATH + 1];
    UINT n = GetSystemWindowsDirectoryW(windows, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return std::wstring();
    std::wstring root(windows, n);
    if (root.back() != L'\\') root += L'\\';
    const std::wstring system_temp = root + L"SystemTemp";
    DWORD attributes = GetFileAttributesW(system_temp.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return as_stored(system_temp + L"\\");
    return as_stored(root + L"Temp\\");
}

}  // namespace

std::wstring work_base() {
    if (!process_is_elevated()) return temp_path();
    // Found once: the system's folder does not move while the run lasts.
    static const std::wstring base = system_work_base();
    return base;
}

std::wstring make_new_directory(const std::wstring& parent, const std::wstring& name) {
    if (parent.empty() || name.empty()) return std::wstring();
    std::wstring path = parent;
    if (path.back() != L'\\' && path.back() != L'/') path += L'\\';
    path += name;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(private_directory_sddl().c_str(),
                                                              SDDL_REVISION_1, &descriptor, nullptr))
        return std::wstring();
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = descriptor;
    attributes.bInheritHandle = FALSE;
    // Fails for a path that exists already: only a new directory is ours.
    BOOL created = CreateDirectoryW(path.c_str(), &attributes);
    LocalFree(descriptor);
    return created ? path : std::wstring();
}

std::wstring temp_path() {
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    DWORD n = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (n >= buffer.size()) {
        buffer.resize(static_cast<size_t>(n) + 1);
        n = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    }
    return n == 0 || n >= buffer.size() ? std::wstring() : std::wstring(buffer.data(), n);
}

std::wstring make_unique_temp_directory() { return make_new_directory(temp_path(), new_guid_string()); }

std::wstring full_path(const wchar_t* path) {
    DWORD n = GetFullPathNameW(path, 0, nullptr, nullptr);
    if (n == 0) return std::wstring();
    std::vector<wchar_t> buffer(n + 1);
    DWORD got = GetFullPathNameW(path, n + 1, buffer.data(), nullptr);
    return got == 0 || got > n ? std::wstring() : std::wstring(buffer.data(), got);
}

bool is_inside_directory(const std::wstring& path, const std::wstring& directory) {
    std::wstring inner = full_path(path.c_str());
    std::wstring outer = full_path(directory.c_str());
    if (inner.empty() || outer.empty()) return false;
    if (outer.back() != L'\\') outer += L'\\';
    if (inner.back() != L'\\') inner += L'\\';
    return inner.size() >= outer.size() &&
           CompareStringOrdinal(inner.c_str(), static_cast<int>(outer.size()), outer.c_str(),
                                static_cast<int>(outer.size()), TRUE) == CSTR_EQUAL;
}

bool is_inside_temp_directory(const wchar_t* path) {
    allocator::counted_ptr<wchar_t> expanded = expand_environment(path);
    if (!expanded || *expanded.get() == L'\0') return false;
    const std::wstring system_temp = temp_path();
    if (system_temp.empty()) return false;
    std::wstring temp = full_path(system_temp.c_str());
    std::wstring target = full_path(expanded.get());
    if (temp.empty() || target.empty()) return false;
    if (temp.back() != L'\\') temp += L'\\';
    return target.size() > temp.size() && _wcsnicmp(target.c_str(), temp.c_str(), temp.size()) == 0;
}

bool file_size_within(void* file, std::uint32_t limit, std::uint32_t& size) {
    LARGE_INTEGER length;
    if (!GetFileSizeEx(file, &length) || length.QuadPart <= 0 ||
        static_cast<std::uint64_t>(length.QuadPart) > limit)
        return false;
    size = static_cast<std::uint32_t>(length.QuadPart);
    return true;
}

}  // namespace torv
