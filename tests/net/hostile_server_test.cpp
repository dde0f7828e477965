// Downloads from a server that stalls, trickles or sends too much: each ends
// by itself (below the least rate over the idle limit, at once on a cancel,
// at the free space of a small volume), never waits for ever and never fills
// the disk. Every case has its own bound, far above what it needs and far
// below for ever.
#include <gtest/gtest.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "files/file_system.h"
#include "l10n/catalog.h"
#include "net/download.h"
#include "net/net_support.h"
#include "net/retry_download.h"
#include "support/message_boxes.h"
#include "support/recording_progress.h"
#include "support/test_support.h"
#include "support/trace_capture.h"

namespace {

using net_test::body_of;
using net_test::server;
using torv_test::in_order;

// The idle limit of these tests, instead of the build's minute, and the
// build's least rate (1 byte per second, as curl's --speed-limit).
constexpr DWORD idle_limit_ms = 2000;
constexpr DWORD default_rate = 1;

class stalled_download : public net_test::with_server {
protected:
    void SetUp() override {
        net_test::with_server::SetUp();
        saved_limit = torv::download_idle_limit_ms();
        saved_rate = torv::download_minimum_rate();
        torv::set_download_idle_limit_ms(idle_limit_ms);
        torv::set_download_minimum_rate(default_rate);
    }
    void TearDown() override {
        torv::set_download_idle_limit_ms(saved_limit);
        torv::set_download_minimum_rate(saved_rate);
    }
    DWORD saved_limit = 0;
    DWORD saved_rate = 0;
};

// Nothing left beside the target: neither the file nor any temporary one.
bool directory_is_empty(const std::wstring& dir) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((dir + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return true;
    bool empty = true;
    do {
        std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") empty = false;
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return empty;
}

struct stall_case {
    const char* name;
    const char* rule;
    bool to_directory;
    DWORD bound_ms;
    DWORD rate = default_rate;  // bytes per second
};

class timed_out_download : public stalled_download, public ::testing::WithParamInterface<stall_case> {};

TEST_P(timed_out_download, fails_as_a_time_out_below_the_least_rate_over_the_idle_limit) {
    const stall_case& c = GetParam();
    torv::set_download_minimum_rate(c.rate);
    ASSERT_TRUE(server().put("s.bin", body_of(50000)));
    ASSERT_TRUE(server().rule("/s.bin", c.rule));
    std::wstring dir =
        net_test::scratch_directory(std::wstring(L"stall-") + (c.to_directory ? L"into" : L"file"));
    std::wstring target = dir + L"s.bin";
    torv_test::recording_progress progress;
    torv_test::trace_capture trace;
    torv::download_ptr d = torv::make_download(server().url("/s.bin?" + std::string(c.name)).c_str(),
                                               c.to_directory ? nullptr : target.c_str(), &progress);
    DWORD started = GetTickCount();
    HANDLE thread = c.to_directory ? d->download_to_directory_async(dir) : d->download_async();
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, c.bound_ms), WAIT_OBJECT_0) << c.name << ": still waiting";
    DWORD spent = GetTickCount() - started;
    server().release("/s.bin");
    EXPECT_GE(spent + 100, idle_limit_ms) << c.name;
    EXPECT_EQ(static_cast<std::uint32_t>(d->result_code()), 0x800C000Bu) << c.name;
    EXPECT_EQ(d->error_message(), torv::message_by_name(L"download_timed_out")) << c.name;
    EXPECT_TRUE(d->result_file().empty()) << c.name;
    EXPECT_TRUE(directory_is_empty(dir)) << c.name;
    EXPECT_TRUE(in_order(trace.lines(), {L"Failed...", L"Error message: ", d->error_message()})) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    cases, timed_out_download,
    ::testing::Values(
        stall_case{"headers_then_silence", "mode=stall&after=0&wait=30000", false, 15000},
        stall_case{"no_answer", "mode=stall&wait=30000", false, 15000},
        stall_case{"silence_mid_body", "mode=stall&after=20000&wait=30000", false, 15000},
        stall_case{"headers_then_silence_into", "mode=stall&after=0&wait=30000", true, 15000},
        // After a good start, a byte every 1.5 s: never 2 s
        // without one, but fewer than 2 bytes in some window
        // of 2 s. (urlmon reports nothing before it has a
        // few kilobytes to tell the type by: the start.)
        stall_case{"a_byte_every_1500_ms", "mode=slow&after=20000&chunk=1&delay=1500", false, 15000},
        stall_case{"a_byte_every_1500_ms_into", "mode=slow&after=20000&chunk=1&delay=1500", true, 15000},
        // 2500 bytes per second against a least rate of 4000.
        stall_case{"below_a_set_rate", "mode=slow&chunk=500&delay=200", false, 15000, 4000}),
    net_test::case_name());

// The same least rate lets a body that keeps above it arrive whole, also
// when it comes in small pieces with pauses.
TEST_F(stalled_download, a_body_above_the_least_rate_arrives_whole) {
    torv::set_download_minimum_rate(4000);
    std::string body = body_of(24000);
    ASSERT_TRUE(server().put("steady.bin", body));
    ASSERT_TRUE(server().rule("/steady.bin", "mode=slow&chunk=1200&delay=100"));
    std::wstring target = net_test::scratch_directory(L"steady") + L"steady.bin";
    torv::download_ptr d = torv::make_download(server().url("/steady.bin").c_str(), target.c_str(), nullptr);
    EXPECT_TRUE(d->download_file()) << std::hex << d->result_code();
    EXPECT_EQ(net_test::file_text(target), body);
}

struct cancel_case {
    const char* name;
    bool through_window;  // the user's close button, else the caller's cancel
};

class canceled_stall : public stalled_download, public ::testing::WithParamInterface<cancel_case> {};

// No byte comes, so no progress report would ever see the cancel: the
// binding itself is aborted.
TEST_P(canceled_stall, ends_the_transfer_within_a_second) {
    const cancel_case& c = GetParam();
    torv::set_download_idle_limit_ms(60000);
    ASSERT_TRUE(server().put("c.bin", body_of(5000)));
    ASSERT_TRUE(server().rule("/c.bin", "mode=stall&after=0&wait=30000"));
    std::wstring dir = net_test::scratch_directory(L"stall-cancel");
    torv_test::recording_progress progress;
    torv_test::trace_capture trace;
    torv::download_ptr d =
        torv::make_download(server().url("/c.bin").c_str(), (dir + L"c.bin").c_str(), &progress);
    HANDLE thread = d->download_async();
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(server().wait_for_requests("/c.bin", 1));
    Sleep(300);  // the headers reach the client
    DWORD canceled_at = GetTickCount();
    if (c.through_window)
        progress.canceled = true;
    else
        d->cancel();
    ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0) << c.name << ": still waiting";
    DWORD spent = GetTickCount() - canceled_at;
    server().release("/c.bin");
    EXPECT_LT(spent, 2000u) << c.name;
    EXPECT_TRUE(d->result_file().empty()) << c.name;
    EXPECT_TRUE(d->error_message().empty()) << c.name;
    EXPECT_TRUE(directory_is_empty(dir)) << c.name;
    EXPECT_TRUE(in_order(trace.lines(), {L"Canceled..."})) << c.name;
}

