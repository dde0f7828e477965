// msi-setup.exe: the setup.exe of a package that chains an MSI. Put it, signed
// with your certificate and named setup.exe, beside your signed product.msi
// in a nested archive: torv unpacks both into the working directory and
// starts this program, which checks the MSI's signature, runs
//
//     %SystemRoot%\System32\msiexec.exe /i "WORKDIR\product.msi" ARGUMENTS
//
// waits for it and ends with msiexec's exit code (0 done, 3010 done and a
// restart is needed, 1602 the user canceled, 1603 failed, ...), which torv
// passes on as the package's.
//
// ARGUMENTS are the user's arguments to the package, as they were written,
// except those starting with "-": those are torv's own (-no-progress,
// -trace=FILE, the --extract-here that torv adds). So the user gives torv's
// options with "-" and a value after "=", and msiexec's with "/":
//
//     product-setup.exe -no-progress /qn /norestart INSTALLDIR="C:\Product"
//
// Its own failures use Windows Installer's codes and, unless a "/q" option
// asks for no interface, say so in a box: 1619 (no single signed .msi
// beside it, or one whose signature is not valid), 1601 (msiexec could not
// be started). Built from windows.h alone; any compiler for Win32 will do.

// windows.h first: the trust headers need its types.
// clang-format off
#include <windows.h>
#include <softpub.h>
#include <wintrust.h>
// clang-format on

#include <string>
#include <vector>

namespace {

constexpr DWORD package_open_failed = 1619;  // ERROR_INSTALL_PACKAGE_OPEN_FAILED
constexpr DWORD service_failure = 1601;      // ERROR_INSTALL_SERVICE_FAILURE

// The tokens of a command line as they were written (quotes kept), after
// the program name; the splitting follows the system's rules.
std::vector<std::wstring> raw_arguments(const wchar_t* line) {
    std::vector<std::wstring> tokens;
    const wchar_t* p = line;
    if (*p == L'"') {
        p = wcschr(p + 1, L'"');
        p = p != nullptr ? p + 1 : line + wcslen(line);
    } else {
        while (*p != L'\0' && *p != L' ' && *p != L'\t') ++p;
    }
    for (;;) {
        while (*p == L' ' || *p == L'\t') ++p;
        if (*p == L'\0') break;
        const wchar_t* start = p;
        bool quoted = false;
        int backslashes = 0;
        for (; *p != L'\0' && (quoted || (*p != L' ' && *p != L'\t')); ++p) {
            if (*p == L'"' && backslashes % 2 == 0) quoted = !quoted;
            backslashes = *p == L'\\' ? backslashes + 1 : 0;
        }
        tokens.emplace_back(start, p);
    }
    return tokens;
}

// The token without the quotes it may start with.
std::wstring unquoted_start(const std::wstring& token) {
    std::size_t at = token.find_first_not_of(L'"');
    return at == std::wstring::npos ? std::wstring() : token.substr(at);
}

std::wstring own_directory() {
    std::vector<wchar_t> path(32768);
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    std::wstring own(path.data(), n < path.size() ? n : 0);
    return own.substr(0, own.find_last_of(L'\\') + 1);
}

// The one file named *.msi in directory; empty when there is none or more.
std::wstring single_msi(const std::wstring& directory) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((directory + L"*.msi").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return std::wstring();
    std::wstring name;
    int count = 0;
    do {
        std::size_t n = wcslen(found.cFileName);
        // The pattern also matches longer extensions through short names.
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || n < 4 ||
            _wcsicmp(found.cFileName + n - 4, L".msi") != 0)
            continue;
        name = found.cFileName;
        ++count;
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return count == 1 ? directory + name : std::wstring();
}

// The unpacked files are not covered by torv's check of setup.exe: the MSI
// must carry a valid signature of its own.
bool signature_valid(const std::wstring& path) {
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof(file);
    file.pcwszFilePath = path.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwProvFlags = WTD_SAFER_FLAG;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    return WinVerifyTrust(nullptr, &action, &data) == 0;
}

DWORD stop(DWORD code, bool quiet, const wchar_t* text) {
    if (!quiet) MessageBoxW(nullptr, text, L"Setup", MB_OK | MB_ICONERROR);
    return code;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    std::wstring forwarded;
    bool quiet = false;
    for (const std::wstring& token : raw_arguments(GetCommandLineW())) {
        const std::wstring start = unquoted_start(token);
        if (start.empty() || start[0] == L'-') continue;
        if (start.size() > 1 && start[0] == L'/' && (start[1] == L'q' || start[1] == L'Q')) quiet = true;
        forwarded += L" " + token;
    }

    const std::wstring msi = single_msi(own_directory());
    if (msi.empty())
        return static_cast<int>(
            stop(package_open_failed, quiet,
                 L"The setup program finds no single .msi file beside it. Please download "
                 L"the package again from its publisher."));
    if (!signature_valid(msi))
        return static_cast<int>(
            stop(package_open_failed, quiet,
                 L"The installer file of this package does not carry a valid signature, so "
                 L"it was not run. Please download the package again from its publisher."));

    wchar_t system[MAX_PATH] = L"";
    UINT n = GetSystemDirectoryW(system, MAX_PATH);
    std::wstring msiexec = std::wstring(system, n < MAX_PATH ? n : 0) + L"\\msiexec.exe";
    std::wstring command = L"\"" + msiexec + L"\" /i \"" + msi + L"\"" + forwarded;
    std::vector<wchar_t> buffer(command.begin(), command.end());
    buffer.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(msiexec.c_str(), buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return static_cast<int>(
            stop(service_failure, quiet, L"The Windows Installer (msiexec) could not be started."));
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = service_failure;
    if (!GetExitCodeProcess(process.hProcess, &code)) code = service_failure;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}
