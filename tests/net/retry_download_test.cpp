// The retrying downloads and download_listed_file against the loopback
// server, with the process-wide progress object (no window started: prompts
// appear without owner and are answered on the screen).
#include "net/retry_download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "interfaces/progress.h"
#include "l10n/catalog.h"
#include "net/listed_file.h"
#include "net/net_support.h"
#include "support/message_boxes.h"
#include "support/recording_progress.h"
#include "support/trace_capture.h"

namespace {

using net_test::body_of;
using net_test::file_text;
using net_test::server;
using torv_test::in_order;

// Expected texts are looked up in the catalog by name instead of being spelled out here, so
// rewording a catalog entry does not break the comparisons.
std::wstring key(const wchar_t* name) { return torv::message_by_name(name); }

// Presses Cancel on every message box that shows up while it lives and
// counts them: for calls that must not prompt (a box would block them).
class no_prompt_guard {
public:
    // The polling starts as soon as the guard is constructed, so it has to be declared before the
    // call it watches. That call blocks the test's thread, which is why the boxes are answered
    // from another one.
    no_prompt_guard()
        : worker([this] {
              // One list serves the whole life of the worker, so what a poll records in it is
              // still there for the next poll.
              std::vector<HWND> answered;
              // The flag is looked at between polls, so stop() may have to wait for the poll in
              // progress to end.
              while (!done) {
                  torv_test::message_box_seen box;
                  if (torv_test::answer_message_box(IDCANCEL, 100, &box, &answered)) ++boxes;
              }
          }) {}
    // Covers a test that leaves early through a failed ASSERT: destroying a std::thread that is
    // still joinable would terminate the process.
    ~no_prompt_guard() { stop(); }
    // Joins before reading the counter, so the number returned is final. A second call, such as
    // the destructor's after an explicit stop(), finds nothing to join and returns the same count.
    int stop() {
        done = true;
        if (worker.joinable()) worker.join();
        return boxes;
    }

private:
    // Members are initialised in the order of their declaration. The worker reads done and boxes
    // from its first moment, so both must stay above it.
    std::atomic<bool> done{false};
    std::atomic<int> boxes{0};
    std::thread worker;
};

// Adds nothing to with_server; it gives these tests their suite name and is the base of the
// parameterised fixtures below.
class retry_download : public net_test::with_server {};

TEST(retryable_codes, are_exactly_the_listed_network_failures) {
    // The codes are written as unsigned hex and cast at the call, because HRESULT is signed and
    // these values have the top bit set.
    const std::uint32_t retryable[] = {0x800C0003, 0x800C0004, 0x800C0005, 0x800C0008, 0x800C0009,
                                       0x800C000B, 0x800C000D, 0x800C000E, 0x800C0501};
    // Success is not retryable either. 0x800C0006 and 0x800C0007 lie between the retryable
    // 0x800C0005 and 0x800C0008, so a plain range check in is_retryable_download_error would fail
    // here.
    const std::uint32_t final_codes[] = {0, 0x800C0006, 0x800C0007, 0x800C000A, 0x80004004, 0x80070005};
    for (std::uint32_t code : retryable)
        EXPECT_TRUE(torv::is_retryable_download_error(static_cast<HRESULT>(code))) << code;
    for (std::uint32_t code : final_codes)
        EXPECT_FALSE(torv::is_retryable_download_error(static_cast<HRESULT>(code))) << code;
}

// Signals the restart event while the first request hangs without data. The call must drop that
// attempt, ask again and succeed, with no prompt, and the dropped attempt must not disturb the
// finished file afterwards.
TEST_F(retry_download, restart_before_any_byte_abandons_the_attempt_and_starts_a_new_one) {
    ASSERT_TRUE(server().put("restart.bin", body_of(5000)));
    // With fail=1 the stall applies to the first request, so the second one gets the whole body.
    ASSERT_TRUE(server().rule("/restart.bin", "mode=stall&fail=1"));
    std::wstring local = net_test::scratch_directory(L"restart") + L"restart.bin";
    // A file left by an earlier run would otherwise be there before the download starts.
    DeleteFileW(local.c_str());
    torv_test::trace_capture trace;
    // The download below blocks this thread, so the event has to come from another. It waits for
    // the first request to reach the server, which makes sure there is an attempt under way to
    // abandon.
    std::thread settings_changed([] {
        if (server().wait_for_requests("/restart.bin", 1)) SetEvent(torv::get_progress()->restart_event());
    });
    no_prompt_guard guard;
    bool ok = torv::download_file_with_retry(server().url("/restart.bin").c_str(), local.c_str(), false);
    // Joined before the checks, since an ASSERT that returned with this thread still joinable
    // would end the whole process.
    settings_changed.join();
    EXPECT_EQ(guard.stop(), 0);
    EXPECT_TRUE(ok);
    // One request for the stalled attempt and one for its replacement.
    EXPECT_EQ(server().count("/restart.bin"), 2);
    EXPECT_EQ(file_text(local), body_of(5000));

    // The old attempt never got a byte: its transfer was aborted, so the
    // process end does not wait for the server, and the new file stays.
    DWORD started = GetTickCount();
    // Called while the server still holds the first request, which is released only further down.
    // A wait that depended on the server's answer would show up in the time measured here.
    torv::wait_for_abandoned_downloads();
    EXPECT_LT(GetTickCount() - started, 5000u);
    std::vector<std::wstring> after = trace.lines();
    EXPECT_EQ(std::count(after.begin(), after.end(), L"Canceled..."), 1);
    // Lets the stalled answer go at last and reads the file once more: a late writer from the
    // first attempt would have changed it.
    ASSERT_TRUE(server().release("/restart.bin"));
    EXPECT_EQ(file_text(local), body_of(5000));
}

// The counterpart of the test above. Here 2000 of the 20000 bytes have been sent when the event is
// set, so the attempt stays alive until the server cuts it, and that failure leads to a new
// attempt instead of a question to the user.
TEST_F(retry_download, restart_after_data_lets_the_attempt_finish_and_retries_its_failure_without_a_prompt) {
    ASSERT_TRUE(server().put("data.bin", body_of(20000)));
    // The first answer stops after 2000 bytes and, once released, closes the connection short of
    // the announced end; the next request is served normally.
    ASSERT_TRUE(server().rule("/data.bin", "mode=stall&after=2000&end=close&fail=1"));
    std::wstring local = net_test::scratch_directory(L"restart-data") + L"data.bin";
    torv_test::trace_capture trace;
    std::thread settings_changed([] {
        if (!server().wait_for_requests("/data.bin", 1)) return;
        Sleep(300);  // the first bytes reach the attempt
        SetEvent(torv::get_progress()->restart_event());
        // Leaves the attempt time to notice the event while it is still stalled. If the connection
        // closed first, the failure would be an ordinary one and would prompt.
        Sleep(200);
        server().release("/data.bin");
    });
    no_prompt_guard guard;
    bool ok = torv::download_file_with_retry(server().url("/data.bin").c_str(), local.c_str(), false);
    settings_changed.join();
    EXPECT_EQ(guard.stop(), 0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(server().count("/data.bin"), 2);
    EXPECT_EQ(file_text(local), body_of(20000));
    // The first attempt was not abandoned: it ran to its own failure.
    std::vector<std::wstring> lines = trace.lines();
    // The abandoned attempt in the test above leaves exactly one such line, so its absence tells
    // the two paths apart.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), L"Canceled..."), 0);
    // The order matters: the first attempt's failure comes before the rename that completes the
    // second.
    EXPECT_TRUE(in_order(lines, {L"Failed...", L"Done. Renaming to regular file"}));
}

struct prompt_case {
    const char* name;
    // The server's rule for this file, in the form of a query string.
    const char* rule;
    std::uint32_t code;
    // Decides whether the expected text ends with the press_retry sentence.
    bool retryable;
    int button;  // the answer to the first prompt
    // Stands for both the return value and whether the file exists afterwards.
    bool result;
    // Counts the first attempt too, so a successful retry makes 2 and a refusal or a final failure
    // makes 1.
    int requests;
    const wchar_t* cause;         // the key that names the cause, unless a catalog has a text for the code
    const wchar_t* detail = L"";  // what follows its text
};

// Takes the server from retry_download and the table rows from WithParamInterface.
class prompted_download : public retry_download, public ::testing::WithParamInterface<prompt_case> {};

// Each row makes the first attempt fail in its own way, answers the one box that appears, and then
// compares the box's text, the number of requests and the files left on disk with the row.
TEST_P(prompted_download, shows_the_catalog_texts_and_follows_the_answer) {
    const prompt_case& c = GetParam();
    ASSERT_TRUE(server().put("p.bin", body_of(3000)));
    ASSERT_TRUE(server().rule("/p.bin", c.rule));
    std::wstring local = net_test::scratch_directory(L"prompt") + L"p.bin";
    DeleteFileW(local.c_str());
    torv_test::trace_capture trace;
    // A stalled server is given up after two seconds instead of a minute.
    DWORD saved_limit = torv::download_idle_limit_ms();
    // The limit is shared by the whole process, so it is put back right after the call, ahead of
    // the first ASSERT that could leave the test.
    torv::set_download_idle_limit_ms(2000);
    // Has to exist before the download starts, because the call does not return until its box is
    // answered.
    torv_test::message_box_answerer answerer({c.button});
    DWORD started = GetTickCount();
    bool ok = torv::download_file_with_retry(server().url("/p.bin").c_str(), local.c_str(), false);
    DWORD spent = GetTickCount() - started;
    torv::set_download_idle_limit_ms(saved_limit);
    // Frees a request the server may still be holding, as in the row that stalls for 30 seconds.
    server().release("/p.bin");
    const std::vector<torv_test::message_box_seen>& boxes = answerer.wait();
    // The "silence" row stalls for 30000 ms, so finishing within 20000 ms shows that the idle
    // limit of 2000 ms ended the attempt and not the server.
    EXPECT_LT(spent, 20000u) << c.name;
    EXPECT_EQ(ok, c.result) << c.name;
    // The checks below index the first box, so the test must stop here if there is none.
    ASSERT_EQ(boxes.size(), 1u) << c.name;
    std::wstring text =
        key(L"failed_to_download") + L" " + net_test::failure_text(c.code, c.cause) + c.detail;
    // The parts are joined with single blanks. For the "retry" row that gives the
    // failed_to_download text, the failure text for 0x800C0008, " 503.", and then the press_retry
    // text.
    if (c.retryable) text += L" " + key(L"press_retry");
    EXPECT_EQ(boxes[0].text, text) << c.name;
    EXPECT_EQ(server().count("/p.bin"), c.requests) << c.name;
    EXPECT_EQ(torv::file_exists(local), c.result) << c.name;
    // The temporary name must be gone in every outcome: renamed after a success, removed after a
    // failure.
    EXPECT_FALSE(torv::file_exists(local + L".tmp")) << c.name;
    // Retry opens the connection settings (Wine's dialog is a stub that
    // returns at once) before the new attempt.
    std::vector<std::wstring> lines = trace.lines();
    // Compares two truth values: exactly one such line must be there when the answer was Retry,
    // and not when it was another button.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), L"Loading module: ") == 1, c.button == IDRETRY)
        << c.name;
}

INSTANTIATE_TEST_SUITE_P(cases, prompted_download,
                         ::testing::Values(
                             // Retry opens the connection dialog, then a new attempt gets the file.
                             prompt_case{"retry", "mode=status&status=503&fail=1", 0x800C0008, true, IDRETRY,
                                         true, 2, L"download_http_status", L" 503."},
                             prompt_case{"cancel", "mode=status&status=503", 0x800C0008, true, IDCANCEL,
                                         false, 1, L"download_http_status", L" 503."},
                             prompt_case{"closed", "mode=stall&after=100&wait=200&end=close", 0x800C0008,
                                         true, torv_test::close_box, false, 1, L"download_cut_short"},
                             // Headers, then nothing: a time-out, offered for retry.
                             prompt_case{"silence", "mode=stall&after=0&wait=30000", 0x800C000B, true,
                                         IDCANCEL, false, 1, L"download_timed_out"},
                             // Not found is final: one OK box, no retry offered.
                             prompt_case{"not found", "mode=status&status=404", 0x800C0006, false, IDOK,
                                         false, 1, L"download_not_found"}),
                         net_test::case_name());

// Nothing is put on the server under this name. With the last argument true, the call reports
// success although no file was written, so a caller that needs the file has to check for it.
TEST_F(retry_download, a_missing_file_may_be_ignored) {
    std::wstring local = net_test::scratch_directory(L"ignored") + L"missing.bin";
    torv_test::trace_capture trace;
    no_prompt_guard guard;
    EXPECT_TRUE(torv::download_file_with_retry(server().url("/missing.bin").c_str(), local.c_str(), true));
    EXPECT_EQ(guard.stop(), 0);
    EXPECT_FALSE(torv::file_exists(local));
    EXPECT_TRUE(in_order(trace.lines(), {L"Downloading in async mode", L"File not found error ignored."}));
}

// The file lives as long as the handle that the caller takes: it can be read through that handle
// and disappears from the directory when the handle is closed.
TEST_F(retry_download, to_a_directory_gives_the_file_through_its_handle) {
    ASSERT_TRUE(server().put("config.zip", body_of(7000)));
    std::wstring into = net_test::scratch_directory(L"retry-into");
    torv::Handle held;
    std::wstring path = torv::download_to_directory_with_retry(server().url("/config.zip?retry").c_str(),
                                                               into.c_str(), &held);
    ASSERT_FALSE(path.empty());
    // The query part of the URL does not disturb where the file goes.
    EXPECT_EQ(torv::directory_of(path.c_str()), into);
    EXPECT_EQ(net_test::handle_text(held.get()), body_of(7000));
    // Closing the handle is what removes the file; the test deletes nothing itself, and the
    // directory is empty right after.
    held.reset();
    EXPECT_TRUE(torv_test::directory_listing(into).empty());
    // Without a taker the file goes at once.
    path = torv::download_to_directory_with_retry(server().url("/config.zip?again").c_str(), into.c_str());
    EXPECT_FALSE(path.empty());
    EXPECT_TRUE(torv_test::directory_listing(into).empty());
    // A null URL or a null destination gives the empty path from one function and false from the
    // other.
    EXPECT_TRUE(torv::download_to_directory_with_retry(nullptr, into.c_str()).empty());
    EXPECT_TRUE(torv::download_to_directory_with_retry(server().url("/config.zip").c_str(), nullptr).empty());
    EXPECT_FALSE(torv::download_file_with_retry(nullptr, L"x", false));
    EXPECT_FALSE(torv::download_file_with_retry(L"http://127.0.0.1/", nullptr, false));
}

// download_listed_file with a progress double that says whether the window
// is silent; the retrying downloads use the process-wide object.
struct listed_run {
    std::wstring target;
    torv_test::recording_progress progress;
    // The context takes the address of a progress pointer, not of the object, so the pointer needs
    // a member of its own.
    torv::progress* window = &progress;
    torv::allocator::counted_ptr<wchar_t> base;
    std::int32_t total = 0;
    std::int32_t index = 0;
    torv::file_download_context context{};

    // Fills the context with addresses of this object's own members. A copy would still point into
    // the original, so the object has to stay where it was made.
    explicit listed_run(const std::wstring& name) : target(net_test::scratch_directory(name)) {
        // The base ends with a slash, so relative names can be appended to it directly.
        std::wstring url = server().url("/base/");
        base = torv::allocator::make_array<wchar_t>(url.size() + 1);
        std::copy(url.begin(), url.end(), base.get());
        context = {&target, &window, nullptr, &base, &total, &index};
    }
    // The result reads the other way round from the retrying downloads: true means that the caller
    // should stop because of a failure, false that the element was dealt with, even by skipping a
    // missing start-up file.
    bool run(const wchar_t* element) {
        return torv::download_listed_file(torv::xml::load_text(element), &context);
    }
};

struct listed_case {
    const char* name;
    const wchar_t* element;
    const char* server_file;  // under the root; empty: none
    const char* request;      // the path the server must have been asked for
    const wchar_t* local;     // relative to the target; empty: nothing
    bool silent;
    const wchar_t* traced;  // the relative path as the trace shows it
};

// The same combination as prompted_download, with rows that describe one list element each.
class listed_file : public retry_download, public ::testing::WithParamInterface<listed_case> {};

// Follows one element through its forms: the attributes become an encoded request path, a local
// path with backslashes, and a traced path with forward slashes.
TEST_P(listed_file, lands_under_the_target_with_its_directories) {
    const listed_case& c = GetParam();
    ASSERT_TRUE(server().put(c.server_file, body_of(999)));
    listed_run r(std::wstring(L"listed-") + (c.silent ? L"silent" : L"async"));
    // The stopped flag of the double is what selects the silent mode; the trace line checked at
    // the end confirms which way was taken.
    r.progress.stopped = c.silent;
    torv_test::trace_capture trace;
    EXPECT_FALSE(r.run(c.element)) << c.name;
    EXPECT_EQ(server().count(c.request), 1) << c.name;
    EXPECT_EQ(file_text(r.target + c.local), body_of(999)) << c.name;
    EXPECT_TRUE(in_order(trace.lines(), {L"Downloading:", c.traced})) << c.name;
    EXPECT_TRUE(in_order(trace.lines(), {c.silent ? L"Downloading in silent (no progress) mode"
                                                  : L"Downloading in async mode"}))
        << c.name;
}

// Only the request is encoded: name "100%.txt" with path "a b" asks for "/base/a%20b/100%25.txt",
// while the file on disk is "a b\100%.txt". An empty path still gets its separating slash, hence
// "/base//b.txt" in the request and "/b.txt" in the trace.
INSTANTIATE_TEST_SUITE_P(
    cases, listed_file,
    ::testing::Values(
        listed_case{"backslashes silent", L"<file name='a.dll' path='sub\\dir'/>", "base/sub/dir/a.dll",
                    "/base/sub/dir/a.dll", L"sub\\dir\\a.dll", true, L"sub/dir/a.dll"},
        listed_case{"backslashes async", L"<file name='a.dll' path='sub\\dir'/>", "base/sub/dir/a.dll",
                    "/base/sub/dir/a.dll", L"sub\\dir\\a.dll", false, L"sub/dir/a.dll"},
        listed_case{"empty path", L"<file name='b.txt' path=''/>", "base/b.txt", "/base//b.txt", L"b.txt",
                    false, L"/b.txt"},
        // Names are fetched as named: "#" is no fragment, "%" no
        // escape, a blank stays in the name (the count query is
        // percent-encoded once more).
        listed_case{"hash", L"<file name='C#Lib.dll' path='lib'/>", "base/lib/C#Lib.dll",
                    "/base/lib/C%23Lib.dll", L"lib\\C#Lib.dll", false, L"lib/C#Lib.dll"},
        listed_case{"percent silent", L"<file name='100%.txt' path='a b'/>", "base/a b/100%.txt",
                    "/base/a%20b/100%25.txt", L"a b\\100%.txt", true, L"a b/100%.txt"}),
    net_test::case_name());

// The index is raised before it is shown: starting from 2 of 7, the two files appear as "3 / 7"
// and "4 / 7" and leave the index at 4. The missing file counts as well, so the display keeps
// moving.
TEST_F(retry_download, listed_start_up_files_count_in_the_message_and_a_missing_one_is_skipped) {
    ASSERT_TRUE(server().put("base/m/one.dll", "1"));
    listed_run r(L"listed-startup");
    r.total = 7;
    r.index = 2;
    torv_test::trace_capture trace;
    no_prompt_guard guard;
    // Both calls return false, the found file and the missing one alike, so a start-up file that
    // is not on the server does not end the run.
    EXPECT_FALSE(r.run(L"<file name='one.dll' path='m'/>"));
    EXPECT_FALSE(r.run(L"<file name='gone.dll' path='m'/>"));
    EXPECT_EQ(guard.stop(), 0);
    EXPECT_EQ(r.index, 4);
    ASSERT_EQ(r.progress.messages.size(), 2u);
    EXPECT_EQ(r.progress.messages[0], key(L"download_startup_files") + L" 3 / 7");
    EXPECT_EQ(r.progress.messages[1], key(L"download_startup_files") + L" 4 / 7");
    EXPECT_TRUE(torv::file_exists(r.target + L"m\\one.dll"));
    EXPECT_FALSE(torv::file_exists(r.target + L"m\\gone.dll"));
    EXPECT_TRUE(in_order(trace.lines(), {L"File not found error ignored."}));
}

// The same missing file is fatal when the element is a product: the call returns true and the user
// is told twice, through two different channels.
TEST_F(retry_download, a_missing_product_description_is_a_failure_with_its_message) {
    listed_run r(L"listed-product");
    // Answers only the box that really appears on the screen; the second message goes to the
    // recording double and needs no answer.
    torv_test::message_box_answerer answerer({IDOK});
    EXPECT_TRUE(r.run(L"<product name='product.xml' path=''/>"));
    // The retrying download's box on the screen, then the window's own.
    const std::vector<torv_test::message_box_seen>& boxes = answerer.wait();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text,
              key(L"failed_to_download") + L" " + net_test::failure_text(0x800C0006, L"download_not_found"));
    ASSERT_EQ(r.progress.prompts.size(), 1u);
    EXPECT_EQ(r.progress.prompts[0].text, key(L"cant_get_product"));
    EXPECT_FALSE(r.progress.prompts[0].has_caption);
    EXPECT_EQ(r.progress.prompts[0].flags, static_cast<unsigned>(MB_OK | MB_ICONERROR));
    ASSERT_EQ(r.progress.messages.size(), 1u);
    // A product has a message of its own, without the running count that start-up files get.
    EXPECT_EQ(r.progress.messages[0], key(L"download_configuration_files"));
}

struct refused_case {
    const char* name;
    const wchar_t* element;
    // The refusals are told apart by this line alone, since the return value is the same for each
    // of them.
    const wchar_t* trace_line;
};

class refused_listed_file : public retry_download, public ::testing::WithParamInterface<refused_case> {};

// Names from the network never lead outside the target, and nothing is
// asked of the server for them.
TEST_P(refused_listed_file, fails_with_a_trace_line_and_writes_nothing) {
    const refused_case& c = GetParam();
    // Neither total nor index is set, as these elements are judged by their name and path.
    listed_run r(L"listed-hostile");
    torv_test::trace_capture trace;
    EXPECT_TRUE(r.run(c.element)) << c.name;
    EXPECT_TRUE(in_order(trace.lines(), {c.trace_line})) << c.name;
    EXPECT_EQ(server().count("/base/"), 0) << c.name;
    EXPECT_FALSE(torv::file_exists(r.target + L"..\\..\\x")) << c.name;
    // Where the "drive" row would land if its path were taken as absolute. The check runs for the
    // other rows too, at no harm.
    EXPECT_FALSE(torv::file_exists(L"C:\\x\\evil.dll")) << c.name;
    EXPECT_FALSE(torv::is_directory(L"C:\\x")) << c.name;
}

// Both attributes are examined, so a parent step is refused in the name as well as in the path.
// "nul.txt" counts as a device in spite of its extension. A path attribute that is absent is
// refused, whereas the empty one in the table above is accepted.
INSTANTIATE_TEST_SUITE_P(
    cases, refused_listed_file,
    ::testing::Values(
        refused_case{"parent", L"<file name='evil.dll' path='..\\..\\x'/>",
                     L"Refused download path (parent directory):"},
        refused_case{"drive", L"<file name='evil.dll' path='C:\\x'/>",
                     L"Refused download path (drive or stream name):"},
        refused_case{"unc", L"<file name='evil.dll' path='\\\\server\\share'/>",
                     L"Refused download path (absolute path):"},
        refused_case{"name parent", L"<file name='..\\evil.dll' path='sub'/>",
                     L"Refused download path (parent directory):"},
        refused_case{"device", L"<file name='nul.txt' path='sub'/>", L"Refused download path (device name):"},
        refused_case{"stream", L"<file name='a.dll:x' path='sub'/>",
                     L"Refused download path (drive or stream name):"},
        refused_case{"no name", L"<file path='sub'/>", L"Download element without name or path:"},
        refused_case{"no path", L"<file name='a.dll'/>", L"Download element without name or path:"}),
    net_test::case_name());

}  // namespace

