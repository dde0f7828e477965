#include "options/options.h"

#include <windows.h>

#include <set>

#include "files/file_system.h"
#include "interfaces/bus_sender.h"
#include "options/command_line.h"
#include "primitives/mutex.h"
#include "trace/logger.h"
#include "trace/trace.h"

namespace torv {
namespace {

using plugin::core::getopt::switch_exists_data;
using plugin::core::getopt::switch_value_data;

// The option store: filled once from the command line, then only added to
// (predefined parameters), so handed-out value pointers stay valid.
struct option_store {
    option_map options;
    // The names that the command line gave (predefined ones are not).
    std::set<std::wstring> from_command_line;
    bool parsed = false;
    // Guards options and parsed; a query racing the first parse waits for it.
    torv::mutex lock;
};

option_store& store() {
    static option_store* instance = new option_store();
    return *instance;
}

std::wstring program_file_name() {
    std::wstring path = module_path();
    std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Whether this build takes "nsev" in an elevated run: only a developer's
// build, configured so on purpose; a release never does.
constexpr bool elevated_nsev_allowed =
#ifdef TORV_DEVELOPER_NSEV
    true;
#else
    false;
#endif

void parse_once() {
    option_store& s = store();
    std::vector<std::wstring> lines;
    bool nsev_refused = false;
    {
        mutex_helper<mutex> guard(&s.lock);
        if (s.parsed) return;
        s.parsed = true;
        const wchar_t* command_line = GetCommandLineW();
        lines.push_back(std::wstring(L"Command line: ") + (command_line != nullptr ? command_line : L""));
        std::vector<std::wstring> args;
        if (command_line != nullptr && split_command_line(command_line, args)) {
            std::vector<std::wstring> parsed = parse_arguments(args, program_file_name(), s.options);
            lines.insert(lines.end(), parsed.begin(), parsed.end());
        }
        // Whoever starts the program names its switches, and one consent
        // to the maker's name must not make it load or start unsigned code
        // as administrator.
        if (!elevated_nsev_allowed && s.options.count(L"nsev") != 0 && process_is_elevated()) {
            s.options.erase(L"nsev");
            nsev_refused = true;
        }
        for (const auto& option : s.options) s.from_command_line.insert(option.first);
    }
    if (nsev_refused) write_trace(L"Ignoring nsev: an elevated run checks every signature");
    // Logged outside the lock: once a logger is known, logging reaches the
    // trace, which queries the store.
    for (const std::wstring& line : lines) log_option_message(line);
}

// The stored value, or null; parses first.
const wchar_t* find_option(const wchar_t* name) {
    if (name == nullptr) return nullptr;
    parse_once();
    option_store& s = store();
    mutex_helper<mutex> guard(&s.lock);
    auto found = s.options.find(name);
    return found == s.options.end() ? nullptr : found->second.c_str();
}

// A "trace" parameter of the meta description: an empty one sends the
// trace to the debugger, a file must lie in the user's temporary directory.
bool is_meta_trace_allowed(const wchar_t* value) {
    return value == nullptr || *value == L'\0' || is_inside_temp_directory(value);
}

// Asks for "getopt" on behalf of the program: the plug-in run checks the
// request after loading the plug-in files.
struct getopt_request {
    getopt_request() {
        auto request = make_message<const wchar_t*>(L"core/core", L"add plugin request");
        request.data = L"getopt";
        send(request);
    }
} request_getopt;

}  // namespace

// Split here rather than by CommandLineToArgvW: the shell's library would
// bring the window libraries into every process at its start.
bool split_command_line(const wchar_t* command_line, std::vector<std::wstring>& args) {
    args.clear();
    if (command_line == nullptr) return false;
    args = split_arguments(command_line);
    if (args.empty()) {
        // As the system does: an empty line names the program itself.
        std::wstring own = module_path();
        if (own.empty()) return false;
        args.push_back(own);
    }
    return true;
}

void register_getopt_plugin() {
    auto registration = make_message<plugin::core::core::register_data>(L"core/core", L"register");
    registration.data.handler = &getopt_handler;
    registration.data.name = L"getopt";
    send(registration);
    auto parse = make_message<void>(L"getopt", L"parse");
    send(parse);
}

int __cdecl getopt_handler(void* envelope, void*) {
    auto header = static_cast<message_header*>(envelope);
    if (header == nullptr || header->command == nullptr) return result_bad_request;
    std::wstring command(header->command);
    if (command == L"parse") {
        parse_once();
        return result_ok;
    }
    if (command == L"is switch defined") {
        if (!is_message<switch_exists_data>(envelope)) return result_bad_payload;
        auto m = static_cast<message<switch_exists_data>*>(envelope);
        if (m->data.name == nullptr) return result_bad_request;
        m->data.exists = is_option_defined(m->data.name);
        return result_ok;
    }
    if (command == L"get cmd switch") {
        if (!is_message<switch_value_data>(envelope)) return result_bad_payload;
        auto m = static_cast<message<switch_value_data>*>(envelope);
        if (m->data.name == nullptr) return result_bad_request;
        m->data.value = option_value(m->data.name);
        return result_ok;
    }
    return result_unknown_command;
}

bool is_option_defined(const wchar_t* name) { return find_option(name) != nullptr; }

bool is_command_line_option(const wchar_t* name) {
    if (name == nullptr) return false;
    parse_once();
    option_store& s = store();
    mutex_helper<mutex> guard(&s.lock);
    return s.from_command_line.count(name) != 0;
}

const wchar_t* option_value(const wchar_t* name) { return find_option(name); }

const wchar_t* option_value_or(const wchar_t* name, const wchar_t* fallback) {
    const wchar_t* value = option_value(name);
    return value != nullptr ? value : fallback;
}

bool query_option_defined(const wchar_t* name) {
    if (name == nullptr) return false;
    auto query = make_message<switch_exists_data>(L"getopt", L"is switch defined");
    query.data.name = name;
    return send(query) == result_ok && query.data.exists;
}

void set_predefined_option(const wchar_t* name, const wchar_t* value) {
    if (name == nullptr || *name == L'\0') return;
    std::wstring key(name);
    // The meta description is outside the signed part of the executable:
    // it must not be able to switch the plug-in signature check off.
    if (key == L"nsev") {
        write_trace(L"Ignoring pre-defined parameter nsev: it is accepted only on the command line");
        return;
    }
    // Nor may it choose a file for the elevated process to append to,
    // outside the user's own temporary directory.
    if (key == L"trace" && !is_meta_trace_allowed(value)) {
        write_trace(
            L"Ignoring pre-defined parameter trace: only a file in the temporary directory is accepted");
        return;
    }
    // Switched on here, before the trace lines below would open the stored
    // option's file as the command line's, links and all.
    if (key == L"trace") open_trace(value, true);
    parse_once();
    std::wstring text(value != nullptr ? value : L"");
    {
        option_store& s = store();
        mutex_helper<mutex> guard(&s.lock);
        if (!s.options.emplace(key, text).second) return;
    }
    std::wstring line = L"Setting pre-defined parameter: " + key + L" = " + text;
    log_option_message(line);
    write_trace(line.c_str());
}

void apply_meta_parameter(const wchar_t* name, const wchar_t* value) {
    std::wstring key(name != nullptr ? name : L"");
    std::wstring text(value != nullptr ? value : L"");
    write_trace((L"  Param: " + key + L" : " + text).c_str());
    set_predefined_option(name, value);
    if (key == L"trace" && is_meta_trace_allowed(value)) open_trace(value, true);
}

}  // namespace torv
