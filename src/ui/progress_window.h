#pragma once

// The progress window's object, shared by the files that make it up:
// progress.cpp (the operations that any thread calls), progress_thread.cpp
// (the window thread, its loop and the dialog procedure),
// progress_layout.cpp (the windows made and placed for a DPI) and
// progress_paint.cpp (the drawing).

// clang-format off
#include <windows.h>
#include <commctrl.h>
#include <objidl.h>
#include <gdiplus.h>
#include <shlobj.h>
// clang-format on

#include <atomic>
#include <climits>
#include <string>

#include "interfaces/progress.h"
#include "package/meta_data.h"
#include "primitives/event.h"
#include "primitives/handle.h"
#include "primitives/mutex.h"
#include "ui/dialog_proc.h"
#include "ui/progress_pictures.h"

namespace torv {

const UINT_PTR status_timer = 0;
const UINT status_period_ms = 300;
// How long stop() waits for the window thread. A thread held in a nested
// loop (the connection dialog) cannot answer; it is then left to end on its
// own, which it does once that loop returns.
const DWORD stop_wait_ms = 5000;
// While stop() waits, it wakes the window thread's loop this often: a
// posted message can be eaten by a nested loop or fail to be posted.
const DWORD stop_nudge_ms = 100;
// Declared for Windows 10 (1703) on, which the build does not target.
const UINT wm_get_dpi_scaled_size = 0x02E4;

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
    void set_message_by_name(const wchar_t* key) override;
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
    // Shows the window with its first frame painted, never unpainted.
    void show_first_frame(HWND window);
    void run_message_loop();
    // Waits for the ready event, or for the end of the window thread, which
    // may never signal it (it could not start or it died).
    void wait_for_window_thread();
    // Waits at most stop_wait_ms for the window thread to end, waking its
    // loop meanwhile; true when it ended.
    bool wait_for_window_end();
    INT_PTR dialog_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    void paint(HWND window);
    // Copies the part (x, y, w, h) of the window's picture to (0, 0) of dc.
    void draw_splash_part(HDC dc, int x, int y, int w, int h);
    // Gives the status line its new text (it then draws itself).
    void redraw_status(HWND window);
    // The owner-drawn children: the status line and the two buttons, each
    // over the part of the picture under it.
    void draw_item(const DRAWITEMSTRUCT& item);
    // The user's cancel: the close button, Esc or the window's close.
    void cancel_by_user(HWND window);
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
    // Window thread only: the DPI the window is laid out for, the splash
    // drawn at that DPI's size (the frame every paint copies from), the
    // buttons' faces and the status text's font at that DPI, and the
    // rectangles of the meta description in the picture's pixels (the meta
    // description may be gone when the DPI changes).
    int dpi = 96;
    frame_bitmap frame;
    image_ptr close_face;
    image_ptr settings_face;
    font_ptr dpi_font;
    meta_rect message_place{};
    meta_rect progress_place{};
    // The status text's colour: the meta description's, else black or
    // white against the picture under it.
    COLORREF status_colour = RGB(0, 0, 0);
    // Given to start, not owned; read by the window thread while start waits.
    meta_data* meta = nullptr;
    // The caption of prompts, taken at start: the meta description may be
    // gone by the time a prompt is shown.
    std::wstring title;
    bool has_title = false;
    mutex message_lock;
    std::wstring message;  // guarded by message_lock
    bool dragging = false;
    // Window thread only: the keyboard has moved the focus, which the
    // buttons then show.
    bool focus_shown = false;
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

}  // namespace torv
