/*
 * Delivers log messages to the "logger" plug-in and keeps the option parser's messages until that
 * plug-in can be found. Until then, log_option_message only queues its text. A successful
 * flush_option_messages empties the queue in order and switches later messages to direct delivery,
 * through a client made for each one.
 */
#include "trace/logger.h"

#include <deque>

#include "interfaces/bus_sender.h"
#include "trace/trace.h"

namespace torv {
namespace plugin {
namespace system {
namespace logger {

logger::logger(const wchar_t* source) : source(source != nullptr ? source : L"") {}

logger::~logger() {
    handle.reset();
    source.clear();
}

void logger::write(int32_t level, const wchar_t* text) {
    if (!obtained) {
        auto request = make_message<ilogger*>(L"logger", L"get logger");
        // On failure obtained stays false, so this message is lost but the next write asks again.
        if (send(request) != result_ok || request.data == nullptr) return;
        target = request.data;
        obtained = true;
    }
    target->log(level, source.c_str(), handle.get(), text);
}

}  // namespace logger
}  // namespace system
}  // namespace plugin

namespace {

// Touched only by the main thread; lives until the process ends.
struct option_messages {
    std::deque<std::wstring> deferred;
    bool logger_known = false;
};

option_messages& messages() {
    static option_messages* instance = new option_messages();
    return *instance;
}

bool __cdecl is_logger(const wchar_t* name, void*) {
    return name != nullptr && std::wstring(name) == L"logger";
}

}  // namespace

void log_option_message(const std::wstring& text) {
    option_messages& state = messages();
    if (!state.logger_known) {
        state.deferred.push_back(text);
        return;
    }
    write_trace(text.c_str());
    plugin::system::logger::logger client(L"getopt");
    client.write(1, text.c_str());
}

void flush_option_messages() {
    option_messages& state = messages();
    if (state.logger_known) return;
    auto request = make_message<plugin::core::core::plugin_manager*>(L"core/core", L"get plugin manager");
    // Each early return leaves the queue and the flag untouched, so a later call can still
    // deliver.
    if (send(request) != result_ok || request.data == nullptr) return;
    if (!request.data->enum_plugins(&is_logger, nullptr)) return;
    state.logger_known = true;
    plugin::system::logger::logger client(L"getopt");
    while (!state.deferred.empty()) {
        client.write(1, state.deferred.front().c_str());
        write_trace(state.deferred.front().c_str());
        // Removed last, because both calls above use a pointer into the front element.
        state.deferred.pop_front();
    }
}

}  // namespace torv
