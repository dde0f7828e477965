// The progress window on the (virtual) screen: what a user sees and what the
// mouse does. Each scenario runs in a process of its own, as the program has
// one progress object whose canceled flag never clears.

#include "interfaces/progress.h"

#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "trace/trace.h"
#include "ui_support.h"

using namespace torv_test;

namespace {

torv::progress* window_object() { return torv::get_progress(); }

// The test splash in a meta description of its own (rectangles as in
// ui_support.h); null when the package could not be read.
std::unique_ptr<torv::meta_data> splash_meta(const bytes& splash = test_splash(),
                                             const std::string& splash_name = "splash.png") {
    return load_meta(test_meta_xml(splash_name), content_zip({{"splash.png", splash}}));
}

// The window up with the test splash; dialog null when it did not come up.
struct shown_window {
    std::unique_ptr<torv::meta_data> meta;
    torv::progress* p = window_object();
    HWND dialog = nullptr;
};

shown_window show_test_splash() {
    shown_window shown;
    shown.meta = splash_meta();
    if (!shown.meta) return shown;
    shown.p->start(shown.meta.get());
    shown.dialog = shown.p->window();
    return shown;
}

HWND bar_of(HWND dialog) {
    HWND bar = GetDlgItem(dialog, 1003);
    return bar != nullptr ? bar : GetDlgItem(dialog, 1001);
}

int child_count(HWND dialog) {
    int n = 0;
    for (HWND c = GetWindow(dialog, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT))
        if (IsWindowVisible(c)) ++n;
    return n;
}

// Lets the window thread draw what it was asked to (the status text waits
// for the next 300 ms tick).
void settle(DWORD ms = 800) { Sleep(ms); }

// Pixels of one screen rectangle, for comparing two moments.
std::vector<COLORREF> pixels(const screenshot& shot, const RECT& r) {
    std::vector<COLORREF> out;
    for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x) out.push_back(shot.at(x, y));
    return out;
}

RECT offset(RECT r, const RECT& by) {
    OffsetRect(&r, by.left, by.top);
    return r;
}

int dark_pixels(const screenshot& shot, const RECT& r) {
    int n = 0;
    for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x) {
            COLORREF c = shot.at(x, y);
            if (c != CLR_INVALID && GetRValue(c) + GetGValue(c) + GetBValue(c) < 200) ++n;
        }
    return n;
}

}  // namespace

TEST(window, bar_alone_without_meta_description) { run_scenario("bar_alone"); }
TEST(window, splash_picture_buttons_text_and_bar) { run_scenario("splash_layout"); }
TEST(window, marquee_follows_pulse_and_position) { run_scenario("marquee"); }
TEST(window, many_messages_one_redraw_with_the_last) { run_scenario("status_text_coalesced"); }
TEST(window, dragging_moves_window_and_centre) { run_scenario("drag"); }
TEST(window, close_button_cancels_and_hides) { run_scenario("close_button"); }
TEST(window, unusable_splash_gives_the_bar_alone) { run_scenario("unusable_splash"); }
TEST(window, start_and_stop_do_not_leak) { run_scenario("cycles"); }
TEST(window, left_running_the_process_still_ends) { run_scenario("left_running"); }

