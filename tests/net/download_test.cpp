// The downloader against the loopback server: file and cache transfers,
// failures, cancel and progress reports.
#include "net/download.h"

#include <gtest/gtest.h>

#include <thread>

#include "net/net_support.h"
#include "primitives/handle.h"
#include "support/recording_progress.h"
#include "support/trace_capture.h"
#include "text/utf8_text.h"

namespace {

using net_test::body_of;
using net_test::file_text;
using net_test::server;
using torv_test::in_order;

// Gives the tests the loopback server. Each test puts the bodies it needs there under names of its
// own; a name never put, such as none.bin or absent.bin, serves as the missing file.
class download : public net_test::with_server {};

TEST_F(download, to_a_file_goes_through_tmp_and_replaces_an_existing_target) {
    std::string body = body_of(30000);
    ASSERT_TRUE(server().put("whole.bin", body));
    std::wstring dir = net_test::scratch_directory(L"whole");
    std::wstring target = dir + L"whole.bin";
    // The old target is shorter than the new body and differs from it, so the comparison below
    // succeeds only if the file was really replaced.
    ASSERT_TRUE(torv_test::write_file(target, "old", 3));
    torv_test::recording_progress progress;
    torv_test::trace_capture trace;

    torv::download_ptr d = torv::make_download(server().url("/whole.bin").c_str(), target.c_str(), &progress);
    ASSERT_TRUE(d->download_file());
    EXPECT_EQ(file_text(target), body);
    EXPECT_FALSE(torv::file_exists(target + L".tmp"));
    EXPECT_EQ(d->result_file(), target);
    EXPECT_EQ(d->result_code(), S_OK);
    EXPECT_TRUE(d->has_data());
    // One total, one range.
    EXPECT_EQ(progress.ranges, std::vector<int>{30000});
    ASSERT_FALSE(progress.positions.empty());
    // Positions are counted in bytes here, with the body's length as the range, so the last report
    // equals the 30000 bytes sent.
    EXPECT_EQ(progress.positions.back(), 30000);
    EXPECT_TRUE(in_order(trace.lines(), {L"Done. Renaming to regular file"}));
}

// One way for a transfer to fail, with the code and the text expected for it. Several causes share
// a code, so only the text tells them apart.
struct failure_case {
    const char* name;
    const char* rule;  // empty: the connection is refused
    HRESULT code;
    // The text the user reads: the cause named, never the code's bare
    // "Unknown". A reset can reach the client before the answer's headers:
    // then no answer came, which also_text names.
    // Null: "not found", whose code a test of this program gives a catalog
    // text that then wins.
    const wchar_t* text;
    const wchar_t* also_text = nullptr;
};

// Runs the test below once for each row of the table, with the same server as the other tests.
class failed_download : public download, public ::testing::WithParamInterface<failure_case> {};

// Every failure leaves neither the target nor its ".tmp" file, for the
// file and for the download to a directory.
TEST_P(failed_download, is_reported_with_its_code_and_text_and_leaves_no_file) {
    const failure_case& c = GetParam();
    ASSERT_TRUE(server().put("f.bin", body_of(20000)));
    if (*c.rule != '\0') {
        ASSERT_TRUE(server().rule("/f.bin", c.rule));
    }
    std::wstring url = *c.rule != '\0' ? server().url("/f.bin") : server().refused_url("/f.bin");
    std::wstring target = net_test::scratch_directory(L"failed") + L"f.bin";
    // A file left by an earlier run would make the check for a missing target fail for the wrong
    // reason.
    DeleteFileW(target.c_str());
    torv_test::recording_progress progress;
    torv_test::trace_capture trace;

    torv::download_ptr d = torv::make_download(url.c_str(), target.c_str(), &progress);
    EXPECT_FALSE(d->download_file()) << c.name;
    EXPECT_EQ(static_cast<std::uint32_t>(d->result_code()), static_cast<std::uint32_t>(c.code)) << c.name;
    const std::wstring text = d->error_message();
    // A row without a text takes the one that holds at this moment: a catalog may have given the
    // code a text of its own, depending on which tests ran before.
    const std::wstring wanted =
        c.text != nullptr ? std::wstring(c.text)
                          : net_test::failure_text(static_cast<std::uint32_t>(c.code), L"download_not_found");
    // The second text is accepted only where the row has one. The copy to a narrow string is just
    // for the failure message.
    EXPECT_TRUE(text == wanted || (c.also_text != nullptr && text == c.also_text))
        << c.name << ": " << std::string(text.begin(), text.end());
    EXPECT_EQ(text.find(L"Unknown"), std::wstring::npos) << c.name;
    EXPECT_FALSE(torv::file_exists(target)) << c.name;
    EXPECT_FALSE(torv::file_exists(target + L".tmp")) << c.name;
    EXPECT_TRUE(d->result_file().empty()) << c.name;
    EXPECT_TRUE(in_order(trace.lines(), {L"Failed...", L"Error message: ", d->error_message()})) << c.name;

    // The rule is set again so that the second transfer does not depend on what the first one left
    // of it.
    if (*c.rule != '\0') {
        ASSERT_TRUE(server().rule("/f.bin", c.rule));
    }
    std::wstring into = net_test::scratch_directory(L"failed-into");
    // The query gives the same body a second address. The rule for /f.bin still applies to it, as
    // the same code is expected below. The null target goes with a download to a directory, where
    // no file name is given beforehand.
    torv::download_ptr held = torv::make_download((url + L"?into").c_str(), nullptr, &progress);
    EXPECT_TRUE(held->download_to_directory(into).empty()) << c.name;
    EXPECT_EQ(static_cast<std::uint32_t>(held->result_code()), static_cast<std::uint32_t>(c.code)) << c.name;
    // An empty listing is stricter than a check for one name: it also catches a partial file under
    // any name the download chose.
    EXPECT_TRUE(torv_test::directory_listing(into).empty()) << c.name;
}

// Under Wine a refused connection gives INET_E_DOWNLOAD_FAILURE; 404 and
// 410 are "not found", which start-up files may ignore.
const wchar_t cut_text[] = L"the server ended the transfer too early.";
// Expected alone when the server closes without sending anything, and as the second choice when it
// resets in mid-body.
const wchar_t no_answer_text[] = L"the server closed the connection without an answer.";
// Only 404 and 410 give 0x800C0006; every other row gives 0x800C0008 and is told apart by its
// text. The clean close ends a body of 20000 bytes early, so an orderly end of the connection must
// not pass for a complete file.
INSTANTIATE_TEST_SUITE_P(
    cases, failed_download,
    ::testing::Values(
        failure_case{"refused", "", static_cast<HRESULT>(0x800C0008), L"the server refused the connection."},
        failure_case{"404", "mode=status&status=404", static_cast<HRESULT>(0x800C0006), nullptr},
        failure_case{"410", "mode=status&status=410", static_cast<HRESULT>(0x800C0006), nullptr},
        failure_case{"500", "mode=status&status=500", static_cast<HRESULT>(0x800C0008),
                     L"the server answered with HTTP status 500."},
        failure_case{"403", "mode=status&status=403", static_cast<HRESULT>(0x800C0008),
                     L"the server answered with HTTP status 403."},
        failure_case{"407", "mode=status&status=407", static_cast<HRESULT>(0x800C0008),
                     L"the proxy server asks for a user name and password."},
        failure_case{"no answer", "mode=reset", static_cast<HRESULT>(0x800C0008), no_answer_text},
        failure_case{"reset mid-body", "mode=truncate", static_cast<HRESULT>(0x800C0008), cut_text,
                     no_answer_text},
        failure_case{"clean close mid-body", "mode=stall&after=100&wait=200&end=close",
                     static_cast<HRESULT>(0x800C0008), cut_text}),
    net_test::case_name());

TEST_F(download, canceled_before_the_first_report_ends_after_canceled) {
    ASSERT_TRUE(server().put("c.bin", body_of(5000)));
    std::wstring target = net_test::scratch_directory(L"cancel") + L"c.bin";
    DeleteFileW(target.c_str());
    torv_test::recording_progress progress;
    torv_test::trace_capture trace;
    torv::download_ptr d = torv::make_download(server().url("/c.bin").c_str(), target.c_str(), &progress);
    // Canceling before the start is remembered: the transfer then ends without a single report,
    // not even one at 0.
    d->cancel();
    EXPECT_FALSE(d->download_file());
    EXPECT_TRUE(progress.positions.empty());
    EXPECT_FALSE(torv::file_exists(target));
    EXPECT_FALSE(torv::file_exists(target + L".tmp"));
    // A cancel is not an error to show, so it leaves no message, unlike the failures above.
    EXPECT_TRUE(d->error_message().empty());
    EXPECT_TRUE(in_order(trace.lines(), {L"Canceled..."}));
}

TEST_F(download, canceled_after_the_last_report_removes_the_finished_tmp_file) {
    ASSERT_TRUE(server().put("late.bin", body_of(3000)));
    std::wstring target = net_test::scratch_directory(L"late") + L"late.bin";
    DeleteFileW(target.c_str());
    torv_test::recording_progress progress;
    torv::download_ptr d = torv::make_download(server().url("/late.bin").c_str(), target.c_str(), &progress);
    // The callback needs the object only while download_file runs, and d keeps it alive for that
    // time, so a plain pointer is enough.
    torv::download* raw = d.get();
    progress.on_position = [raw](int position) {
        // 3000 is the full length, so the cancel comes when every byte has arrived but the
        // temporary file has not been renamed. A complete file must then be removed, not put in
        // place.
        if (position == 3000) raw->cancel();
    };
    torv_test::trace_capture trace;
    EXPECT_FALSE(d->download_file());
    EXPECT_FALSE(torv::file_exists(target));
    EXPECT_FALSE(torv::file_exists(target + L".tmp"));
    EXPECT_TRUE(in_order(trace.lines(), {L"Canceled..."}));
}

TEST_F(download, canceled_through_the_window_stops_at_the_next_report) {
    ASSERT_TRUE(server().put("w.bin", body_of(8000)));
    // The body comes in small, delayed pieces, so there are reports left after the one that
    // cancels.
    ASSERT_TRUE(server().rule("/w.bin", "mode=slow&chunk=1000&delay=20"));
    std::wstring target = net_test::scratch_directory(L"window") + L"w.bin";
    torv_test::recording_progress progress;
    // Here the cancel is a flag on the progress object, which the download has to ask for itself;
    // nobody calls cancel(). The condition skips a report at 0, so the transfer is already under
    // way when it is stopped.
    progress.on_position = [&progress](int position) {
        if (position > 0) progress.canceled = true;
    };
    torv::download_ptr d = torv::make_download(server().url("/w.bin").c_str(), target.c_str(), &progress);
    EXPECT_FALSE(d->download_file());
    EXPECT_FALSE(torv::file_exists(target));
    EXPECT_FALSE(torv::file_exists(target + L".tmp"));
}

TEST_F(download, without_a_progress_object_has_no_data_and_an_empty_body_has_none_either) {
    ASSERT_TRUE(server().put("n.bin", body_of(4000)));
    ASSERT_TRUE(server().put("empty.bin", ""));
    std::wstring dir = net_test::scratch_directory(L"nodata");
    torv::download_ptr silent =
        torv::make_download(server().url("/n.bin").c_str(), (dir + L"n.bin").c_str(), nullptr);
    EXPECT_TRUE(silent->download_file());
    // False although 4000 bytes were written: has_data follows the progress reports and not the
    // file. It cannot serve as a test of success, for which the return value is there.
    EXPECT_FALSE(silent->has_data());

    torv_test::recording_progress progress;
    torv::download_ptr empty =
        torv::make_download(server().url("/empty.bin").c_str(), (dir + L"empty.bin").c_str(), &progress);
    EXPECT_TRUE(empty->download_file());
    EXPECT_FALSE(empty->has_data());
    // An empty body is still a successful download and leaves an empty file.
    EXPECT_TRUE(torv::file_exists(dir + L"empty.bin"));
}

TEST_F(download, a_failed_rename_is_a_failure_with_the_system_text) {
    ASSERT_TRUE(server().put("r.bin", body_of(1000)));
    // The target is a directory: the temporary file cannot be renamed over it.
    std::wstring target = net_test::scratch_directory(L"rename") + L"taken";
    CreateDirectoryW(target.c_str(), nullptr);
    torv::download_ptr d = torv::make_download(server().url("/r.bin").c_str(), target.c_str(), nullptr);
    EXPECT_FALSE(d->download_file());
    EXPECT_TRUE(d->result_file().empty());
    // The transfer itself went well, so the code has to come from the failed rename: a negative
    // HRESULT, with the system's text for it as the message.
    EXPECT_LT(d->result_code(), 0);
    EXPECT_FALSE(d->error_message().empty());
    EXPECT_EQ(d->error_message(), torv::system_message_text(static_cast<std::uint32_t>(d->result_code())));
    EXPECT_FALSE(torv::file_exists(target + L".tmp"));
    EXPECT_TRUE(torv::is_directory(target));
}

TEST_F(download, to_a_directory_async_gives_the_file_after_the_thread_ended) {
    std::string body = body_of(12345);
    ASSERT_TRUE(server().put("into.bin", body));
    std::wstring into = net_test::scratch_directory(L"into-async");
    torv_test::recording_progress progress;
    torv::download_ptr d = torv::make_download(server().url("/into.bin?async").c_str(), nullptr, &progress);
    // The call returns the same handle that thread_handle gives. The test waits on it but does not
    // close it.
    HANDLE thread = d->download_to_directory_async(into);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(d->thread_handle(), thread);
    ASSERT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
    // Starts at 1 so that a failed query cannot look like the exit code 0 expected below.
    DWORD exit_code = 1;
    EXPECT_TRUE(GetExitCodeThread(thread, &exit_code));
    EXPECT_EQ(exit_code, 0u);
    ASSERT_FALSE(d->result_file().empty());
    EXPECT_EQ(torv::directory_of(d->result_file().c_str()), into);
    // The object holds the file until its handle is taken; closed, it goes.
    torv::Handle held(d->take_result_handle());
    EXPECT_EQ(net_test::handle_text(held.get()), body);
    held.reset();
    // result_file still gives the path after the file is gone, so a path that is not empty does
    // not show that the file exists.
    EXPECT_FALSE(torv::file_exists(d->result_file()));

    // The result is again read only after the wait. The directory must be empty at the end, which
    // covers both downloads: the first file went with its handle, and the failed one left nothing.
    torv::download_ptr missing = torv::make_download(server().url("/none.bin").c_str(), nullptr, &progress);
    HANDLE failed = missing->download_to_directory_async(into);
    ASSERT_NE(failed, nullptr);
    ASSERT_EQ(WaitForSingleObject(failed, 30000), WAIT_OBJECT_0);
    EXPECT_TRUE(missing->result_file().empty());
    EXPECT_EQ(static_cast<std::uint32_t>(missing->result_code()), 0x800C0006u);
    EXPECT_TRUE(torv_test::directory_listing(into).empty());
}

// From its making until the caller closes the handle it took, no other
// program can change, replace or delete the downloaded archive; then it
// goes with the handle, and nobody removes it by its path.
TEST_F(download, a_download_to_a_directory_stays_held_through_the_handle_it_hands_over) {
    std::string body = body_of(23456);
    ASSERT_TRUE(server().put("held.zip", body));
    std::wstring into = net_test::scratch_directory(L"held-into");
    torv::download_ptr d = torv::make_download(server().url("/held.zip").c_str(), nullptr, nullptr);
    std::wstring path = d->download_to_directory(into);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(torv::directory_of(path.c_str()), into);
    torv::Handle held(d->take_result_handle());
    ASSERT_TRUE(held.valid());
    // Taking the handle moves its ownership to the caller, so it can be taken only once.
    EXPECT_EQ(d->take_result_handle(), INVALID_HANDLE_VALUE) << "a second taker";
    // With the object gone, whatever protects the file in the checks below comes from the taken
    // handle alone.
    d.reset();
    auto refused = [&path](const char* what) {
        // The writer agrees to share everything, so a sharing violation can come only from the way
        // the held handle was opened. The error is read at once, before another call can overwrite
        // it.
        HANDLE writer =
            CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD open_error = GetLastError();
        if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
        EXPECT_EQ(writer, INVALID_HANDLE_VALUE) << what;
        EXPECT_EQ(open_error, static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << what;
        EXPECT_FALSE(MoveFileExW(path.c_str(), (path + L".moved").c_str(), 0)) << what;
        EXPECT_FALSE(DeleteFileW(path.c_str())) << what;
    };
    refused("while held");
    EXPECT_EQ(net_test::handle_text(held.get()), body);
    // Closing the handle is what deletes the file; no call here names its path for removal.
    held.reset();
    EXPECT_FALSE(torv::file_exists(path)) << "closed, the file is gone";
    EXPECT_TRUE(torv_test::directory_listing(into).empty());

    // Never handed over: the file goes with the object.
    torv::download_ptr kept = torv::make_download(server().url("/held.zip").c_str(), nullptr, nullptr);
    std::wstring kept_path = kept->download_to_directory(into);
    ASSERT_FALSE(kept_path.empty());
    EXPECT_TRUE(torv::file_exists(kept_path));
    kept.reset();
    EXPECT_FALSE(torv::file_exists(kept_path));

    std::wstring target = net_test::scratch_directory(L"held") + L"held.zip";
    torv::download_ptr to_file =
        torv::make_download(server().url("/held.zip").c_str(), target.c_str(), nullptr);
    ASSERT_TRUE(to_file->download_file());
    // A download to a named file leaves an ordinary file that stays, so there is no handle to pass
    // on.
    EXPECT_EQ(to_file->take_result_handle(), INVALID_HANDLE_VALUE) << "a file download hands over nothing";
}

// A server that compresses whenever the client allows it. The downloads ask
// for the body as it is; where the network library still asks for a packed
// one (Wine's urlmon puts its own "gzip, deflate" after the callback's
// headers) and unpacks it on the way, the packed length announced is not
// held against the unpacked body: either way it arrives byte for byte,
// never as "too large".
TEST_F(download, a_body_from_a_server_that_compresses_arrives_as_it_is) {
    // The implementation class is made directly so that its callback can be called by hand; no
    // transfer runs on this object.
    torv::download_imp asking(server().url("/packed.bin").c_str(), nullptr, nullptr);
    LPWSTR additional = nullptr;
    ASSERT_EQ(asking.beginning_transaction(&additional), S_OK);
    ASSERT_NE(additional, nullptr);
    EXPECT_STREQ(additional, L"Accept-Encoding: identity\r\n");
    // The header text is handed over to the caller, who frees it with the COM allocator, as the
    // network library would.
    CoTaskMemFree(additional);

    std::string body = body_of(100000);
    ASSERT_TRUE(server().put("packed.bin", body));
    ASSERT_TRUE(server().rule("/packed.bin", "mode=gzip"));
    std::wstring dir = net_test::scratch_directory(L"packed");
    std::wstring target = dir + L"packed.bin";
    DeleteFileW(target.c_str());
    torv::download_ptr to_file =
        torv::make_download(server().url("/packed.bin").c_str(), target.c_str(), nullptr);
    EXPECT_TRUE(to_file->download_file()) << std::hex << to_file->result_code();
    EXPECT_EQ(file_text(target), body);
    // Only the presence of the header is checked, since the library may add encodings of its own
    // to the one asked for.
    EXPECT_NE(server().header("/packed.bin", "Accept-Encoding"), "") << "the server recorded no request";

    torv::download_ptr into = torv::make_download(server().url("/packed.bin?into").c_str(), nullptr, nullptr);
    ASSERT_FALSE(into->download_to_directory(dir).empty()) << std::hex << into->result_code();
    torv::Handle held(into->take_result_handle());
    EXPECT_EQ(net_test::handle_text(held.get()), body);
}

TEST_F(download, file_async_runs_on_its_own_thread) {
    ASSERT_TRUE(server().put("a.bin", body_of(2000)));
    std::wstring target = net_test::scratch_directory(L"async") + L"a.bin";
    torv::download_ptr d = torv::make_download(server().url("/a.bin").c_str(), target.c_str(), nullptr);
    // There is no thread until the asynchronous start, so the handle is null before it.
    EXPECT_EQ(d->thread_handle(), nullptr);
    HANDLE thread = d->download_async();
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(d->result_file(), target);
    EXPECT_EQ(file_text(target), body_of(2000));
}

}  // namespace

namespace {

// The program's catalogs stay loaded for the rest of this test program; the
// other tests expect whatever text the catalogs then give.
TEST_F(download, error_text_comes_from_the_catalogs_before_the_system) {
    // The code is the one a missing file gives, written in hex with the attribute that makes it
    // read so. From here on, this text replaces the usual "not found" text for every later
    // download in the process.
    torv::load_catalogs(
        torv::xml::load_text(L"<c><catalog locale='1033' default='true'>"
                             L"<msg code='0x800C0006' hex='true'>Not on the server.</msg></catalog></c>"));
    std::wstring target = net_test::scratch_directory(L"catalog") + L"absent.bin";
    torv::download_ptr d = torv::make_download(server().url("/absent.bin").c_str(), target.c_str(), nullptr);
    EXPECT_FALSE(d->download_file());
    EXPECT_EQ(d->error_message(), L"Not on the server.");
}

}  // namespace
