#include "archive/zip_disk.h"

#include <windows.h>

#include <vector>

#include "bus/log/trace.h"
#include "foundation/file_system.h"
#include "l10n/catalog.h"
#include "ui/progress.h"

namespace torv {
namespace zip {
namespace {

std::string system_text(DWORD code) {
    std::string text = to_utf8(system_message_text(code).c_str());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text + " (" + std::to_string(code) + ")";
}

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

class file_sink final : public sink {
public:
    explicit file_sink(HANDLE file) : file(file) {}
    void write(const std::uint8_t* data, std::size_t n) override {
        DWORD written = 0;
        if (!WriteFile(file, data, static_cast<DWORD>(n), &written, nullptr) || written != n)
            throw error("cannot write: " + system_text(GetLastError()));
    }

private:
    HANDLE file;
};

}  // namespace

file_source::file_source(const wchar_t* path) {
    file.reset(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr));
    if (!file.valid())
        throw error("cannot open archive " + to_utf8(path) + ": " + system_text(GetLastError()));
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.get(), &size))
        throw error("cannot read archive " + to_utf8(path) + ": " + system_text(GetLastError()));
    length = static_cast<std::uint64_t>(size.QuadPart);
}

void file_source::read(std::uint64_t offset, void* buffer, std::size_t n) {
    if (offset > length || n > length - offset) throw error("damaged archive: read beyond its end");
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(file.get(), position, nullptr, FILE_BEGIN))
        throw error("cannot read archive: " + system_text(GetLastError()));
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    while (n > 0) {
        DWORD got = 0;
        if (!ReadFile(file.get(), bytes, static_cast<DWORD>(n), &got, nullptr))
            throw error("cannot read archive: " + system_text(GetLastError()));
        if (got == 0) throw error("cannot read archive: it ended early");
        bytes += got;
        n -= got;
    }
}

std::wstring to_utf16(const std::string& utf8) {
    if (utf8.empty()) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &result[0], n);
    return result;
}

std::string to_utf8(const wchar_t* text) {
    if (text == nullptr || *text == 0) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &result[0], n, nullptr, nullptr);
    result.resize(static_cast<std::size_t>(n) - 1);
    return result;
}

void extract_to_directory(archive& zip, std::uint32_t index, const std::wstring& target) {
    const entry& e = zip.at(index);
    std::string reason = unsafe_path_reason(e.name);
    if (!reason.empty()) throw error("unsafe path in archive (" + reason + "): " + e.name);

    std::wstring relative = to_utf16(e.name);
    for (wchar_t& c : relative)
        if (c == L'/') c = L'\\';
    std::wstring path = target;
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
    path += relative;
    while (!path.empty() && path.back() == L'\\') path.pop_back();

    const DWORD kept =
        FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
    if (e.is_directory()) {
        make_directories(path);
        if ((e.dos_attributes() & kept) != 0) SetFileAttributesW(path.c_str(), e.dos_attributes() & kept);
        return;
    }
    make_directories(parent_directory(path));

    // A read-only (or hidden, or system) file cannot be overwritten as it is.
    DWORD existing = GetFileAttributesW(path.c_str());
    if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY) == 0)
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_ARCHIVE);
    Handle file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) throw error("cannot create file " + e.name + ": " + system_text(GetLastError()));
    try {
        file_sink out(file.get());
        zip.extract(index, out);
    } catch (...) {
        // Only whole entries stay on disk.
        file.reset();
        DeleteFileW(path.c_str());
        throw;
    }
    FILETIME local, utc;
    if (DosDateTimeToFileTime(e.dos_date, e.dos_time, &local) && LocalFileTimeToFileTime(&local, &utc))
        SetFileTime(file.get(), nullptr, nullptr, &utc);
    file.reset();
    DWORD attributes = e.dos_attributes() & kept;
    SetFileAttributesW(path.c_str(), attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL);
}

bool extract_entries(archive& zip, const wchar_t* target, progress* progress_window) {
    std::vector<std::uint32_t> order = zip.sorted_index();
    const std::uint32_t n = zip.count();
    if (progress_window != nullptr) {
        progress_window->set_position(0);
        progress_window->set_range(static_cast<int>(n));
        progress_window->set_message(message_by_name(L"extracting_configuration_files"));
    }
    const std::wstring directory(target);
    for (std::uint32_t i = 0; i < n; ++i) {
        if (progress_window != nullptr) {
            progress_window->set_position(static_cast<int>(i));
            if (progress_window->is_canceled()) {
                write_trace(L"canceled");
                return false;
            }
        }
        extract_to_directory(zip, order[i], directory);
    }
    return true;
}

void trace_error(const error& failure) {
    write_trace(L"CZipException handled: ");
    write_trace(to_utf16(failure.description()).c_str());
}

}  // namespace zip
}  // namespace torv
