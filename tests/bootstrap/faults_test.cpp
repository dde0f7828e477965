// Unpack and launch under real faults: a damaged nested archive, a package
// cut short, a full disk (a small tmpfs over the system's temporary folder,
// where an elevated run works), a setup.exe that is unsigned or no program,
// the user's Cancel. Whatever fails, no setup.exe is started on a partial
// payload, nothing is left in the working base or in TEMP, and the exit
// code says what happened.

#if __has_include("archive/zip_reader.h")

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <thread>

#include "archive/zip_disk.h"
#include "bootstrap_support.h"
#include "package/storage_writer.h"
#include "support/message_boxes.h"
#include "support/screen.h"
#include "support/zip_builder.h"
#include "work/work_directory.h"

using namespace bootstrap_test;
using torv_test::build_file;

namespace {

using bytes = std::vector<std::uint8_t>;
using lines_t = std::vector<std::wstring>;

bytes file_of(const char* relative) { return torv_test::read_file(build_file(relative)); }
bytes signed_helper() { return file_of("helpers/setup_helper-signed.exe"); }

std::string meta_with(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<meta>\n  <marker>never-unpacked.marker</marker>\n"
           "  <title>Faults</title>\n" +
           body + "</meta>\n";
}
const std::string nested = meta_with("  <extract>payload.zip</extract>\n");

// The signed stub with meta.xml and a content archive in its storage.
bytes package(const std::string& meta, const bytes& content) {
    std::string error;
    bytes storage = torv::storage::compose_payload(
        {{u"meta.xml", bytes(meta.begin(), meta.end())}, {u"content.zip", content}}, error);
    bytes packed = torv::storage::pack(file_of("torv-signed.exe"), storage, error);
    EXPECT_FALSE(packed.empty()) << error;
    return packed;
}

// A content archive holding the nested archive payload.zip.
bytes content_with(const bytes& payload, const std::string& extra_name = "", const bytes& extra = {}) {
    std::vector<std::pair<std::string, bytes>> files{{"payload.zip", payload}};
    if (!extra_name.empty()) files.push_back({extra_name, extra});
    return stored_zip(files);
}

// A file of the demo's content, for the splash.
bytes demo_file(const char* name) {
    return torv_test::read_file(
        torv_test::wine_path(std::string(TORV_TEST_SOURCE_DIR) + "/demo/content/" + name));
}

std::vector<std::wstring> entries_of(const std::wstring& directory) {
    return torv_test::directory_listing(directory);
}

// The folder where the runs (elevated, as every process under Wine) make
// their working directories, without its trailing backslash.
std::wstring base_path() {
    std::wstring base = torv::work_base();
    if (!base.empty()) base.pop_back();
    return base;
}

// A tmpfs of its own, mounted for the life of the object (the test machines
// run as root) over the working base, so that the runs' working
// directories land on it; its Wine path is empty when it could not be
// mounted. The bootstrap tests run alone (RUN_SERIAL): nothing else works
// in the base meanwhile.
class small_disk {
public:
    small_disk(const std::string&, const std::string& options) {
        const char* prefix = std::getenv("WINEPREFIX");
        if (prefix == nullptr) return;
        unix_path = std::string(prefix) + "/drive_c/windows/temp";
        if (torv_test::run_unix("mount -t tmpfs -o " + options + " tmpfs " + unix_path + " && touch " + unix_path +
                                "/.mounted") &&
            torv::file_exists(base_path() + L"\\.mounted"))
            path = base_path();
    }
    ~small_disk() {
        if (!unix_path.empty()) torv_test::run_unix("umount " + unix_path);
    }
    small_disk(const small_disk&) = delete;
    small_disk& operator=(const small_disk&) = delete;

