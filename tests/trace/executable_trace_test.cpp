// torv.exe itself, run with and without the option "trace".
#include <gtest/gtest.h>

#include <algorithm>

#include "bus/recorder_api.h"

using namespace torv_test;

namespace {

using lines = std::vector<std::wstring>;

// What a bare run writes so far: the start of "core/core" (first message
// from the manager's own static initialiser) and of "getopt" ("parse"),
// the main sequence's lines, and the plug-in run's passes.
// The lines of a run of torv.exe (at exe) that carries no package.
lines bare_run_trace(const std::wstring& exe) {
    return lines{
        L"Init:", L"Startup command: plugin:", L"core/core", L"Init:", L"Startup command: plugin:", L"getopt",
        L"TORV started...", L"getopt registered...", L"meta created...", L"Reading config",
        L"Extract meta started...", L"Module: ", exe, L"Failed to extract meta data",
        L"meta - failed to read config...",
        // Elevated (as every run under Wine), it hosts no plug-ins
        // from beside itself in the user's folder.
        L"Plug-in directory refused: it is neither a working directory of this program nor a folder of "
        L"the administrators:",
        exe.substr(0, exe.find_last_of(L'\\') + 1) + L"plugins", L"Pre-Init:", L"Init:", L"Plugin:",
        L"meta-data"};
}

std::vector<std::uint8_t> utf16_bytes(const lines& text) {
    std::vector<std::uint8_t> bytes;
    for (const std::wstring& line : text) {
        for (wchar_t c : line + L"\n") {
            bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
            bytes.push_back(static_cast<std::uint8_t>(c >> 8));
        }
    }
    return bytes;
}

// A directory holding a copy of torv.exe, so that nothing else is in it;
// removed again at the end of the test.
struct directory_with_torv {
    explicit directory_with_torv(const wchar_t* name) : path(fresh_directory(name)) {
        CopyFileW(build_file("torv.exe").c_str(), (path + L"\\torv.exe").c_str(), FALSE);
    }
    ~directory_with_torv() { remove_flat_directory(path); }
    operator const std::wstring&() const { return path; }
    std::wstring path;
};

DWORD start(const std::wstring& exe, const std::wstring& arguments, PROCESS_INFORMATION& pi) {
    std::wstring command = L"\"" + exe + L"\" " + arguments;
    std::vector<wchar_t> buffer(command.begin(), command.end());
    buffer.push_back(L'\0');
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    return CreateProcessW(exe.c_str(), buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
}

}  // namespace

TEST(executable_trace, the_trace_option_writes_the_lines_of_the_run_byte_for_byte) {
    const directory_with_torv dir_owner(L"torv-exe-trace");
    const std::wstring& dir = dir_owner;
    SetEnvironmentVariableW(L"TORV_TRACE_DIR", dir.c_str());
    struct {
        const char* what;
        std::wstring arguments;
        std::wstring file;
    } rows[] = {
        {"dash and equals sign", L"-trace=\"" + dir + L"\\a.txt\"", dir + L"\\a.txt"},
        {"slash and colon", L"/trace:\"" + dir + L"\\b.txt\"", dir + L"\\b.txt"},
        {"value in the next argument", L"--trace \"" + dir + L"\\c.txt\"", dir + L"\\c.txt"},
        {"environment references expanded", L"-trace=%TORV_TRACE_DIR%\\d.txt", dir + L"\\d.txt"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(run_process(dir + L"\\torv.exe", row.arguments), 0u);
        EXPECT_EQ(read_file(row.file), utf16_bytes(bare_run_trace(dir + L"\\torv.exe")));
    }
    SetEnvironmentVariableW(L"TORV_TRACE_DIR", nullptr);
}

TEST(executable_trace, an_old_trace_is_kept_whole_with_the_new_lines_after_it) {
    const directory_with_torv dir_owner(L"torv-exe-old-trace");
    const std::wstring& dir = dir_owner;
    const std::wstring file = dir + L"\\trace.txt";
    // Longer than a run's output, so that writing from offset 0 would show.
    lines old(40, L"an earlier run's line that must stay");
    const std::vector<std::uint8_t> old_bytes = utf16_bytes(old);
    ASSERT_TRUE(write_file(file, old_bytes.data(), old_bytes.size()));
    ASSERT_EQ(run_process(dir + L"\\torv.exe", L"-trace=\"" + file + L"\""), 0u);
    ASSERT_EQ(run_process(dir + L"\\torv.exe", L"-trace=\"" + file + L"\""), 0u);
    std::vector<std::uint8_t> expected = old_bytes;
    for (int run = 0; run < 2; ++run) {
        std::vector<std::uint8_t> lines_of_run = utf16_bytes(bare_run_trace(dir + L"\\torv.exe"));
        expected.insert(expected.end(), lines_of_run.begin(), lines_of_run.end());
    }
    EXPECT_EQ(read_file(file), expected);
}

TEST(executable_trace, two_processes_on_one_file_keep_every_line_whole) {
    const directory_with_torv dir_owner(L"torv-exe-shared-trace");
    const std::wstring& dir = dir_owner;
    const std::wstring file = dir + L"\\trace.txt";
    PROCESS_INFORMATION first{}, second{};
    ASSERT_TRUE(start(dir + L"\\torv.exe", L"-trace=\"" + file + L"\"", first));
    ASSERT_TRUE(start(dir + L"\\torv.exe", L"-trace=\"" + file + L"\"", second));
    HANDLE both[] = {first.hProcess, second.hProcess};
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 60000), WAIT_OBJECT_0);
    for (PROCESS_INFORMATION* pi : {&first, &second}) {
        CloseHandle(pi->hThread);
        CloseHandle(pi->hProcess);
    }
    std::wstring text = read_utf16_file(file);
    lines written;
    size_t start_of_line = 0;
    for (size_t end; (end = text.find(L'\n', start_of_line)) != std::wstring::npos; start_of_line = end + 1)
        written.push_back(text.substr(start_of_line, end - start_of_line));
    lines expected = bare_run_trace(dir + L"\\torv.exe");
    const lines again = expected;
    expected.insert(expected.end(), again.begin(), again.end());
    std::sort(written.begin(), written.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(written, expected);
    EXPECT_EQ(text.size() * 2, read_file(file).size());
}

TEST(executable_trace, without_a_usable_trace_option_no_file_is_created) {
    const directory_with_torv dir_owner(L"torv-exe-no-trace");
    const std::wstring& dir = dir_owner;
    const std::wstring arguments[] = {
        L"",                                         // no option
        L"-trace=",                                  // debugger output
        L"-trace",                                   // the same, no value
        L"-Trace=\"" + dir + L"\\upper.txt\"",       // not the option "trace"
        L"-trace=\"" + dir + L"\\missing\\t.txt\"",  // the directory does not exist
        L"-- -trace=\"" + dir + L"\\late.txt\"",     // after the end of the options
    };
    for (const std::wstring& a : arguments) {
        EXPECT_EQ(run_process(dir + L"\\torv.exe", a), 0u) << std::string(a.begin(), a.end());
        EXPECT_EQ(directory_listing(dir), lines{L"torv.exe"}) << std::string(a.begin(), a.end());
    }
}
