// The extract-here mode end to end: a package made by torv-pack, whose
// content link points at the loopback server, runs unpack and launch; the
// child downloads the configuration archive, unpacks it beside itself,
// deletes it and runs the signed example plug-ins, whose exit code comes
// back through the parent.
#include <gtest/gtest.h>
#include <shlobj.h>
#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bootstrap/bootstrap_support.h"
#include "bytes/sha256.h"
#include "support/http_test_server.h"
#include "support/marker_folder.h"
#include "support/message_boxes.h"
#include "support/zip_builder.h"
#include "work/path_removal.h"

namespace {

using bootstrap_test::in_order;

torv_test::http_test_server& server() {
    static torv_test::http_test_server instance;
    return instance;
}

std::wstring scratch(const std::wstring& name) { return torv_test::temp_directory() + L"torv-here-" + name; }

std::string file_bytes(const std::wstring& path) {
    std::vector<std::uint8_t> bytes = torv_test::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// The configuration archive: the two example plug-ins in "plugins", and
// padding so that a slow server takes a while over it.
std::string configuration_archive(size_t padding = 0) {
    std::string examples = TORV_EXAMPLES_DIR;
    torv_test::zip_builder zip;
    zip.add("plugins/master.torv", file_bytes(torv_test::wine_path(examples + "/master.torv")));
    zip.add("plugins/logger.torv", file_bytes(torv_test::wine_path(examples + "/logger.torv")));
    if (padding != 0) zip.add("padding.bin", std::string(padding, 'p'));
    std::vector<std::uint8_t> bytes = zip.build();
    return std::string(bytes.begin(), bytes.end());
}

// Packs meta.xml with the content link into the signed stub with torv-pack;
// with a content archive, its nested archive payload.zip is named too. The
// loopback link is plain http://: torv-pack takes it with --allow-http, or
// with options that pin the configuration archive.
std::wstring make_package(const std::wstring& name, const std::string& path,
                          const std::vector<std::uint8_t>& content = {}, const std::wstring& full_link = L"",
                          const std::wstring& pack_options = L"--allow-http") {
    std::wstring link = full_link.empty() ? server().url(path) : full_link;
    std::string meta =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<meta>\n  <marker>here.marker</marker>\n"
        "  <title>Extract here</title>\n  <content>" +
        std::string(link.begin(), link.end()) + "</content>\n" +
        (content.empty() ? "" : "  <extract>payload.zip</extract>\n") + "</meta>\n";
    std::wstring meta_file = scratch(name + L"-meta.xml");
    EXPECT_TRUE(torv_test::write_file(meta_file, meta.data(), meta.size()));
    std::wstring packed = scratch(name + L".exe");
    std::wstring args = L"pack --stub \"" + torv_test::wine_path(TORV_SIGNED_STUB) + L"\" --meta \"" +
                        meta_file + L"\" -o \"" + packed + L"\" " + pack_options;
    if (!content.empty()) {
        std::wstring content_file = scratch(name + L"-content.zip");
        EXPECT_TRUE(torv_test::write_file(content_file, content.data(), content.size()));
        args += L" --content \"" + content_file + L"\"";
    }
    EXPECT_EQ(torv_test::run_process(torv_test::wine_path(TORV_PACK_EXE), args), 0u);
    return packed;
}

struct run_result {
    DWORD code;
    std::vector<std::wstring> lines;  // parent and child share the trace file
    std::string log;                  // the example logger's file
};

run_result run_package(const std::wstring& exe, const std::wstring& name, const std::wstring& extra) {
    std::wstring trace = scratch(name + L".trace"), log = scratch(name + L".log");
    DeleteFileW(trace.c_str());
    DeleteFileW(log.c_str());
    std::wstring args = L"-trace=\"" + trace + L"\" -logger-file=\"" + log + L"\" " + extra;
    run_result r{torv_test::run_process(exe, args), {}, {}};
    r.lines = bootstrap_test::trace_lines(trace);
    r.log = file_bytes(log);
    return r;
}

// The line after the nth label in the trace (from 0), empty when there is
// none.
std::wstring line_after(const std::vector<std::wstring>& lines, const std::wstring& label, int nth = 0) {
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        if (lines[i] == label && nth-- == 0) return lines[i + 1];
    return std::wstring();
}

// The directory part of a path, up to its last backslash.
std::wstring folder_of(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\') + 1); }

// The user's URL cache folder, ending in a backslash.
std::wstring url_cache_folder() {
    wchar_t path[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathW(nullptr, path, CSIDL_INTERNET_CACHE, FALSE)) return std::wstring();
    return std::wstring(path) + L"\\";
}

// Every file and folder under dir (ending in a backslash), by its path below.
std::vector<std::wstring> tree_under(const std::wstring& dir, const std::wstring& below = L"") {
    std::vector<std::wstring> found;
    for (const std::wstring& name : torv_test::directory_listing(dir + below)) {
        std::wstring path = below + name;
        found.push_back(path);
        if (torv::is_directory(dir + path)) {
            std::vector<std::wstring> inner = tree_under(dir, path + L"\\");
            found.insert(found.end(), inner.begin(), inner.end());
        }
    }
    return found;
}

class extract_here : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server().available()) << "the test program must run inside tests/support/http_server.py";
        ASSERT_TRUE(server().reset()) << "the loopback server does not answer";
    }
};

