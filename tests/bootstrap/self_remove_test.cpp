// The self-removal mode, run by a copy of torv.exe in a working directory
// of its own, held by the test as the run that made it would hold it (it
// removes the directory it runs from). Started from any other folder, the
// elevated run (every run under Wine) removes nothing.

#include <gtest/gtest.h>

#include <algorithm>

#include "bootstrap_support.h"
#include "work/work_directory.h"

using namespace bootstrap_test;
using torv_test::build_file;

namespace {

using lines_t = std::vector<std::wstring>;

struct removal_run {
    DWORD code;
    lines_t trace;
};

// A working directory made and held as a run holds its own, with a copy of
// torv.exe in it: the one place where an elevated self-removal may remove.
// Whatever is left goes at the end.
class work_app {
public:
    work_app() {
        if (work.make()) app = work.path() + L"\\";
        EXPECT_FALSE(app.empty()) << "no working directory could be made";
        EXPECT_TRUE(CopyFileW(build_file("torv.exe").c_str(), (app + L"torv.exe").c_str(), FALSE));
    }
    ~work_app() {
        const std::wstring path = work.path();
        work.keep();
        if (!path.empty()) torv::remove_path(path.c_str());
    }
    work_app(const work_app&) = delete;
    work_app& operator=(const work_app&) = delete;

    // app + relative; directories on the way are made.
    std::wstring file(const std::wstring& relative, const std::string& text = "x") const {
        std::wstring path = app + relative;
        for (std::size_t at = app.size(); (at = path.find(L'\\', at)) != std::wstring::npos; ++at)
            CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
        make_file(path, text);
        return path;
    }

    torv::work_directory work;
    std::wstring app;  // ending in a backslash
};

removal_run run_self_remove(const sandbox& box, const std::wstring& program, const std::wstring& arguments,
                            DWORD timeout_ms = 30000) {
    static int serial = 0;
    std::wstring trace = box.root + L"\\trace-" + std::to_wstring(++serial) + L".txt";
    removal_run run;
    run.code =
        torv_test::run_process(program, L"--self-remove --trace=\"" + trace + L"\" " + arguments, timeout_ms);
    run.trace = trace_lines(trace);
    return run;
}

removal_run run_self_remove(const sandbox& box, const work_app& work, const std::wstring& arguments,
                            DWORD timeout_ms = 30000) {
    return run_self_remove(box, work.app + L"torv.exe", arguments, timeout_ms);
}

bool has_line(const lines_t& lines, const std::wstring& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string utf8(const std::wstring& text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], n, nullptr, nullptr);
    out.resize(out.size() - 1);
    return out;
}

}  // namespace

TEST(self_remove, without_a_list_clears_its_own_directory_and_never_reads_a_meta_description) {
    sandbox box;
    work_app work;
    const std::wstring app = work.app;
    work.file(L"a.txt");
    work.file(L"sub\\deeper\\c.txt");

    removal_run run = run_self_remove(box, work, L"");

    EXPECT_EQ(run.code, 0u);
    EXPECT_FALSE(exists(app + L"a.txt"));
    EXPECT_FALSE(exists(app + L"sub"));
    EXPECT_TRUE(in_order(run.trace, {L"self-remove started...", L"Config file doesn't exist",
                                     L"Attempt to remove directory:", app, L"self-remove finished..."}));
    EXPECT_FALSE(has_line(run.trace, L"PID to wait:"));
    EXPECT_FALSE(has_line(run.trace, L"Config file:"));
    EXPECT_FALSE(has_line(run.trace, L"meta created..."));
    // The running executable could not go, so its directory stays.
    EXPECT_TRUE(exists(app + L"torv.exe"));
    EXPECT_FALSE(has_line(run.trace, L"Removed"));
}

