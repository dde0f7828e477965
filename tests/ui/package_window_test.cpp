// A package built by torv-pack, run as a user runs it: its splash is on the
// screen while the nested archive unpacks, titled from the catalog of the
// locale asked for.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "ui_support.h"

using namespace torv_test;

namespace {

// The title is the name of a catalog message rather than the text to show, so the window's caption
// tells which catalog was used. The three file names have to match the entries that
// build_package() puts into the content archive.
const char* const meta_xml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<meta>\n"
    "  <marker>window-test.marker</marker>\n"
    "  <title>window_title</title>\n"
    "  <splash>splash.png</splash>\n"
    "  <localization>catalog.xml</localization>\n"
    "  <message x=\"20\" y=\"290\" w=\"400\" h=\"30\"/>\n"
    "  <progress x=\"20\" y=\"350\" w=\"560\" h=\"16\"/>\n"
    "  <extract>nested.zip</extract>\n"
    "</meta>\n";

// Both catalogs define the same two names with different texts. The cases in the test repeat the
// titles word for word, so a change here has to be made there too.
const char* const catalog_xml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<catalogs>\n"
    "  <catalog locale=\"1033\" default=\"true\">\n"
    "    <msg name=\"window_title\">Unpacking (English)</msg>\n"
    "    <msg name=\"extracting_configuration_files\">Unpacking the files</msg>\n"
    "  </catalog>\n"
    "  <catalog locale=\"1031\">\n"
    "    <msg name=\"window_title\">Entpacken (Deutsch)</msg>\n"
    "    <msg name=\"extracting_configuration_files\">Die Dateien werden entpackt</msg>\n"
    "  </catalog>\n"
    "</catalogs>\n";

// Returns the path of the finished package, which the test checks for being empty and deletes at
// its end.
std::wstring build_package() {
    bytes content = content_zip({{"splash.png", test_splash()},
                                 {"catalog.xml", to_bytes(catalog_xml)},
                                 {"nested.zip", filler_archive("window-test.marker", 2000)}});
    return pack_package(wine_path(TORV_SIGNED_STUB), meta_xml, content, L"torv-window-package");
}

// The defaults describe a run in which nothing was seen. An exit code of ~0u stays when the
// process could not be started or its end was not observed, so the check for 0 fails then.
struct seen_window {
    bool found = false;
    bool other_title_seen = false;
    bool up_after_shot = false;
    RECT rect{};
    screenshot shot;
    DWORD exit_code = ~0u;
};

// Starts the package and watches for its window titled title.
seen_window run_and_watch(const std::wstring& package, const std::wstring& arguments, const wchar_t* title,
                          const wchar_t* other_title) {
    seen_window seen;
    PROCESS_INFORMATION pi;
    if (!start_process(package, arguments, pi)) return seen;
    // The wait doubles as the polling interval: every 5 ms without an exit gives one more look at
    // the windows, and the loop ends with the process.
    while (WaitForSingleObject(pi.hProcess, 5) == WAIT_TIMEOUT) {
        if (FindWindowW(nullptr, other_title) != nullptr) seen.other_title_seen = true;
        HWND window = FindWindowW(nullptr, title);
        // Only the first visible sighting is measured. Later passes still look for the other title
        // until the process ends.
        if (window == nullptr || seen.found || !IsWindowVisible(window)) continue;
        seen.found = true;
        GetWindowRect(window, &seen.rect);
        // The status text a little later, while the entries stream in.
        Sleep(700);
        seen.shot = take_screenshot();
        // The window was visible before the pause and has to be visible here too. Otherwise the
        // pixels in the shot could belong to whatever lay behind it.
        seen.up_after_shot = IsWindowVisible(window) != FALSE;
    }
    // The exit code is read only after the process has ended, as a running one would report
    // STILL_ACTIVE.
    if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0)
        GetExitCodeProcess(pi.hProcess, &seen.exit_code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return seen;
}

}  // namespace

TEST(package_window, splash_shown_while_unpacking_titled_from_the_locale_catalog) {
    std::wstring package = build_package();
    ASSERT_FALSE(package.empty());
    struct locale_case {
        const wchar_t* arguments;
        const wchar_t* title;
        const wchar_t* other;
    };
    const std::vector<locale_case> cases = {
        {L"-locale=1031", L"Entpacken (Deutsch)", L"Unpacking (English)"},
        {L"", L"Unpacking (English)", L"Entpacken (Deutsch)"},
    };
    for (const locale_case& c : cases) {
        // Widening is undone character by character, which is enough because the arguments are
        // plain ASCII.
        SCOPED_TRACE(std::string(c.arguments, c.arguments + wcslen(c.arguments)));
        seen_window seen = run_and_watch(package, c.arguments, c.title, c.other);
        EXPECT_EQ(seen.exit_code, 0u);
        // Stops here when no window was found, since the rectangle and the screenshot would still
        // be empty.
        ASSERT_TRUE(seen.found) << "no window with the catalog's title";
        EXPECT_FALSE(seen.other_title_seen);
        EXPECT_EQ(seen.rect.right - seen.rect.left, 600);
        EXPECT_EQ(seen.rect.bottom - seen.rect.top, 400);
        ASSERT_TRUE(seen.shot.valid());
        EXPECT_TRUE(near_colour(seen.shot.at(seen.rect.left + 60, seen.rect.top + 60), splash_green, 8));
        EXPECT_TRUE(near_colour(seen.shot.at(seen.rect.left + 300, seen.rect.top + 150), splash_red, 8));
        ASSERT_TRUE(seen.up_after_shot) << "the unpacking ended before the screenshot";
        int dark = 0;
        // message_rect is relative to the window, so the window's corner is added to get screen
        // coordinates.
        for (int y = message_rect.top; y < message_rect.bottom; ++y)
            for (int x = message_rect.left; x < message_rect.right; ++x) {
                COLORREF colour = seen.shot.at(seen.rect.left + x, seen.rect.top + y);
                // The three channels are summed: a grey of 66 each gives 198 and counts as dark,
                // 67 each gives 201 and does not.
                if (GetRValue(colour) + GetGValue(colour) + GetBValue(colour) < 200) ++dark;
            }
        EXPECT_GT(dark, 40) << "no status text while unpacking";
    }
    DeleteFileW(package.c_str());
}
