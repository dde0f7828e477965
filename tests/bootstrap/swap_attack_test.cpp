// An ordinary program of the same user plays the attacker while an elevated
// run works: it renames, links and replaces at the worst moments. Wine
// enforces no access rights, so these show that the run never finds a path
// again after its check (the swaps are made from Linux, which Wine's sharing
// modes do not stop), and, played as a Windows program, that its holds
// refuse the rename.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "bootstrap_support.h"
#include "files/file_handles.h"
#include "files/file_system.h"
#include "package/storage_writer.h"
#include "support/screen.h"
#include "support/unix_link.h"
#include "work/work_directory.h"

using namespace bootstrap_test;
using torv_test::build_file;

namespace {

using bytes = std::vector<std::uint8_t>;
using lines_t = std::vector<std::wstring>;

std::string base_unix() { return std::string(std::getenv("WINEPREFIX")) + "/drive_c/windows/temp"; }

bytes package_with(const std::string& parameter) {
    std::string meta = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<meta>\n  <marker>never.marker</marker>\n"
                       "  <getopt name=\"no-progress\"/>\n  <getopt name=\"" +
                       parameter + "\"/>\n</meta>\n";
    std::string error;
    bytes payload = torv::storage::compose_payload({{u"meta.xml", bytes(meta.begin(), meta.end())}}, error);
    bytes packed = torv::storage::pack(torv_test::read_file(build_file("torv-signed.exe")), payload, error);
    EXPECT_FALSE(packed.empty()) << error;
    return packed;
}

bool trace_has(const std::wstring& trace, const std::wstring& text) {
    lines_t lines = trace_lines(trace);
    return std::any_of(lines.begin(), lines.end(), [&](const std::wstring& l) { return l.find(text) != std::wstring::npos; });
}

}  // namespace

// A directory of an "ended run" in the base, made by the attacker: while the
// next run removes it, it is renamed and a link to the victim put in its
// place. Whatever the moment, the victim keeps every file, even files of
// the same names.
TEST(swap_attack, a_stale_directory_swapped_for_a_link_never_leads_the_removal_to_the_victim) {
    sandbox box;
    const std::wstring package = box.root + L"\\plain.exe";
    bytes packed = package_with("plain-run");
    ASSERT_TRUE(torv_test::write_file(package, packed.data(), packed.size()));
    const int files = 300;
    int reached = 0;  // runs that took the directory up before the swap
    for (int delay_ms : {0, 1, 3, 8, 20, 60}) {
        const std::string tag = std::to_string(GetCurrentProcessId()) + "-" + std::to_string(delay_ms);
        const std::string victim = "/tmp/torv-victim-" + tag;
        const std::string guid = "{0badc0de-0000-4000-8000-0000000" + std::string(5 - std::min<std::size_t>(5, std::to_string(delay_ms).size()), '0') + std::to_string(delay_ms) + "}";
        const std::string stale = base_unix() + "/" + guid;
        ASSERT_TRUE(torv_test::run_unix("rm -rf '" + victim + "' '" + stale + "' '" + stale + "-moved' && mkdir -p '" + victim +
                                        "' '" + stale + "' && cd '" + stale + "' && for i in $(seq " + std::to_string(files) +
                                        "); do echo s > f$i; echo v > '" + victim + "'/f$i; done && touch '" + stale +
                                        ".torv-work'"));
        PROCESS_INFORMATION run{};
        std::wstring trace = box.root + L"\\stale-" + std::to_wstring(delay_ms) + L".trace";
        ASSERT_TRUE(torv_test::start_process(package, L"--trace=\"" + trace + L"\"", run));
        // The attacker, from Linux: rename the directory and link the victim
        // in its place, the delay counted from the moment the run names its
        // base (just before it looks for what ended runs left), so that a
        // slow start on a busy machine does not put every swap before it.
        for (int i = 0; i < 10000 && WaitForSingleObject(run.hProcess, 0) == WAIT_TIMEOUT &&
                        !trace_has(trace, L"Working directory base:");
             ++i)
            Sleep(1);
        Sleep(static_cast<DWORD>(delay_ms));
        torv_test::run_unix("mv '" + stale + "' '" + stale + "-moved' && ln -s '" + victim + "' '" + stale + "'");
        WaitForSingleObject(run.hProcess, 60000);
        CloseHandle(run.hThread);
        CloseHandle(run.hProcess);
        std::wstring victim_path = torv_test::wine_path(victim);
        int kept = 0;
        for (int i = 1; i <= files; ++i) kept += exists(victim_path + L"\\f" + std::to_wstring(i)) ? 1 : 0;
        EXPECT_EQ(kept, files) << "swap after " << delay_ms << " ms: the victim lost files";
        if (trace_has(trace, L"Removing the working directory of an ended run:")) ++reached;
        torv_test::run_unix("rm -f '" + stale + "'; rm -rf '" + stale + "-moved' '" + victim + "' '" + stale +
                            ".torv-work'");
    }
    // Not only swaps that came before the run looked: some came while it removed.
    EXPECT_GT(reached, 0) << "no run took the stale directory up";
}

