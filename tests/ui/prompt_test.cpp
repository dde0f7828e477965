// Prompts and the connection-settings dialog, answered on the screen as a
// user would answer them.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "interfaces/progress.h"
#include "l10n/catalog.h"
#include "package/localization.h"
#include "support/message_boxes.h"
#include "support/trace_lines.h"
#include "trace/trace.h"
#include "ui_support.h"

using namespace torv_test;

namespace {

// Gives an empty string for a variable that is unset, empty or too long. On success the call
// returns the length without the terminator, and for a short buffer the size needed with it: 255
// characters give 255 and pass, 256 characters give 257 and are refused.
std::wstring environment(const wchar_t* name) {
    wchar_t value[256] = {};
    DWORD n = GetEnvironmentVariableW(name, value, 256);
    return n > 0 && n < 256 ? value : L"";
}

// Puts the tests' stand-in for inetcpl.cpl into the prefix's system
// directory for the life of the object (the system's own comes back after),
// and makes processes started meanwhile prefer it to Wine's built-in one.
class stand_in_connection_dialog {
public:
    stand_in_connection_dialog() {
        wchar_t system[MAX_PATH] = {};
        GetSystemDirectoryW(system, MAX_PATH);
        target = std::wstring(system) + L"\\inetcpl.cpl";
        backup = target + L".torv-test";
        // The original is moved aside rather than overwritten. The move fails when there is none,
        // and had_original then keeps the destructor from restoring anything.
        had_original = MoveFileExW(target.c_str(), backup.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
        placed = CopyFileW(wine_path(TORV_CONNECTION_DIALOG).c_str(), target.c_str(), FALSE) != FALSE;
        overrides = environment(L"WINEDLLOVERRIDES");
        // Entries in the variable are separated by semicolons, so existing overrides are kept:
        // "a=b" becomes "a=b;inetcpl.cpl=n". The n asks for the native file only.
        std::wstring ours = overrides.empty() ? L"inetcpl.cpl=n" : overrides + L";inetcpl.cpl=n";
        SetEnvironmentVariableW(L"WINEDLLOVERRIDES", ours.c_str());
    }
    ~stand_in_connection_dialog() {
        // A null value removes the variable, so one that was unset before is unset again and not
        // merely empty.
        SetEnvironmentVariableW(L"WINEDLLOVERRIDES", overrides.empty() ? nullptr : overrides.c_str());
        DeleteFileW(target.c_str());
        if (had_original) MoveFileExW(backup.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
    bool placed = false;

private:
    std::wstring target, backup, overrides;
    bool had_original = false;
};

const char* const catalog_xml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<catalogs>\n"
    "  <catalog locale=\"1033\" default=\"true\"><msg name=\"prompt_title\">Title from the "
    "catalog</msg></catalog>\n"
    "</catalogs>\n";

}  // namespace

// The scenario needs a process in which the one progress object has never been started, so it
// cannot share a process with the others.
TEST(prompt, without_caption_before_any_start_has_the_default_caption) {
    run_scenario("prompt_before_start");
}
TEST(prompt, without_caption_after_start_has_the_title) { run_scenario("prompt_after_start"); }
TEST(prompt, retry_cancel_closed_with_the_close_box_is_cancel) { run_scenario("prompt_close_box"); }

TEST(connection_settings, settings_button_signals_the_restart_event_when_confirmed) {
    // Has to exist before the scenario's process starts, because that process inherits the
    // override from this environment. It goes out of scope only after the scenario has ended.
    stand_in_connection_dialog stand_in;
    ASSERT_TRUE(stand_in.placed);
    run_scenario("settings_button");
}

// The user opened the connection settings and the run ends meanwhile: the
// dialog's own loop takes the close, yet stop() returns and the process ends.
TEST(connection_settings, left_open_does_not_keep_the_window_or_the_process) {
    stand_in_connection_dialog stand_in;
    ASSERT_TRUE(stand_in.placed);
    // The test program starts itself again with a filter that picks a single scenario. The flag
    // for disabled tests is needed because the scenario's name begins with DISABLED_.
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    DWORD started = GetTickCount();
    EXPECT_EQ(run_process(exe,
                          L"--gtest_also_run_disabled_tests "
                          L"--gtest_filter=window_scenario.DISABLED_stop_during_connection_dialog",
                          30000),
              0u);
    // The stand-in's loop would go on for a minute.
    EXPECT_LT(GetTickCount() - started, 30000u);
}

TEST(window, failing_dialog_creation_leaves_the_window_stopped) {
    // The probe's exit code is the number of its checks that failed, so 0 means that all of them
    // held.
    EXPECT_EQ(run_process(wine_path(TORV_PROGRESS_PROBE), L""), 0u);
}

TEST(window_scenario, DISABLED_prompt_before_start) {
    // What the system shows for a message box without caption.
    message_box_answerer plain({IDOK});
    // The call returns only when the box has been answered, so the answerer has to be set up
    // first. Taking the caption from a real box keeps the test independent of the text the system
    // uses.
    MessageBoxW(nullptr, L"plain", nullptr, MB_OK);
    ASSERT_EQ(plain.wait().size(), 1u);
    std::wstring system_caption = plain.wait()[0].caption;
    EXPECT_FALSE(system_caption.empty());

    message_box_answerer answerer({IDOK});
    int answer = torv::get_progress()->prompt(L"Nothing has started", nullptr, MB_OK | MB_ICONERROR);
    const auto& boxes = answerer.wait();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(answer, IDOK);
    EXPECT_EQ(boxes[0].text, L"Nothing has started");
    EXPECT_EQ(boxes[0].caption, system_caption);
    // No window exists before start(), so the box has no owner.
    EXPECT_EQ(boxes[0].owner, nullptr);
}

TEST(window_scenario, DISABLED_prompt_after_start) {
    auto meta = load_meta(
        test_meta_xml("splash.png",
                      "  <title>prompt_title</title>\n  <localization>catalog.xml</localization>\n"),
        content_zip({{"splash.png", test_splash()}, {"catalog.xml", to_bytes(catalog_xml)}}));
    ASSERT_NE(meta, nullptr);
    // Runs the callback on the localization element before start(), so that the catalog is there
    // when the title, which is only a message name, has to be turned into text.
    meta->root()->select(L"localization", &torv::localization_callback, meta.get());
    torv::progress* p = torv::get_progress();
    p->start(meta.get());
    ASSERT_NE(p->window(), nullptr);
    {
        // One answer for each of the two prompts, in the order in which they are shown.
        message_box_answerer answerer({IDOK, IDOK});
        p->prompt(L"With the title", nullptr, MB_OK | MB_ICONERROR);
        p->prompt(L"With its own caption", L"Own caption", MB_OK);
        const auto& boxes = answerer.wait();
        ASSERT_EQ(boxes.size(), 2u);
        EXPECT_EQ(boxes[0].caption, L"Title from the catalog");
        // Compared while the window is still up, since window() is null after stop().
        EXPECT_EQ(boxes[0].owner, p->window());
        EXPECT_EQ(boxes[1].caption, L"Own caption");
    }
    p->stop();
}

TEST(window_scenario, DISABLED_prompt_close_box) {
    // Closes the box by its close box instead of pressing a button; the system reports that as
    // IDCANCEL.
    message_box_answerer answerer({close_box});
    int answer = torv::get_progress()->prompt(L"Retry?", nullptr, MB_RETRYCANCEL | MB_ICONERROR);
    ASSERT_EQ(answerer.wait().size(), 1u);
    EXPECT_EQ(answer, IDCANCEL);
}

TEST(window_scenario, DISABLED_settings_button) {
    // The process id in the name keeps runs at the same time apart, and the deletion below removes
    // a leftover of an earlier process with the same id.
    std::wstring trace =
        temp_directory() + L"torv-ui-settings-" + std::to_wstring(GetCurrentProcessId()) + L".trace";
    DeleteFileW(trace.c_str());
    torv::open_trace(trace.c_str());
    auto meta = load_meta(test_meta_xml(), content_zip({{"splash.png", test_splash()}}));
    ASSERT_NE(meta, nullptr);
    torv::progress* p = torv::get_progress();
    p->start(meta.get());
    HWND dialog = p->window();
    ASSERT_NE(dialog, nullptr);
    Sleep(300);
    RECT r = screen_rect(dialog);
    HANDLE restart = p->restart_event();
    ASSERT_NE(restart, nullptr);
    // A wait of 0 ms only looks at the state: nothing has signaled the event yet.
    EXPECT_EQ(WaitForSingleObject(restart, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // Confirmed: the event is signaled once.
    SetEnvironmentVariableW(L"TORV_TEST_CONNECTION_ANSWER", L"1");
    // The settings button starts at 568, 4 in the window, so 573, 9 is a point 5 pixels inside it.
    click_mouse(r.left + 573, r.top + 9);
    EXPECT_EQ(WaitForSingleObject(restart, 3000), WAIT_OBJECT_0);
    // The wait before this one consumed the signal, so a timeout here shows that the event was not
    // signaled a second time.
    EXPECT_EQ(WaitForSingleObject(restart, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(environment(L"TORV_TEST_CONNECTION_CALLS"), L"1");
    EXPECT_EQ(environment(L"TORV_TEST_CONNECTION_PARENT"),
              std::to_wstring(reinterpret_cast<UINT_PTR>(dialog)));

    // Dismissed: nothing.
    SetEnvironmentVariableW(L"TORV_TEST_CONNECTION_ANSWER", L"0");
    click_mouse(r.left + 573, r.top + 9);
    EXPECT_EQ(WaitForSingleObject(restart, 1000), static_cast<DWORD>(WAIT_TIMEOUT));
    // The count proves that the second click did open the dialog, so the timeout above is not just
    // a click that missed.
    EXPECT_EQ(environment(L"TORV_TEST_CONNECTION_CALLS"), L"2");
    EXPECT_FALSE(p->is_canceled());

    // Called directly (after a Retry), it answers but leaves the event alone.
    SetEnvironmentVariableW(L"TORV_TEST_CONNECTION_ANSWER", L"1");
    EXPECT_TRUE(p->connection_settings());
    EXPECT_EQ(WaitForSingleObject(restart, 300), static_cast<DWORD>(WAIT_TIMEOUT));
    p->stop();

    std::vector<std::wstring> lines = split_lines(read_shared_utf16_file(trace));
    wchar_t system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    std::wstring module = std::wstring(system) + L"\\inetcpl.cpl";
    EXPECT_TRUE(in_order(lines, {L"Loading module: ", module, L"Loading module: ", module}));
    DeleteFileW(trace.c_str());
}

TEST(window_scenario, DISABLED_stop_during_connection_dialog) {
    auto meta = load_meta(test_meta_xml(), content_zip({{"splash.png", test_splash()}}));
    ASSERT_NE(meta, nullptr);
    torv::progress* p = torv::get_progress();
    p->start(meta.get());
    HWND dialog = p->window();
    ASSERT_NE(dialog, nullptr);
    Sleep(300);
    RECT r = screen_rect(dialog);
    SetEnvironmentVariableW(L"TORV_TEST_CONNECTION_ANSWER", L"pump");
    click_mouse(r.left + 573, r.top + 9);
    for (int i = 0; i < 60 && environment(L"TORV_TEST_CONNECTION_PUMPING") != L"1"; ++i) Sleep(50);
    ASSERT_EQ(environment(L"TORV_TEST_CONNECTION_PUMPING"), L"1") << "the stand-in dialog did not open";
    DWORD started = GetTickCount();
    p->stop();
    EXPECT_LT(GetTickCount() - started, 10000u);
    EXPECT_TRUE(p->is_stopped());
    // A new start waits for the old thread, which cannot end yet: no window.
    p->start(meta.get());
    // The scenario ends here with the old thread possibly still in the dialog. That the process
    // ends all the same is checked by the test that started it.
    EXPECT_TRUE(p->is_stopped());
}