struct mode_case {
    const char* name;
    const wchar_t* extra;
    const wchar_t* download_line;
};

class extract_here_modes : public extract_here, public ::testing::WithParamInterface<mode_case> {};

TEST_P(extract_here_modes, downloads_unpacks_deletes_and_returns_the_master_plugins_code) {
    const mode_case& c = GetParam();
    ASSERT_TRUE(server().put("config.zip", configuration_archive()));
    std::wstring package = make_package(L"modes", "/config.zip");
    std::wstring cache = url_cache_folder();
    ASSERT_FALSE(cache.empty());
    std::vector<std::wstring> cache_before = tree_under(cache);
    run_result r = run_package(package, L"modes", std::wstring(L"-master-exit-code=42 ") + c.extra);

    EXPECT_EQ(r.code, 42u) << c.name;
    EXPECT_EQ(server().count("/config.zip"), 1) << c.name;
    EXPECT_TRUE(in_order(r.lines, {L"meta - marker does not exist or not specified...", c.download_line,
                                   L"Starting download...", L"Done. Target file: "}))
        << c.name;
    std::wstring downloaded = line_after(r.lines, L"Done. Target file: ");
    ASSERT_FALSE(downloaded.empty()) << c.name;
    EXPECT_FALSE(torv::file_exists(downloaded)) << c.name;
    // The archive was written into the child's own directory (the working
    // directory, where it is unpacked), nowhere in the user's URL cache.
    std::wstring child = line_after(r.lines, L"Module: ", 1);
    ASSERT_FALSE(child.empty()) << c.name;
    EXPECT_EQ(folder_of(downloaded), folder_of(child)) << c.name;
    EXPECT_NE(_wcsnicmp(downloaded.c_str(), cache.c_str(), cache.size()), 0) << c.name;
    EXPECT_EQ(tree_under(cache), cache_before) << c.name << ": the run left something in the URL cache";
    // The plug-ins came from the archive, signed, and ran.
    EXPECT_TRUE(in_order(r.lines, {L"Loading:"})) << c.name;
    EXPECT_NE(r.log.find("message: get logger"), std::string::npos) << c.name << r.log;
    EXPECT_NE(r.log.find("log message_processor: Registered: master (1.0.0.0)"), std::string::npos) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    cases, extract_here_modes,
    ::testing::Values(mode_case{"window", L"", L"Downloading in async mode"},
                      mode_case{"silent", L"-no-progress", L"Downloading in silent (no progress) mode"}),
    [](const ::testing::TestParamInfo<mode_case>& info) { return std::string(info.param.name); });

