// The yardstick of the unpack-and-launch benchmark: the least that any
// installer of the same files must do on this system. It creates the
// directories and files of a list, writes each file's bytes, closes it, then
// deletes every file and directory again, one after another on one thread,
// by path, with nothing else around it (no archive, no checks, no child).
//   bench_floor BASE LIST
// BASE: the directory to work in (a new directory is made below it).
// LIST: UTF-8 text, one file a line, "SIZE RELATIVE\PATH" (backslashes).
// Exit code 0 when everything was made and removed again, 1 otherwise.
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct listed_file {
    std::wstring path;
    std::uint64_t size;
};

std::wstring widen(const std::string& text) {
    if (text.empty()) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
    return wide;
}

bool read_list(const wchar_t* path, std::vector<listed_file>& files) {
    HANDLE list = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (list == INVALID_HANDLE_VALUE) return false;
    std::string text;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(list, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
    CloseHandle(list);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        files.push_back(listed_file{widen(line.substr(space + 1)), std::strtoull(line.c_str(), nullptr, 10)});
    }
    return !files.empty();
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int count = 0;
    wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (args == nullptr || count < 3) return 1;
    std::vector<listed_file> files;
    if (!read_list(args[2], files)) return 1;

    std::wstring top = args[1];
    if (top.empty() || top.back() != L'\\') top += L'\\';
    top += L"bench-floor-" + std::to_wstring(GetCurrentProcessId());
    if (!CreateDirectoryW(top.c_str(), nullptr)) return 1;

    // Bytes that do not compress, as an installer writes them.
    std::vector<std::uint8_t> bytes(1u << 20);
    std::uint32_t state = 20261219;
    for (std::uint8_t& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(state >> 24);
    }

    bool whole = true;
    std::vector<std::wstring> directories;  // in the order made, parents first
    for (const listed_file& file : files) {
        for (std::size_t at = file.path.find(L'\\'); at != std::wstring::npos;
             at = file.path.find(L'\\', at + 1)) {
            std::wstring directory = top + L"\\" + file.path.substr(0, at);
            if (std::find(directories.begin(), directories.end(), directory) != directories.end()) continue;
            if (!CreateDirectoryW(directory.c_str(), nullptr)) whole = false;
            directories.push_back(directory);
        }
        HANDLE out = CreateFileW((top + L"\\" + file.path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out == INVALID_HANDLE_VALUE) {
            whole = false;
            continue;
        }
        for (std::uint64_t left = file.size; left > 0;) {
            DWORD chunk = static_cast<DWORD>(std::min<std::uint64_t>(left, bytes.size()));
            DWORD wrote = 0;
            if (!WriteFile(out, bytes.data(), chunk, &wrote, nullptr) || wrote != chunk) {
                whole = false;
                break;
            }
            left -= chunk;
        }
        CloseHandle(out);
    }

    for (const listed_file& file : files)
        if (!DeleteFileW((top + L"\\" + file.path).c_str())) whole = false;
    for (auto it = directories.rbegin(); it != directories.rend(); ++it)
        if (!RemoveDirectoryW(it->c_str())) whole = false;
    if (!RemoveDirectoryW(top.c_str())) whole = false;
    LocalFree(args);
    return whole ? 0 : 1;
}
