#include "net/download.h"

#include <cwchar>
#include <vector>

#include "bus/log/trace.h"
#include "foundation/file_system.h"
#include "l10n/catalog.h"
#include "net/response_headers.h"
#include "ui/progress.h"

namespace torv {
namespace {

#ifndef TORV_DOWNLOAD_TIMEOUT_SECONDS
#define TORV_DOWNLOAD_TIMEOUT_SECONDS 60
#endif
#ifndef TORV_DOWNLOAD_MINIMUM_RATE
#define TORV_DOWNLOAD_MINIMUM_RATE 1
#endif

constexpr HRESULT not_found = static_cast<HRESULT>(0x800C0006);         // INET_E_OBJECT_NOT_FOUND
constexpr HRESULT download_failure = static_cast<HRESULT>(0x800C0008);  // INET_E_DOWNLOAD_FAILURE
constexpr HRESULT timed_out = static_cast<HRESULT>(0x800C000B);         // INET_E_CONNECTION_TIMEOUT
constexpr HRESULT too_large = HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
constexpr HRESULT disk_full = HRESULT_FROM_WIN32(ERROR_DISK_FULL);
// How often the transferring thread looks at the cancel flag and the rate
// while it waits for urlmon.
constexpr DWORD poll_period_ms = 50;
// How long an aborted binding may take to report its end.
constexpr DWORD abort_wait_ms = 5000;
// Names tried for the file of a download to a directory before it fails.
constexpr unsigned name_tries = 16;
// Bytes pulled from the binding's stream at a time.
constexpr DWORD read_block = 64 * 1024;
// Left free on the volume that a download writes to, so that the download
// never fills it to the last byte.
constexpr unsigned long long space_reserve = 1024 * 1024;

std::atomic<DWORD> idle_limit_ms{TORV_DOWNLOAD_TIMEOUT_SECONDS * 1000u};
std::atomic<DWORD> minimum_rate{TORV_DOWNLOAD_MINIMUM_RATE};
// Sent with every request: a body that the server compresses is unpacked
// by the network library on the way, and may arrive longer than the length
// announced for it.
constexpr wchar_t identity_encoding[] = L"Accept-Encoding: identity\r\n";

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

bool is_http_url(const std::wstring& url) {
    return _wcsnicmp(url.c_str(), L"http://", 7) == 0 || _wcsnicmp(url.c_str(), L"https://", 8) == 0;
}

// The status callback that urlmon holds for one transfer. It passes every
// report on to the download while the transfer runs and answers alone once
// the transfer has left: urlmon may still hold it, and report to it, after
// the download object is gone (queued reports of an ended binding come in a
// later message loop of the thread).
class bind_callback final : public IBindStatusCallback, public IHttpNegotiate {
public:
    explicit bind_callback(download_imp* owner) : owner(owner) {}
    bind_callback(const bind_callback&) = delete;
    bind_callback& operator=(const bind_callback&) = delete;
    // From the transferring thread, which is the one urlmon reports on.
    void detach() { owner = nullptr; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IBindStatusCallback))
            *object = static_cast<IBindStatusCallback*>(this);
        else if (IsEqualIID(riid, IID_IHttpNegotiate))
            *object = static_cast<IHttpNegotiate*>(this);
        if (*object == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        return static_cast<ULONG>(InterlockedIncrement(&references));
    }
    ULONG STDMETHODCALLTYPE Release() override {
        LONG left = InterlockedDecrement(&references);
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }

