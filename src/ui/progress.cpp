#include "ui/progress.h"

// clang-format off
#include <windows.h>
#include <commctrl.h>
#include <objidl.h>
#include <gdiplus.h>
#include <shlobj.h>
// clang-format on

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "bus/log/trace.h"
#include "foundation/counted_ptr.h"
#include "foundation/event.h"
#include "foundation/handle.h"
#include "foundation/mutex.h"
#include "l10n/catalog.h"
#include "package/meta_data.h"
#include "ui/dialog_proc.h"
#include "ui/dpi.h"
#include "ui/resource.h"

namespace torv {
namespace {

using image_ptr = allocator::counted_ptr<Gdiplus::Image>;

const UINT_PTR status_timer = 0;
const UINT status_period_ms = 300;
// How long stop() waits for the window thread. A thread held in a nested
// loop (the connection dialog) cannot answer; it is then left to end on its
// own, which it does once that loop returns.
const DWORD stop_wait_ms = 5000;
// While stop() waits, it wakes the window thread's loop this often: a
// posted message can be eaten by a nested loop or fail to be posted.
const DWORD stop_nudge_ms = 100;
// The dialog template's font size; the status text is drawn in it at every DPI.
const int status_font_points = 8;
// Declared for Windows 10 (1703) on, which the build does not target.
const UINT wm_get_dpi_scaled_size = 0x02E4;

struct font_deleter {
    void operator()(HFONT font) const { DeleteObject(font); }
};
using font_ptr = std::unique_ptr<std::remove_pointer_t<HFONT>, font_deleter>;

// GDI+ is started once, on first need, and never shut down: pictures may
// be drawn until the process ends.
void start_gdiplus() {
    static bool started = false;
    if (started) return;
    Gdiplus::GdiplusStartupInput input;
    ULONG_PTR token = 0;
    started = Gdiplus::GdiplusStartup(&token, &input, nullptr) == Gdiplus::Ok;
}

// Decodes a picture from bytes; empty when they are no picture GDI+ knows.
image_ptr decode_image(const void* bytes, std::size_t size) {
    if (bytes == nullptr || size == 0) return {};
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
    if (block == nullptr) return {};
    void* target = GlobalLock(block);
    if (target == nullptr) {
        GlobalFree(block);
        return {};
    }
    std::memcpy(target, bytes, size);
    GlobalUnlock(block);
    IStream* stream = nullptr;
    // The stream owns the block from here on.
    if (FAILED(CreateStreamOnHGlobal(block, TRUE, &stream))) {
        GlobalFree(block);
        return {};
    }
    Gdiplus::Image* picture = Gdiplus::Image::FromStream(stream);
    stream->Release();
    if (picture == nullptr) return {};
    if (picture->GetLastStatus() != Gdiplus::Ok || picture->GetWidth() == 0 || picture->GetHeight() == 0) {
        delete picture;
        return {};
    }
    return image_ptr(picture, &allocator::delete_object<Gdiplus::Image>);
}

// A "PNG" resource of the executable, decoded; empty when missing.
image_ptr load_png_resource(int id) {
    HMODULE module = GetModuleHandleW(nullptr);
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), L"PNG");
    if (found == nullptr) return {};
    HGLOBAL loaded = LoadResource(module, found);
    DWORD size = SizeofResource(module, found);
    if (loaded == nullptr || size == 0) return {};
    return decode_image(LockResource(loaded), size);
}

// Draws a picture into (x, y, w, h); a picture of another size is scaled
// with the smoothest filter GDI+ has, its edges not blended with the
// opposite ones.
void draw_image(Gdiplus::Graphics& graphics, Gdiplus::Image* picture, int x, int y, int w, int h) {
    const INT pw = static_cast<INT>(picture->GetWidth()), ph = static_cast<INT>(picture->GetHeight());
    if (w == pw && h == ph) {
        graphics.DrawImage(picture, x, y, pw, ph);
        return;
    }
    graphics.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
    graphics.SetPixelOffsetMode(Gdiplus::PixelOffsetModeHighQuality);
    Gdiplus::ImageAttributes edges;
    edges.SetWrapMode(Gdiplus::WrapModeTileFlipXY);
    graphics.DrawImage(picture, Gdiplus::Rect(x, y, w, h), 0, 0, pw, ph, Gdiplus::UnitPixel, &edges);
}

