/*
 * torv plug-in interface.
 *
 * The one header a plug-in file includes. Everything that passes between the
 * host and a plug-in is defined here: the message envelope, its payloads and
 * type tags, the result codes, the plug-in manager and logger interfaces, and
 * a way to find the host's exported "call". The host is built from this same
 * header, so it must stay valid for any C++ compiler that targets 32-bit
 * Windows (C++03 features only outside the size checks).
 */
#ifndef TORV_PLUGIN_H
#define TORV_PLUGIN_H

#include <windows.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace torv {

/* Result codes of "call" and of every handler; any non-zero one is a failure. */
enum result_code {
    result_ok = 0,
    result_no_manager = -1,      // no manager yet, no handler, or a handler without its context
    result_not_registered = -2,  // the target plug-in is not registered
    result_not_newer = -3,       // "register": an equal or higher version is registered
    result_bad_request = -4,     // no target or command; bad "register" envelope; null input
    result_unknown_command = -5, // the target does not know the command
    result_bad_payload = -8      // size or tag does not fit the command; "register" without name
};

/* Functions crossing a module boundary are plain __cdecl functions. */
typedef int32_t(__cdecl* call_function)(void* message);
typedef int32_t(__cdecl* message_handler)(void* message, void* context);
typedef void(__cdecl* cleanup_function)(void* argument);
/* Returns true to stop the enumeration. */
typedef bool(__cdecl* enum_plugins_callback)(const wchar_t* name, void* user);
/* A plug-in file's optional entry "TORVInit"; its result is ignored. */
typedef int32_t(__cdecl* plugin_init_function)(call_function call);

/* The header every envelope starts with. */
struct message_header {
    uint32_t size;            // size of the whole envelope, header plus payload
    const char* type_name;  // the envelope type's tag (message_tag below)
    const wchar_t* plugin;  // target plug-in
    const wchar_t* command;
};

/* The envelope: the header, then the payload. */
template <typename T>
struct message {
    uint32_t size;
    const char* type_name;
    const wchar_t* plugin;
    const wchar_t* command;
    T data;
};

template <>
struct message<void> {
    uint32_t size;
    const char* type_name;
    const wchar_t* plugin;
    const wchar_t* command;
};

namespace plugin {
namespace system {
namespace logger {

/* Handed out by the logger plug-in for "get logger". */
class ilogger {
public:
    virtual int32_t reserved() = 0;  // first slot: not used by the host
    virtual int32_t log(int32_t level, const wchar_t* source, HANDLE handle, const wchar_t* text) = 0;

protected:
    ~ilogger() {}  // never deleted through this interface: the slot table has no destructor
};

}  // namespace logger
}  // namespace system

namespace core {
namespace core {

/* Payload of "register". */
struct register_data {
    message_handler handler;
    const wchar_t* name;
    int32_t version[4];  // a.b.c.d, compared as signed numbers in that order
    void* context;     // passed back to handler with every message
};

/* Payload of "set data" and "get data". */
struct register_ptr {
    void* ptr;
    const wchar_t* name;
};

/* The host's plug-in manager, from "get plugin manager". Slot order is fixed. */
class plugin_manager {
public:
    virtual void start_all() = 0;
    virtual void set_master(const wchar_t* plugin, const wchar_t* command) = 0;
    virtual void add_preinit_command(const wchar_t* plugin, const wchar_t* command) = 0;
    virtual int32_t load_plugins(const wchar_t* directory) = 0;  // only during pre-initialisation
    virtual const wchar_t* plugins_dir() = 0;
    virtual void add_cleanup(cleanup_function function, void* argument) = 0;
    virtual void hide_progress() = 0;
    virtual void set_progress_message(const wchar_t* text) = 0;
    virtual void step_progress() = 0;
    virtual bool is_progress_canceled() = 0;
    virtual void progress_position(int32_t* x, int32_t* y) = 0;
    virtual void set_exit_code(int32_t code) = 0;
    virtual bool enum_plugins(enum_plugins_callback callback, void* user) = 0;
    virtual void set_plugins_dir(const wchar_t* path) = 0;
    virtual int32_t exit_code() = 0;
    virtual const wchar_t* startup_command() = 0;
    virtual const wchar_t* shutdown_command() = 0;

protected:
    ~plugin_manager() {}  // owned by the host; the slot table has no destructor
};

}  // namespace core

namespace getopt {

/* Payload of "is switch defined". */
struct switch_exists_data {
    const wchar_t* name;
    bool exists;
};

/* Payload of "get cmd switch"; value stays valid for the rest of the run. */
struct switch_value_data {
    const wchar_t* name;
    const wchar_t* value;  // null when the option is not defined
};

}  // namespace getopt
}  // namespace core
}  // namespace plugin

