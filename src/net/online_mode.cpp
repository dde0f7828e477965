#include "net/online_mode.h"

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdint>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "files/file_handles.h"
#include "files/file_system.h"
#include "files/links.h"
#include "interfaces/progress.h"
#include "l10n/catalog.h"
#include "net/listed_file.h"
#include "net/retry_download.h"
#include "net/wex_client.h"
#include "options/command_line.h"
#include "options/options.h"
#include "package/meta_data.h"
#include "primitives/handle.h"
#include "trace/trace.h"
#include "trust/signature.h"

namespace torv {
namespace {

constexpr int online_failed = 2;
const wchar_t startup_files_query[] = L"/root/file[@name and @path and @startup='true']";

bool count_node(xml::node_ptr, void* context) {
    ++*static_cast<std::int32_t*>(context);
    return false;
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The option "target", else the meta description's target element, else the
// working directory (then working set); expanded, ending in a separator.
std::wstring target_directory(meta_data* meta, const xml::node_ptr& root, bool& working) {
    working = false;
    std::wstring target;
    const wchar_t* option = option_value(L"target");
    xml::node_ptr element;
    if (option != nullptr && *option != L'\0') {
        target = option;
    } else if ((element = xml::select_first(root, L"/meta/alien/target")) && element->text() != nullptr &&
               *element->text() != L'\0') {
        // An empty element would make the target the root of the current
        // drive; it counts as no target.
        target = element->text();
    } else {
        target = meta->working_directory();
        working = true;
        // No working directory could be made: a separator alone would name
        // the root of the drive.
        if (target.empty()) return target;
    }
    if (auto expanded = expand_environment(target.c_str())) target = expanded.get();
    if (target.empty()) return target;
    if (target.empty() || !is_separator(target.back())) target += L'\\';
    return target;
}

// Whether path ends in ".exe", in any case.
bool has_program_extension(const std::wstring& path) {
    return path.size() > 4 && _wcsicmp(path.c_str() + path.size() - 4, L".exe") == 0;
}

// Whether the held file starts as a program does ("MZ").
bool starts_as_program(HANDLE file) {
    char head[2] = {};
    DWORD got = 0;
    return read_at(file, 0, head, sizeof(head), got) && got == 2 && head[0] == 'M' && head[1] == 'Z';
}

// Starts the module and waits for it; its exit code, or online_failed when
// it was refused or could not be started. Its folders are held (reached
// without links, as the context's guard asks) and the file itself from its
// check until the module has ended, so that the path started names what
// was checked.
int launch_module(const std::wstring& module, const std::wstring& parameters, progress* window,
                  file_download_context& context) {
    // Only a program is started, and as a program: no file association
    // decides what runs (a signed program with a script in its certificate
    // table, named ".hta", would run as an elevated script).
    if (!has_program_extension(module)) {
        write_trace(L"The module is not a program (.exe) - not started");
        return online_failed;
    }
    std::vector<Handle> folders;
    const std::size_t name_at = module.find_last_of(L"\\/");
    if (name_at == std::wstring::npos || !make_listed_folders(module.substr(0, name_at), &context, folders)) {
        write_trace(L"Failed to launch process");
        return online_failed;
    }
    PROCESS_INFORMATION started{};
    // The module came from the network: it runs only with a valid
    // signature, and nobody may change it between the check and its end
    // ("nsev" on the command line switches the check off).
    std::optional<trusted_file> checked;
    Handle held = hold_against_writing(module.c_str());
    if (!held.valid()) {
        write_trace(L"Failed to launch process");
        return online_failed;
    }
    // The file itself may be no link either: the path started must name it.
    if ((attributes_of(held.get()) & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        !reached_without_links(held.get(), module)) {
        write_trace(L"Refused module (reached through a link):");
        write_trace(module.c_str());
        return online_failed;
    }
    if (!starts_as_program(held.get())) {
        write_trace(L"The module is not a program (.exe) - not started");
        return online_failed;
    }
    if (!is_option_defined(L"nsev")) {
        checked.emplace(std::move(held), module.c_str());
        if (!checked->trusted()) {
            write_trace(L"Invalid module signature - not started");
            return online_failed;
        }
        write_trace(L"Module signature evaluated");
    }
    std::wstring command = L"\"" + module + L"\"";
    if (!parameters.empty()) command += L" " + parameters;
    std::vector<wchar_t> buffer(command.begin(), command.end());
    buffer.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    if (!CreateProcessW(module.c_str(), buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &started)) {
        write_trace(L"Failed to launch process");
        return online_failed;
    }
    Handle thread(started.hThread);
    Handle process(started.hProcess);
    write_trace(L"Process created. Waiting for finish.");
    if (window != nullptr) window->stop();
    WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) code = 0;
    return static_cast<int>(code);
}

// Everything between the base URL and the module's end; the result code.
// guard: what the target's folders must be (null: no rule).
int fetch_and_launch(const xml::node_ptr& root, meta_data* meta, progress* window, std::wstring& target,
                     allocator::counted_ptr<wchar_t>& base_url, folder_guard* guard) {
    std::int32_t total = 0;
    std::int32_t index = 0;
    progress* window_pointer = window;
    // Every folder made or reused and every executable checked stays held
    // until the module has ended.
    std::vector<Handle> holds;
    file_download_context context{&target, &window_pointer, meta, &base_url, &total, &index, &holds, guard};
    // The target first, before anything is written into it.
    if (!make_listed_folders(target.substr(0, target.size() - 1), &context, holds)) {
        write_trace(L"Failed to prepare the target directory");
        return online_failed;
    }

    xml::node_ptr product = xml::select_first(root, L"/meta/alien/download/product");
    if (!product) {
        write_trace(L"No product specified");
        return online_failed;
    }
    if (download_listed_file(product, &context)) {
        write_trace(L"Failed to download product.xml file");
        return online_failed;
    }
    xml::node_ptr description = xml::load_file((target + L"product.xml").c_str());
    if (!description) {
        write_trace(L"Failed to parse product.xml file");
        return online_failed;
    }
    description->select(startup_files_query, &count_node, &total);
    if (description->select(startup_files_query, &download_listed_file, &context)) {
        write_trace(L"Failed to download media content");
        return online_failed;
    }

    xml::node_ptr module = xml::select_first(root, L"/meta/alien/launch/module");
    if (!module) {
        write_trace(L"No file to launch specified");
        return online_failed;
    }
    std::wstring module_path = target + (module->text() != nullptr ? module->text() : L"");
    write_trace(L"Launch:");
    write_trace(module_path.c_str());

    std::wstring parameters;
    if (xml::node_ptr params = xml::select_first(root, L"/meta/alien/launch/params"))
        if (params->text() != nullptr) parameters = params->text();
    // One argument whatever the URL holds: no blank in it adds a switch.
    parameters += L" " + quoted_argument(std::wstring(L"--fileserver=") + base_url.get());
    write_trace(L"Params:");
    write_trace(parameters.c_str());
    return launch_module(module_path, parameters, window, context);
}

// Why the registration service's answer is no base URL to use; empty when
// it is one. It must be https:// (the service's word is all that vouches
// for the server), and hold no quote or control character, which would
// only serve to break the module's command line or the trace.
std::wstring refused_service_url_reason(const wchar_t* url) {
    for (const wchar_t* c = url; *c != L'\0'; ++c)
        if (*c == L'"' || *c < 0x20 || *c == 0x7F) return L"a quote or control character";
    const std::size_t length = std::wcslen(url);
    if (length < 8 || CompareStringOrdinal(url, 8, L"https://", 8, TRUE) != CSTR_EQUAL)
        return L"not https://";
    return std::wstring();
}

// text fit for one trace line: control characters shown as "?".
std::wstring traceable(const wchar_t* text) {
    std::wstring line(text);
    for (wchar_t& c : line)
        if (c < 0x20 || c == 0x7F) c = L'?';
    return line;
}

allocator::counted_ptr<wchar_t> copy_of(const wchar_t* text) {
    size_t length = std::wcslen(text);
    auto copy = allocator::make_array<wchar_t>(length + 1);
    if (copy) std::wmemcpy(copy.get(), text, length + 1);
    return copy;
}

}  // namespace

int run_online_mode(meta_data* meta) {
    write_trace(L"Alien mode: entering");
    progress* window = get_progress();
    if (!is_option_defined(L"no-progress")) window->start(meta);
    const bool do_not_clean = is_option_defined(L"do-not-clean");

    int result = 0;
    bool in_working_directory = false;
    if (xml::node_ptr root = meta->root()) {
        std::wstring target = target_directory(meta, root, in_working_directory);
        if (target.empty()) {
            write_trace(L"No target directory");
            wait_for_abandoned_downloads();
            return online_failed;
        }
        if (!window->is_stopped()) window->set_message(message_by_name(L"processing_configuration"));

        allocator::counted_ptr<wchar_t> base_url;
        const wchar_t* given = option_value(L"base-url");
        if (given != nullptr)
            base_url = copy_of(given);
        else
            base_url =
                wex::get_online_package_root_url(xml::select_first(root, L"/meta/alien/wex-request/*"));
        if (!base_url) return online_failed;
        // The user's own base-url may be http://: every executable it brings
        // is checked all the same.
        const std::wstring reason =
            given != nullptr ? std::wstring() : refused_service_url_reason(base_url.get());
        if (!reason.empty()) {
            write_trace((L"Refused base URL from the registration service (" + reason + L"):").c_str());
            write_trace(traceable(base_url.get()).c_str());
            base_url = {};
            result = online_failed;
        }
        if (base_url) {
            write_trace(L"Source URL:");
            write_trace(base_url.get());
            // An elevated run writes for its module only into folders that
            // no unelevated program can have prepared: a target it finds
            // must be the administrators' (or the system's), one it makes
            // gets their access. Its own working directory is its own.
            folder_guard guard;
            const std::wstring sddl = admin_directory_sddl();
            guard.guarded_from = target.size() - 1;
            guard.sddl = sddl.c_str();
            guard.owner_accepted = [](const std::wstring& owner) { return owner_is_administrative(owner); };
            const bool guarded = process_is_elevated() && !in_working_directory;
            result = fetch_and_launch(root, meta, window, target, base_url, guarded ? &guard : nullptr);
        }
    }

    // The working directory goes unless the user asked to keep it; a target
    // of the user's own is never removed.
    if (in_working_directory) finish_working_directory(meta, !do_not_clean);
    wait_for_abandoned_downloads();
    return result;
}

}  // namespace torv
