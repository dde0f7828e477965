// What a user of a package without a catalog and without <title> reads on
// the screen, and what a keyboard and a screen reader find in the window:
// the status line's text, two named buttons, the bar's value, Esc to cancel.

#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include <cstring>
#include <string>
#include <vector>

#include "interfaces/progress.h"
#include "l10n/builtin_texts.h"
#include "l10n/catalog.h"
#include "options/options.h"
#include "support/message_boxes.h"
#include "support/trace_lines.h"
#include "ui_support.h"
#include "xml/xml.h"

using namespace torv_test;

#ifndef TORV_BRANDED_STUB
#define TORV_BRANDED_STUB ""
#endif

namespace {

// The product name torv-pack brand gave the stub (tests/ui/CMakeLists.txt).
const wchar_t product_name[] = L"Widget Pro";

std::string untitled_meta(const std::string& extract) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<meta>\n"
           "  <marker>words-test.marker</marker>\n"
           "  <splash>splash.png</splash>\n"
           "  <message x=\"20\" y=\"290\" w=\"400\" h=\"30\"/>\n"
           "  <progress x=\"20\" y=\"350\" w=\"560\" h=\"16\"/>\n"
           "  <extract>" +
           extract + "</extract>\n</meta>\n";
}

std::wstring text_of(HWND window) {
    wchar_t text[256] = {};
    DWORD_PTR length = 0;
    SendMessageTimeoutW(window, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 2000,
                        &length);
    return text;
}

std::wstring class_of(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

// The working directories a run may leave in the temporary directory.
std::vector<std::wstring> braced_entries() {
    std::vector<std::wstring> found;
    for (const std::wstring& name : directory_listing(temp_directory()))
        if (!name.empty() && name[0] == L'{') found.push_back(name);
    return found;
}

// Esc as the system delivers a key: to the window thread's focus, else its
// active window. (Keys sent with SendInput do not reach another process's
// window under Wine and Xvfb here.)
void press_escape(HWND window) {
    GUITHREADINFO info{};
    info.cbSize = sizeof(info);
    GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info);
    HWND target = info.hwndFocus != nullptr ? info.hwndFocus : info.hwndActive;
    if (target == nullptr) target = window;
    const LPARAM scan = static_cast<LPARAM>(MapVirtualKeyW(VK_ESCAPE, MAPVK_VK_TO_VSC)) << 16;
    PostMessageW(target, WM_KEYDOWN, VK_ESCAPE, scan | 1);
    PostMessageW(target, WM_KEYUP, VK_ESCAPE, scan | 1 | (LPARAM{3} << 30));
}

}  // namespace

// While it unpacks: the product's name as the title, the built-in English
// status line as the static's text (and on the screen), "Cancel" and
// "Connection settings" as buttons Tab reaches, the bar's range; then Esc
// ends the run as the close button does: exit 1, no working directory left.
TEST(window_words, untitled_package_without_catalog_reads_as_sentences_and_esc_cancels) {
    run_scenario("words_and_keyboard");
}

// In a process of its own: a screenshot taken here can leave this process's
// standard output unusable under Wine, which ctest reads.
TEST(window_scenario, DISABLED_words_and_keyboard) {
    const std::wstring stub = wine_path(TORV_BRANDED_STUB);
    ASSERT_NE(GetFileAttributesW(stub.c_str()), INVALID_FILE_ATTRIBUTES) << "no branded stub";
    const std::wstring package =
        pack_package(stub, untitled_meta("nested.zip"),
                     content_zip({{"splash.png", test_splash()},
                                  {"nested.zip", filler_archive("words-test.marker", 4000)}}),
                     L"torv-words-package");
    ASSERT_FALSE(package.empty());
    const std::wstring trace = temp_directory() + L"torv-words.trace";
    DeleteFileW(trace.c_str());
    const std::vector<std::wstring> before = braced_entries();

    PROCESS_INFORMATION pi;
    ASSERT_TRUE(start_process(package, L"-trace=\"" + trace + L"\"", pi));
    HWND window = nullptr;
    for (int waited = 0; waited < 30000 && window == nullptr; waited += 5) {
        HWND found = FindWindowW(nullptr, product_name);
        if (found != nullptr && IsWindowVisible(found)) window = found;
        if (WaitForSingleObject(pi.hProcess, 5) != WAIT_TIMEOUT) break;
    }
    ASSERT_NE(window, nullptr) << "no window titled with the product's name";
    Sleep(500);

    HWND status = GetDlgItem(window, 1002);
    EXPECT_EQ(class_of(status), L"Static");
    EXPECT_TRUE(IsWindowVisible(status));
    EXPECT_EQ(text_of(status), L"Unpacking the setup files...");
    const struct {
        int id;
        const wchar_t* name;
    } buttons[] = {{1006, L"Cancel"}, {1007, L"Connection settings"}};
    for (const auto& b : buttons) {
        HWND button = GetDlgItem(window, b.id);
        EXPECT_EQ(class_of(button), L"Button") << b.id;
        EXPECT_EQ(text_of(button), b.name) << b.id;
        EXPECT_NE(GetWindowLongW(button, GWL_STYLE) & WS_TABSTOP, 0) << b.id;
    }
    HWND bar = GetDlgItem(window, 1003);
    EXPECT_EQ(class_of(bar), PROGRESS_CLASSW);
    EXPECT_GT(SendMessageW(bar, PBM_GETRANGE, FALSE, 0), 0);

    screenshot shot = take_screenshot();
    ASSERT_TRUE(shot.valid());
    save_screenshot_png(std::string(TORV_TEST_BINARY_DIR) + "/ui-words.png");
    const RECT r = screen_rect(window);
    int dark = 0;
    for (int y = message_rect.top; y < message_rect.bottom; ++y)
        for (int x = message_rect.left; x < message_rect.right; ++x) {
            COLORREF c = shot.at(r.left + x, r.top + y);
            if (GetRValue(c) + GetGValue(c) + GetBValue(c) < 200) ++dark;
        }
    EXPECT_GT(dark, 40) << "no dark status text on the light splash";

    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the unpacking ended before Esc";
    // The keyboard has a place in the window: the focus, or the window.
    GUITHREADINFO focus{};
    focus.cbSize = sizeof(focus);
    ASSERT_TRUE(GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &focus));
    EXPECT_EQ(focus.hwndActive, window);
    press_escape(window);
    DWORD code = ~0u;
    if (WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(braced_entries(), before);
    EXPECT_TRUE(
        in_order(split_lines(read_shared_utf16_file(trace)), {L"Unpacking canceled: the run stops."}));
    DeleteFileW(trace.c_str());
    DeleteFileW(package.c_str());
}

