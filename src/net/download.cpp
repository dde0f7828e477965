#include "net/download.h"

#include <shlobj.h>

#include <cwchar>
#include <vector>

#include "bus/log/trace.h"
#include "foundation/file_system.h"
#include "l10n/catalog.h"
#include "ui/progress.h"

namespace torv {
namespace {

#ifndef TORV_DOWNLOAD_TIMEOUT_SECONDS
#define TORV_DOWNLOAD_TIMEOUT_SECONDS 60
#endif

constexpr HRESULT not_found = static_cast<HRESULT>(0x800C0006);         // INET_E_OBJECT_NOT_FOUND
constexpr HRESULT download_failure = static_cast<HRESULT>(0x800C0008);  // INET_E_DOWNLOAD_FAILURE
constexpr HRESULT timed_out = static_cast<HRESULT>(0x800C000B);         // INET_E_CONNECTION_TIMEOUT
constexpr HRESULT too_large = HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
constexpr HRESULT disk_full = HRESULT_FROM_WIN32(ERROR_DISK_FULL);
constexpr DWORD cache_path_characters = 10240;
constexpr DWORD watch_period_ms = 50;
// Left free on a volume that a download writes to, so that the download
// never fills it to the last byte.
constexpr unsigned long long space_reserve = 1024 * 1024;

std::atomic<DWORD> idle_limit_ms{TORV_DOWNLOAD_TIMEOUT_SECONDS * 1000u};

// One temporary name per attempt: an attempt given up while it still runs
// never touches the file of the one that replaced it.
std::atomic<unsigned> attempt_number{0};

// Makes the check of the cancel flag and the rename one step, so that after
// cancel() returns an attempt renames nothing any more.
mutex& rename_lock() {
    static mutex lock;
    return lock;
}

// The catalog key that names a cause to the user, for codes that urlmon's
// and the system's tables leave without text.
const wchar_t* cause_key(download_imp::cause why) {
    switch (why) {
        case download_imp::cause::timed_out:
            return L"download_timed_out";
        case download_imp::cause::cut_short:
            return L"download_cut_short";
        case download_imp::cause::too_large:
            return L"download_too_large";
        case download_imp::cause::disk_full:
            return L"download_disk_full";
        default:
            return nullptr;
    }
}

HRESULT cause_code(download_imp::cause why) {
    switch (why) {
        case download_imp::cause::timed_out:
            return timed_out;
        case download_imp::cause::cut_short:
            return download_failure;
        case download_imp::cause::too_large:
            return too_large;
        case download_imp::cause::disk_full:
            return disk_full;
        default:
            return S_OK;
    }
}

// Free bytes of the volume that holds path (a file or a directory); false
// when it cannot be told.
bool free_space_of(const std::wstring& path, unsigned long long& bytes) {
    std::wstring dir = path;
    if (!is_directory(dir.c_str())) {
        std::size_t at = dir.find_last_of(L"\\/");
        if (at == std::wstring::npos) return false;
        dir.resize(at + 1);
    }
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(dir.c_str(), &available, nullptr, nullptr)) return false;
    bytes = available.QuadPart;
    return true;
}

// Files of failed transfers that could not be removed at once: the network
// library may still hold a cache file of an aborted transfer for a while.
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

// The user's URL cache directory, where urlmon stores every body first.
std::wstring url_cache_directory() {
    wchar_t path[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathW(nullptr, path, CSIDL_INTERNET_CACHE, FALSE)) return std::wstring();
    return path;
}

bool is_http_url(const std::wstring& url) {
    return _wcsnicmp(url.c_str(), L"http://", 7) == 0 || _wcsnicmp(url.c_str(), L"https://", 8) == 0;
}

struct file_operation {
    static void run(download_imp* self) { self->download_file(); }
};
struct cache_operation {
    static void run(download_imp* self) { self->download_to_cache(); }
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

download_imp::download_imp(const wchar_t* url, const wchar_t* target, progress* progress_window)
    : url(url != nullptr ? url : L""),
      target(target != nullptr ? target : L""),
      progress_window(progress_window) {
    if (!this->target.empty())
        temporary_path = this->target + L"." + std::to_wstring(++attempt_number) + L".tmp";
}

HRESULT download_imp::stop_code() { return cause_code(stopped_for); }

std::wstring download_failure_text(HRESULT code) {
    if (const wchar_t* text = message_by_code(static_cast<unsigned>(code))) return text;
    for (download_imp::cause why :
         {download_imp::cause::timed_out, download_imp::cause::too_large, download_imp::cause::disk_full})
        if (cause_code(why) == code) return message_by_name(cause_key(why));
    return system_message_text(static_cast<std::uint32_t>(code));
}

bool remove_download_leftovers() {
    mutex_helper<mutex> lock(&leftovers_lock());
    std::vector<std::wstring>& list = leftovers();
    std::vector<std::wstring> held;
    for (const std::wstring& path : list)
        if (!DeleteFileW(path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) held.push_back(path);
    list.swap(held);
    return list.empty();
}

DWORD download_idle_limit_ms() { return idle_limit_ms; }

void set_download_idle_limit_ms(DWORD ms) { idle_limit_ms = ms != 0 ? ms : 1; }

void download_imp::cancel() {
    {
        mutex_helper<mutex> lock(&rename_lock());
        cancel_flag = true;
    }
    abort_binding();
}

void download_imp::abort_binding() {
    mutex_helper<mutex> lock(&binding_lock);
    if (binding == nullptr || abort_sent) return;
    abort_sent = true;
    binding->Abort();
}

void download_imp::stop_for(cause why) {
    cause none = cause::none;
    stopped_for.compare_exchange_strong(none, why);
    abort_binding();
}

void CALLBACK download_imp::watch(void* self_pointer, BOOLEAN) {
    auto* self = static_cast<download_imp*>(self_pointer);
    if (self->cancel_flag || (self->progress_window != nullptr && self->progress_window->is_canceled())) {
        self->abort_binding();
        return;
    }
    if (GetTickCount() - self->last_activity >= idle_limit_ms) {
        self->stop_for(cause::timed_out);
        return;
    }
    // urlmon does not report the bytes of a body without a length until it
    // ends: the volumes themselves tell how much was written.
    for (int i = 0; i < self->volume_count; ++i) {
        unsigned long long space = 0;
        if (!free_space_of(self->volumes[i], space)) continue;
        unsigned long long start = self->volume_start_space[i];
        unsigned long long floor = start / 2 < space_reserve ? start / 2 : space_reserve;
        if (space <= floor) {
            self->stop_for(cause::disk_full);
            return;
        }
        if (start > space && start - space > download_size_limit) {
            self->stop_for(cause::too_large);
            return;
        }
    }
}

template <typename Transfer>
HRESULT download_imp::watched(Transfer fn) {
    last_activity = GetTickCount();
    volume_count = 0;
    for (const std::wstring& volume : {url_cache_directory(), temporary_path}) {
        unsigned long long space = 0;
        if (volume.empty() || !free_space_of(volume, space)) continue;
        volumes[volume_count] = volume;
        volume_start_space[volume_count] = space;
        ++volume_count;
    }
    HANDLE timer = nullptr;
    // Without the watch the transfer still runs; it only loses its limit.
    if (!CreateTimerQueueTimer(&timer, nullptr, &download_imp::watch, this, watch_period_ms, watch_period_ms,
                               WT_EXECUTEDEFAULT))
        timer = nullptr;
    HRESULT hr = fn();
    // Waits for a running watch callback: none runs after this.
    if (timer != nullptr) DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE);
    {
        mutex_helper<mutex> lock(&binding_lock);
        if (binding != nullptr) binding->Release();
        binding = nullptr;
    }
    return hr;
}

bool download_imp::within_bounds(ULONG received, ULONG total) {
    if (!byte_limit_known) {
        byte_limit_known = true;
        byte_limit = download_size_limit;
        unsigned long long space = 0;
        std::wstring volumes[] = {!cache_file.empty() ? cache_file : url_cache_directory(), temporary_path};
        for (const std::wstring& volume : volumes) {
            if (volume.empty() || !free_space_of(volume, space)) continue;
            space = space > space_reserve ? space - space_reserve : 0;
            if (space < byte_limit) {
                byte_limit = space;
                byte_limit_is_space = true;
            }
        }
    }
    cause why = cause::none;
    if (total != 0 && received > total)
        why = cause::too_large;  // more than announced
    else if (received < last_received && last_received - received > 0x80000000u)
        why = cause::too_large;  // the 32-bit count went round: past 4 GB
    else if (total > byte_limit || received > byte_limit)
        why = byte_limit_is_space ? cause::disk_full : cause::too_large;
    if (why == cause::none) return true;
    // The caller answers E_ABORT, which ends the binding on this thread.
    cause none = cause::none;
    stopped_for.compare_exchange_strong(none, why);
    return false;
}

void download_imp::remove_leftovers() {
    if (!temporary_path.empty()) DeleteFileW(temporary_path.c_str());
    if (!cache_file.empty()) remove_later_if_held(cache_file);
}

bool download_imp::is_canceled() {
    if (progress_window != nullptr && progress_window->is_canceled()) return true;
    return cancel_flag;
}

void download_imp::begin_transfer() {
    http_status = 0;
    last_received = 0;
    last_total = 0;
    stopped_for = cause::none;
    cache_file.clear();
    byte_limit_known = false;
    {
        mutex_helper<mutex> lock(&binding_lock);
        abort_sent = false;
    }
}

HRESULT download_imp::checked_result(HRESULT hr) const {
    cause why = stopped_for;
    if (why != cause::none) return cause_code(why);
    DWORD status = http_status;
    if (status >= 400) return status == 404 || status == 410 ? not_found : download_failure;
    if (hr < 0) return hr;
    // Under Wine urlmon reports success for a connection that ended early:
    // with no answer at all, or with fewer bytes than the length announced.
    // (A copy taken from the cache has bytes but may have no HTTP answer.)
    if (status == 0 && last_received == 0 && is_http_url(url)) return download_failure;
    if (last_total != 0 && last_received < last_total) return download_failure;
    return hr;
}

void download_imp::store_failure(HRESULT hr) {
    write_trace(L"Failed...");
    const wchar_t* text = message_by_code(static_cast<unsigned>(hr));
    if (text != nullptr) {
        error_text = text;
    } else {
        // urlmon's codes have no text in the system's tables ("Unknown"):
        // the causes found here are named by catalog keys of their own.
        cause why = stopped_for;
        // A failure after a good answer began: the body ended early.
        DWORD status = http_status;
        if (why == cause::none && hr == download_failure &&
            (last_received != 0 || (status >= 200 && status < 300)))
            why = cause::cut_short;
        if (why == cause::none && hr == timed_out) why = cause::timed_out;
        const wchar_t* key = cause_key(why);
        error_text = key != nullptr ? std::wstring(message_by_name(key))
                                    : system_message_text(static_cast<std::uint32_t>(hr));
    }
    write_trace(L"Error message: ");
    write_trace(error_text.c_str());
}

bool download_imp::download_file() {
    begin_transfer();
    code = watched([this] {
        return URLDownloadToFileW(nullptr, url.c_str(), temporary_path.c_str(), 0,
                                  static_cast<IBindStatusCallback*>(this));
    });
    code = checked_result(code);
    {
        mutex_helper<mutex> lock(&rename_lock());
        if (is_canceled()) {
            write_trace(L"Canceled...");
            // Whatever urlmon left behind, finished or not, is no download.
            remove_leftovers();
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
            remove_leftovers();
            return false;
        }
    }
    store_failure(code);
    remove_leftovers();
    return false;
}

std::wstring download_imp::download_to_cache() {
    write_trace(L"Starting download...");
    begin_transfer();
    allocator::counted_ptr<wchar_t> buffer = allocator::make_array<wchar_t>(cache_path_characters);
    if (!buffer) {
        code = E_OUTOFMEMORY;
        store_failure(code);
        return std::wstring();
    }
    code = watched([this, &buffer] {
        return URLDownloadToCacheFileW(nullptr, url.c_str(), buffer.get(), cache_path_characters, 0,
                                       static_cast<IBindStatusCallback*>(this));
    });
    code = checked_result(code);
    buffer.get()[cache_path_characters - 1] = L'\0';
    if (cache_file.empty() && code >= 0) cache_file = buffer.get();
    if (is_canceled()) {
        write_trace(L"Canceled...");
        remove_leftovers();
        return std::wstring();
    }
    if (code < 0) {
        store_failure(code);
        remove_leftovers();
        return std::wstring();
    }
    write_trace(L"Done. Target file: ");
    write_trace(buffer.get());
    result = buffer.get();
    return result;
}

HANDLE download_imp::download_async() { return start_worker<file_operation>(thread, this); }

HANDLE download_imp::download_to_cache_async() { return start_worker<cache_operation>(thread, this); }

HRESULT download_imp::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IHttpNegotiate)) {
        *object = static_cast<IHttpNegotiate*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOTIMPL;
}