    std::string unix_path;
    std::wstring path;
};

struct fault_run {
    DWORD code = ~0u;
    lines_t trace;
    bool child_started = false;
    std::vector<std::wstring> left_in_temp;
};

// Runs package bytes from the sandbox with TEMP set to temp (empty before).
fault_run run_package(const sandbox& box, const bytes& packed, const std::wstring& temp,
                      const std::wstring& extra, DWORD timeout_ms = 60000) {
    static int serial = 0;
    std::wstring tag = std::to_wstring(++serial);
    std::wstring exe = box.root + L"\\faults-" + tag + L".exe";
    EXPECT_TRUE(torv_test::write_file(exe, packed.data(), packed.size()));
    std::wstring trace = box.root + L"\\faults-" + tag + L".trace";
    std::wstring record = box.root + L"\\faults-" + tag + L".child";
    fault_run r;
    const std::vector<std::wstring> before = entries_of(base_path());
    {
        temp_for_children children(temp);
        r.code = torv_test::run_process(
            exe, L"--trace=\"" + trace + L"\" --helper-record=\"" + record + L"\" " + extra, timeout_ms);
    }
    r.trace = trace_lines(trace);
    r.child_started = exists(record);
    for (const std::wstring& name : entries_of(base_path()))
        if (std::find(before.begin(), before.end(), name) == before.end()) r.left_in_temp.push_back(name);
    for (const std::wstring& name : r.left_in_temp) torv::remove_path((base_path() + L"\\" + name).c_str());
    // Nothing of a run belongs in the user's TEMP at all.
    for (const std::wstring& name : entries_of(temp)) {
        r.left_in_temp.push_back(temp + L"\\" + name);
        torv::remove_path((temp + L"\\" + name).c_str());
    }
    return r;
}

// The lines of a trace that say what went wrong, for failure messages.
std::wstring notable(const lines_t& lines) {
    std::wstring out;
    for (std::size_t i = 0; i < lines.size(); ++i)
        for (const wchar_t* word : {L"ail", L"annot", L"Exit", L"handled", L"space"})
            if (lines[i].find(word) != std::wstring::npos) {
                out += lines[i] + (i + 1 < lines.size() ? L" > " + lines[i + 1] : L"") + L" | ";
                break;
            }
    return out;
}

bool has_line_starting(const lines_t& lines, const std::wstring& start) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::wstring& l) { return l.compare(0, start.size(), start) == 0; });
}

// A stored ZIP whose entry "z.bin" (after setup.exe in name order) has one
// byte of its data changed after the CRC was taken.
bytes with_flipped_crc(bytes zip) {
    static const char name[] = "z.bin";
    auto at = std::search(zip.begin(), zip.end(), name, name + 5);
    EXPECT_NE(at, zip.end());
    at[5 + 10] ^= 0x5A;  // the local header's name is followed by the data
    return zip;
}

struct fault_case {
    const char* name;
    std::function<bytes()> make;
    DWORD code;
    std::wstring trace_line;  // the failure's own line, or how one starts
    const char* disk;         // tmpfs options for the working base, or null
};

const std::wstring stops_failed = L"Unpacking failed: the run stops.";

std::vector<fault_case> silent_cases() {
    const bytes helper = signed_helper();
    return {
        {"crc_flipped_after_setup_exe",
         [=] {
             return package(nested, content_with(with_flipped_crc(
                                        stored_zip({{"setup.exe", helper}, {"z.bin", bytes(4096, 'z')}}))));
         },
         2, L"CZipException handled: ", nullptr},
        {"nested_archive_missing",
         [=] {
             return package(meta_with("  <extract>absent.zip</extract>\n"), content_with(stored_zip({})));
         },
         2, L"Failed to find file in archive: ", nullptr},
        {"unsigned_setup_exe",
         [=] {
             return package(nested,
                            content_with(stored_zip({{"setup.exe", file_of("helpers/setup_helper.exe")}})));
         },
         3, L"Invalid signature - failed to start new process. Exit.", nullptr},
        {"setup_exe_no_program",
         [=] {
             return package(
                 nested,
                 content_with(stored_zip({{"setup.exe", file_of("helpers/signed_library-signed.dll")}})));
         },
         3, L"Failed to start new process. Exit.", nullptr},
        {"package_cut_short",
         [=] {
             bytes p = package(nested, content_with(stored_zip({{"setup.exe", helper}})));
             p.resize(p.size() - 1000);  // the storage's end: a download that ended early
             return p;
         },
         5, L"The package is damaged or incomplete. Exit.", nullptr},
        {"meta_xml_damaged",
         [=] {
             return package("<meta><marker>x</marker", content_with(stored_zip({{"setup.exe", helper}})));
         },
         5, L"The package is damaged or incomplete. Exit.", nullptr},
        {"nested_archive_does_not_fit",
         [=] {
             std::vector<std::uint8_t> zeros =
                 torv_test::zip_builder()
                     .add("setup.exe", std::string(helper.begin(), helper.end()))
                     .add("zeros.bin", std::string(6u << 20, '\0'), true)
                     .build();
             return package(nested, content_with(zeros));
         },
         2, L"needs 7 MB, ", "size=4m"},
        {"disk_fills_while_unpacking",
         [=] {
             torv_test::zip_builder zip;
             zip.add("setup.exe", std::string(helper.begin(), helper.end()));
             for (int i = 0; i < 40; ++i) zip.add("file" + std::to_string(100 + i) + ".txt", "small");
             return package(nested, content_with(zip.build()));
         },
         2, L"Disk full. (112)", "size=8m,nr_inodes=24"},
        {"setup_exe_copy_does_not_fit",
         [=] {
             // No nested archive: the package copies itself, 6 MB, onto 4 MB.
             return package(meta_with(""), stored_zip({{"padding.bin", bytes(6u << 20, 'p')}}));
         },
         3, L"Failed to copy executable. Exit.", "size=4m"},
    };
}

}  // namespace

