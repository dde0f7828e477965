#include "trust/dll_search.h"

#include <delayimp.h>

#include <string>

namespace torv {
namespace {

// The system directory's copy of a library, by its narrow import name.
HMODULE load_system_library(const char* name) {
    std::wstring wide;
    for (const char* c = name; *c != '\0'; ++c) wide += static_cast<wchar_t>(static_cast<unsigned char>(*c));
    // By name, so that side-by-side assemblies (common controls 6 of the
    // manifest) still apply; only the search path is the system directory.
    HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module != nullptr || GetLastError() != ERROR_INVALID_PARAMETER) return module;
    // A system without the search flags: the full path in the system directory.
    wchar_t system[MAX_PATH + 1];
    UINT n = GetSystemDirectoryW(system, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return nullptr;
    return LoadLibraryW((std::wstring(system, n) + L"\\" + wide).c_str());
}

FARPROC WINAPI delay_load_hook(unsigned notification, PDelayLoadInfo info) {
    if (notification != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) return nullptr;
    return reinterpret_cast<FARPROC>(load_system_library(info->szDll));
}

// Before every other static initialiser (init_priority 101 is the first
// that the compiler allows to programs), so that nothing runs with the
// application directory in the search path.
struct search_restriction {
    search_restriction() { restrict_dll_search(); }
};
search_restriction restrict_at_start __attribute__((init_priority(101)));

}  // namespace

bool restrict_dll_search() {
    using set_directories_function = BOOL(WINAPI*)(DWORD);
    // Looked up: Windows 7 has it only with update KB2533623, and a static
    // import of a missing function would keep the program from starting.
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    auto set_directories = reinterpret_cast<set_directories_function>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "SetDefaultDllDirectories")));
    return set_directories != nullptr && set_directories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

HMODULE load_plugin_library(const wchar_t* path) {
    // The plug-in's own directory, then the process's default, the system
    // directory (LOAD_LIBRARY_SEARCH_DEFAULT_DIRS would add the
    // application's directory again).
    HMODULE module =
        LoadLibraryExW(path, nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module != nullptr || GetLastError() != ERROR_INVALID_PARAMETER) return module;
    // Without the search flags: the plug-in's directory first, then the
    // standard search, as before (PATH holds that directory too).
    return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace torv

// Every delay-loaded import goes through this hook (the delay-load helper
// of the runtime reads it by this name).
PfnDliHook __pfnDliNotifyHook2 = &torv::delay_load_hook;
