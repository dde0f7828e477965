#include <windows.h>

#include "bootstrap/main_sequence.h"

// The command line is taken from the system where it is needed; none of the
// arguments is used.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    return static_cast<int>(torv::run_main_sequence());
}