TEST(launch_faults, a_failure_starts_nothing_leaves_nothing_and_says_what_failed) {
    sandbox box;
    int serial = 0;
    for (const fault_case& c : silent_cases()) {
        std::unique_ptr<small_disk> disk;
        std::wstring temp;
        if (c.disk != nullptr) {
            disk = std::make_unique<small_disk>(c.name, c.disk);
            ASSERT_FALSE(disk->path.empty()) << c.name << ": no tmpfs";
            DeleteFileW((disk->path + L"\\.mounted").c_str());
        }
        temp = box.dir(L"temp-" + std::to_wstring(++serial));
        fault_run r = run_package(box, c.make(), temp, L"-no-progress");
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_FALSE(r.child_started) << c.name;
        EXPECT_TRUE(r.left_in_temp.empty())
            << c.name << ": " << (r.left_in_temp.empty() ? L"" : r.left_in_temp[0]);
        EXPECT_TRUE(
            has_line_starting(r.trace, c.trace_line) ||
            std::any_of(r.trace.begin(), r.trace.end(),
                        [&](const std::wstring& l) { return l.find(c.trace_line) != std::wstring::npos; }))
            << c.name << ", trace ending in: " << (r.trace.size() > 3 ? r.trace[r.trace.size() - 4] : L"")
            << " | " << (r.trace.size() > 2 ? r.trace[r.trace.size() - 3] : L"") << " | "
            << (r.trace.size() > 1 ? r.trace[r.trace.size() - 2] : L"") << " | "
            << (r.trace.empty() ? L"" : r.trace.back()) << " | notable: " << notable(r.trace);
        if (c.code == 2) {
            EXPECT_TRUE(in_order(r.trace, {stops_failed})) << c.name;
        }
        EXPECT_FALSE(has_line_starting(r.trace, L"cannot write: Success")) << c.name;
        EXPECT_FALSE(has_line_starting(r.trace, L"Process created.")) << c.name;
    }
}