void draw_image(HDC dc, Gdiplus::Image* picture, int x, int y, int w, int h) {
    if (dc == nullptr || picture == nullptr) return;
    Gdiplus::Graphics graphics(dc);
    draw_image(graphics, picture, x, y, w, h);
}

// The picture scaled to w x h once, so that each erase only copies it;
// empty when it is already that size or cannot be made.
image_ptr scaled_image(Gdiplus::Image* picture, int w, int h) {
    if (picture == nullptr || w <= 0 || h <= 0) return {};
    if (static_cast<int>(picture->GetWidth()) == w && static_cast<int>(picture->GetHeight()) == h) return {};
    // GDI+'s own allocation: null when it fails.
    auto* scaled = new Gdiplus::Bitmap(w, h, PixelFormat32bppPARGB);
    if (scaled == nullptr) return {};
    if (scaled->GetLastStatus() != Gdiplus::Ok) {
        delete scaled;
        return {};
    }
    {
        Gdiplus::Graphics graphics(scaled);
        draw_image(graphics, picture, 0, 0, w, h);
    }
    return image_ptr(scaled, &allocator::delete_object<Gdiplus::Image>);
}

// The dialog's font face at the given DPI; null when it cannot be made.
font_ptr status_font(HFONT dialog_font, int dpi) {
    LOGFONTW face{};
    if (dialog_font == nullptr || GetObjectW(dialog_font, sizeof(face), &face) != sizeof(face)) return {};
    face.lfHeight = -MulDiv(status_font_points, dpi, 72);
    face.lfWidth = 0;
    return font_ptr(CreateFontIndirectW(&face));
}

}  // namespace

// The one progress window of the process. The window thread owns the dialog
// and all drawing; other threads post messages to it, change the bar's style
// and read the flags below.
class progress_imp final : public progress {
public:
    progress_imp();
    // A window still up at process exit is closed and its thread waited for,
    // never left running over a destroyed object.
    ~progress_imp() override { stop(); }

    void start(meta_data* meta) override;
    void hide() override;
    void stop() override;
    bool is_stopped() override { return !running; }
    void pulse() override;
    void set_range(int count) override;
    void set_position(int position) override;
    void set_message(const wchar_t* text) override;
    bool is_canceled() override { return canceled; }
    int prompt(const wchar_t* text, const wchar_t* caption, unsigned flags) override;
    void get_centre(int* x, int* y) override;
    HWND window() override { return dialog; }
    HANDLE restart_event() override { return restart.get(); }
    bool connection_settings() override;

private:
    static DWORD WINAPI thread_entry(void* self);
    void window_thread();
    HWND create_splash_window();
    HWND create_bar_window();
    // Places the splash window at (x, y) and its children, sized for dpi.
    void lay_out_splash(HWND window, int x, int y);
    // Follows a move to a monitor of another DPI (per-monitor awareness).
    void dpi_changed(HWND window, int new_dpi, const RECT& suggested);
    void run_message_loop();
    // Waits for the ready event, or for the end of the window thread, which
    // may never signal it (it could not start or it died).
    void wait_for_window_thread();
    // Waits at most stop_wait_ms for the window thread to end, waking its
    // loop meanwhile; true when it ended.
    bool wait_for_window_end();
    INT_PTR dialog_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    void paint(HWND window);
    void redraw_status(HWND window);
    void draw_buttons();
    HWND button_under_cursor();

    plugin::gui::DialogProc<progress_imp> adapter;
    HCURSOR hand_cursor = nullptr;  // window thread only, loaded when first shown
    // Written by the window thread before it signals the ready event.
    HFONT font = nullptr;
    // Each flag is written by one side and read by the other.
    std::atomic<bool> running{false};          // window thread, stop()
    std::atomic<bool> closing{false};          // stop()
    std::atomic<bool> canceled{false};         // window thread, on the user's close; never cleared
    std::atomic<bool> message_changed{false};  // set_message; cleared by the timer
    std::atomic<bool> marquee{false};          // the callers of pulse and set_position
    // The handles are written by the window thread, read by every caller.
    std::atomic<HWND> dialog{nullptr};
    std::atomic<HWND> bar{nullptr};
    HWND message_area = nullptr;
    HWND close_button = nullptr;
    HWND settings_button = nullptr;
    Handle ready;
    Handle thread;
    image_ptr splash_image;
    image_ptr close_image;
    image_ptr settings_image;
    // Window thread only: the DPI the window is laid out for, the splash at
    // that DPI's size (empty at the picture's own size), the status text's
    // font at that DPI, and the rectangles of the meta description in the
    // picture's pixels (the meta description may be gone when the DPI
    // changes).
    int dpi = 96;
    image_ptr scaled_splash;
    font_ptr dpi_font;
    meta_rect message_place{};
    meta_rect progress_place{};
    // Given to start, not owned; read by the window thread while start waits.
    meta_data* meta = nullptr;
    // The caption of prompts, taken at start: the meta description may be
    // gone by the time a prompt is shown.
    std::wstring title;
    bool has_title = false;
    mutex message_lock;
    std::wstring message;  // guarded by message_lock
    bool dragging = false;
    // The screen's centre until a window was placed. Asked only when first
    // needed: the first question about the screen makes Wine start its
    // desktop process, which a run without a window never needs.
    static constexpr int centre_unknown = INT_MIN;
    void know_centre();
    std::atomic<int> centre_x;
    std::atomic<int> centre_y;
    POINT last{0, 0};
    // Window thread only: when the status text was last looked at.
    DWORD last_status_redraw = 0;
    event restart;
};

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