INSTANTIATE_TEST_SUITE_P(cases, canceled_stall,
                         ::testing::Values(cancel_case{"by_the_caller", false},
                                           cancel_case{"by_the_user", true}),
                         net_test::case_name());

// An attempt given up while its server stalls (the settings changed) and
// its replacement share the target: each has its own temporary file, and
// the old one, woken afterwards, touches nothing of the new one's.
TEST_F(stalled_download, an_abandoned_attempt_leaves_the_file_of_its_replacement_alone) {
    ASSERT_TRUE(server().put("r.bin", body_of(40000)));
    ASSERT_TRUE(server().rule("/r.bin", "mode=stall&after=1000&wait=30000&fail=1"));
    std::wstring dir = net_test::scratch_directory(L"stall-race");
    std::wstring target = dir + L"r.bin";
    DeleteFileW(target.c_str());
    torv::download_ptr old_attempt =
        torv::make_download(server().url("/r.bin").c_str(), target.c_str(), nullptr);
    HANDLE old_thread = old_attempt->download_async();
    ASSERT_NE(old_thread, nullptr);
    ASSERT_TRUE(server().wait_for_requests("/r.bin", 1));
    Sleep(300);
    torv::download_ptr new_attempt =
        torv::make_download(server().url("/r.bin").c_str(), target.c_str(), nullptr);
    ASSERT_TRUE(new_attempt->download_file());
    old_attempt->cancel();
    server().release("/r.bin");
    ASSERT_EQ(WaitForSingleObject(old_thread, 10000), WAIT_OBJECT_0) << "the old attempt still runs";
    EXPECT_EQ(net_test::file_text(target), body_of(40000));
    DeleteFileW(target.c_str());
    EXPECT_TRUE(directory_is_empty(dir)) << "a temporary file was left";
}

