#pragma once

#include <torv/plugin.h>

#include <string>

#include "primitives/handle.h"

namespace torv {
namespace plugin {
namespace system {
namespace logger {
namespace __logger_helper {

// Base of the logger client; carries no data.
class log_message_type {
public:
    virtual ~log_message_type() = default;
};

}  // namespace __logger_helper

// Client of the "logger" plug-in: a short-lived local object that obtains
// the plug-in's interface with "get logger" on its first write.
class logger : public __logger_helper::log_message_type {
public:
    explicit logger(const wchar_t* source);
    ~logger() override;
    logger(const logger&) = delete;
    logger& operator=(const logger&) = delete;

    // Sends one message; dropped silently while no logger answers.
    void write(int32_t level, const wchar_t* text);

private:
    std::wstring source;
    torv::Handle handle;  // passed to the plug-in; always null here
    ilogger* target = nullptr;
    bool obtained = false;
};

}  // namespace logger
}  // namespace system
}  // namespace plugin

// The command-line parser's way of logging: deferred until a "logger"
// plug-in is known, then to the trace and to that plug-in.
void log_option_message(const std::wstring& text);
// Called once the plug-in files are loaded: when a "logger" plug-in is
// registered, hands it (and the trace) every deferred parser message.
void flush_option_messages();

}  // namespace torv
