/*
 * Starts the launch probe as a separate process and judges each launch by what it leaves behind:
 * exit code, working directory, the child's recorded command line and trace. run_launch names
 * fresh record files inside the sandbox, builds the command line around them and reads them back
 * into a launch_run once the probe has ended. The tests assert on that result and then call clean,
 * because some cases keep the working directory on purpose. One test calls the command line
 * builder directly, without any process.
 */
#include "bootstrap/launch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>

#include "bootstrap_support.h"
#include "files/file_system.h"

using namespace bootstrap_test;
using torv_test::build_file;

namespace {

using lines_t = std::vector<std::wstring>;

// The choice of signature matters when no setup.exe is delivered, since the probe's own file then
// becomes the one to be checked and started.
std::wstring probe(bool is_signed) {
    return build_file(is_signed ? "helpers/launch_probe-signed.exe" : "helpers/launch_probe.exe");
}

// Flips the lowest bit of one byte and leaves the size and the attached signature as they were, so
// the file still looks signed but no longer matches its hash. The offset has to lie inside the
// helper and in a part the signature covers.
std::wstring tampered_helper(const sandbox& box) {
    std::vector<std::uint8_t> bytes = torv_test::read_file(build_file("helpers/setup_helper-signed.exe"));
    bytes[0x500] ^= 0x01;
    std::wstring path = box.root + L"\\tampered.exe";
    torv_test::write_file(path, bytes.data(), bytes.size());
    return path;
}

// Adds quotes without escaping anything: the text must not hold a quote or end in a backslash,
// which would make the closing quote a literal one.
std::wstring quote(const std::wstring& text) { return L"\"" + text + L"\""; }

// One launch through the probe: its exit code, the working directory it
// used, the command line the child recorded (empty when no child ran) and
// the trace.
struct launch_run {
    DWORD code = 0;
    std::wstring work;
    std::wstring child_command;
    std::wstring own_command;
    lines_t trace;
};

launch_run run_launch(const sandbox& box, const std::wstring& probe_exe, const std::wstring& setup,
                      const std::wstring& extra) {
    // Shared by all tests in this process, so two runs in one sandbox never use the same file
    // names. A record left by an earlier run cannot pass for a child of this one.
    static int serial = 0;
    std::wstring tag = std::to_wstring(++serial);
    std::wstring record = box.root + L"\\child-" + tag + L".txt";
    std::wstring workdir = box.root + L"\\work-" + tag + L".txt";
    std::wstring trace = box.root + L"\\trace-" + tag + L".txt";
    // The launch's own boxes are the window tests' matter (faults_test).
    std::wstring arguments = L"-no-progress --trace=" + quote(trace) + L" --probe-workdir=" + quote(workdir) +
                             L" --helper-record=" + quote(record);
    // An empty setup leaves the option out, so the probe delivers nothing and the launch has to
    // supply a "setup.exe" itself.
    if (!setup.empty()) arguments += L" --probe-setup=" + quote(setup);
    // The extra text comes last and unquoted: some tests pass a lone "--" or an open quote, which
    // would swallow any option placed after it.
    if (!extra.empty()) arguments += L" " + extra;

    launch_run run;
    // Must equal the command line the probe really receives, character for character, as tests
    // compare the child's record with this text plus the added option.
    run.own_command = quote(probe_exe) + L" " + arguments;
    run.code = torv_test::run_process(probe_exe, arguments);
    run.work = torv_test::read_utf16_file(workdir);
    run.child_command = torv_test::read_utf16_file(record);
    run.trace = trace_lines(trace);
    return run;
}

// Removes what a run left behind in its working directory.
void clean(const launch_run& run) {
    // The path is empty when the probe ended before recording one; nothing must be removed then.
    if (!run.work.empty() && exists(run.work)) torv::remove_path(run.work.c_str());
}

// Compares whole lines, so a message that is only part of a longer line does not count.
bool contains(const lines_t& lines, const std::wstring& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

// The helper's code normally comes back unchanged and the directory goes. 1145979724 is the
// exception: it is reported as 0 and keeps the directory, whereas a plain 0 removes it. 3735928559
// is above 2147483647, so it shows that all 32 bits survive the way back.
TEST(launch_setup, delivered_setup_exe_passes_on_codes_and_cleans_up_as_told) {
    const std::wstring signed_helper = build_file("helpers/setup_helper-signed.exe");
    struct {
        const wchar_t* name;
        const wchar_t* extra;
        DWORD code;
        bool work_stays;
    } cases[] = {
        {L"code 5", L"--helper-exit=5", 5, false},
        {L"code 0", L"--helper-exit=0", 0, false},
        {L"full 32-bit code", L"--helper-exit=3735928559", 3735928559u, false},
        {L"keep-files code", L"--helper-exit=1145979724", 0, true},
        {L"do-not-clean", L"--helper-exit=5 --do-not-clean", 5, true},
    };
    sandbox box;
    for (const auto& c : cases) {
        launch_run run = run_launch(box, probe(false), signed_helper, c.extra);
        EXPECT_EQ(run.code, c.code) << c.name;
        // Has to stop the test here: with an empty path the checks below would look for
        // "\setup.exe" at the root of the drive.
        ASSERT_FALSE(run.work.empty()) << c.name;
        EXPECT_FALSE(run.child_command.empty()) << c.name << ": the child ran";
        EXPECT_EQ(exists(run.work), c.work_stays) << c.name;
        if (c.work_stays) {
            EXPECT_TRUE(exists(run.work + L"\\setup.exe")) << c.name;
        }
        clean(run);
    }
}

TEST(launch_setup, child_gets_the_own_command_line_then_extract_here) {
    sandbox box;
    launch_run run = run_launch(box, probe(false), build_file("helpers/setup_helper-signed.exe"),
                                L"a \"b c\" --helper-exit=0");
    EXPECT_EQ(run.code, 0u);
    // The quotes around "b c" must still be there, which shows that the line is handed on as text
    // and not rebuilt from parsed arguments.
    EXPECT_EQ(run.child_command, run.own_command + L" --extract-here");
    clean(run);
}

TEST(launch_setup, working_directory_is_a_lower_case_braced_guid_under_temp) {
    sandbox box;
    launch_run run = run_launch(box, probe(false), build_file("helpers/setup_helper-signed.exe"),
                                L"--helper-exit=1145979724");
    // Elevated (every process is, under Wine): in the system's temporary folder.
    const std::wstring temp = torv::work_base();
    const std::size_t n = temp.size();
    // 38 is 32 hex digits, 4 hyphens and 2 braces. That leaves no room for a separator, so
    // work_base() must already end with one.
    ASSERT_EQ(run.work.size(), n + 38u);
    EXPECT_EQ(run.work.compare(0, n, temp), 0);
    std::wstring guid = run.work.substr(n);
    EXPECT_EQ(guid.front(), L'{');
    EXPECT_EQ(guid.back(), L'}');
    for (wchar_t c : guid) EXPECT_FALSE(std::iswupper(static_cast<std::wint_t>(c))) << guid;
    clean(run);
}

TEST(launch_setup, an_untrusted_setup_exe_is_never_started) {
    sandbox box;
    struct {
        const wchar_t* name;
        std::wstring setup;
    } cases[] = {
        {L"unsigned", build_file("helpers/setup_helper.exe")},
        {L"tampered", tampered_helper(box)},
    };
    for (const auto& c : cases) {
        launch_run run = run_launch(box, probe(false), c.setup, L"--helper-exit=5");
        // The helper would have returned 5, so a 3 can only come from the launch itself.
        EXPECT_EQ(run.code, 3u) << c.name;
        EXPECT_TRUE(run.child_command.empty()) << c.name << ": no child";
        EXPECT_FALSE(exists(run.work)) << c.name << ": a failed launch leaves nothing";
        EXPECT_TRUE(in_order(run.trace, {L"Invalid signature - failed to start new process. Exit.",
                                         L"Attempt to remove directory:", run.work}))
            << c.name;
        EXPECT_FALSE(contains(run.trace, L"Signature evaluated")) << c.name;
        clean(run);
    }
}

TEST(launch_setup, a_trusted_file_that_cannot_be_started_gives_3_and_the_system_text) {
    sandbox box;
    std::wstring library = build_file("helpers/signed_library-signed.dll");
    // Without this a rejected signature would give 3 as well, and the test would pass for the
    // wrong reason. A signed DLL gets through the check and fails only when a process is to be
    // made from it.
    ASSERT_TRUE(torv::verify_file_signature(library.c_str()));
    launch_run run = run_launch(box, probe(false), library, L"");
    EXPECT_EQ(run.code, 3u);
    auto failed = std::find(run.trace.begin(), run.trace.end(), L"Failed to start new process. Exit.");
    ASSERT_NE(failed, run.trace.end());
    EXPECT_TRUE(contains(run.trace, L"Signature evaluated"));
    // The iterator may be the last line, so this must hold before failed[1] is read.
    ASSERT_NE(failed + 1, run.trace.end()) << "the system's text follows";
    EXPECT_FALSE(failed[1].empty());
    EXPECT_FALSE(exists(run.work)) << "a failed launch leaves nothing";
    clean(run);
}

TEST(launch_setup, trace_of_a_launch_that_cleans_up) {
    sandbox box;
    launch_run run =
        run_launch(box, probe(false), build_file("helpers/setup_helper-signed.exe"), L"--helper-exit=5");
    ASSERT_EQ(run.code, 5u);
    auto start = std::find(run.trace.begin(), run.trace.end(), L"Processing cache data");
    ASSERT_NE(start, run.trace.end());
    // Takes the lines from the start of the launch up to, but not including, the removal. Messages
    // from before the launch may change without breaking the exact comparison below.
    lines_t launch(start, std::find(start, run.trace.end(), L"Attempt to remove directory:"));
    EXPECT_EQ(launch,
              (lines_t{L"Processing cache data", L"Target executable file name:", run.work + L"\\setup.exe",
                       L"File exists or copied", L"Command line:", run.own_command + L" --extract-here",
                       L"Signature evaluated", L"Process created. Waiting for finish."}));
    auto removal = std::find(run.trace.begin(), run.trace.end(), L"Attempt to remove directory:");
    ASSERT_NE(removal, run.trace.end());
    EXPECT_EQ(*(removal + 1), run.work);
    EXPECT_EQ(run.trace.back(), L"Not empty") << "the temporary directory ends the parent walk";
}

// Without a delivered "setup.exe" the bootstrap copies itself there; the
// signed probe's copy is started, the unsigned one is refused.
TEST(launch_setup, copies_its_own_executable_when_none_was_delivered) {
    sandbox box;
    launch_run started = run_launch(box, probe(true), L"", L"");
    EXPECT_EQ(started.code, 42u) << "the probe's copy ran with extract-here";
    EXPECT_FALSE(exists(started.work));
    EXPECT_TRUE(contains(started.trace, L"File exists or copied"));
    clean(started);

    // Kept, so that the copy can be looked at.
    launch_run refused = run_launch(box, probe(false), L"", L"--do-not-clean");
    EXPECT_EQ(refused.code, 3u);
    // Equal bytes show that the copy was made before the signature check refused it.
    EXPECT_EQ(torv_test::read_file(refused.work + L"\\setup.exe"), torv_test::read_file(probe(false)));
    clean(refused);
}

// Somebody who could still change the file after its check: no launch.
TEST(launch_setup, a_setup_exe_open_for_writing_elsewhere_is_not_started) {
    sandbox box;
    // The helper is intact and properly signed, so the open write handle alone causes the refusal.
    // The probe's handle shares reading, writing and deleting, and so does not itself keep the
    // launch from opening the file.
    launch_run run = run_launch(box, probe(false), build_file("helpers/setup_helper-signed.exe"),
                                L"--probe-keep-writer --helper-exit=5");
    EXPECT_EQ(run.code, 3u);
    EXPECT_TRUE(run.child_command.empty());
    EXPECT_TRUE(contains(run.trace, L"Executable cannot be held against changes"));
    EXPECT_TRUE(contains(run.trace, L"Invalid signature - failed to start new process. Exit."));
    clean(run);
}

// The child is always told "extract-here": user arguments that would hide
// an appended option (a lone "--" ends option parsing; an open quote, also
// one opened by a backslash before a quote, swallows the rest) must not
// make the copy launch itself again and again.
TEST(launch_setup, hostile_arguments_still_start_exactly_one_child) {
    struct {
        const wchar_t* name;
        const wchar_t* extra;
    } cases[] = {
        {L"lone --", L"--"},
        {L"unbalanced quote", L"\"unbalanced"},
        {L"backslash before quote", L"-target=\"C:\\dir\\\""},
    };
    sandbox box;
    for (const auto& c : cases) {
        // With nothing delivered, the child is the signed probe itself: it returns 42 only if it
        // finds the option, and otherwise launches again until its generation limit.
        launch_run run = run_launch(box, probe(true), L"", c.extra);
        EXPECT_EQ(run.code, 42u) << c.name << ": the copy saw extract-here";
        EXPECT_EQ(std::count(run.trace.begin(), run.trace.end(), L"Process created. Waiting for finish."), 1)
            << c.name;
        EXPECT_FALSE(exists(run.work)) << c.name;
        clean(run);
    }
}

// The option goes at the end when it can be seen there, as in "a b". After a "--" or an open quote
// it would be lost, so it moves to just behind the program name. A line that starts with "--" has
// no program name, so the quoted path of the executable is put in front.
TEST(launch_setup, the_child_command_line_keeps_extract_here_visible) {
    const std::wstring exe = L"C:\\work\\{guid}\\setup.exe";
    struct {
        const wchar_t* own;
        std::wstring expected;
    } cases[] = {
        {L"\"C:\\p.exe\" a b", L"\"C:\\p.exe\" a b --extract-here"},
        {L"\"C:\\p.exe\" a -- b", L"\"C:\\p.exe\" --extract-here a -- b"},
        {L"\"C:\\p.exe\" -target=\"C:\\dir\\\"", L"\"C:\\p.exe\" --extract-here -target=\"C:\\dir\\\""},
        {L"C:\\p.exe \"open", L"C:\\p.exe --extract-here \"open"},
        {L"-- x", L"\"" + exe + L"\" --extract-here -- x"},
    };
    for (const auto& c : cases) {
        std::wstring command = torv::child_command_line(c.own, exe);
        EXPECT_EQ(command, c.expected) << std::wstring(c.own).size();
        // Checks the built line from the reading side too, so a wrong expectation in the table
        // cannot pass unnoticed.
        EXPECT_TRUE(torv::child_sees_extract_here(command, L"setup.exe"));
    }
}

// The last guard: a copy started by a launch never launches another one.
TEST(launch_setup, a_launched_copy_never_launches_again) {
    sandbox box;
    const std::wstring exe = probe(true);
    // The probe inherits this variable, which makes it look like a copy started by a launch. It is
    // cleared right after the run, before any assertion can leave the test, or later launches
    // would be refused too.
    SetEnvironmentVariableW(L"TORV_LAUNCHED_SETUP", exe.c_str());
    launch_run run = run_launch(box, exe, L"", L"");
    SetEnvironmentVariableW(L"TORV_LAUNCHED_SETUP", nullptr);
    EXPECT_EQ(run.code, 3u);
    ASSERT_FALSE(run.trace.empty());
    EXPECT_EQ(run.trace.back(),
              L"Started by a launch, yet not told to extract here: no further launch. Exit.");
    EXPECT_FALSE(contains(run.trace, L"Processing cache data"));
    clean(run);
}

// Without a directory made new by this run there is nothing to launch from
// and nothing to remove afterwards.
// The user's TEMP is the user's to point anywhere: an elevated run makes
// nothing there, and a TEMP that is no directory at all changes nothing.
TEST(launch_setup, an_elevated_run_works_in_the_system_folder_whatever_temp_names) {
    sandbox box;
    const std::wstring not_a_directory = box.file(L"temp-is-a-file");
    const wchar_t* names[] = {L"TMP", L"TEMP"};
    std::wstring saved[2];
    for (int i = 0; i < 2; ++i) {
        wchar_t value[MAX_PATH + 1] = L"";
        GetEnvironmentVariableW(names[i], value, MAX_PATH + 1);
        // A variable that was not set leaves this empty, and the restoring loop then deletes it
        // instead of setting an empty value.
        saved[i] = value;
        SetEnvironmentVariableW(names[i], not_a_directory.c_str());
    }
    launch_run run = run_launch(box, probe(true), L"", L"");
    for (int i = 0; i < 2; ++i)
        SetEnvironmentVariableW(names[i], saved[i].empty() ? nullptr : saved[i].c_str());
    EXPECT_EQ(run.code, 42u);
    // rfind with position 0 tests for a prefix. work_base() is asked after TMP and TEMP are
    // restored, while the probe ran with both pointing at a file, so the two agree only if neither
    // variable counts.
    EXPECT_EQ(run.work.rfind(torv::work_base(), 0), 0u) << std::string(run.work.begin(), run.work.end());
    EXPECT_TRUE(in_order(run.trace, {L"Working directory base:", torv::work_base()}));
    EXPECT_FALSE(exists(run.work));
    EXPECT_TRUE(exists(not_a_directory));
}
