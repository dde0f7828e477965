#include <windows.h>

// The program's only export: delivers a message envelope on the bus. Until
// the plug-in manager exists every message is refused with -1.
extern "C" __declspec(dllexport) int __cdecl call(void*) { return -1; }
