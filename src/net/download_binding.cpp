#include <cwchar>
#include <new>

#include "interfaces/progress.h"
#include "net/download.h"
#include "net/download_internal.h"
#include "net/response_headers.h"
#include "trace/trace.h"

// The transfer itself: urlmon's moniker bound asynchronously for a stream,
// the status callback that urlmon holds, the loop that pumps its reports and
// aborts the binding on a cancel, a stop or a body too slow.

namespace torv {
namespace {

// How often the transferring thread looks at the cancel flag and the rate
// while it waits for urlmon.
constexpr DWORD poll_period_ms = 50;
// How long an aborted binding may take to report its end.
constexpr DWORD abort_wait_ms = 5000;
// Bytes pulled from the binding's stream at a time.
constexpr DWORD read_block = 64 * 1024;

// Sent with every request: a body that the server compresses is unpacked
// by the network library on the way, and may arrive longer than the length
// announced for it.
constexpr wchar_t identity_encoding[] = L"Accept-Encoding: identity\r\n";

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
    HRESULT STDMETHODCALLTYPE OnProgress(ULONG received, ULONG total, ULONG status, LPCWSTR text) override {
        if (owner == nullptr) return E_ABORT;
        // The text of a redirect report is the address the transfer goes on to.
        if (status == BINDSTATUS_REDIRECTING) return owner->on_redirect(text);
        if (status == BINDSTATUS_SENDINGREQUEST) owner->on_request_sent();
        return owner->on_progress(received, total);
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

}  // namespace

using namespace download_parts;

void download_imp::abort_binding() {
    if (binding == nullptr || abort_sent) return;
    abort_sent = true;
    binding->Abort();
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
    // The last progress report may come after the end, when the loop above
    // no longer pumps: a complete body still ends the bar at its size.
    if (progress_window != nullptr && written != 0 && checked_result(end_code) >= 0 && !is_canceled()) {
        if (last_maximum == 0) {
            last_maximum = static_cast<ULONG>(written);
            progress_window->set_range(static_cast<int>(written));
        }
        progress_window->set_position(static_cast<int>(written));
    }
    callback->detach();
    RevokeBindStatusCallback(context, callback);
    callback->Release();
    if (binding != nullptr) binding->Release();
    binding = nullptr;
    context->Release();
    moniker->Release();
    return end_code;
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

HRESULT download_imp::on_redirect(LPCWSTR to) {
    std::wstring next = to != nullptr ? to : L"";
    // A secure link vouches for what it brings only while the transfer stays
    // secure: a hop to http:// would let anybody on the way answer instead.
    if (is_secure_link(location) && !is_secure_link(next)) {
        write_trace((L"Refused redirect from " + location + L" to " + next +
                     L": a secure link is not followed to an insecure one")
                        .c_str());
        stop_for(cause::insecure_redirect);
        return E_ABORT;
    }
    location = next;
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

}  // namespace torv
