#include <iterator>

#include "l10n/catalog.h"
#include "ui/dpi.h"
#include "ui/progress_window.h"
#include "ui/resource.h"

namespace torv {
namespace {

// The buttons' pictures, made for 100, 150 and 200 %.
const face_picture close_pictures[] = {{10, IDP_CLOSE}, {15, IDP_CLOSE_150}, {20, IDP_CLOSE_200}};
const face_picture settings_pictures[] = {{10, IDP_SETTINGS}, {15, IDP_SETTINGS_150}, {20, IDP_SETTINGS_200}};
// The buttons' side in pixels at 96 DPI.
const int button_side = 10;

}  // namespace

HWND progress_imp::create_splash_window() {
    std::wstring name = message_by_name(meta->splash.c_str());
    unsigned size = 0;
    if (!meta->read_archive_file(name.c_str(), &size) || size == 0) return nullptr;
    start_gdiplus();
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
    // A status given before the window came up is in its first frame.
    if (message_area != nullptr && message_changed.exchange(false)) {
        mutex_helper<mutex> lock(&message_lock);
        SetWindowTextW(message_area, message.c_str());
    }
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
    const int side = px(button_side);
    SetWindowPos(close_button, nullptr, w - px(14), px(4), side, side, flags);
    SetWindowPos(settings_button, nullptr, w - px(32), px(4), side, side, flags);
    const meta_rect& m = message_place;
    SetWindowPos(message_area, nullptr, px(m.x), px(m.y), px(m.w), px(m.h), flags);
    const meta_rect& p = progress_place;
    SetWindowPos(GetDlgItem(window, IDC_SPLASH_BAR), nullptr, px(p.x), px(p.y), px(p.w), px(p.h), flags);
    // Everything the first paint needs is made here, before the window is
    // shown: the paints themselves only copy.
    frame.draw(splash_image.get(), w, h);
    close_face = button_face(close_pictures, std::size(close_pictures), side);
    settings_face = button_face(settings_pictures, std::size(settings_pictures), side);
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
