#include "files/file_handles.h"

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>
#include <winternl.h>

#include <vector>

// Not in mingw's winternl.h.
extern "C" NTSTATUS NTAPI NtReadFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE routine, PVOID context,
                                     PIO_STATUS_BLOCK io, PVOID buffer, ULONG length, PLARGE_INTEGER offset,
                                     PULONG key);

namespace torv {

const DWORD held_directory_access = READ_CONTROL | SYNCHRONIZE | FILE_LIST_DIRECTORY | FILE_TRAVERSE |
                                    FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_READ_ATTRIBUTES;

namespace {

// Not in every SDK's headers.
constexpr ULONG create_new_object = 2;    // FILE_CREATE
constexpr ULONG open_existing_object = 1;  // FILE_OPEN
constexpr ULONG directory_only = 0x00000001;
constexpr ULONG synchronous_io = 0x00000020;
constexpr ULONG file_only = 0x00000040;
constexpr ULONG for_backup = 0x00004000;
constexpr ULONG no_link_following = 0x00200000;  // FILE_OPEN_REPARSE_POINT

// RtlNtStatusToDosError keeps GetLastError meaningful for the callers.
Handle nt_open(HANDLE parent, const std::wstring& name, DWORD access, DWORD share, ULONG disposition,
               ULONG options, PSECURITY_DESCRIPTOR descriptor) {
    if (parent == nullptr || parent == INVALID_HANDLE_VALUE || name.empty() ||
        name.size() * sizeof(wchar_t) > 0xFFFE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return Handle();
    }
    UNICODE_STRING text;
    text.Buffer = const_cast<wchar_t*>(name.c_str());
    text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES object;
    InitializeObjectAttributes(&object, &text, OBJ_CASE_INSENSITIVE, parent, descriptor);
    IO_STATUS_BLOCK io{};
    HANDLE opened = nullptr;
    NTSTATUS status = NtCreateFile(&opened, access | SYNCHRONIZE, &object, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                   share, disposition, options | synchronous_io, nullptr, 0);
    if (status < 0) {
        SetLastError(RtlNtStatusToDosError(status));
        return Handle();
    }
    return Handle(opened);
}

}  // namespace

Handle create_held_directory(HANDLE parent, const std::wstring& name, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (sddl != nullptr &&
        !ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr))
        return Handle();
    Handle made = nt_open(parent, name, held_directory_access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          create_new_object, directory_only | for_backup, descriptor);
    DWORD error = GetLastError();
    if (descriptor != nullptr) LocalFree(descriptor);
    SetLastError(error);
    return made;
}

Handle open_below(HANDLE parent, const std::wstring& name, DWORD access, DWORD share, int kind) {
    ULONG options = no_link_following | for_backup;
    if (kind == 1) options |= directory_only;
    if (kind == 2) options |= file_only;
    return nt_open(parent, name, access, share, open_existing_object, options, nullptr);
}

Handle create_file_below(HANDLE parent, const std::wstring& name) {
    return nt_open(parent, name, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, create_new_object,
                   file_only | no_link_following, nullptr);
}

bool read_at(HANDLE file, std::uint64_t offset, void* buffer, DWORD n, DWORD& got) {
    got = 0;
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    NTSTATUS status = NtReadFile(file, nullptr, nullptr, nullptr, &io, buffer, n, &at, nullptr);
    constexpr NTSTATUS end_of_file = static_cast<NTSTATUS>(0xC0000011);
    if (status == end_of_file) return true;
    if (status < 0) {
        SetLastError(RtlNtStatusToDosError(status));
        return false;
    }
    got = static_cast<DWORD>(io.Information);
    return true;
}

bool copy_contents(HANDLE source, HANDLE target) {
    std::vector<std::uint8_t> buffer(1u << 20);
    std::uint64_t offset = 0;
    for (;;) {
        DWORD got = 0;
        if (!read_at(source, offset, buffer.data(), static_cast<DWORD>(buffer.size()), got)) return false;
        if (got == 0) return true;
        DWORD written = 0;
        if (!WriteFile(target, buffer.data(), got, &written, nullptr)) return false;
        if (written != got) {
            // A short write that said it worked: the disk is full.
            SetLastError(ERROR_DISK_FULL);
            return false;
        }
        offset += got;
    }
}

namespace {

// The volume and the file number of the object behind handle.
struct object_identity {
    DWORD volume = 0;
    DWORD high = 0;
    DWORD low = 0;
};

bool identity_of(HANDLE handle, object_identity& id) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) return false;
    id.volume = info.dwVolumeSerialNumber;
    id.high = info.nFileIndexHigh;
    id.low = info.nFileIndexLow;
    return true;
}