BOOL CALLBACK find_other_progress_dialog(HWND window, LPARAM context) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    wchar_t name[16] = {};
    GetClassNameW(window, name, 16);
    if (process == GetCurrentProcessId() || wcscmp(name, L"#32770") != 0 || !IsWindowVisible(window))
        return TRUE;
    if (FindWindowExW(window, nullptr, L"msctls_progress32", nullptr) == nullptr) return TRUE;
    *reinterpret_cast<HWND*>(context) = window;
    return FALSE;
}

// The child's progress window (a dialog of another process with a bar).
HWND find_child_window() {
    HWND found = nullptr;
    EnumWindows(&find_other_progress_dialog, reinterpret_cast<LPARAM>(&found));
    return found;
}

// The nested archives bring the payload, the configuration archive the
// plug-ins (and no marker): the launched copy finds the payload beside it
// and does not unpack it a second time.
TEST_F(extract_here, nested_archives_and_a_downloaded_configuration_install_in_one_working_directory) {
    ASSERT_TRUE(server().put("nested-config.zip", configuration_archive()));
    torv_test::zip_builder payload;
    payload.add("data/payload.txt", "payload");
    torv_test::zip_builder content;
    std::vector<std::uint8_t> payload_bytes = payload.build();
    content.add("payload.zip", std::string(payload_bytes.begin(), payload_bytes.end()));
    std::wstring package = make_package(L"nested", "/nested-config.zip", content.build());
    for (const wchar_t* extra : {L"", L"-no-progress"}) {
        run_result r = run_package(package, L"nested", std::wstring(L"-master-exit-code=42 ") + extra);
        EXPECT_EQ(r.code, 42u) << extra;
        EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(), L"extract in-memory archive"), 1) << extra;
        EXPECT_TRUE(
            in_order(r.lines, {L"extract in-memory archive", L"Process created. Waiting for finish.",
                               L"Extract here: the nested archives were unpacked by the launching run",
                               L"Starting download...", L"Loading:"}))
            << extra;
        EXPECT_NE(r.log.find("log message_processor: Registered: master (1.0.0.0)"), std::string::npos)
            << extra;
    }
}

// An entry put into the user's URL cache before the run (any unelevated
// program can) is not what the elevated run unpacks: it asks the server.
TEST_F(extract_here, a_planted_cache_entry_is_not_used) {
    ASSERT_TRUE(server().put("planted.zip", configuration_archive()));
    torv_test::zip_builder planted;
    planted.add("planted.txt", "not from the server");
    std::vector<std::uint8_t> planted_bytes = planted.build();
    // Served by the server, and where no server answers (no copy may stand
    // in for it either).
    struct {
        std::wstring link;
        DWORD code;
    } cases[] = {{server().url("/planted.zip"), 42}, {server().refused_url("/planted.zip"), 1}};
    for (const auto& c : cases) {
        wchar_t cached[MAX_PATH] = L"";
        ASSERT_TRUE(CreateUrlCacheEntryW(c.link.c_str(), static_cast<DWORD>(planted_bytes.size()), L"zip",
                                         cached, 0));
        ASSERT_TRUE(torv_test::write_file(cached, planted_bytes.data(), planted_bytes.size()));
        FILETIME now, later;
        GetSystemTimeAsFileTime(&now);
        ULARGE_INTEGER t{{now.dwLowDateTime, now.dwHighDateTime}};
        t.QuadPart += 10000000ull * 86400;  // valid for a day
        later.dwLowDateTime = t.LowPart;
        later.dwHighDateTime = t.HighPart;
        std::wstring headers = L"HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " +
                               std::to_wstring(planted_bytes.size()) + L"\r\n\r\n";
        ASSERT_TRUE(CommitUrlCacheEntryW(c.link.c_str(), cached, later, now, NORMAL_CACHE_ENTRY,
                                         const_cast<wchar_t*>(headers.c_str()),
                                         static_cast<DWORD>(headers.size()), nullptr, nullptr));
        std::string link(c.link.begin(), c.link.end());
        std::wstring package = make_package(L"planted", link.substr(link.find('/', 7)), {}, c.link);
        run_result r = run_package(package, L"planted", L"-master-exit-code=42 -no-progress");
        EXPECT_EQ(r.code, c.code) << std::string(c.link.begin(), c.link.end());
        DeleteUrlCacheEntryW(c.link.c_str());
    }
}

