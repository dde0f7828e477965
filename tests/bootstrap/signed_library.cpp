// A library with a signature, delivered as "setup.exe" to make process
// creation fail after a valid signature check.
extern "C" __declspec(dllexport) int signed_library_marker() { return 1; }
