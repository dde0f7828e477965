// Delay-loads the common controls through the program's hook, with the
// program's manifest, and ends with the major version it got: 6 when the
// side-by-side assembly of the manifest still applies. The calls go
// through the declarations of the system headers (dllimport for comctl32
// and crypt32), as the product's code calls them; 1 to 4 when a call fails.
#include <windows.h>

#include <commctrl.h>
#include <shlwapi.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <cwchar>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_PROGRESS_CLASS};
    if (!InitCommonControlsEx(&controls)) return 1;
    if (!WinHttpCheckPlatform()) return 4;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (store == nullptr) return 4;
    CertCloseStore(store, 0);
    HMODULE library = GetModuleHandleW(L"comctl32.dll");
    auto get_version = reinterpret_cast<DLLGETVERSIONPROC>(
        reinterpret_cast<void*>(GetProcAddress(library, "DllGetVersion")));
    if (get_version == nullptr) return 2;
    DLLVERSIONINFO version{};
    version.cbSize = sizeof(version);
    if (FAILED(get_version(&version))) return 3;
    // Wine's copy reports 5 either way; its version 6 is the one of the
    // side-by-side store.
    wchar_t path[MAX_PATH + 1] = L"";
    GetModuleFileNameW(library, path, MAX_PATH);
    CharLowerW(path);
    if (wcsstr(path, L"\\winsxs\\") != nullptr) return 6;
    return static_cast<int>(version.dwMajorVersion);
}