TEST(self_remove, pid_of_zero_text_or_an_ended_process_is_not_waited_for) {
    sandbox box;
    work_app work;
    PROCESS_INFORMATION ended{};
    {
        std::wstring helper = build_file("helpers/setup_helper.exe");
        std::wstring command = L"\"" + helper + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        ASSERT_TRUE(CreateProcessW(helper.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &si, &ended));
        WaitForSingleObject(ended.hProcess, 30000);
        CloseHandle(ended.hThread);
        CloseHandle(ended.hProcess);
    }
    for (const std::wstring& pid :
         {std::wstring(L"0"), std::wstring(L"abc"), std::to_wstring(ended.dwProcessId)}) {
        removal_run run = run_self_remove(box, work, L"--pid=" + pid, 20000);
        EXPECT_EQ(run.code, 0u) << pid;
        EXPECT_TRUE(in_order(
            run.trace, {L"PID to wait:", pid, L"Config file doesn't exist", L"self-remove finished..."}))
            << pid;
    }
}

TEST(self_remove, waits_for_the_process_named_by_pid) {
    sandbox box;
    work_app work;
    std::wstring helper = build_file("helpers/setup_helper.exe");
    std::wstring command = L"\"" + helper + L"\" --helper-sleep=1500";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION waited{};
    ASSERT_TRUE(CreateProcessW(helper.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                               &waited));
    const std::wstring a = work.file(L"a.txt");

    removal_run run = run_self_remove(box, work, L"--pid=" + std::to_wstring(waited.dwProcessId));

    EXPECT_EQ(run.code, 0u);
    EXPECT_EQ(WaitForSingleObject(waited.hProcess, 0), WAIT_OBJECT_0)
        << "removal ran before the process ended";
    WaitForSingleObject(waited.hProcess, 30000);
    CloseHandle(waited.hThread);
    CloseHandle(waited.hProcess);
    EXPECT_FALSE(exists(a));
}

// Items inside the working directory go, relative ones against it; an item
// outside it (also one that climbs out with "..") stays, with its line.
TEST(self_remove, removes_the_items_of_the_list_inside_its_own_directory_and_nothing_outside) {
    pending_renames_restorer restore;
    sandbox box;
    work_app work;
    const std::wstring app = work.app;
    std::wstring relative = work.file(L"relative.txt");
    std::wstring absolute = work.file(L"absolute.txt");
    std::wstring tree = work.app + L"tree";
    work.file(L"tree\\l1\\l2\\f.txt");
    std::wstring unicode = work.file(L"\u00fcn\u00ef.txt");
    std::wstring locked_path = work.file(L"locked.txt");
    std::wstring not_an_item = box.file(L"other.txt");
    std::wstring outside = box.file(L"outside.txt");
    std::wstring climbing = box.file(L"climbing.txt");
    std::wstring list = box.root + L"\\list.xml";
    // Up to the drive's root from the working directory, then down to the sandbox.
    std::string climb;
    for (std::size_t n = std::count(app.begin(), app.end(), L'\\'); n > 1; --n) climb += "..\\";
    climb += utf8(box.root.substr(box.root.find(L'\\') + 1)) + "\\climbing.txt";
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<remove>\n"
        "  <item>relative.txt</item>\n"
        "  <item>" +
        utf8(absolute) +
        "</item>\n"
        "  <item>" +
        utf8(app) +
        "missing.txt</item>\n"
        "  <item>" +
        utf8(tree) +
        "</item>\n"
        "  <item>" +
        utf8(unicode) +
        "</item>\n"
        "  <item>" +
        utf8(locked_path) +
        "</item>\n"
        "  <item>" +
        utf8(app) +
        "torv.exe</item>\n"
        "  <item>" +
        utf8(outside) +
        "</item>\n"
        "  <item>" +
        climb +
        "</item>\n"
        "  <other>" +
        utf8(not_an_item) +
        "</other>\n"
        "</remove>\n";
    make_file(list, xml);

    removal_run run;
    {
        locked_file lock(locked_path);
        ASSERT_TRUE(lock.ok());
        run = run_self_remove(box, work, L"--remove-list=\"" + list + L"\"");
    }

    EXPECT_EQ(run.code, 0u);
    EXPECT_FALSE(exists(relative));
    EXPECT_FALSE(exists(absolute));
    EXPECT_FALSE(exists(tree));
    EXPECT_FALSE(exists(unicode));
    EXPECT_TRUE(exists(not_an_item));
    EXPECT_TRUE(exists(locked_path));
    EXPECT_TRUE(is_pending_deletion(locked_path));
    // The running executable named by an item goes at the next restart.
    EXPECT_TRUE(is_pending_deletion(app + L"torv.exe"));
    EXPECT_FALSE(has_line(run.trace, app + L"missing.txt")) << "a missing item is skipped silently";
    EXPECT_FALSE(has_line(run.trace, L"Config file doesn't exist"));
    EXPECT_TRUE(exists(outside)) << "an item outside the working directory was removed";
    EXPECT_TRUE(exists(climbing)) << "an item climbing out of the working directory was removed";
    const std::wstring refused = L"Not removed: outside the working directory that this program runs from:";
    EXPECT_TRUE(
        in_order(run.trace, {L"Config file:", list, L"Attempt to remove directory:", L"relative.txt",
                             L"Attempt to remove directory:", absolute, L"Attempt to remove directory:", tree,
                             refused, outside, refused, std::wstring(climb.begin(), climb.end()),
                             L"Attempt to remove directory:", app, L"self-remove finished..."}));
}

