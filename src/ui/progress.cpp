#include "l10n/catalog.h"
#include "trace/trace.h"
#include "ui/progress_window.h"

namespace torv {

progress_imp::progress_imp()
    : adapter(this, &progress_imp::dialog_procedure),
      ready(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      centre_x(centre_unknown),
      centre_y(centre_unknown) {}

void progress_imp::know_centre() {
    if (centre_x.load() != centre_unknown) return;
    // y first: a reader that sees x set finds y set too.
    int unknown = centre_unknown;
    centre_y.compare_exchange_strong(unknown, GetSystemMetrics(SM_CYSCREEN) / 2);
    unknown = centre_unknown;
    centre_x.compare_exchange_strong(unknown, GetSystemMetrics(SM_CXSCREEN) / 2);
}

void progress_imp::start(meta_data* meta_description) {
    if (running) return;
    // A thread that an earlier stop() had to leave behind must be gone
    // before a new one may use the same fields.
    if (thread.valid()) {
        if (!wait_for_window_end()) return;
        thread.reset();
        closing = false;
    }
    meta = meta_description;
    has_title = meta != nullptr;
    title = has_title ? meta->localized_title() : std::wstring();
    // The last window's end may have left the ready event signaled.
    ResetEvent(ready.get());
    thread.reset(CreateThread(nullptr, 0, &progress_imp::thread_entry, this, 0, nullptr));
    if (!thread.valid()) return;
    wait_for_window_thread();
    if (!running) {
        // Creation failed: the thread has ended or is about to.
        WaitForSingleObject(thread.get(), INFINITE);
        thread.reset();
    }
}

void progress_imp::wait_for_window_thread() {
    HANDLE waits[] = {ready.get(), thread.get()};
    WaitForMultipleObjects(2, waits, FALSE, INFINITE);
}

bool progress_imp::wait_for_window_end() {
    DWORD started = GetTickCount();
    for (;;) {
        if (WaitForSingleObject(thread.get(), stop_nudge_ms) != WAIT_TIMEOUT) return true;
        if (GetTickCount() - started >= stop_wait_ms) return false;
        // Any message ends the loop once closing is set.
        HWND window = dialog;
        if (window != nullptr) PostMessageW(window, WM_NULL, 0, 0);
    }
}

void progress_imp::stop() {
    if (!running) return;
    closing = true;
    HWND window = dialog;
    // Should the close not be posted, the loop still ends at the next
    // message; wait_for_window_end sends some.
    if (window != nullptr && !PostMessageW(window, WM_CLOSE, 0, 0))
        write_trace(L"Failed to post the close message to the progress window");
    // The thread's handle and its pictures go with it, so that start and
    // stop may repeat without growing.
    bool ended = wait_for_window_end();
    if (ended) {
        thread.reset();
        closing = false;
    } else {
        // closing stays set: the thread leaves its loop when it can and
        // destroys its window then. start() waits for it.
        write_trace(L"The progress window did not close in time");
    }
    marquee = false;
    running = false;
}

void progress_imp::hide() {
    if (running) ShowWindow(dialog, SW_HIDE);
}

void progress_imp::pulse() {
    HWND target = bar;
    if (target == nullptr) return;
    if (!marquee) {
        SetWindowLongPtrW(target, GWL_STYLE, GetWindowLongPtrW(target, GWL_STYLE) | PBS_MARQUEE);
        marquee = true;
    }
    PostMessageW(target, PBM_STEPIT, 0, 0);
}

void progress_imp::set_range(int count) {
    HWND target = bar;
    if (target != nullptr) PostMessageW(target, PBM_SETRANGE32, 0, count);
}

void progress_imp::set_position(int position) {
    HWND target = bar;
    if (target == nullptr) return;
    if (marquee) {
        SetWindowLongPtrW(target, GWL_STYLE, GetWindowLongPtrW(target, GWL_STYLE) & ~LONG_PTR{PBS_MARQUEE});
        marquee = false;
    }
    PostMessageW(target, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void progress_imp::set_message(const wchar_t* text) {
    {
        mutex_helper<mutex> lock(&message_lock);
        message = text != nullptr ? text : L"";
    }
    message_changed = true;
}

void progress_imp::set_message_by_name(const wchar_t* key) { set_message(message_by_name(key)); }

void progress_imp::get_centre(int* x, int* y) {
    know_centre();
    if (x != nullptr) *x = centre_x;
    if (y != nullptr) *y = centre_y;
}

int progress_imp::prompt(const wchar_t* text, const wchar_t* caption, unsigned flags) {
    if (caption == nullptr && has_title) caption = title.c_str();
    return MessageBoxW(dialog, text, caption, flags);
}

bool progress_imp::connection_settings() {
    std::vector<wchar_t> path(0x5000 / sizeof(wchar_t), L'\0');
    if (!SHGetSpecialFolderPathW(nullptr, path.data(), CSIDL_SYSTEM, FALSE)) {
        write_trace(L"Failed to get system32 directory path");
        return false;
    }
    std::wstring module_path = std::wstring(path.data()) + L"\\inetcpl.cpl";
    write_trace(L"Loading module: ");
    write_trace(module_path.c_str());
    HMODULE module = LoadLibraryW(module_path.c_str());
    if (module == nullptr) {
        write_trace(L"Failed to load");
        return false;
    }
    using launch_dialog = BOOL(WINAPI*)(HWND);
    auto launch = reinterpret_cast<launch_dialog>(
        reinterpret_cast<void*>(GetProcAddress(module, "LaunchConnectionDialog")));
    bool confirmed = launch != nullptr && launch(dialog) != FALSE;
    FreeLibrary(module);
    return confirmed;
}

progress* get_progress() {
    static progress_imp instance;
    return &instance;
}

}  // namespace torv
