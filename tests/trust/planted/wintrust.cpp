// A "wintrust.dll" that an attacker put beside the executable: it trusts
// every file, and leaves a marker file beside itself when it is loaded.
#include "marker.h"

extern "C" __declspec(dllexport) LONG WINAPI WinVerifyTrust(HWND, GUID*, LPVOID) { return 0; }

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) leave_marker(instance, L"planted-wintrust-loaded");
    return TRUE;
}