TEST(self_remove, a_missing_or_broken_list_still_clears_its_own_directory) {
    sandbox box;
    work_app work;
    std::wstring broken = box.file(L"broken.xml", "<remove><item>");
    struct {
        const wchar_t* name;
        std::wstring list;
        bool traced_missing;
    } cases[] = {
        {L"missing", box.root + L"\\missing.xml", true},
        {L"broken", broken, false},
    };
    for (const auto& c : cases) {
        const std::wstring a = work.file(L"a.txt");
        removal_run run = run_self_remove(box, work, L"--remove-list=\"" + c.list + L"\"");
        EXPECT_EQ(run.code, 0u) << c.name;
        EXPECT_FALSE(exists(a)) << c.name;
        EXPECT_TRUE(in_order(run.trace, {L"Config file:", c.list})) << c.name;
        EXPECT_EQ(has_line(run.trace, L"Config file doesn't exist"), c.traced_missing) << c.name;
        EXPECT_TRUE(exists(broken)) << c.name;
    }
}

// Started from the user's folder (a Downloads with the user's documents),
// or from a folder in the work base that is not a held working directory,
// with a list that names another folder: nothing goes, each refusal has
// its line, and the mode still ends with 0.
TEST(self_remove, an_elevated_run_outside_a_held_working_directory_removes_nothing) {
    sandbox box;
    const std::wstring victim = box.file(L"victim\\precious.txt");
    const std::wstring list =
        box.file(L"list.xml", "<remove><item>" + utf8(box.root) + "\\victim</item></remove>");
    // A working directory whose run ended: its claim is not held.
    torv::work_directory ended;
    ASSERT_TRUE(ended.make());
    const std::wstring ended_path = ended.path() + L"\\";
    ended.keep();
    struct {
        const wchar_t* name;
        std::wstring folder;
    } cases[] = {
        {L"user's folder", box.dir(L"Downloads") + L"\\"},
        {L"directory of an ended run", ended_path},
    };
    for (const auto& c : cases) {
        const std::wstring document = c.folder + L"document.txt";
        make_file(document);
        ASSERT_TRUE(CopyFileW(build_file("torv.exe").c_str(), (c.folder + L"torv.exe").c_str(), FALSE));
        removal_run run = run_self_remove(box, c.folder + L"torv.exe", L"--remove-list=\"" + list + L"\"");
        EXPECT_EQ(run.code, 0u) << c.name;
        EXPECT_TRUE(exists(document)) << c.name << ": the program's folder was emptied";
        EXPECT_TRUE(exists(victim)) << c.name << ": a folder named by the list was removed";
        const std::wstring refused =
            L"Not removed: outside the working directory that this program runs from:";
        EXPECT_TRUE(in_order(
            run.trace, {L"Self-removal refused: the program's folder is not a working directory "
                        L"of this program",
                        refused, box.root + L"\\victim", refused, c.folder, L"self-remove finished..."}))
            << c.name;
    }
    torv::remove_path(ended_path.c_str());
}
