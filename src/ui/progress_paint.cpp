#include "ui/dpi.h"
#include "ui/progress_window.h"

namespace torv {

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

}  // namespace torv
