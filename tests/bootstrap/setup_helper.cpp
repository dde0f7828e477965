// A stand-in for a package's "setup.exe": it records its command line and
// ends with the code asked for, so that the launch can be watched from
// outside. Options (anywhere on the command line, which is mostly the
// bootstrap's own):
//   --helper-exit=N       exit code, decimal (default 0)
//   --helper-record=PATH  write GetCommandLineW to PATH as UTF-16LE
//   --helper-sleep=MS     sleep before ending
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cwchar>
#include <string>

#ifdef TORV_HELPER_DEPENDENCY
// The variant that imports a library of its own, found beside it.
extern "C" __declspec(dllimport) int dependency_value();
#endif

namespace {

const wchar_t* value_of(wchar_t** args, int count, const wchar_t* prefix) {
    size_t n = std::wcslen(prefix);
    for (int i = 0; i < count; ++i)
        if (std::wcsncmp(args[i], prefix, n) == 0) return args[i] + n;
    return nullptr;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const wchar_t* command = GetCommandLineW();
    int count = 0;
    wchar_t** args = CommandLineToArgvW(command, &count);
    if (args == nullptr) return 0;

    if (const wchar_t* path = value_of(args, count, L"--helper-record=")) {
        HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(file, command, static_cast<DWORD>(std::wcslen(command) * sizeof(wchar_t)), &written,
                      nullptr);
            CloseHandle(file);
        }
    }
#ifdef TORV_HELPER_DEPENDENCY
    dependency_value();
#endif
    if (const wchar_t* ms = value_of(args, count, L"--helper-sleep=")) Sleep(std::wcstoul(ms, nullptr, 10));
    DWORD code = 0;
    if (const wchar_t* text = value_of(args, count, L"--helper-exit="))
        code = std::wcstoul(text, nullptr, 10);
    LocalFree(args);
    return static_cast<int>(code);
}