// With the window up, the failure is also told to the user.
TEST(launch_faults, prompts_name_the_failure_and_the_run_ends_when_they_are_answered) {
    sandbox box;
    const bytes helper = signed_helper();
    small_disk disk("prompt", "size=4m");
    ASSERT_FALSE(disk.path.empty()) << "no tmpfs";
    DeleteFileW((disk.path + L"\\.mounted").c_str());
    struct {
        const char* name;
        bytes packed;
        std::wstring temp;
        DWORD code;
        std::wstring text;  // how the prompt's text starts
    } cases[] = {
        {"damaged nested archive",
         package(nested, content_with(with_flipped_crc(
                             stored_zip({{"setup.exe", helper}, {"z.bin", bytes(64, 'z')}})))),
         box.dir(L"temp-prompt"), 2, L"The setup files could not be unpacked."},
        {"not enough space",
         package(nested,
                 content_with(
                     torv_test::zip_builder().add("zeros.bin", std::string(6u << 20, '\0'), true).build())),
         box.dir(L"temp-prompt-1"), 2,
         L"There is not enough free disk space to unpack the files: needs 6 MB, "},
        {"damaged package",
         [&] {
             bytes p = package(nested, content_with(stored_zip({{"setup.exe", helper}})));
             p.resize(p.size() - 10);
             return p;
         }(),
         box.dir(L"temp-prompt-2"), 5,
         L"The installation package is damaged or incomplete. Please download it again."},
    };
    for (auto& c : cases) {
        torv_test::message_box_answerer answerer({IDOK});
        fault_run r = run_package(box, c.packed, c.temp, L"");
        const auto& boxes = answerer.wait();
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_FALSE(r.child_started) << c.name;
        EXPECT_TRUE(r.left_in_temp.empty()) << c.name;
        ASSERT_EQ(boxes.size(), 1u) << c.name;
        EXPECT_EQ(boxes[0].text.substr(0, c.text.size()), c.text) << c.name << ": " << boxes[0].text;
    }
}

namespace {

BOOL CALLBACK find_faults_window(HWND window, LPARAM context) {
    wchar_t title[64] = L"";
    GetWindowTextW(window, title, 64);
    if (wcscmp(title, L"Faults") != 0 || !IsWindowVisible(window)) return TRUE;
    if (FindWindowExW(window, nullptr, L"msctls_progress32", nullptr) == nullptr) return TRUE;
    *reinterpret_cast<HWND*>(context) = window;
    return FALSE;
}

}  // namespace

TEST(launch_faults, cancel_with_the_close_button_while_unpacking_ends_with_1_and_leaves_nothing) {
    sandbox box;
    const bytes helper = signed_helper();
    // setup.exe comes last, and many files before it give the user time.
    torv_test::zip_builder zip;
    for (int i = 0; i < 3000; ++i)
        zip.add("a/file" + std::to_string(10000 + i) + ".txt", std::string(512, 'x'));
    zip.add("setup.exe", std::string(helper.begin(), helper.end()));
    bytes packed = package(meta_with("  <splash>splash.png</splash>\n  <extract>payload.zip</extract>\n"),
                           content_with(zip.build(), "splash.png", demo_file("splash.png")));
    std::wstring temp = box.dir(L"temp-cancel");

    std::atomic<bool> clicked{false};
    std::thread user([&] {
        HWND window = nullptr;
        for (int i = 0; i < 600 && window == nullptr; ++i) {
            EnumWindows(&find_faults_window, reinterpret_cast<LPARAM>(&window));
            if (window == nullptr) Sleep(50);
        }
        if (window == nullptr) return;
        Sleep(200);
        RECT r;
        GetWindowRect(window, &r);
        torv_test::click_mouse(r.right - 9, r.top + 9);
        clicked = true;
    });
    SetEnvironmentVariableW(L"TORV_EXTRACTION_WORKERS", L"1");
    fault_run r = run_package(box, packed, temp, L"");
    SetEnvironmentVariableW(L"TORV_EXTRACTION_WORKERS", nullptr);
    user.join();
    ASSERT_TRUE(clicked) << "the window never showed";
    EXPECT_EQ(r.code, 1u);
    EXPECT_FALSE(r.child_started);
    EXPECT_TRUE(r.left_in_temp.empty());
    EXPECT_TRUE(in_order(r.trace, {L"canceled", L"Unpacking canceled: the run stops."}));
}

