// Example master plug-in, built from the public header alone.
//
// It registers itself as "master", the plug-in that the host sends its
// master command ("go") to, and on that command stores the run's exit code:
// the number given with its own option, -master-exit-code=N (0 when absent).
#include <stdlib.h>
#include <torv/plugin.h>

namespace {

using torv::plugin::core::core::plugin_manager;

torv::call_function host_call = 0;

// The value of a command-line option, through the "getopt" plug-in; null
// when it is not defined.
const wchar_t* option_value(const wchar_t* name) {
    torv::message<torv::plugin::core::getopt::switch_value_data> query =
        torv::make_message<torv::plugin::core::getopt::switch_value_data>(L"getopt", L"get cmd switch");
    query.data.name = name;
    return host_call(&query) == torv::result_ok ? query.data.value : 0;
}

int32_t __cdecl master_handler(void* envelope, void*) {
    const torv::message_header* header = static_cast<const torv::message_header*>(envelope);
    if (header->command == 0 || wcscmp(header->command, L"go") != 0) return torv::result_ok;
    torv::message<plugin_manager*> request =
        torv::make_message<plugin_manager*>(L"core/core", L"get plugin manager");
    if (host_call(&request) != torv::result_ok || request.data == 0) return torv::result_no_manager;
    const wchar_t* code = option_value(L"master-exit-code");
    request.data->set_exit_code(code != 0 ? static_cast<int32_t>(wcstol(code, 0, 10)) : 0);
    return torv::result_ok;
}

}  // namespace

// Called by the host after loading the file: register on the bus.
extern "C" __declspec(dllexport) int32_t __cdecl TORVInit(torv::call_function call) {
    host_call = call;
    torv::message<torv::plugin::core::core::register_data> registration =
        torv::make_message<torv::plugin::core::core::register_data>(L"core/core", L"register");
    registration.data.handler = &master_handler;
    registration.data.name = L"master";
    registration.data.version[0] = 1;
    return call(&registration);
}