DWORD WINAPI progress_imp::thread_entry(void* self) {
    static_cast<progress_imp*>(self)->window_thread();
    return 0;
}

void progress_imp::window_thread() {
    HWND made = meta != nullptr ? create_splash_window() : nullptr;
    if (made == nullptr && splash_image) {
        // The splash decoded, but its dialog could not be made: no window.
        splash_image.reset();
    } else if (made == nullptr) {
        made = create_bar_window();
    }
    if (made == nullptr) {
        SetEvent(ready.get());
        return;
    }
    ShowWindow(made, SW_SHOW);
    running = true;
    SetEvent(ready.get());
    run_message_loop();
}

HWND progress_imp::create_splash_window() {
    std::wstring name = message_by_name(meta->splash.c_str());
    unsigned size = 0;
    if (!meta->read_archive_file(name.c_str(), &size) || size == 0) return nullptr;
    start_gdiplus();
    close_image = load_png_resource(IDP_CLOSE);
    settings_image = load_png_resource(IDP_SETTINGS);
    auto bytes = meta->read_archive_file(name.c_str(), &size);
    if (bytes) splash_image = decode_image(bytes.get(), size);
    bytes.reset();
    // A file that is no picture gets the bar alone, as a missing one does.
    if (!splash_image) return nullptr;

    HWND window =
        CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_SPLASH), GetDesktopWindow(),
                           &plugin::gui::DialogProc<progress_imp>::dialog_procedure, adapter.parameter());
    if (window == nullptr) return nullptr;
    if (!title.empty()) SetWindowTextW(window, title.c_str());
    HICON icon = LoadIconW(GetModuleHandleW(nullptr), L"IDI_TORV_ICON");
    if (icon != nullptr) {
        SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
        SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    }
    font = reinterpret_cast<HFONT>(SendMessageW(window, WM_GETFONT, 0, 0));
    close_button = GetDlgItem(window, IDC_CLOSE);
    settings_button = GetDlgItem(window, IDC_SETTINGS);
    message_area = GetDlgItem(window, IDC_MESSAGE);
    message_place = meta->message_rect;
    progress_place = meta->progress_rect;

    // The picture's pixels are the layout's at 96 DPI. Should the window
    // land on a monitor of another DPI, the system reports it
    // (WM_DPICHANGED) and the layout follows.
    keep_dialog_layout_own(window);
    dpi = window_dpi(window);
    const int w = scale_to_dpi(static_cast<int>(splash_image->GetWidth()), dpi);
    const int h = scale_to_dpi(static_cast<int>(splash_image->GetHeight()), dpi);
    know_centre();
    lay_out_splash(window, centre_x - w / 2, centre_y - h / 2);
    SetTimer(window, status_timer, status_period_ms, nullptr);
    dialog = window;
    bar = GetDlgItem(window, IDC_SPLASH_BAR);
    return window;
}