// The URL cache folder lies on a tmpfs of 48 MB for this test program
// (support/small_volume.py): the downloads of these tests write into it, and
// nothing of theirs may stay in it.
std::wstring cache_directory() {
    wchar_t path[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathW(nullptr, path, CSIDL_INTERNET_CACHE, FALSE)) return std::wstring();
    return path;
}

// The small volume's free bytes, 0 when unknown.
unsigned long long cache_free_space() {
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(cache_directory().c_str(), &available, nullptr, nullptr)) return 0;
    return available.QuadPart;
}

// Every file under dir, with its path below dir.
void list_files(const std::wstring& dir, const std::wstring& below, std::vector<std::wstring>& files) {
    for (const std::wstring& name : torv_test::directory_listing(dir)) {
        std::wstring path = dir + L"\\" + name;
        if (torv::is_directory(path))
            list_files(path, below + name + L"\\", files);
        else
            files.push_back(below + name);
    }
}

std::vector<std::wstring> files_under(const std::wstring& dir) {
    std::vector<std::wstring> files;
    list_files(dir, L"", files);
    std::sort(files.begin(), files.end());
    return files;
}

struct body_case {
    const char* name;
    const char* rule;
    // To a new file in a directory, else to a named file, on the small
    // volume.
    bool to_directory;
    std::uint32_t code;
    const wchar_t* cause;
    DWORD bound_ms;
};

class bounded_body : public stalled_download, public ::testing::WithParamInterface<body_case> {};