// A box of a package without <title> carries the product's name, and its
// text is the built-in English.
TEST(window_words, untitled_package_boxes_carry_the_product_name) {
    const std::wstring stub = wine_path(TORV_BRANDED_STUB);
    ASSERT_NE(GetFileAttributesW(stub.c_str()), INVALID_FILE_ATTRIBUTES) << "no branded stub";
    // A ZIP whose one entry's bytes no longer match its CRC-32: it reads,
    // but does not unpack.
    bytes broken = zip_builder().add("words-test.marker", std::string(4096, 'm')).build();
    const std::size_t data_at = 30 + std::strlen("words-test.marker");
    broken[data_at + 100] ^= 0xFF;
    const std::wstring package = temp_directory() + L"torv-words-broken.exe";
    ASSERT_TRUE(write_package(package, untitled_meta("broken.zip"),
                              content_zip({{"splash.png", test_splash()}, {"broken.zip", broken}}),
                              read_file(stub)));
    message_box_answerer answerer({IDOK});
    DWORD code = run_process(package, L"", 60000);
    const std::vector<message_box_seen>& boxes = answerer.wait();
    EXPECT_EQ(code, 2u);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, product_name);
    EXPECT_EQ(boxes[0].text, L"The setup files could not be unpacked.");
    DeleteFileW(package.c_str());
}

// The status text's colour: the meta description's, else black or white,
// whichever stands out from the picture under the message rectangle.
TEST(window_words, status_text_colour_is_given_or_contrasts_with_the_splash) {
    run_scenario("status_colour");
}

TEST(window_scenario, DISABLED_status_colour) {
    const bytes dark = make_png(600, 400, [](int, int) { return rgba{20, 20, 40, 255}; });
    const struct {
        const char* name;
        bytes splash;
        std::string message_attributes;
        COLORREF text;
    } cases[] = {
        {"light splash: black", test_splash(), "", RGB(0, 0, 0)},
        {"dark splash: white", dark, "", RGB(255, 255, 255)},
        {"given colour", dark, " color=\"#20E040\"", RGB(0x20, 0xE0, 0x40)},
    };
    for (const auto& c : cases) {
        std::string xml = test_meta_xml();
        const std::string message = "<message ";
        xml.insert(xml.find(message) + message.size() - 1, c.message_attributes);
        auto meta = load_meta(xml, content_zip({{"splash.png", c.splash}}));
        ASSERT_NE(meta, nullptr) << c.name;
        torv::progress* p = torv::get_progress();
        p->start(meta.get());
        HWND dialog = p->window();
        ASSERT_NE(dialog, nullptr) << c.name;
        p->set_message(L"Unpacking MMMM WWWW");
        Sleep(1000);
        screenshot shot = take_screenshot();
        ASSERT_TRUE(shot.valid()) << c.name;
        const RECT r = screen_rect(dialog);
        int near_text = 0;
        for (int y = message_rect.top; y < message_rect.bottom; ++y)
            for (int x = message_rect.left; x < message_rect.right; ++x)
                if (near_colour(shot.at(r.left + x, r.top + y), c.text, 40)) ++near_text;
        EXPECT_GT(near_text, 40) << c.name;
        p->stop();
    }
}

// torv-pack's template holds every key with its English text; a catalog
// made from it, every text translated, leaves no English on the screen.
TEST(window_words, the_catalog_template_round_trips) { run_scenario("catalog_template"); }

TEST(window_scenario, DISABLED_catalog_template) {
    const std::wstring file = temp_directory() + L"torv-template.xml";
    ASSERT_EQ(run_process(wine_path(TORV_PACK_EXE), L"catalog --template --locale 1031 -o \"" + file + L"\""),
              0u);
    bytes raw = read_file(file);
    DeleteFileW(file.c_str());
    std::string text(raw.begin(), raw.end());
    // The translator's work: every text prefixed.
    std::string translated;
    for (std::size_t at = 0;;) {
        const std::size_t msg = text.find("<msg name=\"", at);
        if (msg == std::string::npos) {
            translated += text.substr(at);
            break;
        }
        const std::size_t open = text.find("\">", msg) + 2;
        translated += text.substr(at, open - at) + "DE: ";
        at = open;
    }
    torv::set_predefined_option(L"locale", L"1031");
    torv::load_catalogs(torv::xml::load_text(torv::to_wide(translated.c_str(), 65001).get()));
    std::size_t count = 0;
    const torv::builtin_text_entry* texts = torv::builtin_texts(&count);
    ASSERT_GT(count, 30u);
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_EQ(std::wstring(torv::message_by_name(texts[i].key)), L"DE: " + std::wstring(texts[i].english))
            << i;
}