void progress_imp::lay_out_splash(HWND window, int x, int y) {
    auto px = [this](int length) { return scale_to_dpi(length, dpi); };
    const int w = px(static_cast<int>(splash_image->GetWidth()));
    const int h = px(static_cast<int>(splash_image->GetHeight()));
    const UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
    SetWindowPos(window, nullptr, x, y, w, h, flags);
    SetWindowPos(close_button, nullptr, w - px(14), px(4), px(10), px(10), flags);
    SetWindowPos(settings_button, nullptr, w - px(32), px(4), px(10), px(10), flags);
    const meta_rect& m = message_place;
    SetWindowPos(message_area, nullptr, px(m.x), px(m.y), px(m.w), px(m.h), flags);
    const meta_rect& p = progress_place;
    SetWindowPos(GetDlgItem(window, IDC_SPLASH_BAR), nullptr, px(p.x), px(p.y), px(p.w), px(p.h), flags);
    scaled_splash = scaled_image(splash_image.get(), w, h);
    font_ptr made = status_font(font, dpi);
    if (made) dpi_font = std::move(made);
}

void progress_imp::dpi_changed(HWND window, int new_dpi, const RECT& suggested) {
    if (new_dpi <= 0) return;
    dpi = new_dpi;
    if (splash_image) {
        lay_out_splash(window, suggested.left, suggested.top);
    } else {
        SetWindowPos(window, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
                     suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
        RECT client;
        GetClientRect(window, &client);
        SetWindowPos(GetDlgItem(window, IDC_BAR_ONLY_BAR), nullptr, 0, 0, client.right, client.bottom,
                     SWP_NOZORDER | SWP_NOACTIVATE);
    }
    // The window stays where the system put it: dragging and a later window
    // go on from there.
    RECT now;
    GetWindowRect(window, &now);
    centre_x = (now.left + now.right) / 2;
    centre_y = (now.top + now.bottom) / 2;
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

HWND progress_imp::create_bar_window() {
    HWND window =
        CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_BAR_ONLY), GetDesktopWindow(),
                           &plugin::gui::DialogProc<progress_imp>::dialog_procedure, adapter.parameter());
    if (window == nullptr) return nullptr;
    // The template's dialog units already follow the DPI through its font.
    dpi = window_dpi(window);
    dialog = window;
    bar = GetDlgItem(window, IDC_BAR_ONLY_BAR);
    return window;
}

// The status text's part of the picture, drawn again when the text changed.
void progress_imp::redraw_status(HWND window) {
    last_status_redraw = GetTickCount();
    if (!message_changed.exchange(false) || !splash_image || message_area == nullptr || window == nullptr)
        return;
    RECT r;
    GetWindowRect(message_area, &r);
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
    RedrawWindow(window, &r, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
}

void progress_imp::run_message_loop() {
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        // Timer messages come only when the queue is empty; a busy queue (the
        // bar's positions posted in a stream) must not hold the text back.
        if (message_changed && GetTickCount() - last_status_redraw >= status_period_ms) redraw_status(dialog);
        if (closing) break;
    }
    // What was posted before the loop ended (the close of stop() among it)
    // is still handled, without waiting for more (and without following a
    // stream of bar updates for ever).
    for (int left = 1000; left > 0 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); --left) {
        if (msg.message == WM_QUIT) break;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    HWND window = dialog;
    bar = nullptr;
    dialog = nullptr;
    DestroyWindow(window);
    message_area = close_button = settings_button = nullptr;
    font = nullptr;
    dpi_font.reset();
    dragging = false;
    scaled_splash.reset();
    splash_image.reset();
    close_image.reset();
    settings_image.reset();
    SetEvent(ready.get());
}

HWND progress_imp::button_under_cursor() {
    HWND window = dialog;
    if (window == nullptr || (close_button == nullptr && settings_button == nullptr)) return nullptr;
    POINT point;
    if (!GetCursorPos(&point) || !ScreenToClient(window, &point)) return nullptr;
    HWND child = ChildWindowFromPointEx(window, point, CWP_SKIPINVISIBLE);
    return child == close_button || child == settings_button ? child : nullptr;
}

void progress_imp::draw_buttons() {
    HWND buttons[] = {close_button, settings_button};
    Gdiplus::Image* pictures[] = {close_image.get(), settings_image.get()};
    for (int i = 0; i < 2; ++i) {
        if (buttons[i] == nullptr || pictures[i] == nullptr) continue;
        RECT r;
        GetClientRect(buttons[i], &r);
        const int w = scale_to_dpi(static_cast<int>(pictures[i]->GetWidth()), dpi);
        const int h = scale_to_dpi(static_cast<int>(pictures[i]->GetHeight()), dpi);
        const int x = r.right - w;
        HDC dc = GetDC(buttons[i]);
        draw_image(dc, pictures[i], x > 0 ? x : 0, 0, w, h);
        ReleaseDC(buttons[i], dc);
    }
}

