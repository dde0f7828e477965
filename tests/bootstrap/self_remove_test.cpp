// The self-removal mode, run by a copy of torv.exe in a directory of its own
// (it removes the directory it runs from).

#include <gtest/gtest.h>

#include <algorithm>

#include "bootstrap_support.h"

using namespace bootstrap_test;
using torv_test::build_file;

namespace {

using lines_t = std::vector<std::wstring>;

struct removal_run {
    DWORD code;
    lines_t trace;
    std::wstring app;  // the program's directory, ending in a backslash
};

// An application directory app\ in the sandbox with a copy of torv.exe.
std::wstring install_copy(const sandbox& box) {
    std::wstring app = box.dir(L"app") + L"\\";
    EXPECT_TRUE(CopyFileW(build_file("torv.exe").c_str(), (app + L"torv.exe").c_str(), FALSE));
    return app;
}

removal_run run_self_remove(const sandbox& box, const std::wstring& arguments, DWORD timeout_ms = 30000) {
    static int serial = 0;
    std::wstring trace = box.root + L"\\trace-" + std::to_wstring(++serial) + L".txt";
    std::wstring app = box.root + L"\\app\\";
    removal_run run;
    run.code = torv_test::run_process(app + L"torv.exe",
                                      L"--self-remove --trace=\"" + trace + L"\" " + arguments, timeout_ms);
    run.trace = trace_lines(trace);
    run.app = app;
    return run;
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
    std::wstring app = install_copy(box);
    box.file(L"app\\a.txt");
    box.file(L"app\\sub\\deeper\\c.txt");

    removal_run run = run_self_remove(box, L"");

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
    install_copy(box);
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
        removal_run run = run_self_remove(box, L"--pid=" + pid, 20000);
        EXPECT_EQ(run.code, 0u) << pid;
        EXPECT_TRUE(in_order(
            run.trace, {L"PID to wait:", pid, L"Config file doesn't exist", L"self-remove finished..."}))
            << pid;
    }
}

TEST(self_remove, waits_for_the_process_named_by_pid) {
    sandbox box;
    std::wstring app = install_copy(box);
    std::wstring helper = build_file("helpers/setup_helper.exe");
    std::wstring command = L"\"" + helper + L"\" --helper-sleep=1500";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION waited{};
    ASSERT_TRUE(CreateProcessW(helper.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                               &waited));
    box.file(L"app\\a.txt");

    removal_run run = run_self_remove(box, L"--pid=" + std::to_wstring(waited.dwProcessId));

    EXPECT_EQ(run.code, 0u);
    EXPECT_EQ(WaitForSingleObject(waited.hProcess, 0), WAIT_OBJECT_0)
        << "removal ran before the process ended";
    WaitForSingleObject(waited.hProcess, 30000);
    CloseHandle(waited.hThread);
    CloseHandle(waited.hProcess);
    EXPECT_FALSE(exists(app + L"a.txt"));
}

TEST(self_remove, removes_the_items_of_the_list_relative_to_its_own_directory) {
    pending_renames_restorer restore;
    sandbox box;
    std::wstring app = install_copy(box);
    std::wstring relative = box.file(L"relative.txt");
    std::wstring absolute = box.file(L"absolute.txt");
    std::wstring tree = box.dir(L"tree");
    box.file(L"tree\\l1\\l2\\f.txt");
    std::wstring unicode = box.file(L"\u00fcn\u00ef.txt");
    std::wstring locked_path = box.file(L"locked.txt");
    std::wstring not_an_item = box.file(L"other.txt");
    std::wstring list = box.root + L"\\list.xml";
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<remove>\n"
        "  <item>..\\relative.txt</item>\n"
        "  <item>" +
        utf8(absolute) +
        "</item>\n"
        "  <item>" +
        utf8(box.root) +
        "\\missing.txt</item>\n"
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
        "  <other>" +
        utf8(not_an_item) +
        "</other>\n"
        "</remove>\n";
    make_file(list, xml);

    removal_run run;
    {
        locked_file lock(locked_path);
        ASSERT_TRUE(lock.ok());
        run = run_self_remove(box, L"--remove-list=\"" + list + L"\"");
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
    EXPECT_FALSE(is_pending_deletion(box.root + L"\\app")) << "its directory is not scheduled";
    EXPECT_FALSE(has_line(run.trace, box.root + L"\\missing.txt")) << "a missing item is skipped silently";
    EXPECT_FALSE(has_line(run.trace, L"Config file doesn't exist"));
    EXPECT_TRUE(
        in_order(run.trace, {L"Config file:", list, L"Attempt to remove directory:", L"..\\relative.txt",
                             L"Attempt to remove directory:", absolute, L"Attempt to remove directory:", tree,
                             L"Attempt to remove directory:", app, L"self-remove finished..."}));
}

TEST(self_remove, a_missing_or_broken_list_still_clears_its_own_directory) {
    sandbox box;
    std::wstring app = install_copy(box);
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
        box.file(L"app\\a.txt");
        removal_run run = run_self_remove(box, L"--remove-list=\"" + c.list + L"\"");
        EXPECT_EQ(run.code, 0u) << c.name;
        EXPECT_FALSE(exists(app + L"a.txt")) << c.name;
        EXPECT_TRUE(in_order(run.trace, {L"Config file:", c.list})) << c.name;
        EXPECT_EQ(has_line(run.trace, L"Config file doesn't exist"), c.traced_missing) << c.name;
        EXPECT_TRUE(exists(broken)) << c.name;
    }
}