/*
 * Type tags: fixed texts, byte-compared by the receiver, so that modules
 * built by different compilers agree.
 */
template <typename T>
struct message_tag;

#define TORV_MESSAGE_TAG(type, text) \
    template <>                      \
    struct message_tag<type> {       \
        static const char* name() { return text; } \
    }

TORV_MESSAGE_TAG(void, "torv::message<void>");
TORV_MESSAGE_TAG(const wchar_t*, "torv::message<const wchar_t*>");
TORV_MESSAGE_TAG(plugin::core::core::plugin_manager*,
                 "torv::message<torv::plugin::core::core::plugin_manager*>");
TORV_MESSAGE_TAG(plugin::system::logger::ilogger*, "torv::message<torv::plugin::system::logger::ilogger*>");
TORV_MESSAGE_TAG(plugin::core::core::register_ptr, "torv::message<torv::plugin::core::core::register_ptr>");
TORV_MESSAGE_TAG(plugin::core::getopt::switch_exists_data,
                 "torv::message<torv::plugin::core::getopt::switch_exists_data>");
TORV_MESSAGE_TAG(plugin::core::getopt::switch_value_data,
                 "torv::message<torv::plugin::core::getopt::switch_value_data>");
TORV_MESSAGE_TAG(plugin::core::core::register_data, "torv::message<torv::plugin::core::core::register_data>");

#undef TORV_MESSAGE_TAG

/* An envelope ready to send: size and tag set, payload zeroed. */
template <typename T>
inline message<T> make_message(const wchar_t* plugin, const wchar_t* command) {
    message<T> m;
    memset(&m, 0, sizeof m);
    m.size = sizeof m;
    m.type_name = message_tag<T>::name();
    m.plugin = plugin;
    m.command = command;
    return m;
}

/* True when the envelope is a message<T>: its size and its tag match. */
template <typename T>
inline bool is_message(const void* envelope) {
    const message_header* header = static_cast<const message_header*>(envelope);
    return header != 0 && header->size == sizeof(message<T>) && header->type_name != 0 &&
           strcmp(header->type_name, message_tag<T>::name()) == 0;
}

/* The host's "call", exported by name from the process's executable. */
inline call_function find_call() {
    HMODULE host = GetModuleHandleW(0);
    if (host == 0) return 0;
    return reinterpret_cast<call_function>(reinterpret_cast<void*>(GetProcAddress(host, "call")));
}

}  // namespace torv

/* The layout every module must agree on (32-bit Windows). */
#if defined(_WIN32) && !defined(_WIN64) && (__cplusplus >= 201103L || _MSC_VER >= 1600)
#define TORV_CHECK_ENVELOPE(type, size_, offset_)                                                   \
    static_assert(sizeof(torv::message<type>) == (size_), "envelope size of " #type);              \
    static_assert(offsetof(torv::message<type>, data) == (offset_), "payload offset of " #type)

static_assert(sizeof(torv::message<void>) == 16, "envelope size of void");
static_assert(offsetof(torv::message<void>, command) == 12, "command offset");
static_assert(sizeof(torv::message_header) == 16, "header size");
TORV_CHECK_ENVELOPE(const wchar_t*, 20, 16);
TORV_CHECK_ENVELOPE(torv::plugin::core::core::plugin_manager*, 20, 16);
TORV_CHECK_ENVELOPE(torv::plugin::system::logger::ilogger*, 20, 16);
TORV_CHECK_ENVELOPE(torv::plugin::core::core::register_ptr, 24, 16);
TORV_CHECK_ENVELOPE(torv::plugin::core::getopt::switch_exists_data, 24, 16);
TORV_CHECK_ENVELOPE(torv::plugin::core::getopt::switch_value_data, 24, 16);
TORV_CHECK_ENVELOPE(torv::plugin::core::core::register_data, 44, 16);

static_assert(offsetof(torv::plugin::core::core::register_data, name) == 4, "register_data.name");
static_assert(offsetof(torv::plugin::core::core::register_data, version) == 8, "register_data.version");
static_assert(offsetof(torv::plugin::core::core::register_data, context) == 24, "register_data.context");
static_assert(offsetof(torv::plugin::core::core::register_ptr, name) == 4, "register_ptr.name");
static_assert(offsetof(torv::plugin::core::getopt::switch_exists_data, exists) == 4, "exists");
static_assert(sizeof(bool) == 1, "exists is one byte");
static_assert(offsetof(torv::plugin::core::getopt::switch_value_data, value) == 4, "value");
#undef TORV_CHECK_ENVELOPE
#endif

#endif  // TORV_PLUGIN_H
