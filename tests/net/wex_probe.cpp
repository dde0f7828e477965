// Runs the registration service call alone, so that its tests choose the
// options (wex-host, wex-path, wex-proto, trace) per run:
//   --probe-request=PATH  an XML file; the first element below
//                         /meta/alien/wex-request is the request (as in a
//                         meta description); without it the request is null
//   --probe-result=PATH   the URL is written there as UTF-16LE
// Ends with 0 when a URL came back, 1 when none did.
#include <windows.h>

#include <cwchar>

#include "net/wex_client.h"
#include "options/options.h"
#include "xml/xml.h"

namespace {

bool keep_first(torv::xml::node_ptr node, void* context) {
    *static_cast<torv::xml::node_ptr*>(context) = node;
    return true;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    torv::register_getopt_plugin();

    torv::xml::node_ptr request;
    if (const wchar_t* path = torv::option_value(L"probe-request"))
        if (torv::xml::node_ptr root = torv::xml::load_file(path))
            root->select(L"/meta/alien/wex-request/*", &keep_first, &request);

    auto url = torv::wex::get_online_package_root_url(request);
    if (!url) return 1;
    if (const wchar_t* path = torv::option_value(L"probe-result")) {
        HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(file, url.get(), static_cast<DWORD>(std::wcslen(url.get()) * sizeof(wchar_t)), &written,
                      nullptr);
            CloseHandle(file);
        }
    }
    return 0;
}