struct close_case {
    const char* name;
    const char* rule;
};

class closed_during_download : public extract_here, public ::testing::WithParamInterface<close_case> {};

// Also while the server sends nothing at all, when no progress report could
// notice the cancel: the run ends in seconds, long before the server would
// go on (a minute) or the download's idle limit would end it.
TEST_P(closed_during_download, gives_1_within_seconds_and_no_downloaded_file) {
    const close_case& c = GetParam();
    ASSERT_TRUE(server().put("slow.zip", configuration_archive(400000)));
    ASSERT_TRUE(server().rule("/slow.zip", c.rule));
    std::wstring package = make_package(L"close", "/slow.zip");
    std::atomic<bool> closed{false};
    std::atomic<DWORD> closed_at{0};
    std::thread user([&closed, &closed_at] {
        if (!server().wait_for_requests("/slow.zip", 1)) return;
        for (int i = 0; i < 200 && !closed; ++i) {
            HWND window = find_child_window();
            closed_at = GetTickCount();
            if (window != nullptr) closed = PostMessageW(window, WM_CLOSE, 0, 0) != 0;
            Sleep(50);
        }
    });
    run_result r = run_package(package, L"close", L"-master-exit-code=42");
    DWORD ended_at = GetTickCount();
    user.join();
    server().release("/slow.zip");
    EXPECT_TRUE(closed) << c.name << ": the child's progress window did not show";
    EXPECT_LT(ended_at - closed_at, 15000u) << c.name;
    EXPECT_EQ(r.code, 1u) << c.name;
    EXPECT_TRUE(in_order(r.lines, {L"Downloading in async mode", L"Starting download...", L"Canceled..."}))
        << c.name;
    EXPECT_TRUE(line_after(r.lines, L"Done. Target file: ").empty()) << c.name;
    EXPECT_EQ(r.log.find("Registered"), std::string::npos) << c.name;
}

INSTANTIATE_TEST_SUITE_P(cases, closed_during_download,
                         ::testing::Values(close_case{"slow", "mode=slow&chunk=8192&delay=100"},
                                           close_case{"silent_server", "mode=stall&after=0&wait=60000"}),
                         [](const ::testing::TestParamInfo<close_case>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(extract_here, an_archive_that_is_not_a_zip_gives_the_extract_prompt_and_2) {
    ASSERT_TRUE(server().put("broken.zip", "this is not a ZIP archive"));
    std::wstring package = make_package(L"broken", "/broken.zip");
    torv_test::message_box_answerer answerer({IDOK});
    run_result r = run_package(package, L"broken", L"-master-exit-code=42");
    const std::vector<torv_test::message_box_seen>& boxes = answerer.wait();
    EXPECT_EQ(r.code, 2u);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, L"The setup files could not be unpacked.");
    std::wstring downloaded = line_after(r.lines, L"Done. Target file: ");
    ASSERT_FALSE(downloaded.empty());
    EXPECT_FALSE(torv::file_exists(downloaded));
}

TEST_F(extract_here, a_content_link_the_server_does_not_have_gives_1) {
    std::wstring package = make_package(L"missing", "/missing.zip");
    torv_test::message_box_answerer answerer({IDOK});
    run_result r = run_package(package, L"missing", L"-master-exit-code=42");
    const std::vector<torv_test::message_box_seen>& boxes = answerer.wait();
    EXPECT_EQ(r.code, 1u);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text.rfind(L"The download failed: ", 0), 0u);
    EXPECT_EQ(r.log.find("Registered"), std::string::npos);
}

