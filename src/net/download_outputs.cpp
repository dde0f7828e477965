#include <vector>

#include "files/file_system.h"
#include "net/download.h"
#include "net/download_internal.h"
#include "text/utf8_text.h"
#include "trace/trace.h"

// Where a body goes: a temporary file renamed onto its target, or a new file
// in a directory handed over by handle; the workers that run either; the
// files of failed transfers that could not be removed at once.

namespace torv {

mutex& download_parts::rename_lock() {
    static mutex lock;
    return lock;
}

namespace {

// Names tried for the file of a download to a directory before it fails.
constexpr unsigned name_tries = 16;

// Files of failed transfers that could not be removed at once (another
// process had them open).
mutex& leftovers_lock() {
    static mutex lock;
    return lock;
}
std::vector<std::wstring>& leftovers() {
    static std::vector<std::wstring>* list = new std::vector<std::wstring>();
    return *list;
}

void remove_later_if_held(const std::wstring& path) {
    if (DeleteFileW(path.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND) return;
    mutex_helper<mutex> lock(&leftovers_lock());
    leftovers().push_back(path);
}

// A new name in directory for the body of a download: a new GUID, which no
// entry of an archive unpacked there and no other run names.
std::wstring download_file_name(const std::wstring& directory) {
    std::wstring guid = new_guid_string();
    if (directory.empty() || guid.empty()) return std::wstring();
    std::wstring dir = directory;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    return dir + L"torv-download-" + guid + L".part";
}

struct file_operation {
    static void run(download_imp* self) { self->download_file(); }
};
struct directory_operation {
    static void run(download_imp* self) { self->download_to_directory(self->async_directory()); }
};

// The worker: COM joined for the thread's life, one transfer, exit code 0.
template <typename Operation>
DWORD WINAPI worker(void* argument) {
    HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    Operation::run(static_cast<download_imp*>(argument));
    if (SUCCEEDED(com)) CoUninitialize();
    return 0;
}

template <typename Operation>
HANDLE start_worker(Handle& owner, download_imp* self) {
    owner.reset(CreateThread(nullptr, 0, &worker<Operation>, self, 0, nullptr));
    return owner.get();
}

}  // namespace

using namespace download_parts;

bool remove_download_leftovers() {
    mutex_helper<mutex> lock(&leftovers_lock());
    std::vector<std::wstring>& list = leftovers();
    std::vector<std::wstring> held;
    for (const std::wstring& path : list)
        if (!DeleteFileW(path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) held.push_back(path);
    list.swap(held);
    return list.empty();
}

void download_imp::remove_output() {
    if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
    output = INVALID_HANDLE_VALUE;
    // The file of a download to a directory went with its handle: its path
    // is never used again.
    if (!target.empty() && !output_path.empty()) remove_later_if_held(output_path);
}

bool download_imp::download_file() {
    output_path = temporary_path;
    output = CreateFileW(output_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE) {
        code = HRESULT_FROM_WIN32(GetLastError());
        store_failure(code);
        return false;
    }
    begin_transfer();
    code = checked_result(transfer());
    CloseHandle(output);
    output = INVALID_HANDLE_VALUE;
    {
        mutex_helper<mutex> lock(&rename_lock());
        if (is_canceled()) {
            write_trace(L"Canceled...");
            // Whatever arrived, finished or not, is no download.
            remove_output();
            return false;
        }
        if (code >= 0) {
            write_trace(L"Done. Renaming to regular file");
            if (MoveFileExW(temporary_path.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
                result = target;
                return true;
            }
            // Success would promise a target file that is not there.
            code = HRESULT_FROM_WIN32(GetLastError());
            write_trace(L"Failed...");
            error_text = system_message_text(static_cast<std::uint32_t>(code));
            write_trace(L"Error message: ");
            write_trace(error_text.c_str());
            remove_output();
            return false;
        }
    }
    store_failure(code);
    remove_output();
    return false;
}

std::wstring download_imp::download_to_directory(const std::wstring& into) {
    write_trace(L"Starting download...");
    // A new file: one planted under the name beforehand is never taken.
    // Held against writes and deletion by others from its making until the
    // caller that takes the handle has read it, and removed by the system
    // when the last handle goes (also when the process ends any other way):
    // no path is looked up again after this.
    DWORD error = ERROR_PATH_NOT_FOUND;
    for (unsigned count = 0; count < name_tries && output == INVALID_HANDLE_VALUE; ++count) {
        output_path = download_file_name(into);
        if (output_path.empty()) break;
        output = CreateFileW(output_path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                             nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        error = GetLastError();
        if (output == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            break;
    }
    if (output == INVALID_HANDLE_VALUE) {
        code = HRESULT_FROM_WIN32(error);
        output_path.clear();
        store_failure(code);
        return std::wstring();
    }
    begin_transfer();
    code = checked_result(transfer());
    if (is_canceled()) {
        write_trace(L"Canceled...");
        remove_output();
        return std::wstring();
    }
    if (code < 0) {
        store_failure(code);
        remove_output();
        return std::wstring();
    }
    write_trace(L"Done. Target file: ");
    write_trace(output_path.c_str());
    result = output_path;
    return result;
}

HANDLE download_imp::download_async() { return start_worker<file_operation>(thread, this); }

HANDLE download_imp::download_to_directory_async(const std::wstring& into) {
    directory = into;
    return start_worker<directory_operation>(thread, this);
}

}  // namespace torv