TEST_P(bounded_body, fails_with_its_cause_leaves_nothing_and_never_fills_the_disk) {
    const body_case& c = GetParam();
    const char* small = std::getenv("TORV_SMALL_CACHE");
    ASSERT_TRUE(small != nullptr && std::string(small) == "1")
        << "the test program must run inside tests/support/small_volume.py (as root)";
    unsigned long long before = cache_free_space();
    ASSERT_GT(before, 8ull << 20);
    ASSERT_LT(before, 64ull << 20) << "the URL cache is not on the small volume";
    ASSERT_TRUE(server().put("b.bin", body_of(30000)));
    ASSERT_TRUE(server().rule("/b.bin", c.rule));
    std::wstring dir = cache_directory() + L"\\torv-body-file\\";
    CreateDirectoryW(dir.c_str(), nullptr);
    std::wstring target = dir + L"b.bin";
    DeleteFileW(target.c_str());
    ASSERT_TRUE(directory_is_empty(dir));
    std::vector<std::wstring> cache_before = files_under(cache_directory());
    torv_test::recording_progress progress;
    torv_test::trace_capture trace;
    torv::download_ptr d = torv::make_download(server().url("/b.bin?" + std::string(c.name)).c_str(),
                                               c.to_directory ? nullptr : target.c_str(), &progress);
    HANDLE thread = c.to_directory ? d->download_to_directory_async(dir) : d->download_async();
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, c.bound_ms), WAIT_OBJECT_0) << c.name << ": still running";
    EXPECT_GT(cache_free_space(), 0ull) << c.name << ": the disk filled";
    EXPECT_EQ(d->result_code(), static_cast<HRESULT>(c.code)) << c.name;
    EXPECT_EQ(d->error_message(), torv::message_by_name(c.cause)) << c.name;
    EXPECT_TRUE(d->result_file().empty()) << c.name;
    EXPECT_TRUE(in_order(trace.lines(), {L"Failed...", L"Error message: ", d->error_message()})) << c.name;
    // What the transfer wrote is gone (a file still held by the network
    // library goes when the process waits for its downloads).
    torv::wait_for_abandoned_downloads();
    EXPECT_TRUE(directory_is_empty(dir)) << c.name;
    EXPECT_EQ(files_under(cache_directory()), cache_before) << c.name << ": the cache kept a file";
    EXPECT_GT(cache_free_space() + (1ull << 20), before) << c.name << ": the cache kept the body";
}

// A length past the free space is refused with the answer's headers; a
// body without a length stops where it would pass the free space. The
// download to a directory is the one of the configuration archive, the file
// download the one of a start-up file.
INSTANTIATE_TEST_SUITE_P(
    cases, bounded_body,
    ::testing::Values(
        body_case{"two_gigabytes_to_a_directory", "mode=announce&length=2147483648&chunk=65536&delay=5", true,
                  0x80070070, L"download_disk_full", 30000},
        body_case{"two_gigabytes_to_a_file", "mode=announce&length=2147483648&chunk=65536&delay=5", false,
                  0x80070070, L"download_disk_full", 30000},
        body_case{"endless_to_a_directory", "mode=endless", true, 0x80070070, L"download_disk_full", 30000},
        body_case{"endless_to_a_file", "mode=endless", false, 0x80070070, L"download_disk_full", 30000}),
    net_test::case_name());

// An endless configuration archive through the retrying download: the
// attempt stops where the body would pass the free space, long before the
// server would end it, and the user is told why.
TEST_F(stalled_download, an_endless_body_stops_at_the_free_space_and_the_user_is_told) {
    const char* small = std::getenv("TORV_SMALL_CACHE");
    ASSERT_TRUE(small != nullptr && std::string(small) == "1")
        << "the test program must run inside tests/support/small_volume.py (as root)";
    unsigned long long before = cache_free_space();
    ASSERT_LT(before, 64ull << 20) << "the URL cache is not on the small volume";
    ASSERT_TRUE(server().rule("/flood.bin", "mode=endless&wait=15000"));
    torv_test::message_box_answerer answerer({IDOK});
    DWORD started = GetTickCount();
    std::wstring into = cache_directory() + L"\\torv-flood\\";
    CreateDirectoryW(into.c_str(), nullptr);
    std::wstring path =
        torv::download_to_directory_with_retry(server().url("/flood.bin").c_str(), into.c_str());
    DWORD spent = GetTickCount() - started;
    const std::vector<torv_test::message_box_seen>& boxes = answerer.wait();
    EXPECT_TRUE(path.empty());
    EXPECT_TRUE(directory_is_empty(into));
    EXPECT_LT(spent, 14000u) << "the attempt did not stop before the server ended";
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, std::wstring(torv::message_by_name(L"failed_to_download")) + L" " +
                                 torv::message_by_name(L"download_disk_full"));
    torv::wait_for_abandoned_downloads();
    EXPECT_GT(cache_free_space() + (1ull << 20), before) << "the cache kept the body";
    RemoveDirectoryW(into.c_str());
}

}  // namespace
