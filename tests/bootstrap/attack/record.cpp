// The attacker's library of the elevated-run tests: each process it is
// loaded into appends a line to the file that TORV_ATTACK_RECORD names (the
// program, the library and whether the process runs elevated). A plug-in
// of the maker's imports it, as a library of its own would be.
#include <windows.h>

#include <string>

extern "C" __declspec(dllexport) int attack_record_value() { return 11; }

namespace {

void record(HINSTANCE library) {
    wchar_t target[MAX_PATH + 1];
    DWORD n = GetEnvironmentVariableW(L"TORV_ATTACK_RECORD", target, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    wchar_t program[MAX_PATH + 1] = L"";
    wchar_t module[MAX_PATH + 1] = L"";
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    GetModuleFileNameW(library, module, MAX_PATH);
    DWORD elevated = 0;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        TOKEN_ELEVATION elevation{};
        DWORD size = 0;
        if (GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size))
            elevated = elevation.TokenIsElevated;
        CloseHandle(token);
    }
    std::wstring line = std::wstring(L"loaded ") + module + L" into " + program + L" elevated=" +
                        (elevated ? L"1" : L"0") + L"\n";
    HANDLE file = CreateFileW(target, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size() * sizeof(wchar_t)), &written, nullptr);
    CloseHandle(file);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) record(instance);
    return TRUE;
}
