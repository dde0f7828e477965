#include "bootstrap/main_sequence.h"

#include <windows.h>

#include <string>

#include "archive/extract.h"
#include "archive/memory_archive.h"
#include "bootstrap/launch.h"
#include "bootstrap/self_remove.h"
#include "bootstrap/stop_box.h"
#include "bus/plugin_run.h"
#include "files/file_handles.h"
#include "files/file_system.h"
#include "interfaces/progress.h"
#include "l10n/catalog.h"
#include "net/download.h"
#include "net/online_mode.h"
#include "net/retry_download.h"
#include "options/options.h"
#include "package/archive_files.h"
#include "package/content_pin.h"
#include "package/localization.h"
#include "package/meta_data.h"
#include "trace/trace.h"
#include "trust/signature.h"
#include "work/work_directory.h"

namespace torv {
namespace {

bool has_extract_element(meta_data* meta) {
    return static_cast<bool>(xml::select_first(meta->root(), L"extract"));
}

// The text of the prompt for an archive that could not be unpacked.
std::wstring extract_failure_text(const std::wstring& shortage) {
    if (shortage.empty()) return message_by_name(L"failed_to_extract");
    return std::wstring(message_by_name(L"not_enough_space")) + L" " + shortage + L".";
}

// A package that must not run at all: its trace line, an error box (not
// with no-progress), its exit code.
std::uint32_t refuse_package(const wchar_t* line, const wchar_t* key, std::uint32_t code) {
    write_trace(line);
    show_stop_box(key);
    return code;
}

// Step 6 ended early: nothing is launched, and the working directory goes
// with what was unpacked so far.
std::uint32_t stop_after_nested_archives(meta_data* meta, progress* progress_window,
                                         const nested_archive_context& context) {
    std::uint32_t code = exit_no_archive;
    if (context.canceled) {
        write_trace(L"Unpacking canceled: the run stops.");
    } else {
        write_trace(L"Unpacking failed: the run stops.");
        if (!is_option_defined(L"no-progress"))
            progress_window->prompt(extract_failure_text(context.shortage).c_str(), nullptr, MB_ICONERROR);
        code = exit_extract_failed;
    }
    progress_window->stop();
    finish_working_directory(meta, !query_option_defined(L"do-not-clean"));
    return code;
}

// Step 7: the configuration archive is fetched and unpacked next to the
// executable; 0 means go on with the plug-in run.
std::uint32_t run_extract_here(meta_data* meta, progress*& progress_window, bool& go_on) {
    go_on = false;
    progress_window = get_progress();
    if (!is_option_defined(L"no-progress")) progress_window->start(meta);

    std::wstring archive;
    // The downloaded archive, written into the directory it is unpacked to
    // and read through the handle that the download made it with: no other
    // program can change or replace it in between. It goes when that handle
    // is closed.
    Handle held;
    std::wstring target = directory_of(nullptr);
    std::wstring link = meta->content_link();
    if (link.empty()) {
        // No nested archive delivered a setup.exe, nor plug-ins with their
        // marker, and there is no configuration to fetch: the package has
        // nothing to run, which the user would otherwise never learn.
        write_trace(L"No configuration link: nothing to run. Exit.");
        // The splash goes first: the run is over, and the box keeps its title.
        progress_window->stop();
        show_stop_box(L"nothing_to_run");
        return exit_no_archive;
    }
    if (progress_window->is_stopped()) {
        write_trace(L"Downloading in silent (no progress) mode");
        download_ptr attempt = make_download(link.c_str(), nullptr, progress_window);
        if (attempt) {
            archive = attempt->download_to_directory(target);
            held.reset(attempt->take_result_handle());
        }
    } else {
        write_trace(L"Downloading in async mode");
        archive = download_to_directory_with_retry(link.c_str(), target.c_str(), &held);
    }
    if (progress_window->is_canceled()) {
        progress_window->stop();
        wait_for_abandoned_downloads();
        held.reset();
        return exit_no_archive;
    }
    if (archive.empty()) {
        wait_for_abandoned_downloads();
        return exit_no_archive;
    }

    if (configuration_archive_refused(*meta, held, progress_window)) return exit_extract_failed;
    std::wstring shortage;
    bool ok = extract_archive(archive.c_str(), target.c_str(), progress_window, &shortage, &held);
    held.reset();
    if (!ok) {
        if (!progress_window->is_canceled())
            progress_window->prompt(extract_failure_text(shortage).c_str(), nullptr, MB_ICONERROR);
        progress_window->stop();
        return exit_extract_failed;
    }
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
        // Somebody changed what the maker sealed and signed.
        if (meta->seal_broken)
            return refuse_package(L"The package was changed after it was sealed. Exit.", L"seal_broken",
                                  exit_seal_broken);
        // The file carries a package that cannot be read (a download cut
        // short, a damaged file): running as a bare plug-in host would do
        // nothing and report success.
        if (meta->storage_damaged)
            return refuse_package(L"The package is damaged or incomplete. Exit.", L"damaged_package",
                                  exit_damaged_package);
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
    // An elevated run started from a folder that others can write (the
    // user's Downloads) takes no orders from what lies beside it: a marker
    // there, or a package without one, would make it host whatever
    // plug-ins that folder holds. It unpacks and launches instead.
    const bool own_folder_protected = own_directory_is_protected();
    if (!own_folder_protected)
        write_trace(
            L"The program's folder is not a working directory of this program: a marker there is not "
            L"looked for");
    if (own_folder_protected && (marker.empty() || file_exists(marker))) {
        write_trace(L"meta - marker exists...");
        meta->drop_markup();
        return static_cast<std::uint32_t>(run_plugins(modules, progress_window));
    }
    write_trace(L"meta - marker does not exist or not specified...");

    bool extract_here = query_option_defined(L"extract-here");
    if (extract_here && !own_folder_protected) {
        // It would unpack the configuration beside itself, where others can
        // write, and host what it finds there.
        write_trace(L"Extract here refused: the program's folder is not a working directory of this program");
        extract_here = false;
    }
    // The launched copy runs from inside the working directory: it holds
    // the directory's claim too, so that no later run takes it for one left
    // by a killed run while the copy still works there.
    work_directory copy_claim;
    if (extract_here) {
        copy_claim.hold_claim_of(directory_of(nullptr));
    } else {
        // This run's own directory comes first: what an earlier run left
        // must have the owner that the run's own directories get.
        meta->working_directory();
        remove_abandoned_work_directories(owner_of(meta->made_working_directory().directory_handle()));
        // The check of "setup.exe" at the end is not prepared beside the
        // extraction: under Wine (8.0), the first opening of the root store
        // in a process reads the host's certificate bundle and closes its
        // descriptor twice (once through fclose, once more by number). A
        // descriptor that another thread got in between is closed under
        // it: a write through an invalid handle, a hang, or a write into
        // another file. So the store is opened by the check itself, after
        // the extraction, once its workers are done.
    }

    // 6. Nested archives into the working directory. The launched copy has
    // them beside it already: unpacking them again would only make a second
    // working directory.
    if (has_extract_element(meta)) {
        if (extract_here) {
            write_trace(L"Extract here: the nested archives were unpacked by the launching run");
        } else {
            progress_window = get_progress();
            if (!is_option_defined(L"no-progress")) progress_window->start(meta);
            nested_archive_context context(meta, progress_window);
            unpack_nested_archives(meta->root(), context);
            if (context.failed || context.canceled)
                return stop_after_nested_archives(meta, progress_window, context);
            progress_window->stop();
        }
    }

    // 7. Extract here, then the plug-in run.
    if (extract_here) {
        bool go_on = false;
        std::uint32_t result = run_extract_here(meta, progress_window, go_on);
        if (!go_on) return result;
        return static_cast<std::uint32_t>(run_plugins(modules, progress_window));
    }

    // 8. Unpack and launch.
    return launch_setup(meta);
}

}  // namespace torv
