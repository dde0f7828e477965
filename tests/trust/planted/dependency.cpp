// A library that a plug-in brings along in its own directory; it leaves a
// marker file beside itself when it is loaded.
#include "marker.h"

extern "C" __declspec(dllexport) int dependency_value() { return 7; }

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) leave_marker(instance, L"dependency-loaded");
    return TRUE;
}
