#pragma once

#include <torv/plugin.h>

#include <atomic>
#include <map>
#include <set>
#include <string>

#include "primitives/mutex.h"

namespace torv {

class module_list;

// One registered plug-in.
struct plugin_entry {
    std::wstring name;
    message_handler handler = nullptr;
    void* context = nullptr;
    int32_t version[4] = {0, 0, 0, 0};
    bool started = false;
};

// The process-wide plug-in manager behind "call" and "core/core".
class message_processor final : public plugin::core::core::plugin_manager {
public:
    message_processor() = default;
    message_processor(const message_processor&) = delete;
    message_processor& operator=(const message_processor&) = delete;

    // The manager "call" delivers through; null before it is created and
    // after its clean-up ran.
    static message_processor* instance() { return current.load(); }

    // One delivery's hold on the manager: a manager destroyed by its
    // clean-up while deliveries run is freed only when the last one ends.
    class use {
    public:
        use();
        ~use();
        use(const use&) = delete;
        use& operator=(const use&) = delete;
        // The manager, or null when there is none (never a freed one).
        message_processor* get() const { return manager; }

    private:
        message_processor* manager;
    };

    // plugin_manager, in slot order.
    void start_all() override;
    void set_master(const wchar_t* plugin, const wchar_t* command) override;
    void add_preinit_command(const wchar_t* plugin, const wchar_t* command) override;
    int32_t load_plugins(const wchar_t* directory) override;
    const wchar_t* plugins_dir() override;
    void add_cleanup(cleanup_function function, void* argument) override;
    void hide_progress() override;
    void set_progress_message(const wchar_t* text) override;
    void step_progress() override;
    bool is_progress_canceled() override;
    void progress_position(int32_t* x, int32_t* y) override;
    void set_exit_code(int32_t code) override;
    bool enum_plugins(enum_plugins_callback callback, void* user) override;
    void set_plugins_dir(const wchar_t* path) override;
    int32_t exit_code() override;
    const wchar_t* startup_command() override;
    const wchar_t* shutdown_command() override;

    // The delivery rules of "call" for a non-null envelope.
    int32_t deliver(message_header* envelope);
    // Sends the start-up command to one plug-in on its first message.
    void start_one(const wchar_t* name);
    void preinit_pass();
    // Sends "shutdown" to the plug-ins of the pre-initialisation commands.
    void preinit_shutdown_pass();
    void send_master_command();
    // Shuts down the started plug-ins, then runs the clean-ups (this
    // manager's own destruction among them).
    void shutdown_all();
    // Logs every registration to the logger plug-in.
    void report_registrations();
    // Logs each requested plug-in that is missing; true when none is.
    bool check_requests();
    // The run's module list, visible to load_plugins; null hides it.
    void set_module_list(module_list* modules) { module_records = modules; }

    // The handler of "core/core"; its context is the manager.
    static int32_t __cdecl core_handler(void* envelope, void* context);

private:
    friend void install_message_processor();
    friend void __cdecl destroy_message_processor(void* manager);

    void start(const wchar_t* name);
    int32_t register_plugin(const plugin::core::core::register_data& data);
    // The entry after `after` in name order (the first when `first`), copied
    // under the lock so that handlers may change the registry meanwhile.
    bool next_entry(bool first, const std::wstring& after, plugin_entry& out);
    void set_started(const std::wstring& name, bool started);
    bool is_registered(const std::wstring& name);

    // Frees the retired manager when no delivery runs.
    static void free_retired_when_idle();

    static std::atomic<message_processor*> current;
    // Deliveries running now (through "call", on any thread).
    static std::atomic<int> deliveries;
    // A manager whose clean-up ran while deliveries were running.
    static std::atomic<message_processor*> retired;

    std::wstring master_plugin;
    std::wstring master_command;
    std::map<std::wstring, plugin_entry> registry;
    torv::mutex lock;
    std::map<std::wstring, std::wstring> preinit_commands;
    std::set<std::wstring> requested_plugins;
    std::wstring plugin_directory;
    bool preinit_running = false;
    module_list* module_records = nullptr;
    std::map<void*, cleanup_function> cleanups;
    // Written by the passes on the main thread; read by "call" on any thread.
    std::atomic<bool> all_started{false};
    std::atomic<int32_t> stored_exit_code{0};
};

// Creates the manager when none exists and registers "core/core" on it,
// with the manager's destruction as one of its clean-ups.
void install_message_processor();
// The manager's own clean-up: destroys it and clears the process-wide pointer.
void __cdecl destroy_message_processor(void* manager);

}  // namespace torv
