#include "ui/dpi.h"
#include "ui/progress_window.h"
#include "ui/resource.h"

namespace torv {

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
    show_first_frame(made);
    running = true;
    SetEvent(ready.get());
    run_message_loop();
}

void progress_imp::show_first_frame(HWND window) {
    // A layered window appears only once its attributes are set: it is
    // painted before, from pictures made already, and comes up with its
    // frame. (A plain window is on the screen first and painted after; Wine
    // shows it black meanwhile, for as long as the paint takes.)
    const LONG extended = GetWindowLongW(window, GWL_EXSTYLE);
    SetWindowLongW(window, GWL_EXSTYLE, extended | WS_EX_LAYERED);
    ShowWindow(window, SW_SHOW);
    RedrawWindow(window, nullptr, nullptr,
                 RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW | RDW_ERASENOW);
    GdiFlush();
    // Should the attributes not take, the window is made plain again, or it
    // would never appear.
    if (!SetLayeredWindowAttributes(window, 0, 255, LWA_ALPHA)) SetWindowLongW(window, GWL_EXSTYLE, extended);
}

void progress_imp::run_message_loop() {
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        // The dialog's keyboard: Tab between the buttons, Space and Enter
        // press them, Esc cancels (IDCANCEL).
        HWND window = dialog;
        // The focus is shown once the keyboard moves it, as Windows does.
        if (msg.message == WM_KEYDOWN && !focus_shown &&
            (msg.wParam == VK_TAB || (msg.wParam >= VK_LEFT && msg.wParam <= VK_DOWN))) {
            focus_shown = true;
            if (close_button != nullptr) InvalidateRect(close_button, nullptr, FALSE);
            if (settings_button != nullptr) InvalidateRect(settings_button, nullptr, FALSE);
        }
        if (window == nullptr || !IsDialogMessageW(window, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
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
    focus_shown = false;
    font = nullptr;
    dpi_font.reset();
    dragging = false;
    frame.reset();
    splash_image.reset();
    close_face.reset();
    settings_face.reset();
    SetEvent(ready.get());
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
            // Handled: the dialog's default would send IDCANCEL, a cancel
            // also for stop()'s close.
            return TRUE;
        case WM_COMMAND:
            // The buttons, pressed with the mouse or the keyboard, and Esc.
            // A second click soon after the first is a double click to an
            // owner-drawn button, and still a press.
            if (HIWORD(wparam) != BN_CLICKED && HIWORD(wparam) != BN_DOUBLECLICKED) return FALSE;
            if (LOWORD(wparam) == IDCANCEL || LOWORD(wparam) == IDC_CLOSE) {
                cancel_by_user(window);
            } else if (LOWORD(wparam) == IDC_SETTINGS) {
                if (connection_settings()) restart.signal();
            }
            return TRUE;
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
        case WM_LBUTTONUP:
            // The buttons take their own clicks (WM_COMMAND).
            if (dragging) {
                dragging = false;
                ReleaseCapture();
            }
            return FALSE;
        case WM_ERASEBKGND: {
            RECT client;
            GetClientRect(window, &client);
            draw_splash_part(reinterpret_cast<HDC>(wparam), 0, 0, client.right, client.bottom);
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
        case WM_CTLCOLORBTN:
            // The buttons draw the picture under them themselves: no fill
            // before (it would flash).
            return reinterpret_cast<INT_PTR>(GetStockObject(NULL_BRUSH));
        case WM_DRAWITEM:
            if (lparam == 0) return FALSE;
            draw_item(*reinterpret_cast<const DRAWITEMSTRUCT*>(lparam));
            return TRUE;
        case WM_TIMER:
            redraw_status(window);
            return FALSE;
        default:
            return FALSE;
    }
}

}  // namespace torv
