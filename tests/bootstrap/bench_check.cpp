// What the check of "setup.exe" costs in a process of its own, for the
// unpack-and-launch benchmark: the check is the one step that the run cannot
// overlap with the extraction (see the main sequence), so it is in every run.
//   bench_check FILE
// Opens the LocalMachine "Root" store, then checks FILE's Authenticode
// signature through the run's own check, and writes one line to standard
// output: "STORE_MS CHECK_MS RESULT", the milliseconds of the store's first
// opening in the process, of the signature check after it, and the check's
// result in hexadecimal. Exit code 0 when the store opened and the file
// passed, 1 otherwise.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <cstdio>

#include "trust/signature.h"

namespace {

double milliseconds() {
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(counter.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int count = 0;
    wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (args == nullptr || count < 2) return 1;

    // crypt32 is delay-loaded as in the run: loaded first, so that the
    // store's time is the store's alone.
    LoadLibraryW(L"crypt32.dll");
    const double start = milliseconds();
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    const double opened = milliseconds();
    const long result = torv::signature_status(args[1], nullptr);
    const double checked = milliseconds();

    std::printf("%.0f %.0f %08lx\n", opened - start, checked - opened, static_cast<unsigned long>(result));
    std::fflush(stdout);
    if (store != nullptr) CertCloseStore(store, 0);
    LocalFree(args);
    return store != nullptr && result == 0 ? 0 : 1;
}
