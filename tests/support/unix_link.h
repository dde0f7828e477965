#pragma once

// Links for tests under Wine: Wine cannot make junctions, but it shows a
// Unix symbolic link as a reparse point (a directory link as a junction
// would be), so a test makes one with the system's ln.

#include <windows.h>

#include <string>
#include <vector>

namespace torv_test {

// The Unix path of a Windows path (through Wine's own kernel32 export);
// empty when it has none.
inline std::string unix_path_of(const std::wstring& path) {
    using convert_t = char*(CDECL*)(const wchar_t*);
    auto convert = reinterpret_cast<convert_t>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (convert == nullptr) return std::string();
    char* unix_path = convert(path.c_str());
    if (unix_path == nullptr) return std::string();
    std::string result(unix_path);
    HeapFree(GetProcessHeap(), 0, unix_path);
    return result;
}

// Starts a program of the Unix side with the arguments (Unix paths quoted
// as they are). Wine does not wait for it: its handle is signalled at once,
// so callers wait for what it does.
inline bool run_unix(const std::wstring& program, const std::string& arguments) {
    std::string command = "prog " + arguments;
    std::vector<wchar_t> line(command.begin(), command.end());
    line.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
        return false;
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return true;
}

// Waits up to ten seconds until path exists (or, with exists false, is gone).
inline bool wait_for_path(const std::wstring& path, bool exists) {
    for (int i = 0; i < 1000; ++i) {
        if ((GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) == exists) return true;
        Sleep(10);
    }
    return false;
}

// Removes a link made by make_unix_link (the link only, never its target).
inline void remove_unix_link(const std::wstring& link) {
    const std::string path = unix_path_of(link);
    if (!path.empty() && run_unix(L"Z:\\bin\\rm", "-f \"" + path + "\"")) wait_for_path(link, false);
}

// Makes link a symbolic link to target, after removing an old link of that
// name; true when the link is there afterwards.
inline bool make_unix_link(const std::wstring& link, const std::wstring& target) {
    remove_unix_link(link);
    const std::string from = unix_path_of(target), to = unix_path_of(link);
    if (from.empty() || to.empty()) return false;
    return run_unix(L"Z:\\bin\\ln", "-s \"" + from + "\" \"" + to + "\"") && wait_for_path(link, true);
}

}  // namespace torv_test