// The second step of a reopening, through bridge (the first, which lets the
// holder go on): kept only when it is the object made (id). Windows reopens
// the object itself; Wine 8's ReOpenFile opens the path the handle was
// opened by, and reaches whatever was renamed there meanwhile.
Handle reopened_as(const object_identity& id, Handle& bridge, DWORD access, DWORD share, DWORD flags) {
    Handle reopened(ReOpenFile(bridge.get(), access, share, flags));
    bridge.reset();
    object_identity found;
    if (reopened.valid() && (!identity_of(reopened.get(), found) || found.volume != id.volume ||
                             found.high != id.high || found.low != id.low)) {
        reopened.reset();
        SetLastError(ERROR_FILE_INVALID);
    }
    return reopened;
}

}  // namespace

Handle reopen_read_only(Handle& writer) {
    // Two steps: while the writer is open, a new handle must let it write
    // (and delete, which it may);
    // once the writer is gone, a second one can refuse writers. The file is
    // never without a handle, and what is kept is the file the writer made.
    object_identity made;
    const bool known = identity_of(writer.get(), made);
    Handle bridge(
        ReOpenFile(writer.get(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0));
    writer.reset();
    if (!known || !bridge.valid()) return Handle();
    return reopened_as(made, bridge, GENERIC_READ, FILE_SHARE_READ, 0);
}

Handle reopen_for_deletion(Handle& holder, bool directory) {
    const DWORD flags = directory ? FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT : 0;
    const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    object_identity held;
    const bool known = identity_of(holder.get(), held);
    Handle bridge(ReOpenFile(holder.get(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, all, flags));
    holder.reset();
    if (!known || !bridge.valid()) return Handle();
    return reopened_as(held, bridge, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, all, flags);
}

bool delete_through(HANDLE handle) {
    // POSIX semantics first: the name goes at once, even while a scanner
    // still has the file open; older systems only know the classic way.
    // (FileDispositionInfoEx and its flags; mingw's headers lack them.)
    struct {
        DWORD flags;
    } now{0x1 | 0x2};
    if (SetFileInformationByHandle(handle, static_cast<FILE_INFO_BY_HANDLE_CLASS>(21), &now, sizeof(now)))
        return true;
    FILE_DISPOSITION_INFO classic{};
    classic.DeleteFile = TRUE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &classic, sizeof(classic)) != FALSE;
}

DWORD attributes_of(HANDLE handle) {
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof(basic)))
        return INVALID_FILE_ATTRIBUTES;
    return basic.FileAttributes;
}

std::wstring final_path_of(HANDLE handle) {
    // A buffer that most paths fit in, so that one call answers (under Wine
    // each call is a round trip to the server); a larger one only when asked.
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    DWORD n = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        n = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n < buffer.size()) break;
        buffer.resize(n + 1);  // n is the size needed, with its terminating zero
    }
    if (n == 0 || n >= buffer.size()) return std::wstring();
    std::wstring result(buffer.data(), n);
    if (result.compare(0, 8, L"\\\\?\\UNC\\") == 0)
        result = L"\\\\" + result.substr(8);
    else if (result.compare(0, 4, L"\\\\?\\") == 0)
        result = result.substr(4);
    while (result.size() > 3 && (result.back() == L'\\' || result.back() == L'/')) result.pop_back();
    return result;
}

bool same_path(const std::wstring& a, const std::wstring& b) {
    return !a.empty() && CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

bool list_directory(HANDLE directory, std::vector<listed_entry>& entries) {
    // 64 KB a call: a few round trips even for large directories.
    std::vector<std::uint64_t> buffer(8192);
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!GetFileInformationByHandleEx(directory, kind, buffer.data(),
                                          static_cast<DWORD>(buffer.size() * sizeof(buffer[0]))))
            return GetLastError() == ERROR_NO_MORE_FILES;
        kind = FileIdBothDirectoryInfo;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data());
        for (;;) {
            const auto* item = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes);
            std::wstring name(item->FileName, item->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") entries.push_back(listed_entry{name, item->FileAttributes});
            if (item->NextEntryOffset == 0) break;
            bytes += item->NextEntryOffset;
        }
    }
}

std::wstring owner_of(HANDLE handle) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return std::wstring();
    std::wstring result;
    wchar_t* text = nullptr;
    if (owner != nullptr && ConvertSidToStringSidW(owner, &text)) {
        result = text;
        LocalFree(text);
    }
    LocalFree(descriptor);
    return result;
}

}  // namespace torv
