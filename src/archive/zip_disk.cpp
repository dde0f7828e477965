#include "archive/zip_disk.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "archive/file_finisher.h"
#include "archive/zip_disk_parts.h"
#include "files/file_system.h"
#include "interfaces/progress_meter.h"
#include "primitives/mutex.h"
#include "trace/trace.h"
#include "work/created_files.h"

namespace torv {
namespace zip {

// Why a write stopped: a full disk may let WriteFile succeed with fewer
// bytes and leave the last error as it was, so a short write that reported
// success is a full disk.
DWORD write_failure(BOOL succeeded) { return succeeded ? ERROR_DISK_FULL : GetLastError(); }

namespace {

// Makes path and its missing parents, from the top down, in a loop (a name
// with thousands of components must not cost a stack frame each).
void make_directories(const std::wstring& path) {
    if (path.empty() || is_directory(path)) return;
    std::size_t start = 0;
    // A drive ("C:\") or a share ("\\server\share\") is not created.
    if (path.size() >= 2 && path[1] == L':')
        start = 2;
    else if (path.compare(0, 2, L"\\\\") == 0) {
        std::size_t server = path.find_first_of(L"\\/", 2);
        start = server == std::wstring::npos ? path.size() : path.find_first_of(L"\\/", server + 1);
        if (start == std::wstring::npos) start = path.size();
    }
    while (start < path.size()) {
        std::size_t end = path.find_first_of(L"\\/", start + 1);
        if (end == std::wstring::npos) end = path.size();
        const std::wstring prefix = path.substr(0, end);
        start = end;
        if (prefix.empty() || prefix.back() == L'\\' || prefix.back() == L'/' || is_directory(prefix))
            continue;
        if (!CreateDirectoryW(prefix.c_str(), nullptr)) {
            DWORD code = GetLastError();
            if (!is_directory(prefix))
                throw error("cannot create directory " + to_utf8(prefix.c_str()) + ": " + system_text(code));
        }
    }
}

}  // namespace

const DWORD kept_attributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

// Where an entry goes under target; refuses a path that would leave it.
std::wstring entry_path(const entry& e, const std::wstring& target) {
    check_entry_path(e.name);
    std::wstring relative = to_utf16(e.name);
    for (wchar_t& c : relative)
        if (c == L'/') c = L'\\';
    std::wstring path = target;
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
    path += relative;
    while (!path.empty() && path.back() == L'\\') path.pop_back();
    return path;
}

// Makes the directories above a file entry's path. The entries of one
// directory come one after another: with known (the directory that the
// last call made or found), its existence is asked once for all of them.
void prepare_file_path(const std::wstring& path, std::wstring* known = nullptr) {
    std::wstring parent = parent_directory(path);
    if (known != nullptr && parent == *known) return;
    make_directories(parent);
    if (known != nullptr) known->swap(parent);
}

namespace {

// Creates the file at path, replacing one that is there. A new name is
// made as new: replacing truncates, and a file truncated on Linux's ext4
// has its blocks allocated and flushed when it is closed (which Wine's
// replacing does even to a file it has just made), slowing both its writing
// and its later deletion. A read-only (or hidden, or system) file cannot be
// overwritten as it is: its attributes are cleared first. Asked only when
// the creation is refused, which spares every new file a second look-up.
HANDLE create_entry_file(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
    file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED) return file;
    DWORD existing = GetFileAttributesW(path.c_str());
    if (existing == INVALID_FILE_ATTRIBUTES || (existing & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return file;
    }
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_ARCHIVE);
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Files up to this size are inflated into the scratch buffer of the
// extraction when it has one.
constexpr std::uint64_t scratch_limit = 1u << 20;

}  // namespace

// The stored modification time and attributes of an entry.
FILE_BASIC_INFO basic_info_of(const entry& e) {
    FILE_BASIC_INFO basic = {};
    FILETIME local, utc;
    if (DosDateTimeToFileTime(e.dos_date, e.dos_time, &local) && LocalFileTimeToFileTime(&local, &utc)) {
        basic.LastWriteTime.LowPart = utc.dwLowDateTime;
        basic.LastWriteTime.HighPart = static_cast<LONG>(utc.dwHighDateTime);
    }
    DWORD attributes = e.dos_attributes() & kept_attributes;
    basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    return basic;
}

HANDLE open_entry_file(const entry& e, const std::wstring& path, file_finisher* finisher) {
    Handle file(create_entry_file(path));
    if (!file.valid() && GetLastError() == ERROR_PATH_NOT_FOUND) {
        // The directory was known to be there; somebody took it away.
        make_directories(parent_directory(path));
        file.reset(create_entry_file(path));
    }
    if (!file.valid() && finisher != nullptr && GetLastError() == ERROR_SHARING_VIOLATION) {
        // Another entry's name reached the same file, still open there.
        finisher->flush();
        file.reset(create_entry_file(path));
    }
    if (!file.valid()) throw error("cannot create file " + e.name + ": " + system_text(GetLastError()));
    note_created_file(path, file.get());
    return file.release();
}

// Writes a file entry into a new file at path, from its inflated bytes when
// given and else straight from the archive, with the stored modification
// time and attributes; a failure leaves no file behind. With a finisher,
// the file is only created here and the finisher does the rest.
void write_entry_file(const archive& zip, std::uint32_t index, const std::wstring& path,
                      std::vector<std::uint8_t>* inflated = nullptr, file_finisher* finisher = nullptr,
                      std::vector<std::uint8_t>* scratch = nullptr, progress_meter* meter = nullptr) {
    const entry& e = zip.at(index);
    Handle file(open_entry_file(e, path, finisher));
    if (finisher != nullptr && inflated != nullptr) {
        finisher->finish(file.release(), std::move(*inflated), basic_info_of(e), path, false);
        return;
    }
    try {
        file_sink out(file.get(), meter);
        if (inflated != nullptr) {
            if (!inflated->empty()) out.write(inflated->data(), inflated->size());
        } else if (scratch != nullptr && e.uncompressed_size <= scratch_limit) {
            // A small file is inflated in one piece and written in one call.
            scratch->resize(static_cast<std::size_t>(e.uncompressed_size));
            zip.extract_into(index, scratch->data());
            if (!scratch->empty()) out.write(scratch->data(), scratch->size());
        } else {
            zip.extract(index, out);
        }
    } catch (...) {
        // Only whole entries stay on disk.
        file.reset();
        DeleteFileW(path.c_str());
        throw;
    }
    // Time and attributes through the open handle: one call instead of
    // opening the file again by name.
    FILE_BASIC_INFO basic = basic_info_of(e);
    if (finisher != nullptr) {
        finisher->finish(file.release(), std::vector<std::uint8_t>(), basic, path, true);
        return;
    }
    SetFileInformationByHandle(file.get(), FileBasicInfo, &basic, sizeof basic);
}

// What extract_to_directory does; a written file is closed by finisher,
// when given.
void extract_entry(const archive& zip, std::uint32_t index, const std::wstring& target,
                   file_finisher* finisher, std::wstring* known_directory = nullptr,
                   std::vector<std::uint8_t>* scratch = nullptr, progress_meter* meter = nullptr) {
    const entry& e = zip.at(index);
    std::wstring path = entry_path(e, target);
    if (e.is_directory()) {
        make_directories(path);
        if ((e.dos_attributes() & kept_attributes) != 0)
            SetFileAttributesW(path.c_str(), e.dos_attributes() & kept_attributes);
        return;
    }
    prepare_file_path(path, known_directory);
    write_entry_file(zip, index, path, nullptr, finisher, scratch, meter);
}

void file_sink::write(const std::uint8_t* data, std::size_t n) {
    DWORD written = 0;
    BOOL succeeded = WriteFile(file, data, static_cast<DWORD>(n), &written, nullptr);
    if (!succeeded || written != n) throw error("cannot write: " + system_text(write_failure(succeeded)));
    if (meter != nullptr) meter->written(n);
}

space_error::space_error(std::uint64_t needed, std::uint64_t available)
    : error("not enough disk space: " + to_utf8(space_text(needed, available).c_str())),
      needed(needed),
      available(available) {}

std::wstring space_text(std::uint64_t needed, std::uint64_t available) {
    const std::uint64_t mb = 1u << 20;
    // Rounded against the user: what is needed up, what is free down.
    return L"needs " + std::to_wstring(needed / mb + (needed % mb != 0)) + L" MB, " +
           std::to_wstring(available / mb) + L" MB free";
}

void require_free_space(const archive& zip, const wchar_t* target, std::uint64_t extra) {
    ULARGE_INTEGER available;
    // Unknown free space (a volume that does not say) lets the writes decide.
    if (target == nullptr || !GetDiskFreeSpaceExW(target, &available, nullptr, nullptr)) return;
    const std::uint64_t needed = declared_size(zip, extra);
    if (needed > available.QuadPart) throw space_error(needed, available.QuadPart);
}

void extract_to_directory(const archive& zip, std::uint32_t index, const std::wstring& target) {
    extract_entry(zip, index, target, nullptr);
}

void trace_error(const error& failure) {
    write_trace(L"CZipException handled: ");
    write_trace(to_utf16(failure.description()).c_str());
}

}  // namespace zip
}  // namespace torv
