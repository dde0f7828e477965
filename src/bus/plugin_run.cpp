#include "bus/plugin_run.h"

#include <objbase.h>

#include "bus/message_processor.h"
#include "interfaces/progress.h"
#include "net/retry_download.h"
#include "options/options.h"
#include "trace/logger.h"

namespace torv {

int run_plugins(module_list& modules, progress*& progress_window) {
    if (!is_option_defined(L"no-progress") && progress_window == nullptr) {
        progress_window = get_progress();
        progress_window->start(nullptr);
    }

    std::wstring dir = resolve_plugin_dir(option_value_or(L"plugins-dir", L"plugins"));
    if (dir.empty()) {
        wait_for_abandoned_downloads();
        unload_plugin_files(modules);
        return 1;
    }
    message_processor* manager = message_processor::instance();
    if (manager == nullptr) {
        // Only when a clean-up ran already; there is nobody to run.
        wait_for_abandoned_downloads();
        unload_plugin_files(modules);
        return 0;
    }
    manager->set_plugins_dir(dir.c_str());
    const std::set<std::wstring> files =
        plugin_directory_allowed(dir) ? find_plugin_files(dir.c_str()) : std::set<std::wstring>();
    // Plug-ins find the program's thread in the multithreaded apartment.
    // Joined only when there are any: COM's libraries are not loaded for
    // a run that hosts nobody.
    if (!files.empty()) CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    load_plugin_files(modules, files);
    call_plugin_entries(modules);

    manager->set_module_list(&modules);
    manager->preinit_pass();
    manager->set_module_list(nullptr);

    flush_option_messages();
    manager->report_registrations();
    if (!manager->check_requests()) {
        manager->preinit_shutdown_pass();
        wait_for_abandoned_downloads();
        unload_plugin_files(modules);
        return 4;
    }

    manager->start_all();
    manager->send_master_command();
    if (progress_window != nullptr) progress_window->stop();
    int code = manager->exit_code();
    // Destroys the manager among its clean-ups.
    manager->shutdown_all();
    wait_for_abandoned_downloads();
    unload_plugin_files(modules);
    return code;
}

}  // namespace torv