namespace {

// Runs the same obstacle in both modes. The call fails either way, but only the window that is not
// silent gets a message naming the directory.
TEST_F(retry_download, a_directory_that_cannot_be_made_stops_with_its_message_unless_silent) {
    // The file is available on the server, so a count of zero below comes from the local obstacle
    // and not from a missing file.
    ASSERT_TRUE(server().put("base/blocker/sub/a.dll", "a"));
    for (bool silent : {false, true}) {
        // Made anew for each mode, so prompts recorded in the first round cannot be counted in the
        // second.
        listed_run r(L"listed-blocked");
        // A file where a directory must go.
        ASSERT_TRUE(torv_test::write_file(r.target + L"blocker", "x", 1));
        r.progress.stopped = silent;
        // Watches for real boxes on the screen; the message expected in the first round goes to
        // the double and is not counted here.
        no_prompt_guard guard;
        EXPECT_TRUE(r.run(L"<file name='a.dll' path='blocker/sub'/>")) << silent;
        EXPECT_EQ(guard.stop(), 0) << silent;
        if (silent) {
            // The download still went ahead, and failed at its file: that
            // cannot be made, so nothing was asked of the server.
            EXPECT_TRUE(r.progress.prompts.empty());
            EXPECT_EQ(server().count("/base/blocker/sub/a.dll"), 0);
        } else {
            ASSERT_EQ(r.progress.prompts.size(), 1u);
            // The target already ends with a separator, and the element's path is shown with its
            // own forward slash.
            EXPECT_EQ(r.progress.prompts[0].text,
                      key(L"failed_to_create") + L" " + r.target + L"blocker/sub");
            EXPECT_EQ(r.progress.prompts[0].flags, static_cast<unsigned>(MB_OK | MB_ICONERROR));
            // Here the failure to make the directory ends the call before the download, so the
            // server is not asked at all.
            EXPECT_EQ(server().count("/base/blocker/sub/a.dll"), 0);
        }
    }
}

}  // namespace
