// The progress window on screens of other densities: laid out for the DPI,
// at start (the system's DPI, LogPixels of the prefix) and when the system
// reports a move to a monitor of another DPI (WM_DPICHANGED).

#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include <cstdlib>
#include <string>
#include <vector>

#include "interfaces/progress.h"
#include "ui_support.h"

using namespace torv_test;

namespace {

// A picture half the size of the usual test splash, so that it still fits
// the screen at 200 %: red above y 125, light below, a green square at
// (20, 20)-(40, 40).
bytes half_splash() {
    return make_png(300, 200, [](int x, int y) {
        if (x >= 20 && x < 40 && y >= 20 && y < 40) return rgba{30, 170, 60, 255};
        return y < 125 ? rgba{200, 40, 40, 255} : rgba{230, 230, 200, 255};
    });
}
constexpr int splash_w = 300, splash_h = 200;
constexpr RECT message_place{10, 140, 210, 160};   // x 10, y 140, w 200, h 20
constexpr RECT progress_place{10, 175, 290, 183};  // x 10, y 175, w 280, h 8

std::unique_ptr<torv::meta_data> half_splash_meta(const std::string& more = "") {
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<meta>\n  <splash>half.png</splash>\n"
        "  <message x=\"10\" y=\"140\" w=\"200\" h=\"20\"/>\n"
        "  <progress x=\"10\" y=\"175\" w=\"280\" h=\"8\"/>\n" +
        more + "</meta>\n";
    return load_meta(xml, content_zip({{"half.png", half_splash()}}));
}

// The window up with the half-size splash; dialog null when it did not come
// up.
struct shown_half_splash {
    std::unique_ptr<torv::meta_data> meta = half_splash_meta();
    torv::progress* p = torv::get_progress();
    HWND dialog = nullptr;
};

shown_half_splash show_half_splash() {
    shown_half_splash shown;
    if (!shown.meta) return shown;
    shown.p->start(shown.meta.get());
    shown.dialog = shown.p->window();
    return shown;
}

int scaled(int length, int dpi) { return MulDiv(length, dpi, 96); }

// The close button of the window at dpi, on the screen: at 96 DPI a square
// of 10 pixels, 14 from the window's right edge and 4 from its top.
RECT close_button_on_screen(const RECT& window, int dpi) {
    const int left = window.left + scaled(splash_w, dpi) - scaled(14, dpi), top = window.top + scaled(4, dpi);
    return RECT{left, top, left + scaled(10, dpi), top + scaled(10, dpi)};
}

// The dark colour of the buttons' strokes.
constexpr COLORREF cross_dark = RGB(40, 44, 52);

RECT scaled(const RECT& r, int dpi) {
    return RECT{scaled(r.left, dpi), scaled(r.top, dpi), scaled(r.right, dpi), scaled(r.bottom, dpi)};
}

int screen_dpi() {
    HDC screen = GetDC(nullptr);
    int dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    return dpi;
}

// What must hold of a splash window laid out for dpi.
void expect_splash_layout(HWND dialog, int dpi) {
    RECT r = screen_rect(dialog);
    const int w = scaled(splash_w, dpi), h = scaled(splash_h, dpi);
    EXPECT_EQ(r.right - r.left, w);
    EXPECT_EQ(r.bottom - r.top, h);
    RECT close_r = child_rect(dialog, GetDlgItem(dialog, 1006));
    RECT settings_r = child_rect(dialog, GetDlgItem(dialog, 1007));
    RECT close_expected{w - scaled(14, dpi), scaled(4, dpi), w - scaled(4, dpi), scaled(14, dpi)};
    RECT settings_expected{w - scaled(32, dpi), scaled(4, dpi), w - scaled(22, dpi), scaled(14, dpi)};
    EXPECT_TRUE(EqualRect(&close_r, &close_expected));
    EXPECT_TRUE(EqualRect(&settings_r, &settings_expected));
    RECT message_r = child_rect(dialog, GetDlgItem(dialog, 1002));
    RECT message_expected = scaled(message_place, dpi);
    EXPECT_TRUE(EqualRect(&message_r, &message_expected));
    RECT bar_r = child_rect(dialog, GetDlgItem(dialog, 1003));
    RECT bar_expected = scaled(progress_place, dpi);
    EXPECT_TRUE(EqualRect(&bar_r, &bar_expected));
}

// The picture fills the window at dpi: its corners, its green square scaled
// (and nothing of it left where the square would be unscaled), the red and
// light halves meeting at the scaled line.
void expect_splash_filled(const screenshot& shot, const RECT& r, int dpi) {
    auto at = [&](int x, int y) { return shot.at(r.left + scaled(x, dpi), r.top + scaled(y, dpi)); };
    const int w = r.right - r.left, h = r.bottom - r.top;
    EXPECT_TRUE(near_colour(shot.at(r.left + 2, r.top + 2), splash_red, 12));
    EXPECT_TRUE(near_colour(shot.at(r.right - 3, r.bottom - 3), splash_light, 12));
    EXPECT_TRUE(near_colour(shot.at(r.left + 2, r.top + h - 3), splash_light, 12));
    EXPECT_TRUE(near_colour(shot.at(r.left + w / 2, r.top + scaled(120, dpi)), splash_red, 12));
    EXPECT_TRUE(near_colour(shot.at(r.left + w / 2, r.top + scaled(130, dpi)), splash_light, 12));
    EXPECT_TRUE(near_colour(at(22, 22), splash_green, 12));
    EXPECT_TRUE(near_colour(at(38, 38), splash_green, 12));
    EXPECT_TRUE(near_colour(at(44, 30), splash_red, 12));
}

// The close button's cross at dpi, seen on the screen: how many of the
// pixels inside its white square are the cross's dark colour, and how many
// lie between white and dark (its edges, smoothed). Strokes drawn for the
// scale are mostly solid with an edge a pixel wide; a small picture
// enlarged gives blurred or doubled edges, more of them than solid pixels.
struct cross_pixels {
    int dark = 0;
    int between = 0;
};

cross_pixels close_cross(const screenshot& shot, const RECT& window, int dpi) {
    const RECT button = close_button_on_screen(window, dpi);
    // The square's rounded corners are left out: they blend with the splash.
    const int inset = scaled(2, dpi) - 1;
    cross_pixels seen;
    for (int y = button.top + inset; y < button.bottom - inset; ++y)
        for (int x = button.left + inset; x < button.right - inset; ++x) {
            const COLORREF c = shot.at(x, y);
            if (near_colour(c, cross_dark, 20))
                ++seen.dark;
            else if (!near_colour(c, RGB(255, 255, 255), 20))
                ++seen.between;
        }
    return seen;
}

// How many rows of the rectangle hold dark (text) pixels.
int text_rows(const screenshot& shot, const RECT& r) {
    int rows = 0;
    for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x) {
            COLORREF c = shot.at(x, y);
            if (c != CLR_INVALID && GetRValue(c) + GetGValue(c) + GetBValue(c) < 200) {
                ++rows;
                break;
            }
        }
    return rows;
}

