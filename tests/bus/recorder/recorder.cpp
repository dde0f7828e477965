// A plug-in for the tests, built like a third-party one: it includes only the
// public header. It records every message it receives and answers a few
// commands that exercise the bus from the plug-in side.
#include <torv/plugin.h>

#include <string>

using torv::plugin::core::core::plugin_manager;

namespace {

std::wstring journal;  // one "plugin:command" line per message, and more
std::string last_tag;
uint32_t last_size = 0;
void* last_context = nullptr;
std::wstring exit_command;  // on this command the handler stores exit_value
int32_t exit_value = 0;

torv::call_function host() {
    static torv::call_function entry = torv::find_call();
    return entry;
}

void note(const std::wstring& line) { journal += line + L"\n"; }

plugin_manager* manager() {
    torv::message<plugin_manager*> request = torv::make_message<plugin_manager*>(L"core/core", L"get plugin manager");
    return host()(&request) == torv::result_ok ? request.data : nullptr;
}

int32_t __cdecl handler(void* envelope, void* context) {
    torv::message_header* header = static_cast<torv::message_header*>(envelope);
    std::wstring plugin = header->plugin != nullptr ? header->plugin : L"(null)";
    std::wstring command = header->command != nullptr ? header->command : L"(null)";
    note(plugin + L":" + command);
    last_tag = header->type_name != nullptr ? header->type_name : "";
    last_size = header->size;
    last_context = context;

    if (command == exit_command) {
        if (plugin_manager* pm = manager()) pm->set_exit_code(exit_value);
    }
    if (command == L"relay") {
        // Sends from inside the handler, to the plug-in named in the payload.
        if (!torv::is_message<const wchar_t*>(envelope)) return torv::result_bad_payload;
        torv::message<void> echo =
            torv::make_message<void>(static_cast<torv::message<const wchar_t*>*>(envelope)->data, L"echo");
        return host()(&echo);
    }
    if (command == L"load plugins") {
        plugin_manager* pm = manager();
        if (pm != nullptr) pm->load_plugins(pm->plugins_dir());
    }
    return torv::result_ok;
}

// The logger plug-in's interface: every log call becomes a journal line.
class journal_logger : public torv::plugin::system::logger::ilogger {
public:
    int32_t reserved() { return 0; }
    int32_t log(int32_t level, const wchar_t* source, HANDLE handle, const wchar_t* text) {
        note(L"log:" + std::to_wstring(level) + L":" + (source != nullptr ? source : L"(null)") + L":" +
             (handle == nullptr ? L"" : L"handle:") + (text != nullptr ? text : L"(null)"));
        return 0;
    }
};
journal_logger the_logger;

int32_t __cdecl logger_handler(void* envelope, void* context) {
    torv::message_header* header = static_cast<torv::message_header*>(envelope);
    int32_t result = handler(envelope, context);
    if (header->command != nullptr && std::wstring(header->command) == L"get logger") {
        if (!torv::is_message<torv::plugin::system::logger::ilogger*>(envelope)) return torv::result_bad_payload;
        static_cast<torv::message<torv::plugin::system::logger::ilogger*>*>(envelope)->data = &the_logger;
    }
    return result;
}

void __cdecl record_cleanup(void* argument) {
    note(L"cleanup:" + std::to_wstring(reinterpret_cast<uintptr_t>(argument)));
}

int32_t register_as(const wchar_t* name, torv::message_handler function, const int32_t (&version)[4]) {
    torv::message<torv::plugin::core::core::register_data> registration =
        torv::make_message<torv::plugin::core::core::register_data>(L"core/core", L"register");
    registration.data.handler = function;
    registration.data.name = name;
    for (int i = 0; i < 4; ++i) registration.data.version[i] = version[i];
    // A context of its own per registration, kept for the process's life.
    registration.data.context = new std::wstring(name != nullptr ? name : L"");
    return host()(&registration);
}

}  // namespace

extern "C" {

__declspec(dllexport) int32_t __cdecl recorder_register(const wchar_t* name, int32_t a, int32_t b,
                                                              int32_t c, int32_t d) {
    const int32_t version[4] = {a, b, c, d};
    return register_as(name, &handler, version);
}

__declspec(dllexport) int32_t __cdecl recorder_register_null_handler(const wchar_t* name) {
    const int32_t version[4] = {0, 0, 0, 0};
    return register_as(name, nullptr, version);
}

__declspec(dllexport) int32_t __cdecl recorder_register_logger() {
    const int32_t version[4] = {1, 0, 0, 0};
    return register_as(L"logger", &logger_handler, version);
}

__declspec(dllexport) void __cdecl recorder_add_cleanup(void* argument) {
    if (plugin_manager* pm = manager()) pm->add_cleanup(&record_cleanup, argument);
}

__declspec(dllexport) void __cdecl recorder_exit_code_on(const wchar_t* command, int32_t code) {
    exit_command = command != nullptr ? command : L"";
    exit_value = code;
}

__declspec(dllexport) const wchar_t* __cdecl recorder_journal() { return journal.c_str(); }

__declspec(dllexport) const char* __cdecl recorder_last_tag() { return last_tag.c_str(); }

__declspec(dllexport) uint32_t __cdecl recorder_last_size() { return last_size; }

__declspec(dllexport) void* __cdecl recorder_last_context() { return last_context; }

__declspec(dllexport) void __cdecl recorder_clear() {
    journal.clear();
    last_tag.clear();
    last_size = 0;
    last_context = nullptr;
    exit_command.clear();
}

// The entry of a plug-in file: registers the file's own plug-in.
__declspec(dllexport) int32_t __cdecl TORVInit(torv::call_function call) {
    note(std::wstring(L"TORVInit:") + (call == host() ? L"call" : L"other"));
    const int32_t version[4] = {1, 0, 0, 0};
    return register_as(L"recorder/file", &handler, version);
}

}  // extern "C"
