// The trace of this test program goes to one file for the whole run, and
// the deferred parser messages can be flushed once per process: the tests
// of this file build on each other and run in the order written.
#include "trace/trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "bus/recorder_api.h"
#include "files/file_system.h"
#include "options/command_line.h"
#include "options/options.h"
#include "trace/logger.h"

using namespace torv_test;

namespace {

using lines = std::vector<std::wstring>;

const std::wstring& trace_dir() {
    static const std::wstring dir = fresh_directory(L"torv-trace");
    return dir;
}

// The first call opens the trace inside the static's initialiser; later calls only return the
// path. Because written_by asks for the path before it runs its function, tests that use it switch
// the trace on without a separate step.
const std::wstring& trace_file() {
    static const std::wstring file = [] {
        std::wstring path = trace_dir() + L"\\trace.txt";
        torv::open_trace(path.c_str());
        return path;
    }();
    return file;
}

// The bytes written to the trace while f runs.
std::wstring written_by(const std::function<void()>& f) {
    // Counted in UTF-16 code units, as substr needs: with 10 units before and 14 after, the last 4
    // are returned. This relies on the trace only growing; if it became shorter, substr would
    // throw.
    size_t before = read_shared_utf16_file(trace_file()).size();
    f();
    return read_shared_utf16_file(trace_file()).substr(before);
}

// Cuts at each line feed and drops it: "\n" gives one empty line, empty text gives none. Text
// after the last line feed is left out, so an unfinished line does not show.
lines split(const std::wstring& text) {
    lines result;
    size_t start = 0;
    for (size_t end; (end = text.find(L'\n', start)) != std::wstring::npos; start = end + 1)
        result.push_back(text.substr(start, end - start));
    return result;
}

lines traced_by(const std::function<void()>& f) { return split(written_by(f)); }

}  // namespace

TEST(trace, an_empty_message_is_one_line_feed_at_the_start_of_a_new_file_and_null_writes_nothing) {
    // Opens the trace before the first message. The comparison below takes in the whole file, so
    // no other test may have written to it yet.
    trace_file();
    torv::write_trace(nullptr);
    torv::write_trace(L"");
    std::wstring text = read_shared_utf16_file(trace_file());
    EXPECT_EQ(text, L"\n");
}

TEST(trace, a_line_is_its_utf16le_code_units_unchanged_and_one_line_feed) {
    // U+1F600 becomes the pair D83D DE00: less 0x10000 it is 0xF600, whose upper ten bits, 0x3D,
    // are added to 0xD800 and lower ten, 0x200, to 0xDC00.
    std::wstring written = written_by([] { torv::write_trace(L"a\r\nb\u00e9\U0001F600"); });
    EXPECT_EQ(written, L"a\r\nb\u00e9\xD83D\xDE00\n");
    // Byte order: little-endian pairs, the line feed as 0A 00.
    std::vector<std::uint8_t> bytes;
    HANDLE h = CreateFileW(trace_file().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    bytes.resize(GetFileSize(h, nullptr));
    DWORD got = 0;
    ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
    CloseHandle(h);
    // Eight code units make these 16 bytes. They are compared with the end of the file, because
    // earlier messages stand before them.
    const std::vector<std::uint8_t> tail{'a', 0, '\r', 0, '\n', 0, 'b', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE, 0x0A, 0};
    ASSERT_GE(bytes.size(), tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), bytes.end() - tail.size()));
}

TEST(trace, a_later_switch_on_keeps_the_first_destination) {
    const std::wstring other = trace_dir() + L"\\other.txt";
    // The request is traced like any other parameter, but into the file already open. Its
    // "Setting" line is expected once more when the last test flushes the parser messages.
    EXPECT_EQ(traced_by([&] {
                  torv::open_trace(other.c_str());
                  torv::apply_meta_parameter(L"trace", other.c_str());
              }),
              (lines{L"  Param: trace : " + other, L"Setting pre-defined parameter: trace = " + other}));
    EXPECT_FALSE(torv::file_exists(other));
}

TEST(trace, meta_parameters_are_traced_and_stored_unless_already_defined) {
    EXPECT_EQ(traced_by([] { torv::apply_meta_parameter(L"alpha", L"1"); }),
              (lines{L"  Param: alpha : 1", L"Setting pre-defined parameter: alpha = 1"}));
    EXPECT_EQ(traced_by([] { torv::apply_meta_parameter(L"alpha", L"2"); }), lines{L"  Param: alpha : 2"});
    EXPECT_STREQ(torv::option_value(L"alpha"), L"1");
    EXPECT_EQ(traced_by([] { torv::set_predefined_option(L"", L"x"); }), lines{});
}

