/*
 * Creates and releases download objects, keeps the limits they share and decides when a transfer
 * has to end. transfer() reads both limits once at its start, so a change affects later transfers,
 * not a running one. Its loop then polls stopping(), which gathers cancels, limits and errors, and
 * aborts the binding.
 */
#include "net/download.h"

#include "interfaces/progress.h"
#include "net/download_internal.h"

namespace torv {

#ifndef TORV_DOWNLOAD_TIMEOUT_SECONDS
#define TORV_DOWNLOAD_TIMEOUT_SECONDS 60
#endif
#ifndef TORV_DOWNLOAD_MINIMUM_RATE
#define TORV_DOWNLOAD_MINIMUM_RATE 1
#endif

namespace download_parts {

std::atomic<DWORD> idle_limit_ms{TORV_DOWNLOAD_TIMEOUT_SECONDS * 1000u};
std::atomic<DWORD> minimum_rate{TORV_DOWNLOAD_MINIMUM_RATE};

}  // namespace download_parts

using namespace download_parts;

namespace {

// One temporary name per attempt: an attempt given up while it still runs
// never touches the file of the one that replaced it.
std::atomic<unsigned> attempt_number{0};

}  // namespace

download_imp::download_imp(const wchar_t* url, const wchar_t* target, progress* progress_window)
    : url(url != nullptr ? url : L""),
      target(target != nullptr ? target : L""),
      progress_window(progress_window) {
    // Attempt 3 for "a.exe" writes to "a.exe.3.tmp"; without a target the path stays empty.
    if (!this->target.empty())
        temporary_path = this->target + L"." + std::to_wstring(++attempt_number) + L".tmp";
}

download_imp::~download_imp() {
    if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
}

HANDLE download_imp::take_result_handle() {
    // Only a successful download to a directory has a handle to give.
    if (result.empty() || !target.empty()) return INVALID_HANDLE_VALUE;
    HANDLE taken = output;
    // Ownership has passed on: the destructor must not close the handle too.
    output = INVALID_HANDLE_VALUE;
    return taken;
}

DWORD download_idle_limit_ms() { return idle_limit_ms; }

// 0 becomes 1, so the rate is never measured over an empty window.
void set_download_idle_limit_ms(DWORD ms) { idle_limit_ms = ms != 0 ? ms : 1; }

DWORD download_minimum_rate() { return minimum_rate; }

void set_download_minimum_rate(DWORD bytes_per_second) { minimum_rate = bytes_per_second; }

void download_imp::cancel() {
    // The transferring thread sees the flag within a poll period and aborts
    // its binding there.
    mutex_helper<mutex> lock(&rename_lock());
    cancel_flag = true;
}

void download_imp::stop_for(cause why) {
    cause none = cause::none;
    // Succeeds only while no cause is set: a time-out after too_large changes nothing.
    stopped_for.compare_exchange_strong(none, why);
}

bool download_imp::stopping() {
    return is_canceled() || stopped_for != cause::none || FAILED(io_failure) || http_status >= 400;
}

bool download_imp::is_canceled() {
    // The window's own cancel counts as well, though it does not set cancel_flag.
    if (progress_window != nullptr && progress_window->is_canceled()) return true;
    return cancel_flag;
}

download_ptr make_download(const wchar_t* url, const wchar_t* target, progress* progress_window) {
    download* object = new (std::nothrow) download_imp(url, target, progress_window);
    return download_ptr(object, &allocator::delete_object<download>);
}

}  // namespace torv
