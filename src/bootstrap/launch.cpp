#include "bootstrap/launch.h"

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "bootstrap/stop_box.h"
#include "files/file_handles.h"
#include "files/file_source.h"
#include "files/file_system.h"
#include "files/links.h"
#include "options/command_line.h"
#include "options/options.h"
#include "package/meta_data.h"
#include "package/seal.h"
#include "text/utf8_text.h"
#include "trace/trace.h"
#include "trust/signature.h"

namespace torv {
namespace {

const wchar_t* const extract_here_argument = L"--extract-here";

// Set in the environment that the child inherits: the path of the
// "setup.exe" that a launch started. A process running from that path is
// a launched copy and never launches again.
const wchar_t* const launched_variable = L"TORV_LAUNCHED_SETUP";

std::wstring file_name_of(const std::wstring& path) {
    std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Where the system's splitting ends the program name: a quoted name ends at
// its closing quote, any other at the first blank or tab.
std::size_t program_name_end(const std::wstring& command) {
    if (!command.empty() && command[0] == L'"') {
        std::size_t quote = command.find(L'"', 1);
        return quote == std::wstring::npos ? command.size() : quote + 1;
    }
    std::size_t blank = command.find_first_of(L" \t");
    return blank == std::wstring::npos ? command.size() : blank;
}

std::wstring variable(const wchar_t* name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return std::wstring();
    std::vector<wchar_t> buffer(n);
    DWORD got = GetEnvironmentVariableW(name, buffer.data(), n);
    return std::wstring(buffer.data(), got < n ? got : 0);
}

bool started_by_a_launch() {
    std::wstring launched = variable(launched_variable);
    return !launched.empty() && _wcsicmp(launched.c_str(), module_path().c_str()) == 0;
}

// The launched child's path in the environment while the child is created.
class launched_marker {
public:
    explicit launched_marker(const std::wstring& exe) : had(variable(launched_variable)) {
        SetEnvironmentVariableW(launched_variable, exe.c_str());
    }
    ~launched_marker() { SetEnvironmentVariableW(launched_variable, had.empty() ? nullptr : had.c_str()); }
    launched_marker(const launched_marker&) = delete;
    launched_marker& operator=(const launched_marker&) = delete;

private:
    std::wstring had;
};

}  // namespace

bool child_sees_extract_here(const std::wstring& command, const std::wstring& child_file_name) {
    std::vector<std::wstring> args;
    if (!split_command_line(command.c_str(), args)) return false;
    option_map options;
    parse_arguments(args, child_file_name, options);
    return options.count(L"extract-here") != 0;
}

std::wstring child_command_line(const std::wstring& own, const std::wstring& exe) {
    const std::wstring child_file_name = file_name_of(exe);
    // As it always was: the own command line, then " --" and "extract-here".
    std::wstring appended = own + L" " + extract_here_argument;
    if (child_sees_extract_here(appended, child_file_name)) return appended;
    // A lone "--" or an open quote in the user's arguments hides what is
    // appended: the option goes right after the program name instead.
    std::size_t end = program_name_end(own);
    std::wstring inserted = own.substr(0, end) + L" " + extract_here_argument + own.substr(end);
    if (child_sees_extract_here(inserted, child_file_name)) return inserted;
    // Even the program name cannot be trusted to split as usual.
    std::wstring prefixed = L"\"" + exe + L"\" " + extract_here_argument + L" " + own;
    if (child_sees_extract_here(prefixed, child_file_name)) return prefixed;
    return std::wstring();
}

namespace {

// Copies the running package, read through its own handle (own_image), to
// target; false on any failure, with GetLastError set.
bool copy_own_image(HANDLE target) {
    if (own_image() == nullptr) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return false;
    }
    return copy_contents(own_image(), target);
}

// A sealed package's copy must carry the seal that this run enforces: the
// file read through the own handle is the program that runs, not one put in
// its place before the handle was opened.
bool own_file_has_own_seal() {
    sha256_digest seal{};
    if (!own_seal(seal)) return true;
    try {
        file_source file(Handle(own_image(), true), module_path().c_str());
        return file_has_seal(file, seal);
    } catch (const byte_error&) {
        return false;
    }
}

// "setup.exe" in the held working directory, held with read sharing only:
// the one delivered by a nested archive, or a new copy of the running
// package. False when the copy failed, with GetLastError set; a delivered
// file that cannot be held leaves held invalid.
bool hold_setup(meta_data* meta, const std::wstring& exe, Handle& held) {
    HANDLE directory = meta->made_working_directory().directory_handle();
    if (directory == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // A "setup.exe" that a nested archive delivered is used as it is, held
    // against writing, and only when it is that very file, not a link.
    held = open_below(directory, L"setup.exe", GENERIC_READ, FILE_SHARE_READ, 2);
    if (held.valid()) {
        if (!reached_without_links(held.get(), exe)) held.reset();
        return true;
    }
    if (GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND) return true;
    if (!own_file_has_own_seal()) {
        write_trace(L"The package's file is not the sealed program that runs");
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    Handle written = create_file_below(directory, L"setup.exe");
    if (!written.valid()) return false;
    if (!copy_own_image(written.get())) {
        DWORD error = GetLastError();
        delete_through(written.get());
        SetLastError(error);
        return false;
    }
    held = reopen_read_only(written);
    return held.valid();
}

}  // namespace

std::uint32_t launch_setup(meta_data* meta) {
    // A copy that was started by a launch and still came here did not see
    // its "extract-here": launching again would never end.
    if (started_by_a_launch()) {
        write_trace(L"Started by a launch, yet not told to extract here: no further launch. Exit.");
        show_not_started(meta, false, 0);
        return 3;
    }
    const std::wstring work = meta->working_directory();
    if (work.empty()) {
        // Only a directory made new by this run is removed afterwards.
        DWORD error = GetLastError();
        write_trace(L"Failed to create a new working directory. Exit.");
        show_not_started(meta, false, error);
        return 3;
    }
    // Whatever fails from here on leaves nothing behind: a failed launch
    // that kept its payload would fill the disk a little more at each retry.
    auto failed = [meta](bool refused, DWORD error) -> std::uint32_t {
        finish_working_directory(meta, !query_option_defined(L"do-not-clean"));
        show_not_started(meta, refused, error);
        return 3;
    };
    const std::wstring exe = work + L"\\setup.exe";
    write_trace(L"Processing cache data");
    write_trace(L"Target executable file name:");
    write_trace(exe.c_str());

    // "setup.exe" is held from the moment it is complete until the child has
    // ended: checked, started and waited for as one file.
    Handle held;
    if (!hold_setup(meta, exe, held)) {
        DWORD error = GetLastError();
        write_trace(L"Failed to copy executable. Exit.");
        write_trace(system_message_text(error).c_str());
        return failed(false, error);
    }
    write_trace(L"File exists or copied");

    const wchar_t* own = GetCommandLineW();
    std::wstring command = child_command_line(own != nullptr ? own : L"", exe);
    write_trace(L"Command line:");
    write_trace(command.c_str());
    if (command.empty()) {
        write_trace(L"No command line makes the child extract here. Exit.");
        return failed(false, 0);
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);

    PROCESS_INFORMATION process{};
    // Nobody can change, rename or delete the file between its check and
    // the child's end: its signature is read through the hold, and the path
    // started names the held file in the held working directory.
    std::optional<trusted_file> checked;
    if (!held.valid()) write_trace(L"Executable cannot be held against changes");
    checked.emplace(std::move(held), exe.c_str());
    bool started = false;
    bool refused = false;
    DWORD start_error = 0;
    if (!checked->trusted()) {
        write_trace(L"Invalid signature - failed to start new process. Exit.");
        refused = true;
    } else {
        write_trace(L"Signature evaluated");
        std::vector<wchar_t> buffer(command.begin(), command.end());
        buffer.push_back(L'\0');
        launched_marker marker(exe);
        started = CreateProcessW(exe.c_str(), buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                 &startup, &process) != FALSE;
        if (!started) {
            start_error = GetLastError();
            write_trace(L"Failed to start new process. Exit.");
            write_trace(system_message_text(start_error).c_str());
        }
    }
    if (!started) {
        // The hold goes first, so that the directory can be removed.
        checked.reset();
        return failed(refused, start_error);
    }
    Handle child(process.hProcess);
    Handle child_thread(process.hThread);

    write_trace(L"Process created. Waiting for finish.");
    WaitForSingleObject(child.get(), INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(child.get(), &code)) code = 0;
    child.reset();
    child_thread.reset();
    checked.reset();

    if (code == keep_files_code) {
        finish_working_directory(meta, false);
        return 0;
    }
    finish_working_directory(meta, !query_option_defined(L"do-not-clean"));
    return code;
}

}  // namespace torv
