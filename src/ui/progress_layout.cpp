#include "l10n/catalog.h"
#include "ui/dpi.h"
#include "ui/progress_window.h"
#include "ui/resource.h"

namespace torv {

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
    // The buttons' names are what screen readers announce for them.
    if (close_button != nullptr) SetWindowTextW(close_button, message_by_name(L"button_cancel"));
    if (settings_button != nullptr)
        SetWindowTextW(settings_button, message_by_name(L"button_connection_settings"));
    const std::int32_t given = meta->message_color;
    status_colour = given >= 0 ? RGB((given >> 16) & 0xFF, (given >> 8) & 0xFF, given & 0xFF)
                               : contrasting_text_colour(splash_image.get(), message_place.x, message_place.y,
                                                         message_place.w, message_place.h);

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

}  // namespace torv
