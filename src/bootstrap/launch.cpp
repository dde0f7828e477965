#include "bootstrap/launch.h"

#include <windows.h>

#include <softpub.h>
#include <wintrust.h>

#include <string>
#include <vector>

#include "bootstrap/self_remove.h"
#include "bus/log/trace.h"
#include "bus/options/options.h"
#include "foundation/file_system.h"
#include "package/meta_data.h"

namespace torv {

bool verify_file_signature(const wchar_t* path) {
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;

    WINTRUST_FILE_INFO file{};
    file.cbStruct = 16;
    file.pcwszFilePath = path;
    file.hFile = nullptr;
    file.pgKnownSubject = nullptr;

    WINTRUST_DATA data{};
    data.cbStruct = 48;
    data.pPolicyCallbackData = nullptr;
    data.pSIPClientData = nullptr;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = 0;
    data.hWVTStateData = nullptr;
    data.pwszURLReference = nullptr;
    data.dwProvFlags = WTD_SAFER_FLAG;
    data.dwUIContext = 0;

    return WinVerifyTrust(nullptr, &action, &data) == 0;
}

Handle hold_against_writing(const wchar_t* path) {
    return Handle(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::wstring child_command_line() {
    const wchar_t* own = GetCommandLineW();
    std::wstring command = own != nullptr ? own : L"";
    command += L" --";
    command += L"extract-here";
    return command;
}

std::uint32_t launch_setup(meta_data* meta) {
    const std::wstring work = meta->working_directory();
    const std::wstring exe = work + L"\\setup.exe";
    write_trace(L"Processing cache data");
    write_trace(L"Target executable file name:");
    write_trace(exe.c_str());

    // A "setup.exe" that a nested archive delivered is used as it is.
    if (!file_exists(exe) && !CopyFileW(module_path().c_str(), exe.c_str(), FALSE)) {
        write_trace(L"Failed to copy executable. Exit.");
        return 3;
    }
    write_trace(L"File exists or copied");

    std::wstring command = child_command_line();
    write_trace(L"Command line:");
    write_trace(command.c_str());

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);

    PROCESS_INFORMATION process{};
    {
        // Nobody may change the file between its check and its start: it is
        // held open without write or delete sharing until the child runs. A
        // file that somebody else has open for writing is not started at all.
        Handle held = hold_against_writing(exe.c_str());
        if (!held.valid()) write_trace(L"Executable cannot be held against changes");
        if (!held.valid() || !verify_file_signature(exe.c_str())) {
            write_trace(L"Invalid signature - failed to start new process. Exit.");
            return 3;
        }
        write_trace(L"Signature evaluated");

        std::vector<wchar_t> buffer(command.begin(), command.end());
        buffer.push_back(L'\0');
        if (!CreateProcessW(exe.c_str(), buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &startup, &process)) {
            DWORD error = GetLastError();
            write_trace(L"Failed to start new process. Exit.");
            write_trace(system_message_text(error).c_str());
            return 3;
        }
    }
    Handle child(process.hProcess);
    Handle child_thread(process.hThread);

    write_trace(L"Process created. Waiting for finish.");
    WaitForSingleObject(child.get(), INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(child.get(), &code)) code = 0;
    child.reset();
    child_thread.reset();

    if (code == keep_files_code) return 0;
    if (!query_option_defined(L"do-not-clean")) remove_path(work.c_str());
    return code;
}

}  // namespace torv