void progress_imp::paint(HWND window) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    if (dc != nullptr && message_area != nullptr) {
        RECT r;
        GetWindowRect(message_area, &r);
        MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
        SetBkMode(dc, TRANSPARENT);
        HFONT text_font = dpi_font ? dpi_font.get() : font;
        HGDIOBJ old_font = text_font != nullptr ? SelectObject(dc, text_font) : nullptr;
        {
            mutex_helper<mutex> lock(&message_lock);
            if (!message.empty())
                DrawTextW(dc, message.c_str(), -1, &r, DT_SINGLELINE | DT_VCENTER | DT_LEFT | DT_NOPREFIX);
        }
        if (old_font != nullptr) SelectObject(dc, old_font);
    }
    EndPaint(window, &ps);
    if (HWND target = bar) UpdateWindow(target);
    draw_buttons();
}

INT_PTR progress_imp::dialog_procedure(HWND window, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
        case WM_SETCURSOR:
            if (hand_cursor == nullptr) hand_cursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32649));
            if (hand_cursor != nullptr && button_under_cursor() != nullptr) {
                SetCursor(hand_cursor);
                SetWindowLongPtrW(window, DWLP_MSGRESULT, TRUE);
                return TRUE;
            }
            return FALSE;
        case WM_CLOSE:
            // Only the user's close is a cancel; stop() closes the window of
            // a run that goes on.
            if (!closing) canceled = true;
            if (running) ShowWindow(window, SW_HIDE);
            return FALSE;
        case WM_LBUTTONDOWN:
            if (!dragging) {
                SetCapture(window);
                GetCursorPos(&last);
                dragging = true;
            }
            return FALSE;
        case WM_MOUSEMOVE:
            if (dragging) {
                POINT now;
                GetCursorPos(&now);
                centre_x += now.x - last.x;
                centre_y += now.y - last.y;
                last = now;
                RECT r;
                GetWindowRect(window, &r);
                int w = r.right - r.left;
                int h = r.bottom - r.top;
                SetWindowPos(window, nullptr, centre_x - w / 2, centre_y - h / 2, 0, 0,
                             SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOREDRAW);
            }
            return FALSE;
        case WM_CAPTURECHANGED:
            // The capture went elsewhere (a message box, say): the drag is over.
            dragging = false;
            return FALSE;
        case WM_LBUTTONUP: {
            if (dragging) {
                dragging = false;
                ReleaseCapture();
            }
            HWND button = button_under_cursor();
            if (button != nullptr && button == close_button) {
                canceled = true;
                ShowWindow(window, SW_HIDE);
            } else if (button != nullptr && button == settings_button) {
                if (connection_settings()) restart.signal();
            }
            return FALSE;
        }
        case WM_ERASEBKGND: {
            Gdiplus::Image* picture = scaled_splash ? scaled_splash.get() : splash_image.get();
            if (picture != nullptr)
                draw_image(reinterpret_cast<HDC>(wparam), picture, 0, 0,
                           static_cast<int>(picture->GetWidth()), static_cast<int>(picture->GetHeight()));
            SetWindowLongPtrW(window, DWLP_MSGRESULT, TRUE);
            return TRUE;
        }
        case wm_get_dpi_scaled_size:
            // The splash window's size at a DPI is the picture's scaled, not
            // what the dialog's font would make of the template.
            if (!splash_image || lparam == 0) return FALSE;
            {
                auto* size = reinterpret_cast<SIZE*>(lparam);
                const int to = static_cast<int>(wparam);
                size->cx = scale_to_dpi(static_cast<int>(splash_image->GetWidth()), to);
                size->cy = scale_to_dpi(static_cast<int>(splash_image->GetHeight()), to);
            }
            SetWindowLongPtrW(window, DWLP_MSGRESULT, TRUE);
            return TRUE;
        case WM_DPICHANGED:
            if (lparam != 0) dpi_changed(window, LOWORD(wparam), *reinterpret_cast<const RECT*>(lparam));
            return TRUE;
        case WM_PAINT:
            paint(window);
            return FALSE;
        case WM_DRAWITEM:
            // The buttons repaint themselves alone at times; their pictures
            // come back with them.
            draw_buttons();
            return TRUE;
        case WM_TIMER:
            redraw_status(window);
            return FALSE;
        default:
            return FALSE;
    }
}

progress* get_progress() {
    static progress_imp instance;
    return &instance;
}

}  // namespace torv