// Sets the DPI of the prefix's screen (HKCU\Control Panel\Desktop LogPixels)
// for the programs started meanwhile, and puts back what was there.
class system_dpi {
public:
    explicit system_dpi(DWORD dpi) {
        if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", 0, nullptr, 0,
                            KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
            key = nullptr;
            return;
        }
        DWORD size = static_cast<DWORD>(old.size());
        had = RegQueryValueExW(key, L"LogPixels", nullptr, &old_type, old.data(), &size) == ERROR_SUCCESS;
        old.resize(had ? size : 0);
        set = RegSetValueExW(key, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dpi),
                             sizeof(dpi)) == ERROR_SUCCESS;
    }
    ~system_dpi() {
        if (key == nullptr) return;
        if (had)
            RegSetValueExW(key, L"LogPixels", 0, old_type, old.data(), static_cast<DWORD>(old.size()));
        else
            RegDeleteValueW(key, L"LogPixels");
        RegCloseKey(key);
    }
    system_dpi(const system_dpi&) = delete;
    system_dpi& operator=(const system_dpi&) = delete;
    bool set = false;

private:
    HKEY key = nullptr;
    bool had = false;
    DWORD old_type = REG_NONE;
    std::vector<BYTE> old = std::vector<BYTE>(64);
};

// Runs the scenario at 100, 150 and 200 %: the prefix's DPI set for it,
// and named to it in TORV_TEST_DPI.
void run_scenario_at_each_dpi(const std::string& name) {
    for (DWORD dpi : {96u, 144u, 192u}) {
        SCOPED_TRACE(dpi);
        system_dpi setting(dpi);
        ASSERT_TRUE(setting.set);
        ASSERT_TRUE(SetEnvironmentVariableW(L"TORV_TEST_DPI", std::to_wstring(dpi).c_str()));
        run_scenario(name);
    }
    SetEnvironmentVariableW(L"TORV_TEST_DPI", nullptr);
}

