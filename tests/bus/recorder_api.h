#pragma once

#include <windows.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace torv_test {

// The exports of one loaded copy of the test plug-in (each copy of the file
// keeps its own journal).
struct recorder {
    HMODULE module = nullptr;
    int32_t(__cdecl* register_plugin)(const wchar_t*, int32_t, int32_t, int32_t, int32_t) = nullptr;
    int32_t(__cdecl* register_null_handler)(const wchar_t*) = nullptr;
    int32_t(__cdecl* register_logger)() = nullptr;
    void(__cdecl* add_cleanup)(void*) = nullptr;
    void(__cdecl* exit_code_on)(const wchar_t*, int32_t) = nullptr;
    const wchar_t*(__cdecl* journal_text)() = nullptr;
    const char*(__cdecl* last_tag)() = nullptr;
    uint32_t(__cdecl* last_size)() = nullptr;
    void*(__cdecl* last_context)() = nullptr;
    void(__cdecl* clear)() = nullptr;

    explicit recorder(HMODULE m) : module(m) {
        bind(register_plugin, "recorder_register");
        bind(register_null_handler, "recorder_register_null_handler");
        bind(register_logger, "recorder_register_logger");
        bind(add_cleanup, "recorder_add_cleanup");
        bind(exit_code_on, "recorder_exit_code_on");
        bind(journal_text, "recorder_journal");
        bind(last_tag, "recorder_last_tag");
        bind(last_size, "recorder_last_size");
        bind(last_context, "recorder_last_context");
        bind(clear, "recorder_clear");
    }
    bool ok() const { return module != nullptr && clear != nullptr; }

    // The journal as lines, oldest first.
    std::vector<std::wstring> journal() const {
        std::vector<std::wstring> lines;
        std::wstringstream text(journal_text());
        for (std::wstring line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }

    int32_t add(const wchar_t* name) { return register_plugin(name, 0, 0, 0, 0); }

private:
    template <typename F>
    void bind(F& function, const char* name) {
        if (module != nullptr) function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    }
};

// The copy the tests load themselves, loaded once per process.
inline recorder& test_recorder() {
    static recorder instance(LoadLibraryW(wine_path(TORV_RECORDER_DLL).c_str()));
    return instance;
}

// A fresh temporary directory of the test run.
inline std::wstring fresh_directory(const wchar_t* name) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring dir = std::wstring(temp) + name + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount());
    CreateDirectoryW(dir.c_str(), nullptr);
    return dir;
}

// Removes a directory that holds only files.
inline void remove_flat_directory(const std::wstring& dir) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) DeleteFileW((dir + L"\\" + found.cFileName).c_str());
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    RemoveDirectoryW(dir.c_str());
}

}  // namespace torv_test