TEST(window_scenario, DISABLED_bar_alone) {
    torv::progress* p = window_object();
    EXPECT_TRUE(p->is_stopped());
    p->start(nullptr);
    ASSERT_FALSE(p->is_stopped());
    HWND dialog = p->window();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(IsWindowVisible(dialog));
    RECT r = screen_rect(dialog);
    // Centred on the screen, a thin bar, and nothing but the bar in it.
    EXPECT_NEAR((r.left + r.right) / 2, GetSystemMetrics(SM_CXSCREEN) / 2, 1);
    EXPECT_NEAR((r.top + r.bottom) / 2, GetSystemMetrics(SM_CYSCREEN) / 2, 1);
    EXPECT_LT(r.bottom - r.top, 20);
    EXPECT_GT(r.right - r.left, 200);
    EXPECT_EQ(child_count(dialog), 1);
    wchar_t class_name[64] = {};
    GetClassNameW(GetWindow(dialog, GW_CHILD), class_name, 64);
    EXPECT_STREQ(class_name, PROGRESS_CLASSW);

    settle(400);
    screenshot before = take_screenshot();
    ASSERT_TRUE(before.valid());
    p->set_message(L"A status text nobody should see");
    settle();
    screenshot after = take_screenshot();
    ASSERT_TRUE(after.valid());
    EXPECT_EQ(pixels(before, r), pixels(after, r)) << "set_message changed the bar-only window";

    // The owner's stop is no cancel: only the user's close is.
    EXPECT_FALSE(p->is_canceled());
    p->stop();
    EXPECT_TRUE(p->is_stopped());
    EXPECT_FALSE(p->is_canceled());
    EXPECT_EQ(p->window(), nullptr);
    EXPECT_FALSE(IsWindow(dialog));
}

TEST(window_scenario, DISABLED_splash_layout) {
    shown_window shown = show_test_splash();
    ASSERT_NE(shown.dialog, nullptr);
    torv::progress* p = shown.p;
    HWND dialog = shown.dialog;
    RECT r = screen_rect(dialog);
    EXPECT_EQ(r.right - r.left, 600);
    EXPECT_EQ(r.bottom - r.top, 400);
    EXPECT_EQ(r.left, GetSystemMetrics(SM_CXSCREEN) / 2 - 300);
    EXPECT_EQ(r.top, GetSystemMetrics(SM_CYSCREEN) / 2 - 200);

    HWND close = GetDlgItem(dialog, 1006), settings = GetDlgItem(dialog, 1007);
    RECT close_r = child_rect(dialog, close), settings_r = child_rect(dialog, settings);
    EXPECT_EQ(close_r.left, 586);
    EXPECT_EQ(close_r.top, 4);
    EXPECT_EQ(settings_r.left, 568);
    EXPECT_EQ(settings_r.top, 4);
    EXPECT_EQ(close_r.right - close_r.left, 10);
    HWND bar = GetDlgItem(dialog, 1003);
    RECT bar_r = child_rect(dialog, bar);
    EXPECT_TRUE(EqualRect(&bar_r, &progress_rect));
    RECT message_r = child_rect(dialog, GetDlgItem(dialog, 1002));
    EXPECT_TRUE(EqualRect(&message_r, &message_rect));

    // Titled (the default title: this meta description has none), with the
    // program's icon.
    wchar_t text[128] = {};
    GetWindowTextW(dialog, text, 128);
    EXPECT_STREQ(text, shown.meta->localized_title().c_str());
    EXPECT_NE(SendMessageW(dialog, WM_GETICON, ICON_BIG, 0), 0);
    EXPECT_NE(SendMessageW(dialog, WM_GETICON, ICON_SMALL, 0), 0);

    p->set_range(100);
    p->set_position(50);
    p->set_message(L"Unpacking MMMM WWWW");
    settle(1000);
    screenshot shot = take_screenshot();
    ASSERT_TRUE(shot.valid());
    save_screenshot_png(std::string(TORV_TEST_BINARY_DIR) + "/ui-splash.png");

    // The picture where the window is: its green corner square, red above,
    // light below.
    EXPECT_TRUE(near_colour(shot.at(r.left + 60, r.top + 60), splash_green, 8));
    EXPECT_TRUE(near_colour(shot.at(r.left + 300, r.top + 150), splash_red, 8));
    EXPECT_TRUE(near_colour(shot.at(r.left + 500, r.top + 270), splash_light, 8));
    EXPECT_TRUE(near_colour(shot.at(r.left + 5, r.top + 395), splash_light, 8));
    // The button pictures: white squares with dark strokes through the middle.
    EXPECT_TRUE(near_colour(shot.at(r.left + 586 + 5, r.top + 4 + 1), RGB(255, 255, 255), 30));
    EXPECT_LT(dark_pixels(shot, offset({586 + 3, 4 + 3, 586 + 7, 4 + 7}, r)), 17);
    EXPECT_GT(dark_pixels(shot, offset({586 + 3, 4 + 3, 586 + 7, 4 + 7}, r)), 3);
    EXPECT_GT(dark_pixels(shot, offset({568 + 3, 4 + 3, 568 + 7, 4 + 7}, r)), 3);
    EXPECT_TRUE(near_colour(shot.at(r.left + 568 + 9, r.top + 4 + 9), splash_red, 8));

    // The status text inside the message rectangle, nowhere else around it.
    RECT text_area = offset(message_rect, r);
    EXPECT_GT(dark_pixels(shot, text_area), 40);
    RECT below = offset({20, 322, 420, 346}, r);
    EXPECT_EQ(dark_pixels(shot, below), 0);

    // The bar at its rectangle, filled to about half.
    int y = r.top + progress_rect.top + 8;
    COLORREF filled = shot.at(r.left + progress_rect.left + 140, y);
    COLORREF empty = shot.at(r.left + progress_rect.left + 420, y);
    EXPECT_FALSE(near_colour(filled, empty, 10));
    EXPECT_FALSE(near_colour(filled, splash_light, 10));
    int edge = -1;
    for (int x = progress_rect.left + 140; x < progress_rect.left + 420; ++x)
        if (!near_colour(shot.at(r.left + x, y), filled, 10)) {
            edge = x;
            break;
        }
    EXPECT_NEAR(edge - progress_rect.left, 280, 14);
    p->stop();
}