// A run that is killed leaves its working directory; the next run of any
// package removes it, but never one that a running torv still uses.
TEST(launch_faults, a_killed_runs_directory_goes_with_the_next_run_and_a_running_ones_stays) {
    sandbox box;
    std::wstring temp = box.dir(L"temp-killed");
    bytes slow =
        package(nested, content_with(stored_zip({{"setup.exe", signed_helper()}, {"readme.txt", {'h'}}})));
    std::wstring exe = box.root + L"\\slow.exe";
    ASSERT_TRUE(torv_test::write_file(exe, slow.data(), slow.size()));
    std::wstring record = box.root + L"\\slow.child";

    // A run whose setup.exe takes a while.
    const std::vector<std::wstring> before_first = entries_of(base_path());
    PROCESS_INFORMATION first{};
    {
        temp_for_children children(temp);
        ASSERT_TRUE(torv_test::start_process(
            exe, L"-no-progress --helper-sleep=4000 --helper-record=\"" + record + L"\"", first));
    }
    for (int i = 0; i < 200 && !exists(record); ++i) Sleep(50);
    ASSERT_TRUE(exists(record)) << "the first run's setup.exe did not start";
    std::vector<std::wstring> work;
    for (const std::wstring& name : entries_of(base_path()))
        if (std::find(before_first.begin(), before_first.end(), name) == before_first.end()) work.push_back(name);
    ASSERT_EQ(work.size(), 2u) << "the working directory and its claim";
    EXPECT_TRUE(entries_of(temp).empty()) << "nothing in the user's TEMP";
    std::wstring directory = base_path() + L"\\" + (work[0].size() == 38 ? work[0] : work[1]);

    // Held: it can be neither renamed nor removed by anyone else.
    EXPECT_FALSE(MoveFileW(directory.c_str(), (directory + L"-swapped").c_str()));
    // A second run at the same time leaves it alone.
    fault_run second = run_package(box, package(meta_with(""), stored_zip({{"r.txt", {'r'}}})), temp,
                                   L"-no-progress --helper-exit=9");
    (void)second;
    EXPECT_TRUE(exists(directory + L"\\setup.exe")) << "a running run's directory was touched";

    // Killed: its child runs on, and its directory is still in use.
    TerminateProcess(first.hProcess, 1);
    WaitForSingleObject(first.hProcess, 10000);
    CloseHandle(first.hThread);
    CloseHandle(first.hProcess);
    ASSERT_TRUE(exists(directory));
    {
        // Its setup.exe still runs from it: a run now leaves it alone.
        std::wstring trace = box.root + L"\\orphan.trace";
        temp_for_children children(temp);
        torv_test::run_process(exe, L"-no-progress --helper-exit=6 --trace=\"" + trace + L"\"");
        EXPECT_TRUE(exists(directory + L"\\setup.exe")) << "removed while its setup.exe runs";
        EXPECT_TRUE(
            in_order(trace_lines(trace), {L"Working directory of an ended run is still in use:", directory}));
    }
    Sleep(4500);  // the orphaned setup.exe ends

    // The next run removes what the killed one left.
    bytes other = package(nested, content_with(stored_zip({{"setup.exe", signed_helper()}})));
    std::wstring other_exe = box.root + L"\\other.exe";
    ASSERT_TRUE(torv_test::write_file(other_exe, other.data(), other.size()));
    std::wstring trace = box.root + L"\\other.trace";
    {
        temp_for_children children(temp);
        EXPECT_EQ(
            torv_test::run_process(other_exe, L"-no-progress --helper-exit=6 --trace=\"" + trace + L"\""),
            6u);
    }
    EXPECT_FALSE(exists(directory));
    EXPECT_TRUE(
        in_order(trace_lines(trace), {L"Removing the working directory of an ended run:", directory}));
    EXPECT_TRUE(entries_of(temp).empty());
    EXPECT_EQ(entries_of(base_path()), before_first);
}

// A full disk while files are written says so, not "Success".
TEST(launch_faults, a_write_onto_a_full_disk_names_the_full_disk) {
    small_disk disk("write", "size=1m");
    ASSERT_FALSE(disk.path.empty()) << "no tmpfs";
    std::vector<std::uint8_t> zip =
        torv_test::zip_builder().add("big.bin", std::string(3u << 20, 'b'), true).build();
    torv::memory_source source(zip.data(), zip.size());
    torv::zip::archive archive(source);
    std::string failure;
    for (unsigned workers : {1u, 2u}) {
        try {
            torv::zip::extract_entries(archive, (disk.path + L"\\").c_str(), nullptr, workers);
        } catch (const torv::zip::error& e) {
            failure = e.description();
        }
        EXPECT_NE(failure.find("(112)"), std::string::npos) << workers << ": " << failure;
        EXPECT_EQ(failure.find("Success"), std::string::npos) << failure;
        DeleteFileW((disk.path + L"\\big.bin").c_str());
    }
}

#endif