TEST(trace, a_predefined_nsev_is_ignored_with_one_trace_line) {
    const std::wstring ignored = L"Ignoring pre-defined parameter nsev: it is accepted only on the command line";
    EXPECT_EQ(traced_by([] { torv::set_predefined_option(L"nsev", L""); }), lines{ignored});
    EXPECT_EQ(traced_by([] { torv::apply_meta_parameter(L"nsev", L"1"); }), (lines{L"  Param: nsev : 1", ignored}));
    EXPECT_FALSE(torv::is_option_defined(L"nsev"));
}

TEST(trace, lines_of_several_threads_stay_whole) {
    const int threads = 4, count = 200;
    lines written = traced_by([&] {
        std::vector<std::thread> workers;
        // Each worker takes t by value, since the loop goes on changing it while the threads run.
        // The joins belong inside the measured function, so that every line is written before the
        // file is read again.
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([t] {
                std::wstring text = L"thread " + std::to_wstring(t) + L" writes a line of some length";
                for (int i = 0; i < count; ++i) torv::write_trace(text.c_str());
            });
        for (std::thread& w : workers) w.join();
    });
    // 4 threads times 200 lines make 800. A torn or merged line would upset this number or a count
    // per text below; the order among the threads is left open.
    ASSERT_EQ(written.size(), static_cast<size_t>(threads * count));
    for (int t = 0; t < threads; ++t) {
        std::wstring text = L"thread " + std::to_wstring(t) + L" writes a line of some length";
        EXPECT_EQ(std::count(written.begin(), written.end(), text), count);
    }
}

TEST(trace, parser_messages_wait_for_a_logger_and_then_go_to_it_and_to_the_trace) {
    recorder& rec = test_recorder();
    ASSERT_TRUE(rec.ok());
    // A flush without a logger must not use the message up: it is expected below as the last line
    // of the real flush.
    EXPECT_EQ(traced_by([] {
                  torv::log_option_message(L"deferred one");
                  torv::flush_option_messages();  // no logger yet: nothing, anywhere
              }),
              lines{});

    ASSERT_EQ(rec.register_logger(), 0);
    rec.clear();
    lines flushed = traced_by([] { torv::flush_option_messages(); });

    // What the parser said about this program's command line, then what
    // came later, oldest first.
    std::vector<std::wstring> args;
    // The expected lines are worked out with the parser itself from the real command line, so they
    // follow the arguments this program was given. The options go into a local map.
    ASSERT_TRUE(torv::split_command_line(GetCommandLineW(), args));
    std::wstring program = torv::module_path();
    torv::option_map store;
    lines expected{std::wstring(L"Command line: ") + GetCommandLineW()};
    for (const std::wstring& line : torv::parse_arguments(args, program.substr(program.rfind(L'\\') + 1), store))
        expected.push_back(line);
    // This line and the next stem from earlier tests of this file; run alone through a filter,
    // this test would miss them and fail.
    expected.push_back(L"Setting pre-defined parameter: trace = " + trace_dir() + L"\\other.txt");
    expected.push_back(L"Setting pre-defined parameter: alpha = 1");
    expected.push_back(L"deferred one");
    // The first "get logger" starts the logger plug-in.
    lines started_first{L"Init:", L"Startup command: plugin:", L"logger"};
    started_first.insert(started_first.end(), expected.begin(), expected.end());
    EXPECT_EQ(flushed, started_first);

    lines logged;
    // Searching backwards from position 0 tests for the prefix only; its 13 characters are then
    // cut off.
    for (const std::wstring& entry : rec.journal())
        if (entry.rfind(L"log:1:getopt:", 0) == 0) logged.push_back(entry.substr(13));
    EXPECT_EQ(logged, expected);

    // From now on straight through, and a second flush does nothing.
    rec.clear();
    EXPECT_EQ(traced_by([] {
                  torv::log_option_message(L"direct");
                  torv::flush_option_messages();
              }),
              lines{L"direct"});
    EXPECT_EQ(rec.journal(), (lines{L"logger:get logger", L"log:1:getopt:direct"}));
}