// The DPI that run_scenario_at_each_dpi gave, after checking that it
// reached this process.
int scenario_dpi() {
    const char* wanted = std::getenv("TORV_TEST_DPI");
    EXPECT_NE(wanted, nullptr);
    const int dpi = wanted != nullptr ? std::atoi(wanted) : 0;
    EXPECT_EQ(screen_dpi(), dpi) << "the prefix's LogPixels did not reach this process";
    return dpi;
}

}  // namespace

// The window at 100 %, 150 % and 200 %: at 200 % twice the size,
// everything in it at twice its place, the picture filling it and the text
// in a font twice as tall.
TEST(window, layout_follows_the_system_dpi) { run_scenario_at_each_dpi("dpi_layout"); }

// The window appears painted, at every DPI: the screen taken the moment
// its X window is mapped shows the splash, the status text given before
// the start, the buttons and the bar, never a black (unpainted) window.
TEST(window, first_frame_is_painted_when_the_window_appears) { run_scenario_at_each_dpi("first_frame"); }

TEST(window, follows_a_move_to_a_monitor_of_another_dpi) { run_scenario("dpi_changed"); }

TEST(window_scenario, DISABLED_dpi_layout) {
    const int dpi = scenario_dpi();
    ASSERT_FALSE(HasFailure());
    shown_half_splash shown = show_half_splash();
    ASSERT_NE(shown.dialog, nullptr);
    torv::progress* p = shown.p;
    HWND dialog = shown.dialog;
    RECT r = screen_rect(dialog);
    EXPECT_EQ((r.left + r.right) / 2, GetSystemMetrics(SM_CXSCREEN) / 2);
    EXPECT_EQ((r.top + r.bottom) / 2, GetSystemMetrics(SM_CYSCREEN) / 2);
    expect_splash_layout(dialog, dpi);

    p->set_range(100);
    p->set_position(50);
    p->set_message(L"Unpacking MMMM WWWW gjpqy");
    Sleep(1000);
    screenshot shot = take_screenshot();
    ASSERT_TRUE(shot.valid());
    save_screenshot_png(std::string(TORV_TEST_BINARY_DIR) + "/ui-splash-" + std::to_string(dpi) + "dpi.png");
    expect_splash_filled(shot, r, dpi);
    // "MS Shell Dlg" at 8 pt is 11 pixels high at 96 DPI; with its
    // descenders the text covers most of that, and twice as much at 192.
    RECT text_area = scaled(message_place, dpi);
    OffsetRect(&text_area, r.left, r.top);
    const int rows = text_rows(shot, text_area);
    EXPECT_GE(rows, scaled(8, dpi));
    EXPECT_LE(rows, scaled(15, dpi));
    // From 150 % on, the close button's cross is drawn for the scale:
    // solid strokes (40 pixels and more of its face at 200 %), each edge a
    // pixel wide. (At 100 % strokes under two pixels wide are mostly edge.)
    if (dpi >= 144) {
        const cross_pixels cross = close_cross(shot, r, dpi);
        EXPECT_GE(cross.dark, scaled(scaled(10, dpi), dpi)) << "strokes too thin or blurred";
        EXPECT_LT(cross.between, cross.dark) << "edges wider than the strokes: an enlarged picture";
    }

    // The bar filled to half of its scaled width.
    const int y = r.top + scaled(179, dpi);
    COLORREF filled = shot.at(r.left + scaled(10 + 70, dpi), y);
    COLORREF empty = shot.at(r.left + scaled(10 + 210, dpi), y);
    EXPECT_FALSE(near_colour(filled, empty, 10));
    p->stop();
}