// An attacker's configuration archive: a signed plug-in, and beside it an
// unsigned library of the attacker's that the plug-in imports. Loaded, the
// library leaves "dependency-loaded" in TORV_TEST_MARKER_DIR.
std::string attacker_archive() {
    torv_test::zip_builder zip;
    zip.add("plugins/dependent.torv",
            file_bytes(torv_test::build_file("helpers/planted/dependent_plugin-signed.dll")));
    zip.add("plugins/torv_dependency.dll",
            file_bytes(torv_test::build_file("helpers/planted/torv_dependency.dll")));
    std::vector<std::uint8_t> bytes = zip.build();
    return std::string(bytes.begin(), bytes.end());
}

// torv-pack's options that pin archive (written to a file of the test).
std::wstring pin_options(const std::wstring& name, const std::string& archive) {
    std::wstring file = scratch(name + L"-pinned.zip");
    EXPECT_TRUE(torv_test::write_file(file, archive.data(), archive.size()));
    return L"--content-archive \"" + file + L"\"";
}

std::wstring hex_text(const std::string& bytes) {
    std::string hex = torv::to_hex(torv::sha256_of(bytes.data(), bytes.size()));
    return std::wstring(hex.begin(), hex.end());
}

// Where the attacker's library says it was loaded.
struct marker_folder : torv_test::marker_folder {
    marker_folder() : torv_test::marker_folder(scratch(L"markers")) {}
};

const wchar_t refused_box[] =
    L"The configuration that was downloaded for this installation is not the one its publisher named, so it "
    L"was not used. Please try again later; if it fails again, tell the publisher.";

struct pin_case {
    const char* name;
    bool pinned;
    bool attacker_serves;
    const wchar_t* extra;
};

class pinned_archive : public extract_here, public ::testing::WithParamInterface<pin_case> {};

