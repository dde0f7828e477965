// Runs the launch step alone, the way the main sequence reaches it, so that
// its tests can choose the bootstrap's command line:
//   --probe-setup=PATH    copied into the working directory as "setup.exe"
//   --probe-workdir=PATH  the working directory's path is written there
//   --probe-keep-writer   "setup.exe" stays open for writing meanwhile, as if
//                         somebody else were changing it
// Started again as its own launched copy (with "extract-here"), it ends at
// once with probe_child_code. A copy that does not see "extract-here"
// launches again; three generations deep it stops with probe_loop_code
// instead, so that a launch that would never end shows in a test.
#include <windows.h>

#include <cwchar>
#include <string>

#include "bootstrap/launch.h"
#include "options/options.h"
#include "package/meta_data.h"

namespace {

constexpr DWORD probe_child_code = 42;
constexpr DWORD probe_loop_code = 0x6C6F6F70;

// The generation of this probe: 0 for the one a test started.
int generation() {
    wchar_t text[16] = L"";
    GetEnvironmentVariableW(L"TORV_PROBE_GENERATION", text, 16);
    return static_cast<int>(wcstol(text, nullptr, 10));
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    torv::register_getopt_plugin();
    if (torv::is_option_defined(L"extract-here")) return probe_child_code;
    const int depth = generation();
    if (depth >= 3) return probe_loop_code;
    SetEnvironmentVariableW(L"TORV_PROBE_GENERATION", std::to_wstring(depth + 1).c_str());

    torv::meta_data* meta = torv::get_meta_data();
    std::wstring work = meta->working_directory();
    if (const wchar_t* record = torv::option_value(L"probe-workdir")) {
        HANDLE file = CreateFileW(record, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(file, work.data(), static_cast<DWORD>(work.size() * sizeof(wchar_t)), &written,
                      nullptr);
            CloseHandle(file);
        }
    }
    if (const wchar_t* setup = torv::option_value(L"probe-setup"))
        if (!CopyFileW(setup, (work + L"\\setup.exe").c_str(), FALSE)) return 0x70726F62;
    HANDLE writer = INVALID_HANDLE_VALUE;
    if (torv::is_option_defined(L"probe-keep-writer"))
        writer = CreateFileW((work + L"\\setup.exe").c_str(), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             0, nullptr);
    DWORD code = torv::launch_setup(meta);
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    return static_cast<int>(code);
}