// The running package renamed and replaced by another package of the same
// maker at several moments of the run: what is copied and started as
// setup.exe is always the package that runs, and a rename played as a
// Windows program is refused while the run lives.
TEST(swap_attack, the_started_setup_is_the_running_package_whatever_replaces_its_file) {
    sandbox box;
    const bytes original = package_with("package-that-runs");
    const bytes other = package_with("package-put-in-its-place");
    const std::wstring other_path = box.root + L"\\other.exe";
    ASSERT_TRUE(torv_test::write_file(other_path, other.data(), other.size()));
    int serial = 0;
    for (const wchar_t* moment : {L"meta created...", L"meta - read config done...", L"Processing cache data"}) {
        const std::wstring exe = box.root + L"\\setup-" + std::to_wstring(++serial) + L".exe";
        ASSERT_TRUE(torv_test::write_file(exe, original.data(), original.size()));
        const std::wstring trace = box.root + L"\\swap-" + std::to_wstring(serial) + L".trace";
        PROCESS_INFORMATION run{};
        ASSERT_TRUE(torv_test::start_process(exe, L"--trace=\"" + trace + L"\"", run));
        bool refused = false, swapped = false;
        for (int i = 0; i < 2000 && WaitForSingleObject(run.hProcess, 0) == WAIT_TIMEOUT; ++i) {
            if (trace_has(trace, moment)) {
                // As a Windows program: the package is held, the rename fails.
                refused = !MoveFileW(exe.c_str(), (exe + L".old").c_str());
                if (!refused) MoveFileW((exe + L".old").c_str(), exe.c_str());
                // As the user's shell would from outside Wine's sharing modes.
                std::string unix_exe = torv_test::unix_path_of(exe);
                swapped = torv_test::run_unix("mv '" + unix_exe + "' '" + unix_exe + ".old' && cp '" +
                                              torv_test::unix_path_of(other_path) + "' '" + unix_exe + "'");
                break;
            }
            Sleep(1);
        }
        WaitForSingleObject(run.hProcess, 60000);
        CloseHandle(run.hThread);
        CloseHandle(run.hProcess);
        EXPECT_TRUE(refused) << "a rename of the running package went through";
        EXPECT_TRUE(swapped) << "the swap could not be played";
        lines_t lines = trace_lines(trace);
        auto started = std::find(lines.begin(), lines.end(), L"Process created. Waiting for finish.");
        ASSERT_NE(started, lines.end()) << "no setup.exe was started";
        // The child's own meta description is the one of the package that runs.
        EXPECT_TRUE(std::any_of(started, lines.end(), [](const std::wstring& l) {
            return l.find(L"package-that-runs") != std::wstring::npos;
        }));
        EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::wstring& l) {
            return l.find(L"package-put-in-its-place") != std::wstring::npos;
        }));
    }
}

// A held file or directory is reopened (read-only once written, or for its
// removal) from its own handle. Renamed away and replaced from Linux while
// held, the reopening gives the object held or nothing, never the
// replacement (Wine 8 reopens a file by its path: that is refused).
TEST(swap_attack, a_reopened_hold_is_the_object_held_or_nothing) {
    struct reopen_case {
        const char* what;
        bool directory;
        bool swapped;
    };
    const reopen_case cases[] = {
        {"a written file", false, false},
        {"a written file, swapped", false, true},
        {"a held directory", true, false},
        {"a held directory, swapped", true, true},
    };
    for (const reopen_case& c : cases) {
        sandbox box;
        const std::wstring path = c.directory ? box.dir(L"held") : box.file(L"held.txt", "made");
        torv::Handle holder(CreateFileW(
            path.c_str(), c.directory ? torv::held_directory_access : GENERIC_READ | GENERIC_WRITE,
            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
            c.directory ? FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr));
        ASSERT_TRUE(holder.valid()) << c.what;
        const std::string held = torv_test::unix_path_of(path);
        ASSERT_FALSE(held.empty());
        if (c.swapped) {
            const std::string replace = c.directory ? "mkdir '" + held + "'" : "echo other > '" + held + "'";
            ASSERT_TRUE(torv_test::run_unix("mv '" + held + "' '" + held + ".away' && " + replace)) << c.what;
        }
        torv::Handle reopened =
            c.directory ? torv::reopen_for_deletion(holder, true) : torv::reopen_read_only(holder);
        const DWORD error = GetLastError();
        EXPECT_TRUE(reopened.valid() || c.swapped) << c.what;
        if (!reopened.valid()) {
            EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_INVALID)) << c.what;
        } else if (c.directory) {
            // Deleted through the reopened handle: the replacement stays.
            EXPECT_TRUE(torv::delete_through(reopened.get())) << c.what;
            reopened.reset();
            EXPECT_EQ(exists(path), c.swapped) << c.what;
        } else {
            char text[8] = {};
            DWORD got = 0;
            EXPECT_TRUE(ReadFile(reopened.get(), text, sizeof text - 1, &got, nullptr)) << c.what;
            EXPECT_EQ(std::string(text, got), "made") << c.what;
        }
        reopened.reset();
        torv_test::run_unix("rm -rf '" + held + ".away'");
    }
}
