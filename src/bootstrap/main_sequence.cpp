#include "bootstrap/main_sequence.h"

#include <windows.h>

#include <string>

#include "archive/extract.h"
#include "archive/memory_archive.h"
#include "archive/zip_disk.h"
#include "bootstrap/launch.h"
#include "bootstrap/self_remove.h"
#include "bus/log/trace.h"
#include "bus/options/options.h"
#include "bus/plugin_run.h"
#include "foundation/file_system.h"
#include "l10n/catalog.h"
#include "net/download.h"
#include "net/online_mode.h"
#include "net/retry_download.h"
#include "package/meta_data.h"
#include "trust/signature.h"
#include "ui/progress.h"

namespace torv {
namespace {

bool has_extract_element(meta_data* meta) {
    return static_cast<bool>(xml::select_first(meta->root(), L"extract"));
}

// Step 7: the configuration archive is fetched and unpacked next to the
// executable; 0 means go on with the plug-in run.
std::uint32_t run_extract_here(meta_data* meta, progress*& progress_window, bool& go_on) {
    go_on = false;
    progress_window = get_progress();
    if (!is_option_defined(L"no-progress")) progress_window->start(meta);

    std::wstring archive;
    std::wstring link = meta->content_link();
    if (!link.empty()) {
        if (progress_window->is_stopped()) {
            write_trace(L"Downloading in silent (no progress) mode");
            download_ptr attempt = make_download(link.c_str(), nullptr, progress_window);
            if (attempt) archive = attempt->download_to_cache();
        } else {
            write_trace(L"Downloading in async mode");
            archive = download_to_cache_with_retry(link.c_str());
        }
    }
    if (progress_window->is_canceled()) {
        progress_window->stop();
        wait_for_abandoned_downloads();
        return exit_no_archive;
    }
    if (archive.empty()) {
        wait_for_abandoned_downloads();
        return exit_no_archive;
    }

    std::wstring target = directory_of(nullptr);
    bool ok = extract_archive(archive.c_str(), target.c_str(), progress_window);
    if (!ok) {
        if (!progress_window->is_canceled())
            progress_window->prompt(message_by_name(L"failed_to_extract"), nullptr, MB_ICONERROR);
        progress_window->stop();
        DeleteFileW(archive.c_str());
        return exit_extract_failed;
    }
    DeleteFileW(archive.c_str());
    go_on = true;
    return exit_ok;
}

}  // namespace

std::uint32_t run_main_sequence() {
    // 1. Start-up.
    register_getopt_plugin();
    write_trace(L"TORV started...");
    write_trace(L"getopt registered...");
    if (!is_option_defined(L"enable-errors")) SetErrorMode(SEM_FAILCRITICALERRORS);

    // Every module still loaded is freed when this list goes, on every return.
    module_list modules;
    // Declared after the list, so it goes first: a preparation still running
    // is waited for on every return.
    struct preparation_wait {
        ~preparation_wait() { finish_signature_preparation(); }
    } preparation;
    progress* progress_window = nullptr;

    // 2. Self-removal.
    if (is_option_defined(L"self-remove")) {
        write_trace(L"self-remove started...");
        self_remove(option_value(L"pid"), option_value(L"remove-list"));
        write_trace(L"self-remove finished...");
        return exit_ok;
    }

    // 3. Meta description; any failure leads to the plug-in run.
    meta_data* meta = get_meta_data();
    if (meta == nullptr) {
        write_trace(L"meta object failed to be created...");
        return static_cast<std::uint32_t>(run_plugins(modules, progress_window));
    }
    write_trace(L"meta created...");
    if (!meta->read_config()) {
        write_trace(L"meta - failed to read config...");
        meta->drop_markup();
        return static_cast<std::uint32_t>(run_plugins(modules, progress_window));
    }
    write_trace(L"meta - read config done...");
    if (xml::node_ptr root = meta->root()) root->select(L"localization", &localization_callback, meta);

    // 4. Online mode.
    if (meta->is_alien) return static_cast<std::uint32_t>(run_online_mode(meta));

    // 5. Marker test.
    std::wstring marker = meta->marker();
    write_trace(L"Meta marker:");
    write_trace(marker.c_str());
    if (marker.empty() || file_exists(marker)) {
        write_trace(L"meta - marker exists...");
        meta->drop_markup();
        return static_cast<std::uint32_t>(run_plugins(modules, progress_window));
    }
    write_trace(L"meta - marker does not exist or not specified...");

    // A run that goes on to launch checks "setup.exe" at the end: the slow
    // first part of that check runs meanwhile, on a spare processor (with
    // one, it would only compete with the extraction). Only a hint; the
    // launch itself still decides by the getopt query.
    if (!is_option_defined(L"extract-here") && zip::processor_count() > 1) prepare_signature_checks();

    // 6. Nested archives into the working directory.
    if (has_extract_element(meta)) {
        progress_window = get_progress();
        if (!is_option_defined(L"no-progress")) progress_window->start(meta);
        nested_archive_context context{meta, progress_window};
        meta->root()->select(L"extract", &nested_archive_callback, &context);
        progress_window->stop();
    }

    // 7. Extract here, then the plug-in run.
    if (query_option_defined(L"extract-here")) {
        bool go_on = false;
        std::uint32_t result = run_extract_here(meta, progress_window, go_on);
        if (!go_on) return result;
        return static_cast<std::uint32_t>(run_plugins(modules, progress_window));
    }

    // 8. Unpack and launch.
    return launch_setup(meta);
}

}  // namespace torv
