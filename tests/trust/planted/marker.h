#pragma once

// Libraries of the planting test show that they were loaded by leaving a
// marker file beside themselves (or in TORV_TEST_MARKER_DIR). It holds, in
// UTF-16LE, the program of the process that loaded the library, a line
// break and "elevated=1" or "elevated=0" (its token's TokenElevation): the
// proof that foreign code ran, and with which rights.
#include <windows.h>

#include <string>

inline void leave_marker(HINSTANCE library, const wchar_t* name) {
    wchar_t path[MAX_PATH + 1];
    DWORD n = GetModuleFileNameW(library, path, MAX_PATH);
    std::wstring marker(path, n);
    marker = marker.substr(0, marker.find_last_of(L'\\') + 1) + name;
    // A library loaded from a copy that the run removes afterwards leaves its
    // marker where the test looks.
    wchar_t folder[MAX_PATH + 1];
    DWORD m = GetEnvironmentVariableW(L"TORV_TEST_MARKER_DIR", folder, MAX_PATH);
    if (m != 0 && m < MAX_PATH) marker = std::wstring(folder, m) + L"\\" + name;
    wchar_t program[MAX_PATH + 1];
    DWORD p = GetModuleFileNameW(nullptr, program, MAX_PATH);
    TOKEN_ELEVATION elevation{};
    HANDLE token = nullptr;
    DWORD size = 0;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size);
        CloseHandle(token);
    }
    std::wstring text = std::wstring(program, p) + L"\nelevated=" + (elevation.TokenIsElevated ? L"1" : L"0");
    HANDLE file = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, text.c_str(), static_cast<DWORD>(text.size() * sizeof(wchar_t)), &written, nullptr);
    CloseHandle(file);
}
