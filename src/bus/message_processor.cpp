/*
 * Routes messages between plug-ins by name: deliver finds the target in the registry and calls its
 * handler with the stored context, starting the plug-in first while the start pass is not
 * finished. The manager is an entry of its own, "core/core", whose handler takes registrations,
 * data pointers and plug-in requests. The passes walk the registry or the pre-init commands by key
 * and call handlers with the lock released. Shutdown ends with the clean-ups, one of which
 * withdraws the manager; the memory is freed once no delivery is under way.
 */
#include "bus/message_processor.h"

#include <cstdlib>
#include <new>
#include <vector>

#include "bus/call.h"
#include "bus/plugin_files.h"
#include "interfaces/progress.h"
#include "options/options.h"
#include "trace/logger.h"
#include "trace/trace.h"

namespace torv {

using plugin::core::core::plugin_manager;
using plugin::core::core::register_data;
using plugin::core::core::register_ptr;

// The manager that new deliveries find. It is static, like the two below, because a delivery has
// to read it and count itself without relying on a living manager.
std::atomic<message_processor*> message_processor::current{nullptr};
std::atomic<int> message_processor::deliveries{0};
// A manager already withdrawn from current that waits for the delivery count to reach zero.
std::atomic<message_processor*> message_processor::retired{nullptr};

// Counted before the pointer is read, and the clean-up clears the pointer
// before it looks at the count: a delivery that still found the manager
// keeps it from being freed until the delivery ends.
message_processor::use::use() {
    deliveries.fetch_add(1);
    manager = current.load();
}

message_processor::use::~use() {
    // fetch_sub returns the count before the decrement, so 1 means that this was the last
    // delivery. With two under way, the first to end sees 2 and leaves the freeing to the other.
    if (deliveries.fetch_sub(1) == 1) free_retired_when_idle();
}

void message_processor::free_retired_when_idle() {
    // A delivery counted after this check cannot hold the retired manager, because current was
    // cleared of it before it was retired. Two threads may both pass here; the exchange gives the
    // pointer to one and null to the other.
    if (deliveries.load() != 0) return;
    // Whoever takes it out frees it, once.
    delete retired.exchange(nullptr);
}

namespace {

// -1, 0 or 1 as a is lower, equal or higher than b, number by number.
int compare_versions(const int32_t (&a)[4], const int32_t (&b)[4]) {
    for (int i = 0; i < 4; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

// Calls a handler directly (never through "call") with a payload-less
// message; the result is ignored by every pass.
void send_direct(const plugin_entry& entry, const wchar_t* command) {
    if (entry.handler == nullptr) return;
    auto envelope = make_message<void>(entry.name.c_str(), command);
    entry.handler(&envelope, entry.context);
}

void send_void(const wchar_t* plugin, const wchar_t* command) {
    auto envelope = make_message<void>(plugin, command);
    send(envelope);
}

}  // namespace

// Returns the handler's own result, or a result_ code when no handler is reached. The entry is
// copied under the lock and the handler called after its release, so a long-running handler does
// not block other threads' deliveries.
int32_t message_processor::deliver(message_header* envelope) {
    if (envelope->plugin == nullptr || envelope->command == nullptr) return result_bad_request;
    std::wstring name(envelope->plugin);
    plugin_entry entry;
    bool found = false;
    bool empty = false;
    {
        mutex_helper<mutex> guard(&lock);
        auto it = registry.find(name);
        found = it != registry.end();
        if (found) entry = it->second;
        empty = registry.empty();
    }
    if (!found) {
        // Only while the manager is being set up: "core/core" registers itself.
        if (empty && name == L"core/core") return core_handler(envelope, this);
        return result_not_registered;
    }
    // Once the start pass is over, messages no longer trigger a start. The entry is read again
    // afterwards because the start-up handler may have changed its context with "set data" or
    // registered a newer version, which would leave the first copy stale.
    if (!all_started && !entry.started) {
        start_one(name.c_str());
        mutex_helper<mutex> guard(&lock);
        auto it = registry.find(name);
        if (it == registry.end()) return result_not_registered;
        entry = it->second;
    }
    if (entry.handler == nullptr) return result_no_manager;
    return entry.handler(envelope, entry.context);
}

// Handles the messages sent to "core/core"; context is the manager itself. Each command checks the
// payload type before the cast, so an envelope of another type is refused before its data is
// touched. Answers are written back into the sender's envelope.
int32_t __cdecl message_processor::core_handler(void* envelope, void* context) {
    auto self = static_cast<message_processor*>(context);
    if (self == nullptr) return result_no_manager;
    auto header = static_cast<message_header*>(envelope);
    if (header == nullptr || header->command == nullptr) return result_bad_request;
    std::wstring command(header->command);

    if (command == L"register") {
        if (!is_message<register_data>(envelope)) return result_bad_request;
        auto m = static_cast<message<register_data>*>(envelope);
        if (m->data.name == nullptr) return result_bad_payload;
        return self->register_plugin(m->data);
    }
    // Replaces or reads the context that deliver passes to the named plug-in's handler. A null or
    // unregistered name also yields result_ok and leaves ptr as the sender set it, so the result
    // does not tell whether the plug-in was found.
    if (command == L"set data" || command == L"get data") {
        if (!is_message<register_ptr>(envelope)) return result_bad_payload;
        auto m = static_cast<message<register_ptr>*>(envelope);
        if (m->data.name == nullptr) return result_ok;
        mutex_helper<mutex> guard(&self->lock);
        auto it = self->registry.find(m->data.name);
        if (it == self->registry.end()) return result_ok;
        if (command == L"set data")
            it->second.context = m->data.ptr;
        else
            m->data.ptr = it->second.context;
        return result_ok;
    }
    if (command == L"get plugin manager") {
        if (!is_message<plugin_manager*>(envelope)) return result_bad_payload;
        static_cast<message<plugin_manager*>*>(envelope)->data = self;
        return result_ok;
    }
    // Records the name and loads nothing; check_requests later compares the recorded names with
    // the registry. Asking twice for the same plug-in leaves one record.
    if (command == L"add plugin request") {
        if (!is_message<const wchar_t*>(envelope)) return result_bad_payload;
        auto m = static_cast<message<const wchar_t*>*>(envelope);
        // A request without a name asks for nothing.
        if (m->data == nullptr) return result_ok;
        mutex_helper<mutex> guard(&self->lock);
        self->requested_plugins.insert(m->data);
        return result_ok;
    }
    return result_unknown_command;
}

int32_t message_processor::register_plugin(const register_data& data) {
    mutex_helper<mutex> guard(&lock);
    auto it = registry.find(data.name);
    if (it != registry.end()) {
        if (compare_versions(data.version, it->second.version) <= 0) return result_not_newer;
        registry.erase(it);
    }
    // Built afresh, so a replacement does not inherit the started mark or the context of the entry
    // it displaces.
    plugin_entry entry;
    entry.name = data.name;
    entry.handler = data.handler;
    entry.context = data.context;
    for (int i = 0; i < 4; ++i) entry.version[i] = data.version[i];
    registry.emplace(entry.name, entry);
    return result_ok;
}

// One step of a walk in key order that holds no iterator between steps, so handlers may register
// or replace plug-ins meanwhile. After "b" in a registry of "b" and "d" the next is "d", but "c"
// if that was registered in between; a new "a" would be passed over.
bool message_processor::next_entry(bool first, const std::wstring& after, plugin_entry& out) {
    mutex_helper<mutex> guard(&lock);
    auto it = first ? registry.begin() : registry.upper_bound(after);
    if (it == registry.end()) return false;
    // The callers pass out.name as after, so out must not be written before the search is done.
    out = it->second;
    return true;
}

// Looks the name up again instead of using the caller's copy, since the mark has to go into the
// registry itself. A name no longer registered is ignored.
void message_processor::set_started(const std::wstring& name, bool started) {
    mutex_helper<mutex> guard(&lock);
    auto it = registry.find(name);
    if (it != registry.end()) it->second.started = started;
}

bool message_processor::is_registered(const std::wstring& name) {
    mutex_helper<mutex> guard(&lock);
    return registry.find(name) != registry.end();
}

void message_processor::start(const wchar_t* name) {
    write_trace(L"Init:");
    std::wstring command = startup_command();
    if (name != nullptr && !all_started) {
        plugin_entry entry;
        {
            mutex_helper<mutex> guard(&lock);
            auto it = registry.find(name);
            if (it == registry.end() || it->second.started) return;
            // Marked before the call, so that messages the plug-in sends to
            // itself from its start-up handler are delivered at once.
            it->second.started = true;
            entry = it->second;
        }
        write_trace(L"Startup command: plugin:");
        write_trace(entry.name.c_str());
        send_direct(entry, command.c_str());
        return;
    }
    // Reached without a name, or with one once all_started is set; either way it goes through the
    // entries not yet started.
    plugin_entry entry;
    for (bool first = true; next_entry(first, entry.name, entry); first = false) {
        step_progress();
        if (entry.started) continue;
        write_trace(L"Plugin:");
        write_trace(entry.name.c_str());
        send_direct(entry, command.c_str());
        set_started(entry.name, true);
    }
    // Set last, so that deliver still starts plug-ins on demand during the pass: if "a" sends to
    // "b" from its start-up handler, "b" is started first and the loop then skips it.
    all_started = true;
}

void message_processor::start_all() { start(nullptr); }

void message_processor::start_one(const wchar_t* name) {
    if (name != nullptr) start(name);
}

void message_processor::preinit_pass() {
    write_trace(L"Pre-Init:");
    // load_plugins does nothing unless this is set, so plug-in files can be loaded through it
    // during this pass alone.
    preinit_running = true;
    // Walked by key: a plug-in loaded meanwhile may add commands of its own.
    std::wstring plugin;
    for (bool first = true;; first = false) {
        auto it = first ? preinit_commands.begin() : preinit_commands.upper_bound(plugin);
        if (it == preinit_commands.end()) break;
        plugin = it->first;
        // Copied because the plug-in may replace its own command through add_preinit_command while
        // it is being called.
        std::wstring command = it->second;
        step_progress();
        write_trace(L"Plugin:");
        write_trace(plugin.c_str());
        write_trace(L"Command:");
        write_trace(command.c_str());
        // This goes over the bus, so while the start pass is unfinished an unstarted plug-in gets
        // its start-up command before this one.
        send_void(plugin.c_str(), command.c_str());
    }
    preinit_running = false;
}

// Sends the fixed command "shutdown", whatever option "shutdown-cmd" says, to the plug-ins that
// have a pre-init command. Their started marks stay as they are.
void message_processor::preinit_shutdown_pass() {
    write_trace(L"Pre-Init-Shutdown:");
    std::wstring plugin;
    for (bool first = true;; first = false) {
        auto it = first ? preinit_commands.begin() : preinit_commands.upper_bound(plugin);
        if (it == preinit_commands.end()) break;
        plugin = it->first;
        step_progress();
        write_trace(L"Plugin:");
        write_trace(plugin.c_str());
        send_void(plugin.c_str(), L"shutdown");
    }
}

// Plug-in and command are chosen separately: the option first, then the value from set_master,
// then "master" and "go". With just "master-cmd" given, the plug-in still comes from set_master or
// the default. An option whose value is empty does not fall back, and nothing is sent.
void message_processor::send_master_command() {
    const wchar_t* plugin = option_value(L"master-plugin");
    std::wstring target = plugin != nullptr ? plugin : !master_plugin.empty() ? master_plugin : L"master";
    const wchar_t* command = option_value(L"master-cmd");
    std::wstring text = command != nullptr ? command : !master_command.empty() ? master_command : L"go";
    if (!target.empty() && !text.empty()) send_void(target.c_str(), text.c_str());
}

void message_processor::shutdown_all() {
    std::wstring command = shutdown_command();
    plugin_entry entry;
    for (bool first = true; next_entry(first, entry.name, entry); first = false) {
        step_progress();
        if (!entry.started) continue;
        send_direct(entry, command.c_str());
        set_started(entry.name, false);
    }
    // The copy is all that is touched from here on: one of the clean-ups
    // destroys this manager.
    std::map<void*, cleanup_function> pending;
    {
        mutex_helper<mutex> guard(&lock);
        pending = cleanups;
    }
    // The map is sorted by argument address, not by the order of the add_cleanup calls, so one
    // clean-up must not count on another having run before it.
    for (const auto& cleanup : pending) cleanup.second(cleanup.first);
}

void message_processor::report_registrations() {
    plugin::system::logger::logger client(L"message_processor");
    plugin_entry entry;
    for (bool first = true; next_entry(first, entry.name, entry); first = false) {
        std::wstring line = L"Registered: " + entry.name + L" (" + std::to_wstring(entry.version[0]) + L"." +
                            std::to_wstring(entry.version[1]) + L"." + std::to_wstring(entry.version[2]) +
                            L"." + std::to_wstring(entry.version[3]) + L")";
        // The report is formatted into a buffer of 4096 characters.
        if (line.size() > 4095) line.resize(4095);
        client.write(1, line.c_str());
    }
}

bool message_processor::check_requests() {
    plugin::system::logger::logger client(L"message_processor");
    std::set<std::wstring> names;
    {
        mutex_helper<mutex> guard(&lock);
        // Works on a copy because is_registered takes the lock itself and the logger should not be
        // called under it. Every missing name is reported, not just the first.
        names = requested_plugins;
    }
    bool all_present = true;
    for (const std::wstring& name : names) {
        if (is_registered(name)) continue;
        client.write(4, (L"Failed to load plugin: " + name).c_str());
        all_present = false;
    }
    return all_present;
}

void message_processor::set_master(const wchar_t* plugin, const wchar_t* command) {
    // Plug-in and command are set together or not at all; a later call replaces both.
    if (plugin == nullptr || command == nullptr) return;
    master_plugin = plugin;
    master_command = command;
}

void message_processor::add_preinit_command(const wchar_t* plugin, const wchar_t* command) {
    if (plugin == nullptr || command == nullptr) return;
    // One command is kept for each plug-in, and a later one replaces it.
    preinit_commands[plugin] = command;
}

int32_t message_processor::load_plugins(const wchar_t* directory) {
    // Returns 0 whether or not anything was loaded, so callers learn nothing from the result.
    if (!preinit_running || module_records == nullptr || directory == nullptr) return 0;
    load_plugin_files(*module_records, find_plugin_files(directory));
    return 0;
}

// The pointer stays valid until set_plugins_dir changes the text or the manager is destroyed.
const wchar_t* message_processor::plugins_dir() { return plugin_directory.c_str(); }

void message_processor::add_cleanup(cleanup_function function, void* argument) {
    if (function == nullptr) return;
    mutex_helper<mutex> guard(&lock);
    // Keyed by argument: a second function for the same argument replaces the first, so two
    // clean-ups need two different arguments.
    cleanups[argument] = function;
}

void message_processor::hide_progress() { get_progress()->hide(); }

void message_processor::set_progress_message(const wchar_t* text) { get_progress()->set_message(text); }

void message_processor::step_progress() { get_progress()->pulse(); }

bool message_processor::is_progress_canceled() { return get_progress()->is_canceled(); }

void message_processor::progress_position(int32_t* x, int32_t* y) { get_progress()->get_centre(x, y); }

void message_processor::set_exit_code(int32_t code) { stored_exit_code = code; }

bool message_processor::enum_plugins(enum_plugins_callback callback, void* user) {
    if (callback == nullptr) return false;
    plugin_entry entry;
    for (bool first = true; next_entry(first, entry.name, entry); first = false) {
        // The callback ends the walk by returning true, which is also the result then. The name
        // belongs to the local copy and is overwritten at the next step, so a callback that needs
        // it longer must copy it.
        if (callback(entry.name.c_str(), user)) return true;
    }
    return false;
}

void message_processor::set_plugins_dir(const wchar_t* path) {
    plugin_directory = path != nullptr ? path : L"";
}

int32_t message_processor::exit_code() { return stored_exit_code; }

const wchar_t* message_processor::startup_command() { return option_value_or(L"startup-cmd", L"startup"); }

const wchar_t* message_processor::shutdown_command() { return option_value_or(L"shutdown-cmd", L"shutdown"); }

void __cdecl destroy_message_processor(void* manager) {
    auto self = static_cast<message_processor*>(manager);
    if (self == nullptr) return;
    message_processor* expected = self;
    // Has to come before the count is looked at, so that later deliveries find no manager. The
    // comparison leaves current alone if it already holds another manager.
    message_processor::current.compare_exchange_strong(expected, nullptr);
    // While an older manager still waits for its deliveries (only when a
    // manager is made again, as tests do), this one is left allocated
    // rather than risk freeing it early.
    message_processor* waiting = nullptr;
    if (!message_processor::retired.compare_exchange_strong(waiting, self)) return;
    // Frees the manager now if no delivery is under way; otherwise the last use to end does it.
    message_processor::free_retired_when_idle();
}

void install_message_processor() {
    if (message_processor::current.load() != nullptr) return;
    auto manager = new (std::nothrow) message_processor();
    if (manager == nullptr) return;
    // Must be set before the first send, since "call" finds the manager through it.
    message_processor::current = manager;

    // The registry is still empty: "call" hands this to the core handler.
    auto registration = make_message<register_data>(L"core/core", L"register");
    registration.data.handler = &message_processor::core_handler;
    registration.data.name = L"core/core";
    registration.data.context = manager;
    send(registration);

    auto request = make_message<plugin_manager*>(L"core/core", L"get plugin manager");
    // Hooks the manager's own destruction into the clean-ups that shutdown_all runs.
    if (send(request) == result_ok && request.data != nullptr)
        request.data->add_cleanup(&destroy_message_processor, manager);
}

namespace {

void destroy_at_exit() {
    message_processor* manager = message_processor::instance();
    if (manager != nullptr) destroy_message_processor(manager);
}

// Runs before every other static initialiser of the program (init_priority),
// so that their messages, such as the request for "getopt", find the manager.
struct manager_initialiser {
    // Functions given to atexit run in reverse order with the destructors of statics, so statics
    // constructed after this one are destroyed while the manager still exists.
    manager_initialiser() {
        install_message_processor();
        std::atexit(&destroy_at_exit);
    }
};
manager_initialiser create_manager __attribute__((init_priority(1000)));

}  // namespace

}  // namespace torv