    HRESULT STDMETHODCALLTYPE OnStartBinding(DWORD, IBinding* binding) override {
        return owner != nullptr ? owner->on_start_binding(binding) : E_ABORT;
    }
    HRESULT STDMETHODCALLTYPE GetPriority(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OnLowResource(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OnProgress(ULONG received, ULONG total, ULONG, LPCWSTR) override {
        return owner != nullptr ? owner->on_progress(received, total) : E_ABORT;
    }
    HRESULT STDMETHODCALLTYPE OnStopBinding(HRESULT hr, LPCWSTR) override {
        return owner != nullptr ? owner->on_stop_binding(hr) : S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBindInfo(DWORD* flags, BINDINFO* info) override {
        return owner != nullptr ? owner->bind_info(flags, info) : E_ABORT;
    }
    HRESULT STDMETHODCALLTYPE OnDataAvailable(DWORD, DWORD, FORMATETC*, STGMEDIUM* medium) override {
        return owner != nullptr ? owner->on_data_available(medium) : E_ABORT;
    }
    HRESULT STDMETHODCALLTYPE OnObjectAvailable(REFIID, IUnknown*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE BeginningTransaction(LPCWSTR, LPCWSTR, DWORD, LPWSTR* additional) override {
        if (owner != nullptr) return owner->beginning_transaction(additional);
        if (additional != nullptr) *additional = nullptr;
        return E_ABORT;
    }
    HRESULT STDMETHODCALLTYPE OnResponse(DWORD status, LPCWSTR headers, LPCWSTR,
                                         LPWSTR* additional) override {
        if (owner != nullptr) return owner->on_response(status, headers, additional);
        if (additional != nullptr) *additional = nullptr;
        return E_ABORT;
    }

private:
    ~bind_callback() = default;
    download_imp* owner;
    volatile LONG references = 1;
};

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

download_imp::download_imp(const wchar_t* url, const wchar_t* target, progress* progress_window)
    : url(url != nullptr ? url : L""),
      target(target != nullptr ? target : L""),
      progress_window(progress_window) {
    if (!this->target.empty())
        temporary_path = this->target + L"." + std::to_wstring(++attempt_number) + L".tmp";
}

download_imp::~download_imp() {
    if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
}

HRESULT download_imp::stop_code() { return cause_code(stopped_for); }

HANDLE download_imp::take_result_handle() {
    if (result.empty() || !target.empty()) return INVALID_HANDLE_VALUE;
    HANDLE taken = output;
    output = INVALID_HANDLE_VALUE;
    return taken;
}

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

DWORD download_minimum_rate() { return minimum_rate; }

void set_download_minimum_rate(DWORD bytes_per_second) { minimum_rate = bytes_per_second; }

void download_imp::cancel() {
    // The transferring thread sees the flag within a poll period and aborts
    // its binding there.
    mutex_helper<mutex> lock(&rename_lock());
    cancel_flag = true;
}

void download_imp::abort_binding() {
    if (binding == nullptr || abort_sent) return;
    abort_sent = true;
    binding->Abort();
}

void download_imp::stop_for(cause why) {
    cause none = cause::none;
    stopped_for.compare_exchange_strong(none, why);
}

bool download_imp::stopping() {
    return is_canceled() || stopped_for != cause::none || FAILED(io_failure) || http_status >= 400;
}

bool download_imp::is_canceled() {
    if (progress_window != nullptr && progress_window->is_canceled()) return true;
    return cancel_flag;
}

void download_imp::begin_transfer() {
    http_status = 0;
    announced = 0;
    written = 0;
    io_failure = S_OK;
    ended = false;
    end_code = S_OK;
    stopped_for = cause::none;
    abort_sent = false;
    binding = nullptr;
    byte_limit = download_size_limit;
    byte_limit_is_space = false;
    unsigned long long space = 0;
    if (free_space_of(output_path, space)) {
        space = space > space_reserve ? space - space_reserve : 0;
        if (space < byte_limit) {
            byte_limit = space;
            byte_limit_is_space = true;
        }
    }
}

bool download_imp::within_bounds(unsigned long long bytes) {
    cause why = cause::none;
    if (announced != 0 && bytes > announced)
        why = cause::too_large;  // more than announced
    else if (bytes > byte_limit)
        why = byte_limit_is_space ? cause::disk_full : cause::too_large;
    if (why == cause::none) return true;
    stop_for(why);
    return false;
}

bool download_imp::store(const void* data, DWORD size) {
    if (!within_bounds(written + size)) return false;
    DWORD done = 0;
    if (!WriteFile(output, data, size, &done, nullptr) || done != size) {
        // A short write that reports success is a full volume.
        DWORD error = done != size && GetLastError() == ERROR_SUCCESS ? ERROR_DISK_FULL : GetLastError();
        if (error == ERROR_SUCCESS || error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) {
            stop_for(cause::disk_full);
        } else {
            io_failure = HRESULT_FROM_WIN32(error);
        }
        return false;
    }
    written += size;
    return true;
}

HRESULT download_imp::transfer() {
    DWORD window = idle_limit_ms;
    pace = rate_watch(GetTickCount(), window, least_bytes_per_window(minimum_rate, window));
    // A cancel before the start starts nothing.
    if (stopping()) return E_ABORT;
    IMoniker* moniker = nullptr;
    HRESULT hr = CreateURLMonikerEx(nullptr, url.c_str(), &moniker, URL_MK_UNIFORM);
    if (FAILED(hr)) return hr;
    bind_callback* callback = new (std::nothrow) bind_callback(this);
    if (callback == nullptr) {
        moniker->Release();
        return E_OUTOFMEMORY;
    }
    IBindCtx* context = nullptr;
    hr = CreateAsyncBindCtx(0, callback, nullptr, &context);
    if (FAILED(hr)) {
        callback->Release();
        moniker->Release();
        return hr;
    }
    IStream* stream = nullptr;
    hr = moniker->BindToStorage(context, nullptr, IID_IStream, reinterpret_cast<void**>(&stream));
    if (stream != nullptr) stream->Release();
    if (FAILED(hr) && !ended && binding == nullptr) {
        end_code = hr;
        ended = true;
    }
    // urlmon reports through this thread's messages: pump them until the
    // end comes, and act on a cancel, a stop or a body too slow meanwhile. The
    // binding is aborted only here, between its callbacks: an abort from
    // inside one (OnStartBinding above all) may leave the binding running
    // under Wine, and its later reports would reach a callback that is gone.
    // The loop always waits for the binding's end for that reason.
    bool quit = false;
    int quit_code = 0;
    DWORD stop_seen_at = 0;
    while (!ended) {
        MsgWaitForMultipleObjectsEx(0, nullptr, poll_period_ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        MSG message;
        while (!ended && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                quit = true;
                quit_code = static_cast<int>(message.wParam);
                continue;
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (ended) break;
        DWORD now = GetTickCount();
        if (!is_canceled() && pace.too_slow(now, written)) stop_for(cause::timed_out);
        if (stopping()) {
            abort_binding();
            // An abort that urlmon does not answer (or a stop before the
            // binding existed) is given up after a while; the transfer then
            // ends with the stop's cause. (urlmon answers at once: this only
            // keeps the thread from waiting for ever.)
            if (stop_seen_at == 0) stop_seen_at = now | 1;
            if (now - stop_seen_at >= abort_wait_ms) {
                write_trace(L"The transfer did not report its end: it is given up.");
                end_code = E_ABORT;
                ended = true;
            }
        }
    }
    if (quit) PostQuitMessage(quit_code);
    callback->detach();
    RevokeBindStatusCallback(context, callback);
    callback->Release();
    if (binding != nullptr) binding->Release();
    binding = nullptr;
    context->Release();
    moniker->Release();
    return end_code;
}

void download_imp::remove_output() {
    if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
    output = INVALID_HANDLE_VALUE;
    // The file of a download to a directory went with its handle: its path
    // is never used again.
    if (!target.empty() && !output_path.empty()) remove_later_if_held(output_path);
}

HRESULT download_imp::checked_result(HRESULT hr) const {
    cause why = stopped_for;
    if (why != cause::none) return cause_code(why);
    if (FAILED(io_failure)) return io_failure;
    DWORD status = http_status;
    if (status >= 400) return status == 404 || status == 410 ? not_found : download_failure;
    if (hr < 0) return hr;
    // A connection that ended early: with no answer at all, or with fewer
    // bytes than the length announced.
    if (status == 0 && written == 0 && is_http_url(url)) return download_failure;
    if (announced != 0 && written < announced) return download_failure;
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
        if (why == cause::none && hr == download_failure && (written != 0 || (status >= 200 && status < 300)))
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

HRESULT download_imp::bind_info(DWORD* flags, BINDINFO* info) {
    // The body is pulled from a stream by this object, as it arrives. Never
    // from or into the URL cache: it is the user's to write, and an entry
    // planted there before the run must not be served instead.
    if (flags != nullptr)
        *flags = BINDF_ASYNCHRONOUS | BINDF_ASYNCSTORAGE | BINDF_PULLDATA | BINDF_NOWRITECACHE |
                 BINDF_GETNEWESTVERSION | BINDF_RESYNCHRONIZE | BINDF_PRAGMA_NO_CACHE;
    if (info != nullptr && info->cbSize >= sizeof(BINDINFO)) {
        DWORD size = info->cbSize;
        ZeroMemory(info, size);
        info->cbSize = size;
        info->dwBindVerb = BINDVERB_GET;
    }
    return S_OK;
}

HRESULT download_imp::on_start_binding(IBinding* started) {
    if (binding != nullptr) binding->Release();
    binding = started;
    if (binding != nullptr) binding->AddRef();
    return S_OK;
}

HRESULT download_imp::on_stop_binding(HRESULT hr) {
    if (binding != nullptr) binding->Release();
    binding = nullptr;
    end_code = hr;
    ended = true;
    return S_OK;
}

HRESULT download_imp::on_data_available(STGMEDIUM* medium) {
    if (medium == nullptr || medium->tymed != TYMED_ISTREAM || medium->pstm == nullptr) return S_OK;
    // One buffer for the object's transfers, made at the first data.
    if (!read_buffer) read_buffer = allocator::make_array<char>(read_block);
    if (!read_buffer) {
        io_failure = E_OUTOFMEMORY;
        return E_ABORT;
    }
    // Everything the stream holds now: urlmon reports more only after a
    // read found it empty.
    for (;;) {
        if (stopping()) return E_ABORT;
        ULONG got = 0;
        HRESULT hr = medium->pstm->Read(read_buffer.get(), read_block, &got);
        if (got != 0 && !store(read_buffer.get(), got)) return E_ABORT;
        if (hr == S_OK && got != 0) continue;
        if (FAILED(hr) && hr != E_PENDING) {
            io_failure = hr;
            return E_ABORT;
        }
        break;
    }
    return S_OK;
}

HRESULT download_imp::on_progress(ULONG received, ULONG total) {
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

HRESULT download_imp::beginning_transaction(LPWSTR* additional) {
    if (additional == nullptr) return S_OK;
    // urlmon takes the block and frees it with CoTaskMemFree.
    *additional = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof identity_encoding));
    if (*additional == nullptr) return E_OUTOFMEMORY;
    std::wmemcpy(*additional, identity_encoding, sizeof identity_encoding / sizeof(wchar_t));
    return S_OK;
}

HRESULT download_imp::on_response(DWORD status, LPCWSTR headers, LPWSTR* additional) {
    if (additional != nullptr) *additional = nullptr;
    http_status = status;
    // An error status, or a length past the limit or the free space, stops
    // the transfer before its first byte is stored.
    if (status < 400) {
        announced = announced_length(headers);
        within_bounds(announced);
    }
    return S_OK;
}

download_ptr make_download(const wchar_t* url, const wchar_t* target, progress* progress_window) {
    download* object = new (std::nothrow) download_imp(url, target, progress_window);
    return download_ptr(object, &allocator::delete_object<download>);
}

}  // namespace torv
