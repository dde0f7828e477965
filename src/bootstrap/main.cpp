#include <windows.h>

#include "bootstrap/main_sequence.h"
#include "trust/dll_search.h"

// The command line is taken from the system where it is needed; none of the
// arguments is used.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Already done by the first static initialiser; repeated here so that
    // the entry function does not depend on that order.
    torv::restrict_dll_search();
    return static_cast<int>(torv::run_main_sequence());
}
