// Every stop at the user's says why, in a box: a package with nothing to run
// (exit 1), a setup.exe that is refused for its signature or cannot be
// started (exit 3). The packages are written directly, past torv-pack's
// checks, as a damaged download or a hand-made package would be; the box
// is read from the screen and answered as a user would.

#if __has_include("archive/zip_reader.h")

#include <gtest/gtest.h>

#include <functional>

#include "bootstrap_support.h"
#include "sealing_support.h"
#include "support/message_boxes.h"
#include "support/screen.h"

using namespace bootstrap_test;
using namespace sealing_test;
using torv_test::build_file;

namespace {

const std::wstring nothing_to_run =
    L"This installation package contains nothing to install. Please tell its publisher, or download the "
    L"package again from the publisher's site.";
const std::wstring signature_invalid =
    L"The setup program in this package does not carry its publisher's valid signature, so it was not "
    L"started. Please download the package again from its publisher.";
const std::wstring not_started =
    L"The setup program could not be started. Please try again; if it fails again, download the package "
    L"again from its publisher. The system reports: ";

std::string meta_with(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<meta>\n  <marker>never-unpacked.marker</marker>\n"
           "  <title>Stops</title>\n  <splash>splash.png</splash>\n" +
           body + "</meta>\n";
}

// The signed stub with that storage.
std::wstring unsealed_package(const std::string& meta, const bytes& content, const std::string& name) {
    std::string error;
    bytes packed = torv::storage::pack(torv_test::read_file(build_file("torv-signed.exe")),
                                       storage_of(meta, content), error);
    EXPECT_FALSE(packed.empty()) << error;
    std::wstring path = unix_file(name + ".exe");
    EXPECT_TRUE(torv_test::write_file(path, packed.data(), packed.size()));
    return path;
}

// A content archive of these files and the splash picture, which the boxes
// of the started copy show over.
bytes with_splash(std::vector<std::pair<std::string, bytes>> files) {
    files.push_back({"splash.png", torv_test::read_file(torv_test::wine_path(
                                       std::string(TORV_TEST_SOURCE_DIR) + "/demo/content/splash.png"))});
    return stored_zip(files);
}

bytes nested(const std::vector<std::pair<std::string, bytes>>& payload) {
    return with_splash({{"payload.zip", stored_zip(payload)}});
}

// The share of a window's pixels on the screen that are light, as a painted
// message box's face is (an unpainted one shows black).
double light_share(HWND window) {
    Sleep(300);
    torv_test::screenshot shot = torv_test::take_screenshot();
    RECT r{};
    if (!shot.valid() || !GetWindowRect(window, &r) || r.right <= r.left || r.bottom <= r.top) return 0;
    long light = 0;
    for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x) {
            COLORREF c = shot.at(x, y);
            if (c != CLR_INVALID && GetRValue(c) > 160 && GetGValue(c) > 160 && GetBValue(c) > 160) ++light;
        }
    return static_cast<double>(light) / ((r.right - r.left) * (r.bottom - r.top));
}

// Runs the package, waits for its box, looks at it on the screen, reads it
// and presses OK; the exit code.
DWORD run_and_answer(const std::wstring& exe, const std::wstring& arguments,
                     torv_test::message_box_seen& seen, double& light) {
    PROCESS_INFORMATION pi;
    if (!torv_test::start_process(exe, arguments, pi)) return ~0u;
    HWND box = nullptr;
    for (int waited = 0; waited < 30000 && box == nullptr; waited += 50) {
        if (WaitForSingleObject(pi.hProcess, 50) == WAIT_OBJECT_0) break;
        box = torv_test::find_message_box();
    }
    light = box != nullptr ? light_share(box) : 0;
    if (box != nullptr) torv_test::answer_message_box(IDOK, 5000, &seen);
    return torv_test::finish_process(pi, 60000);
}

}  // namespace

TEST(stop_boxes, every_stop_names_what_the_user_can_do) {
    const bytes helper = torv_test::read_file(build_file("helpers/setup_helper-signed.exe"));
    bytes broken = helper;
    broken[0x500] ^= 0x01;  // in the signed code: the signature no longer matches
    const bytes other_signer = helper_of_other_signer();
    ASSERT_FALSE(other_signer.empty()) << "the second signer's helper could not be signed";
    const std::string extract = "  <extract>payload.zip</extract>\n";
    struct {
        const char* name;
        std::function<std::wstring()> make;
        DWORD code;
        std::wstring text;  // the box's text, or how it starts
    } cases[] = {
        {"nothing to run: no setup.exe nor plug-in in the nested archive, no link",
         [&] {
             return unsealed_package(meta_with(extract), nested({{"readme.txt", {'r'}}}), "nothing");
         },
         1, nothing_to_run},
        {"setup.exe in the content archive instead of a nested one",
         [&] {
             return unsealed_package(meta_with(""), with_splash({{"setup.exe", helper}}), "in-content");
         },
         1, nothing_to_run},
        {"<extrakt> and no nested archive",
         [&] {
             return unsealed_package(meta_with("  <extrakt>payload.zip</extrakt>\n"),
                                     nested({{"setup.exe", helper}}), "typo");
         },
         1, nothing_to_run},
        {"setup.exe changed after it was signed",
         [&] {
             return unsealed_package(meta_with(extract), nested({{"setup.exe", broken}}), "broken");
         },
         3, signature_invalid},
        {"<same-signer/> and setup.exe signed by another certificate",
         [&] {
             bytes payload =
                 storage_of(meta_with(extract + "  <same-signer/>\n"), nested({{"setup.exe", other_signer}}));
             EXPECT_TRUE(make_sealed_stub(payload, "boxes-stub"));
             return attach("boxes-stub", payload, "other-signer");
         },
         3, signature_invalid},
        {"setup.exe that is no program",
         [&] {
             bytes library = torv_test::read_file(build_file("helpers/signed_library-signed.dll"));
             return unsealed_package(meta_with(extract), nested({{"setup.exe", library}}), "no-program");
         },
         3, not_started},
    };
    sandbox box;
    int serial = 0;
    for (const auto& c : cases) {
        const std::wstring exe = c.make();
        const std::wstring tag = std::to_wstring(++serial);
        const std::wstring temp = box.dir(L"temp-" + tag);
        const std::wstring record = box.root + L"\\child-" + tag;
        torv_test::message_box_seen seen;
        double light = 0;
        DWORD code = 0;
        {
            temp_for_children children(temp);
            code = run_and_answer(exe, L"--helper-record=\"" + record + L"\"", seen, light);
        }
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_FALSE(exists(record)) << c.name << ": nothing of the package's was started";
        EXPECT_TRUE(torv_test::directory_listing(temp).empty()) << c.name << ": nothing is left";
        EXPECT_EQ(seen.answer, IDOK) << c.name << ": no box";
        EXPECT_GT(light, 0.5) << c.name << ": the box is not painted";
        EXPECT_EQ(seen.text.substr(0, c.text.size()), c.text) << c.name << ": " << seen.text;
        EXPECT_GT(seen.text.size(), c.text == not_started ? c.text.size() : 0u)
            << c.name << ": the system's word follows";
        EXPECT_EQ(seen.caption, L"Stops") << c.name;
    }
}

#endif