TEST(window_scenario, DISABLED_marquee) {
    shown_window shown = show_test_splash();
    ASSERT_NE(shown.dialog, nullptr);
    torv::progress* p = shown.p;
    HWND bar = bar_of(shown.dialog);
    ASSERT_NE(bar, nullptr);
    auto marquee = [&] { return (GetWindowLongPtrW(bar, GWL_STYLE) & PBS_MARQUEE) != 0; };
    EXPECT_FALSE(marquee());
    p->pulse();
    EXPECT_TRUE(marquee());
    p->set_position(3);
    EXPECT_FALSE(marquee());
    settle(100);
    EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 3);
    p->pulse();
    EXPECT_TRUE(marquee());
    p->stop();

    // A new window's bar starts stepped, and the first pulse makes it move
    // again: nothing of the old bar's mode survives stop().
    p->start(shown.meta.get());
    HWND new_bar = bar_of(p->window());
    ASSERT_NE(new_bar, nullptr);
    bar = new_bar;
    EXPECT_FALSE(marquee());
    p->pulse();
    EXPECT_TRUE(marquee());
    p->stop();
}

namespace {

// Counts the drawings of the status line (its owner draws it).
HWND counted_window = nullptr;
volatile LONG status_draw_count = 0;
volatile LONG timer_count = 0;

LRESULT CALLBACK count_status_draws(int code, WPARAM wparam, LPARAM lparam) {
    auto* message = reinterpret_cast<CWPSTRUCT*>(lparam);
    if (code == HC_ACTION && message->hwnd == counted_window && message->message == WM_DRAWITEM &&
        message->lParam != 0 && reinterpret_cast<const DRAWITEMSTRUCT*>(message->lParam)->CtlID == 1002)
        InterlockedIncrement(&status_draw_count);
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

// Counts the ticks of the window's status timer.
LRESULT CALLBACK count_ticks(int code, WPARAM wparam, LPARAM lparam) {
    auto* message = reinterpret_cast<MSG*>(lparam);
    if (code == HC_ACTION && message->hwnd == counted_window && message->message == WM_TIMER)
        InterlockedIncrement(&timer_count);
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

}  // namespace

TEST(window_scenario, DISABLED_status_text_coalesced) {
    shown_window shown = show_test_splash();
    ASSERT_NE(shown.dialog, nullptr);
    torv::progress* p = shown.p;
    HWND dialog = shown.dialog;
    RECT text_area = offset(message_rect, screen_rect(dialog));
    settle(500);
    counted_window = dialog;
    HHOOK hook = SetWindowsHookExW(WH_CALLWNDPROC, &count_status_draws, nullptr,
                                   GetWindowThreadProcessId(dialog, nullptr));
    ASSERT_NE(hook, nullptr);
    HHOOK ticks =
        SetWindowsHookExW(WH_GETMESSAGE, &count_ticks, nullptr, GetWindowThreadProcessId(dialog, nullptr));
    ASSERT_NE(ticks, nullptr);
    // Right after a tick, so that all the texts fall between two ticks.
    LONG seen = timer_count;
    for (int waited = 0; timer_count == seen && waited < 2000; waited += 1) Sleep(1);
    ASSERT_NE(timer_count, seen) << "the status timer does not tick";

    for (int i = 0; i < 100; ++i) p->set_message((L"Step " + std::to_wstring(i)).c_str());
    settle(1000);
    EXPECT_EQ(status_draw_count, 1);
    screenshot last = take_screenshot();
    UnhookWindowsHookEx(ticks);
    UnhookWindowsHookEx(hook);

    p->set_message(L"Something else");
    settle();
    screenshot other = take_screenshot();
    p->set_message(L"Step 99");
    settle();
    screenshot again = take_screenshot();
    ASSERT_TRUE(last.valid() && other.valid() && again.valid());
    EXPECT_NE(pixels(last, text_area), pixels(other, text_area));
    EXPECT_EQ(pixels(last, text_area), pixels(again, text_area)) << "the redraw did not show the last text";
    p->stop();
}

TEST(window_scenario, DISABLED_drag) {
    shown_window shown = show_test_splash();
    ASSERT_NE(shown.dialog, nullptr);
    torv::progress* p = shown.p;
    HWND dialog = shown.dialog;
    settle(300);
    RECT before = screen_rect(dialog);
    int cx = 0, cy = 0;
    p->get_centre(&cx, &cy);
    EXPECT_EQ(cx, GetSystemMetrics(SM_CXSCREEN) / 2);
    EXPECT_EQ(cy, GetSystemMetrics(SM_CYSCREEN) / 2);

    drag_mouse(before.left + 200, before.top + 100, before.left + 280, before.top + 50);
    RECT after = screen_rect(dialog);
    EXPECT_EQ(after.left - before.left, 80);
    EXPECT_EQ(after.top - before.top, -50);
    EXPECT_EQ(after.right - after.left, 600);
    p->get_centre(&cx, &cy);
    EXPECT_EQ(cx, GetSystemMetrics(SM_CXSCREEN) / 2 + 80);
    EXPECT_EQ(cy, GetSystemMetrics(SM_CYSCREEN) / 2 - 50);
    EXPECT_FALSE(p->is_canceled());
    settle(300);
    screenshot shot = take_screenshot();
    ASSERT_TRUE(shot.valid());
    EXPECT_TRUE(near_colour(shot.at(after.left + 60, after.top + 60), splash_green, 8));

    p->stop();
    p->start(shown.meta.get());
    ASSERT_NE(p->window(), nullptr);
    RECT again = screen_rect(p->window());
    EXPECT_TRUE(EqualRect(&again, &after));
    p->stop();
}

TEST(window_scenario, DISABLED_close_button) {
    shown_window shown = show_test_splash();
    ASSERT_NE(shown.dialog, nullptr);
    torv::progress* p = shown.p;
    HWND dialog = shown.dialog;
    settle(300);
    RECT r = screen_rect(dialog);
    // A press and release off the buttons is no click on them.
    click_mouse(r.left + 300, r.top + 100);
    EXPECT_FALSE(p->is_canceled());
    EXPECT_TRUE(IsWindowVisible(dialog));

    // The hand over the buttons only.
    HCURSOR hand = LoadCursorW(nullptr, IDC_HAND);
    auto cursor_at = [](int x, int y) {
        move_mouse(x, y);
        Sleep(100);
        CURSORINFO info{};
        info.cbSize = sizeof(info);
        GetCursorInfo(&info);
        return info.hCursor;
    };
    EXPECT_EQ(cursor_at(r.left + 591, r.top + 9), hand);
    EXPECT_EQ(cursor_at(r.left + 573, r.top + 9), hand);
    EXPECT_NE(cursor_at(r.left + 300, r.top + 100), hand);

    click_mouse(r.left + 591, r.top + 9);
    EXPECT_TRUE(p->is_canceled());
    EXPECT_FALSE(IsWindowVisible(dialog));
    // The thread runs on until the owner stops it.
    EXPECT_FALSE(p->is_stopped());
    EXPECT_TRUE(IsWindow(dialog));
    p->set_position(1);
    p->pulse();
    p->stop();
    EXPECT_TRUE(p->is_stopped());
    EXPECT_FALSE(IsWindow(dialog));
    EXPECT_TRUE(p->is_canceled());
}

TEST(window_scenario, DISABLED_unusable_splash) {
    struct splash_case {
        const char* what;
        std::string name;  // the meta description's splash name
        bytes content;     // the file splash.png in the content archive
    };
    const bytes picture = test_splash();
    const std::vector<splash_case> cases = {
        {"missing", "nothing-here.png", picture},
        {"empty", "splash.png", bytes()},
        {"not a picture", "splash.png", to_bytes("this is text, not a PNG picture")},
        {"cut short", "splash.png", bytes(picture.begin(), picture.begin() + 60)},
    };
    torv::progress* p = window_object();
    for (const splash_case& c : cases) {
        SCOPED_TRACE(c.what);
        auto meta = splash_meta(c.content, c.name);
        ASSERT_NE(meta, nullptr);
        p->start(meta.get());
        ASSERT_FALSE(p->is_stopped());
        HWND dialog = p->window();
        ASSERT_NE(dialog, nullptr);
        RECT r = screen_rect(dialog);
        EXPECT_LT(r.bottom - r.top, 20);
        EXPECT_EQ(child_count(dialog), 1);
        EXPECT_EQ(GetDlgItem(dialog, 1006), nullptr);
        p->stop();
    }
}

TEST(window_scenario, DISABLED_left_running) {
    shown_window shown = show_test_splash();
    ASSERT_NE(shown.dialog, nullptr);
    shown.p->set_message(L"never stopped");
    // The meta description goes first (the window no longer needs it), then
    // the process ends with the window up.
}

TEST(window_scenario, DISABLED_cycles) {
    auto meta = splash_meta();
    ASSERT_NE(meta, nullptr);
    torv::progress* p = window_object();
    // The first cycle loads what stays for good (GDI+, the icon, fonts).
    p->start(meta.get());
    p->stop();
    DWORD handles_before = 0, handles_after = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handles_before);
    DWORD gdi_before = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
    DWORD user_before = GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS);
    for (int i = 0; i < 50; ++i) {
        p->start(meta.get());
        ASSERT_FALSE(p->is_stopped());
        p->set_message(L"cycle");
        p->pulse();
        p->stop();
    }
    GetProcessHandleCount(GetCurrentProcess(), &handles_after);
    EXPECT_LE(handles_after, handles_before + 2);
    EXPECT_LE(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS), gdi_before + 2);
    EXPECT_LE(GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS), user_before + 2);
    std::printf("handles %lu -> %lu, GDI objects %lu\n", handles_before, handles_after, gdi_before);
}
