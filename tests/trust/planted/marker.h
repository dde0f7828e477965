#pragma once

// Libraries of the planting test show that they were loaded by leaving a
// marker file beside themselves.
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
    HANDLE file = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}