TEST(window_scenario, DISABLED_first_frame) {
    const int dpi = scenario_dpi();
    ASSERT_FALSE(HasFailure());
    auto meta = half_splash_meta("  <title>torv first frame</title>\n");
    ASSERT_NE(meta, nullptr);
    screenshot_at_mapping watcher("torv first frame", std::string(TORV_TEST_BINARY_DIR) + "/ui-first-frame-" +
                                                          std::to_string(dpi) + "dpi.png");
    ASSERT_TRUE(watcher.armed());
    torv::progress* p = torv::get_progress();
    p->set_message(L"Unpacking MMMM WWWW gjpqy");
    p->start(meta.get());
    HWND dialog = p->window();
    ASSERT_NE(dialog, nullptr);
    const screenshot shot = watcher.take();
    ASSERT_TRUE(shot.valid()) << "the screen was not taken when the window appeared";
    const RECT r = screen_rect(dialog);
    // The picture, everywhere it is checked; the message area the splash
    // with the status text over it; the close button's white face and the
    // splash beside the settings button's stroke; the bar's empty track.
    expect_splash_filled(shot, r, dpi);
    RECT text_area = scaled(message_place, dpi);
    OffsetRect(&text_area, r.left, r.top);
    EXPECT_GE(text_rows(shot, text_area), scaled(8, dpi)) << "no status text in the first frame";
    int splash_under_text = 0;
    for (int y = text_area.top; y < text_area.bottom; ++y)
        for (int x = text_area.left; x < text_area.right; ++x)
            splash_under_text += near_colour(shot.at(x, y), splash_light, 12);
    EXPECT_GT(splash_under_text, (text_area.right - text_area.left) * (text_area.bottom - text_area.top) / 2)
        << "the message area is not drawn";
    const RECT close = close_button_on_screen(r, dpi);
    EXPECT_TRUE(near_colour(shot.at((close.left + close.right) / 2, close.top + 1), RGB(255, 255, 255), 30));
    const int settings_offset = scaled(18, dpi);  // the settings button is 18 pixels left of the close
    EXPECT_TRUE(near_colour(shot.at(close.right - 2 - settings_offset, close.bottom - 2), splash_red, 12))
        << "the settings button is not drawn";
    const COLORREF track = shot.at(r.left + scaled(progress_place.right - 10, dpi),
                                   r.top + scaled((progress_place.top + progress_place.bottom) / 2, dpi));
    EXPECT_FALSE(near_colour(track, RGB(0, 0, 0), 30)) << "the bar is not drawn";
    p->stop();
}

TEST(window_scenario, DISABLED_dpi_changed) {
    ASSERT_EQ(screen_dpi(), 96) << "the prefix is expected at 96 DPI";
    shown_half_splash shown = show_half_splash();
    ASSERT_NE(shown.dialog, nullptr);
    torv::progress* p = shown.p;
    HWND dialog = shown.dialog;
    const RECT first = screen_rect(dialog);
    expect_splash_layout(dialog, 96);

    // Asked for its size at 150 %, the window answers the picture's scaled
    // size, not what its template's font would make of it.
    SIZE size{0, 0};
    const UINT get_dpi_scaled_size = 0x02E4;
    EXPECT_EQ(SendMessageW(dialog, get_dpi_scaled_size, 144, reinterpret_cast<LPARAM>(&size)), TRUE);
    EXPECT_EQ(size.cx, 450);
    EXPECT_EQ(size.cy, 300);

    // Moved to a monitor at 200 %: the system suggests a rectangle (about the
    // same centre, twice the size); the window takes it and lays itself out.
    RECT suggested{first.left - 150, first.top - 100, first.left + 450, first.top + 300};
    SendMessageW(dialog, WM_DPICHANGED, MAKEWPARAM(192, 192), reinterpret_cast<LPARAM>(&suggested));
    RECT now = screen_rect(dialog);
    EXPECT_TRUE(EqualRect(&now, &suggested));
    expect_splash_layout(dialog, 192);
    int cx = 0, cy = 0;
    p->get_centre(&cx, &cy);
    EXPECT_EQ(cx, (suggested.left + suggested.right) / 2);
    EXPECT_EQ(cy, (suggested.top + suggested.bottom) / 2);
    Sleep(500);
    screenshot shot = take_screenshot();
    ASSERT_TRUE(shot.valid());
    expect_splash_filled(shot, now, 192);

    // And back.
    SendMessageW(dialog, WM_DPICHANGED, MAKEWPARAM(96, 96), reinterpret_cast<LPARAM>(&first));
    now = screen_rect(dialog);
    EXPECT_TRUE(EqualRect(&now, &first));
    expect_splash_layout(dialog, 96);
    Sleep(500);
    shot = take_screenshot();
    ASSERT_TRUE(shot.valid());
    expect_splash_filled(shot, now, 96);
    p->stop();

    // The bar alone takes the suggested rectangle, its bar all of it.
    p->start(nullptr);
    dialog = p->window();
    ASSERT_NE(dialog, nullptr);
    RECT bar_first = screen_rect(dialog);
    RECT bar_suggested{bar_first.left, bar_first.top, bar_first.left + 2 * (bar_first.right - bar_first.left),
                       bar_first.top + 2 * (bar_first.bottom - bar_first.top)};
    SendMessageW(dialog, WM_DPICHANGED, MAKEWPARAM(192, 192), reinterpret_cast<LPARAM>(&bar_suggested));
    now = screen_rect(dialog);
    EXPECT_TRUE(EqualRect(&now, &bar_suggested));
    RECT bar_r = screen_rect(GetDlgItem(dialog, 1001));
    EXPECT_TRUE(EqualRect(&bar_r, &bar_suggested));
    p->stop();
}