// The attacker answers the plain http:// link with an archive of their own.
TEST_P(pinned_archive, only_the_pinned_archive_is_unpacked) {
    const pin_case& c = GetParam();
    const std::string right = configuration_archive(), wrong = attacker_archive();
    ASSERT_TRUE(server().put("pinned.zip", c.attacker_serves ? wrong : right));
    std::wstring package = make_package(L"pinned", "/pinned.zip", {}, L"",
                                        c.pinned ? pin_options(L"pinned", right) : L"--allow-http");
    marker_folder markers;
    // The refusal's box, when the window shows; a box where none belongs
    // would hold the run until it is given up.
    const bool window = std::wstring(c.extra).empty();
    torv_test::message_box_answerer answerer({IDOK}, window && c.pinned && c.attacker_serves ? 30000 : 2000);
    run_result r =
        run_package(package, L"pinned", std::wstring(L"-master-exit-code=42 -do-not-clean ") + c.extra);
    const std::vector<torv_test::message_box_seen>& boxes = answerer.wait();
    std::wstring child = line_after(r.lines, L"Module: ", 1);
    ASSERT_FALSE(child.empty()) << c.name;
    std::wstring work = folder_of(child);
    std::vector<std::wstring> left = tree_under(work);
    torv::remove_path(work.substr(0, work.size() - 1).c_str());
    EXPECT_EQ(server().count("/pinned.zip"), 1) << c.name;

    if (!c.attacker_serves) {
        EXPECT_EQ(r.code, 42u) << c.name;
        EXPECT_TRUE(in_order(r.lines, {L"Done. Target file: ",
                                       L"Configuration archive matches the SHA-256 that the package names",
                                       L"extract archive"}))
            << c.name;
        EXPECT_TRUE(boxes.empty()) << c.name;
        return;
    }
    if (!c.pinned) {
        // Without the pin the archive is unpacked; the attacker's library
        // beside the maker's plug-in is then refused for its missing
        // signature, so that the plug-in loads from a copy without it.
        EXPECT_TRUE(
            in_order(r.lines, {L"extract archive", L"Library beside the plug-in is not validly signed:"}))
            << c.name;
        EXPECT_FALSE(markers.library_loaded()) << c.name << ": the attacker's library ran";
        return;
    }
    EXPECT_EQ(r.code, 2u) << c.name;
    EXPECT_FALSE(markers.library_loaded()) << c.name;
    EXPECT_TRUE(
        in_order(r.lines, {L"Done. Target file: ",
                           L"Configuration archive refused: its SHA-256 is not the one the package names",
                           L"Package names: " + hex_text(right), L"Archive has: " + hex_text(wrong)}))
        << c.name;
    EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(), L"extract archive"), 0) << c.name;
    // Nothing was unpacked, and the downloaded file is gone.
    EXPECT_EQ(left, std::vector<std::wstring>{L"setup.exe"}) << c.name;
    EXPECT_FALSE(torv::file_exists(line_after(r.lines, L"Done. Target file: "))) << c.name;
    ASSERT_EQ(boxes.size(), window ? 1u : 0u) << c.name;
    if (window) {
        EXPECT_EQ(boxes[0].text, refused_box) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(cases, pinned_archive,
                         ::testing::Values(pin_case{"pinned_right", true, false, L""},
                                           pin_case{"pinned_attacker", true, true, L""},
                                           pin_case{"pinned_attacker_silent", true, true, L"-no-progress"},
                                           pin_case{"unpinned_attacker", false, true, L"-no-progress"}),
                         [](const ::testing::TestParamInfo<pin_case>& info) {
                             return std::string(info.param.name);
                         });

struct link_case {
    const char* name;
    bool pinned;
    bool attacker_serves;  // at the command line's link
    DWORD code;
    int package_link_requests, command_line_requests;
};

class command_line_link : public extract_here, public ::testing::WithParamInterface<link_case> {};

// Whoever starts the elevated run names another link on its command line.
TEST_P(command_line_link, replaces_the_packages_only_when_the_archive_is_pinned) {
    const link_case& c = GetParam();
    const std::string right = configuration_archive();
    ASSERT_TRUE(server().put("package-link.zip", right));
    ASSERT_TRUE(server().put("command-line-link.zip", c.attacker_serves ? attacker_archive() : right));
    std::wstring package = make_package(L"link", "/package-link.zip", {}, L"",
                                        c.pinned ? pin_options(L"link", right) : L"--allow-http");
    marker_folder markers;
    const std::wstring other = server().url("/command-line-link.zip");
    run_result r = run_package(package, L"link", L"-no-progress -master-exit-code=42 -config-link=" + other);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(server().count("/package-link.zip"), c.package_link_requests) << c.name;
    EXPECT_EQ(server().count("/command-line-link.zip"), c.command_line_requests) << c.name;
    EXPECT_FALSE(markers.library_loaded()) << c.name;
    const std::wstring refusal =
        L"Refused config-link from the command line (an elevated run takes another link "
        L"only when the package pins its configuration archive):";
    const std::vector<std::wstring> expected =
        c.pinned ? std::vector<std::wstring>{L"Processing content", L"  Using overridden link"}
                 : std::vector<std::wstring>{L"Processing content", refusal, other};
    EXPECT_TRUE(in_order(r.lines, expected)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(cases, command_line_link,
                         ::testing::Values(link_case{"not_pinned", false, true, 42, 1, 0},
                                           link_case{"pinned", true, false, 42, 0, 1},
                                           link_case{"pinned_attacker", true, true, 2, 0, 1}),
                         [](const ::testing::TestParamInfo<link_case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
