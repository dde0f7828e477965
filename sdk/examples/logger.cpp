// Example logger plug-in, built from the public header alone.
//
// It registers itself as "logger" and writes every message it receives, and
// every line logged through its ilogger interface, to a UTF-8 file: the path
// given with its own option, -logger-file=PATH, or "torv-logger.log" in the
// user's temporary directory.
#include <stdio.h>
#include <torv/plugin.h>

namespace {

torv::call_function host_call = 0;

const wchar_t* option_value(const wchar_t* name) {
    torv::message<torv::plugin::core::getopt::switch_value_data> query =
        torv::make_message<torv::plugin::core::getopt::switch_value_data>(L"getopt", L"get cmd switch");
    query.data.name = name;
    return host_call(&query) == torv::result_ok ? query.data.value : 0;
}

// Appends one line; the file is opened per line, so that nothing is lost
// when the host ends the process.
void write_line(const wchar_t* first, const wchar_t* second) {
    wchar_t path[MAX_PATH + 32];
    const wchar_t* chosen = option_value(L"logger-file");
    if (chosen == 0 || *chosen == 0) {
        DWORD n = GetTempPathW(MAX_PATH, path);
        if (n == 0 || n >= MAX_PATH) return;
        wcscat(path, L"torv-logger.log");
        chosen = path;
    }
    FILE* file = _wfopen(chosen, L"ab");
    if (file == 0) return;
    char buffer[4096];
    int n = WideCharToMultiByte(CP_UTF8, 0, first, -1, buffer, sizeof buffer, 0, 0);
    if (n > 0) fwrite(buffer, 1, n - 1, file);
    if (second != 0) {
        n = WideCharToMultiByte(CP_UTF8, 0, second, -1, buffer, sizeof buffer, 0, 0);
        if (n > 0) fwrite(buffer, 1, n - 1, file);
    }
    fputc('\n', file);
    fclose(file);
}

class file_logger : public torv::plugin::system::logger::ilogger {
public:
    int32_t reserved() { return 0; }
    int32_t log(int32_t, const wchar_t* source, HANDLE, const wchar_t* text) {
        wchar_t prefix[512];
        _snwprintf(prefix, 511, L"log %ls: ", source != 0 ? source : L"");
        prefix[511] = 0;
        write_line(prefix, text != 0 ? text : L"");
        return 0;
    }
};

file_logger the_logger;

int32_t __cdecl logger_handler(void* envelope, void*) {
    const torv::message_header* header = static_cast<const torv::message_header*>(envelope);
    const wchar_t* command = header->command != 0 ? header->command : L"";
    write_line(L"message: ", command);
    if (wcscmp(command, L"get logger") == 0) {
        if (!torv::is_message<torv::plugin::system::logger::ilogger*>(envelope))
            return torv::result_bad_payload;
        static_cast<torv::message<torv::plugin::system::logger::ilogger*>*>(envelope)->data = &the_logger;
    }
    return torv::result_ok;
}

}  // namespace

extern "C" __declspec(dllexport) int32_t __cdecl TORVInit(torv::call_function call) {
    host_call = call;
    torv::message<torv::plugin::core::core::register_data> registration =
        torv::make_message<torv::plugin::core::core::register_data>(L"core/core", L"register");
    registration.data.handler = &logger_handler;
    registration.data.name = L"logger";
    registration.data.version[0] = 1;
    return call(&registration);
}