HRESULT download_imp::GetBindInfo(DWORD* flags, BINDINFO*) {
    // Always from the server: the URL cache is the user's to write, and an
    // entry planted there before the run must not be served instead.
    if (flags != nullptr) *flags |= BINDF_GETNEWESTVERSION | BINDF_RESYNCHRONIZE | BINDF_PRAGMA_NO_CACHE;
    return S_OK;
}

HRESULT download_imp::OnStartBinding(DWORD, IBinding* started) {
    mutex_helper<mutex> lock(&binding_lock);
    if (binding != nullptr) binding->Release();
    binding = started;
    if (binding != nullptr) binding->AddRef();
    // A cancel that came before the binding existed takes effect now.
    if (binding != nullptr && (cancel_flag || stopped_for != cause::none) && !abort_sent) {
        abort_sent = true;
        binding->Abort();
    }
    return S_OK;
}

HRESULT download_imp::OnStopBinding(HRESULT, LPCWSTR) {
    mutex_helper<mutex> lock(&binding_lock);
    if (binding != nullptr) binding->Release();
    binding = nullptr;
    return S_OK;
}

HRESULT download_imp::OnProgress(ULONG received, ULONG total, ULONG status, LPCWSTR text) {
    if (status == BINDSTATUS_CACHEFILENAMEAVAILABLE && text != nullptr) cache_file = text;
    if (status == BINDSTATUS_DOWNLOADINGDATA || status == BINDSTATUS_ENDDOWNLOADDATA) {
        if (received != last_received) last_activity = GetTickCount();
        bool fits = within_bounds(received, total);
        last_received = received;
        last_total = total;
        if (!fits) return E_ABORT;
    }
    if (stopped_for != cause::none) return E_ABORT;
    if (cancel_flag) return E_ABORT;
    // An error page is no download: stop before it is stored as the file.
    if (http_status >= 400) return E_ABORT;
    if (progress_window == nullptr) return S_OK;
    if (progress_window->is_canceled()) return E_ABORT;
    if (total != last_maximum) {
        last_maximum = total;
        progress_window->set_range(static_cast<int>(total));
    }
    progress_window->set_position(static_cast<int>(received));
    if (received != 0) data_flag = true;
    return S_OK;
}

HRESULT download_imp::BeginningTransaction(LPCWSTR, LPCWSTR, DWORD, LPWSTR* additional) {
    if (additional != nullptr) *additional = nullptr;
    return S_OK;
}

HRESULT download_imp::OnResponse(DWORD status, LPCWSTR, LPCWSTR, LPWSTR* additional) {
    if (additional != nullptr) *additional = nullptr;
    http_status = status;
    return S_OK;
}

download_ptr make_download(const wchar_t* url, const wchar_t* target, progress* progress_window) {
    download* object = new (std::nothrow) download_imp(url, target, progress_window);
    return download_ptr(object, &allocator::delete_object<download>);
}

}  // namespace torv
