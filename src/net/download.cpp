#include "net/download.h"

#include <cwchar>

#include "bus/log/trace.h"
#include "foundation/file_system.h"
#include "l10n/catalog.h"
#include "ui/progress.h"

namespace torv {
namespace {

constexpr HRESULT not_found = static_cast<HRESULT>(0x800C0006);         // INET_E_OBJECT_NOT_FOUND
constexpr HRESULT download_failure = static_cast<HRESULT>(0x800C0008);  // INET_E_DOWNLOAD_FAILURE
constexpr DWORD cache_path_characters = 10240;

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
    if (!this->target.empty()) temporary_path = this->target + L".tmp";
}

bool download_imp::is_canceled() {
    if (progress_window != nullptr && progress_window->is_canceled()) return true;
    return cancel_flag;
}

void download_imp::begin_transfer() {
    http_status = 0;
    last_received = 0;
    last_total = 0;
}

HRESULT download_imp::checked_result(HRESULT hr) const {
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
    error_text = text != nullptr ? std::wstring(text) : system_message_text(static_cast<std::uint32_t>(hr));
    write_trace(L"Error message: ");
    write_trace(error_text.c_str());
}

bool download_imp::download_file() {
    begin_transfer();
    code = URLDownloadToFileW(nullptr, url.c_str(), temporary_path.c_str(), 0,
                              static_cast<IBindStatusCallback*>(this));
    code = checked_result(code);
    if (is_canceled()) {
        write_trace(L"Canceled...");
        // Whatever urlmon left behind, finished or not, is no download.
        if (!temporary_path.empty()) DeleteFileW(temporary_path.c_str());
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
        DeleteFileW(temporary_path.c_str());
        return false;
    }
    store_failure(code);
    DeleteFileW(temporary_path.c_str());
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
    code = URLDownloadToCacheFileW(nullptr, url.c_str(), buffer.get(), cache_path_characters, 0,
                                   static_cast<IBindStatusCallback*>(this));
    code = checked_result(code);
    if (is_canceled()) {
        write_trace(L"Canceled...");
        return std::wstring();
    }
    if (code < 0) {
        store_failure(code);
        return std::wstring();
    }
    buffer.get()[cache_path_characters - 1] = L'\0';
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

HRESULT download_imp::OnProgress(ULONG received, ULONG total, ULONG status, LPCWSTR) {
    if (status == BINDSTATUS_DOWNLOADINGDATA || status == BINDSTATUS_ENDDOWNLOADDATA) {
        last_received = received;
        last_total = total;
    }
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
