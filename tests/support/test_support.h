#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace torv_test {

// A path of the Linux build machine as Wine sees it (drive Z: is /).
inline std::wstring wine_path(const std::string& unix_path) {
    std::wstring result = L"Z:";
    for (char c : unix_path) result += c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c));
    return result;
}

// The user's temporary directory, ending in a backslash.
inline std::wstring temp_directory() {
    wchar_t dir[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, dir);
    return std::wstring(dir, n <= MAX_PATH ? n : 0);
}

// A file of the build tree (build/win32/...).
inline std::wstring build_file(const std::string& relative) {
    return wine_path(std::string(TORV_TEST_BINARY_DIR) + "/" + relative);
}

inline std::vector<std::uint8_t> read_file(const std::wstring& path) {
    std::vector<std::uint8_t> bytes;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return bytes;
    LARGE_INTEGER size;
    if (GetFileSizeEx(h, &size)) {
        bytes.resize(static_cast<size_t>(size.QuadPart));
        DWORD got = 0;
        if (!bytes.empty()) ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
        bytes.resize(got);
    }
    CloseHandle(h);
    return bytes;
}

inline bool write_file(const std::wstring& path, const void* data, size_t size) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    BOOL ok = size == 0 || WriteFile(h, data, static_cast<DWORD>(size), &written, nullptr);
    CloseHandle(h);
    return ok && written == size;
}

// The names in a directory ("." and ".." left out), sorted.
inline std::vector<std::wstring> directory_listing(const std::wstring& dir) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

// Starts a program with a command line (its own path first); false when it
// could not be started. The caller closes the two handles in pi.
inline bool start_process(const std::wstring& exe, const std::wstring& arguments, PROCESS_INFORMATION& pi) {
    std::wstring command = L"\"" + exe + L"\"";
    if (!arguments.empty()) command += L" " + arguments;
    std::vector<wchar_t> buffer(command.begin(), command.end());
    buffer.push_back(L'\0');
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    pi = PROCESS_INFORMATION{};
    return CreateProcessW(exe.c_str(), buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                          &pi) != FALSE;
}

// Waits up to timeout_ms for a started program (ending it after that),
// closes its handles and gives its full 32-bit exit code (~0u when ended).
inline DWORD finish_process(PROCESS_INFORMATION& pi, DWORD timeout_ms) {
    DWORD code = ~0u;
    if (WaitForSingleObject(pi.hProcess, timeout_ms) == WAIT_OBJECT_0)
        GetExitCodeProcess(pi.hProcess, &code);
    else
        TerminateProcess(pi.hProcess, ~0u);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

// Runs a program with a command line (its own path first), waits and gives
// the full 32-bit exit code; ~0u when it could not be started.
inline DWORD run_process(const std::wstring& exe, const std::wstring& arguments, DWORD timeout_ms = 60000) {
    PROCESS_INFORMATION pi;
    if (!start_process(exe, arguments, pi)) return ~0u;
    return finish_process(pi, timeout_ms);
}

// The UTF-16LE text of a trace file, as written (no BOM, LF-separated).
inline std::wstring read_utf16_file(const std::wstring& path) {
    std::vector<std::uint8_t> bytes = read_file(path);
    std::wstring text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        text += static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8));
    return text;
}

// A trace file's text while this process still writes it (shared for
// writing, which read_utf16_file does not allow).
inline std::wstring read_shared_utf16_file(const std::wstring& path) {
    std::wstring text;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return text;
    std::vector<std::uint8_t> bytes(GetFileSize(h, nullptr));
    DWORD got = 0;
    if (!bytes.empty()) ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
    CloseHandle(h);
    for (DWORD i = 0; i + 1 < got; i += 2) text += static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8));
    return text;
}

}  // namespace torv_test
