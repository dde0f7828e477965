#include "ui/dpi.h"
#include "ui/progress_window.h"
#include "ui/resource.h"

namespace torv {

// The status line takes the new text as its own, which screen readers read
// and which it draws (draw_item).
void progress_imp::redraw_status(HWND window) {
    last_status_redraw = GetTickCount();
    if (!message_changed.exchange(false) || !splash_image || message_area == nullptr || window == nullptr)
        return;
    std::wstring text;
    {
        mutex_helper<mutex> lock(&message_lock);
        text = message;
    }
    // The static draws its new text itself, at once or when next painted.
    SetWindowTextW(message_area, text.c_str());
    UpdateWindow(message_area);
}

void progress_imp::cancel_by_user(HWND window) {
    canceled = true;
    ShowWindow(window, SW_HIDE);
}

HWND progress_imp::button_under_cursor() {
    HWND window = dialog;
    if (window == nullptr || (close_button == nullptr && settings_button == nullptr)) return nullptr;
    POINT point;
    if (!GetCursorPos(&point) || !ScreenToClient(window, &point)) return nullptr;
    HWND child = ChildWindowFromPointEx(window, point, CWP_SKIPINVISIBLE);
    return child == close_button || child == settings_button ? child : nullptr;
}

void progress_imp::draw_splash_part(HDC dc, int x, int y, int w, int h) {
    if (frame.valid()) {
        frame.copy_part(dc, x, y, w, h);
    } else if (splash_image) {
        // No frame could be made: the picture is scaled on each paint.
        draw_image(dc, splash_image.get(), -x, -y,
                   scale_to_dpi(static_cast<int>(splash_image->GetWidth()), dpi),
                   scale_to_dpi(static_cast<int>(splash_image->GetHeight()), dpi));
    }
}

void progress_imp::draw_item(const DRAWITEMSTRUCT& item) {
    HWND window = dialog;
    if (window == nullptr || item.hwndItem == nullptr) return;
    const RECT& r = item.rcItem;
    const int w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0) return;
    // Drawn whole off the screen, then copied: the text never flickers.
    HDC screen = item.hDC;
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, w, h);
    if (dc == nullptr || bitmap == nullptr) {
        if (bitmap != nullptr) DeleteObject(bitmap);
        if (dc != nullptr) DeleteDC(dc);
        return;
    }
    HGDIOBJ old_bitmap = SelectObject(dc, bitmap);
    RECT place;
    GetWindowRect(item.hwndItem, &place);
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&place), 2);
    draw_splash_part(dc, place.left, place.top, w, h);

    if (item.CtlID == IDC_MESSAGE) {
        wchar_t text[1024];
        const int length = GetWindowTextW(item.hwndItem, text, 1024);
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, status_colour);
        HFONT text_font = dpi_font ? dpi_font.get() : font;
        HGDIOBJ old_font = text_font != nullptr ? SelectObject(dc, text_font) : nullptr;
        RECT all{0, 0, w, h};
        if (length > 0) DrawTextW(dc, text, length, &all, DT_SINGLELINE | DT_VCENTER | DT_LEFT | DT_NOPREFIX);
        if (old_font != nullptr) SelectObject(dc, old_font);
    } else {
        // The face is made for this DPI's size: drawn as it is.
        Gdiplus::Image* face = item.CtlID == IDC_CLOSE ? close_face.get() : settings_face.get();
        if (face != nullptr) {
            const int fw = static_cast<int>(face->GetWidth()), fh = static_cast<int>(face->GetHeight());
            draw_image(dc, face, w - fw > 0 ? w - fw : 0, 0, fw, fh);
        }
        // The keyboard's place, once the keyboard is used.
        if (focus_shown && (item.itemState & ODS_FOCUS) != 0 && (item.itemState & ODS_NOFOCUSRECT) == 0) {
            RECT all{0, 0, w, h};
            DrawFocusRect(dc, &all);
        }
    }
    BitBlt(screen, r.left, r.top, w, h, dc, 0, 0, SRCCOPY);
    SelectObject(dc, old_bitmap);
    DeleteObject(bitmap);
    DeleteDC(dc);
}

void progress_imp::paint(HWND window) {
    PAINTSTRUCT ps;
    BeginPaint(window, &ps);
    EndPaint(window, &ps);
    if (HWND target = bar) UpdateWindow(target);
}

}  // namespace torv
