// The registration service call against the loopback TLS service of
// wex_servers.py: what goes on the wire, how each answer is taken, the retry
// prompt and the proxy settings.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "online_support.h"
#include "support/message_boxes.h"

using namespace online_test;
using torv_test::in_order;
using torv_test::message_box_answerer;

namespace {

// A meta description's request: the first element below wex-request, with
// text that is not ASCII (its UTF-8 bytes are what Content-Length counts).
const char request_source[] =
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
    "<GetOnlinePackageRootURL xmlns=\"http://registration.test/\"><product>Gr\xC3\xBC\xC3\x9F"
    "e</product><version>1.0</version></GetOnlinePackageRootURL></soap:Body></soap:Envelope>";

// Gives the path of a file holding request_source wrapped in the meta, alien and wex-request
// elements. The lambda initialises a static, so the file is written once, on the first call in the
// test process, and later calls return the same path.
std::wstring request_file() {
    static const std::wstring path = [] {
        std::string text = std::string("<meta><alien><wex-request>") + request_source +
                           "</wex-request><target>x</target></alien></meta>";
        std::wstring p = scratch(L"request.xml");
        torv_test::write_file(p, text.data(), text.size());
        return p;
    }();
    return path;
}

// What one probe process leaves behind: its exit code, where the tests expect 0 when a URL was
// obtained and 1 when not, the text of its result file, and its trace split into lines.
struct probe_run {
    DWORD code = 0;
    std::wstring url;
    lines_t trace;
};

// One call of the client in a process of its own; with_request false gives
// it no request element.
probe_run run_probe(const std::wstring& options, bool with_request = true) {
    // The counter gives each call its own pair of files, so a run that writes no result cannot be
    // mistaken for an earlier one that did.
    static int serial = 0;
    std::wstring tag = std::to_wstring(++serial);
    std::wstring trace = scratch(L"wex-" + tag + L".trace");
    std::wstring result = scratch(L"wex-" + tag + L".url");
    std::wstring arguments =
        L"--trace=" + quote(trace) + L" --probe-result=" + quote(result) + L" " + options;
    // Without this argument the probe has no request to send, which is the case that
    // without_request_element_nothing_is_sent relies on.
    if (with_request) arguments += L" --probe-request=" + quote(request_file());
    probe_run run;
    // run_process hands back the exit code, so the probe has ended before its two files are read,
    // and they are deleted only after that.
    run.code = torv_test::run_process(torv_test::build_file("helpers/wex_probe.exe"), arguments, 30000);
    run.url = torv_test::read_utf16_file(result);
    run.trace = torv_test::split_lines(torv_test::read_utf16_file(trace));
    DeleteFileW(trace.c_str());
    DeleteFileW(result.c_str());
    return run;
}

// Markup without the white space between tags (the DOM re-indents it).
std::string without_indentation(const std::string& markup) {
    // Copies the markup and looks ahead at each '>'. White space followed by '<' is dropped, while
    // white space before text is content and stays: "<a>\n  <b> x</b>" becomes "<a><b> x</b>". The
    // cast to unsigned char is needed because the UTF-8 bytes of the request can be negative as
    // char, which isspace does not accept.
    std::string result;
    size_t i = 0;
    while (i < markup.size()) {
        if (markup[i] == '>') {
            result += '>';
            size_t j = i + 1;
            while (j < markup.size() && std::isspace(static_cast<unsigned char>(markup[j]))) ++j;
            if (j < markup.size() && markup[j] == '<') {
                i = j;
                continue;
            }
            // Only the '>' is passed over here, so the white space that was looked at is copied by
            // the next rounds. White space that runs to the end of the markup also comes this way
            // and is trimmed by the last loop.
            ++i;
            continue;
        }
        result += markup[i++];
    }
    while (!result.empty() && std::isspace(static_cast<unsigned char>(result.back()))) result.pop_back();
    return result;
}

// Index of the first header equal to the whole given line, case included. A missing header gives
// headers.size(), so a caller has to compare with the size before using the result.
size_t position(const std::vector<std::string>& headers, const std::string& header) {
    for (size_t i = 0; i < headers.size(); ++i)
        if (headers[i] == header) return i;
    return headers.size();
}

// The exact texts of the two boxes: this one closes every failed run, the other is shown before it
// when the connection settings could still help.
const wchar_t final_text[] = L"The registration service cannot be reached. Setup ends.";
const wchar_t retry_text[] =
    L"The registration service cannot be reached. Press Retry to change the connection settings and try "
    L"again.";

}  // namespace

TEST(wex_client, request_carries_the_four_headers_in_order_and_the_request_markup) {
    probe_run run = run_probe(L"--wex-host=localhost --wex-path=request/good");
    ASSERT_EQ(run.code, 0u);

    // A record is named after the request path with an underscore in place of the slash, so each
    // test uses a path of its own to find its own request.
    recorded_request r = recorded("request_good");
    ASSERT_TRUE(r.found) << "the service saw no request";
    EXPECT_EQ(r.request_line, "POST /request/good HTTP/1.1");
    // The expected length comes from the body as received, in bytes. The product name has five
    // letters but takes seven bytes, so a client that counted characters would announce two too
    // few and fail here.
    const std::string length = "Content-Length: " + std::to_string(r.body.size());
    const std::vector<std::string> in_sequence{
        "Content-Type: text/xml; charset=utf-8", "Host: localhost",
        std::string("SOAPAction: \"") + TORV_WEX_NAMESPACE + "GetOnlinePackageRootURL\"", length};
    // Holds the index of the previous header found. Other headers may stand between the four:
    // indexes 0, 1, 3 and 5 pass, while 0, 3, 1 fails at the third.
    size_t last = 0;
    for (const std::string& header : in_sequence) {
        size_t at = position(r.headers, header);
        ASSERT_LT(at, r.headers.size()) << "missing header: " << header;
        EXPECT_GE(at, last) << header << " is out of order";
        last = at;
    }
    // The body is UTF-8: the text's two non-ASCII letters are two bytes each.
    EXPECT_NE(r.body.find("<product>Gr\xC3\xBC\xC3\x9F"
                          "e</product>"),
              std::string::npos);
    // Compares the whole body, so an element that was lost, added or changed on its way through
    // the DOM shows up, while new indentation does not.
    EXPECT_EQ(without_indentation(r.body), request_source);
}

TEST(wex_client, answers_of_the_service) {
    // The code decides more than the exit status: 0 means that no box may appear, 1 that exactly
    // one does, with the final text. A null line means that no particular error is looked for in
    // the trace.
    const struct {
        const char* answer;
        const wchar_t* extra;
        DWORD code;
        const wchar_t* url;
        const wchar_t* line;
    } cases[] = {
        {"good", L"", 0, L"https://127.0.0.1/base/", nullptr},
        {"four", L"", 1, L"", L"  Incorrect response from server"},
        {"five", L"", 0, L"Z", nullptr},
        {"no-result", L"", 1, L"", L"  Incorrect response from server"},
        {"not-xml", L"", 1, L"", L"  Failed to parse response from server"},
        {"in-parts", L"", 0, L"https://127.0.0.1/parts/", nullptr},
        {"too-long", L"", 1, L"", L"  Failed to process configuration"},
        // The scheme changes only what proxy discovery is asked about: the
        // service speaks nothing but TLS on 443, and it answered.
        {"good", L" --wex-proto=http://", 0, L"https://127.0.0.1/base/", nullptr},
    };
    // Numbers a folder for each case. "good" occurs twice, as answers1/good and answers8/good, so
    // the record of the first cannot stand in for that of the last.
    int serial = 0;
    for (const auto& c : cases) {
        std::string folder = "answers" + std::to_string(++serial);
        SCOPED_TRACE(folder + "/" + c.answer);
        std::wstring path(folder.begin(), folder.end());
        std::wstring answer(c.answer, c.answer + std::char_traits<char>::length(c.answer));
        // Has to exist before the probe starts: run_probe returns only when the process has ended,
        // and a box left open would hold it up.
        message_box_answerer boxes(c.code == 0 ? std::vector<int>{} : std::vector<int>{IDOK});
        probe_run run = run_probe(L"--wex-host=localhost --wex-path=" + path + L"/" + answer + c.extra);
        const auto& seen = boxes.wait();

        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(run.url, c.url);
        EXPECT_TRUE(recorded(folder + "_" + c.answer).found);
        // Expected of the failing cases too: they go wrong over the answer, after the connection
        // was made, which is also why the service has a record of each.
        EXPECT_TRUE(in_order(run.trace,
                             {L"Opening internet connection", L"Detecting proxy settings for current user...",
                              L"Opening session", L"Creating connection"}));
        if (c.line != nullptr) {
            EXPECT_TRUE(in_order(run.trace, {L"Creating connection", c.line}));
        }
        if (c.code == 0) {
            EXPECT_TRUE(seen.empty());
        } else {
            ASSERT_EQ(seen.size(), 1u);
            // A bad answer leads straight to the final box. Retry is not offered, unlike after a
            // refused connection.
            EXPECT_EQ(seen[0].text, final_text);
        }
    }
}

TEST(wex_client, refused_connection_offers_retry_and_starts_over) {
    // Nothing listens on 127.0.0.2: the connection is refused.
    message_box_answerer boxes({IDRETRY, IDCANCEL, IDOK});
    // Retry on the first box starts a second attempt, Cancel on the second box gives up, and OK
    // closes the final one. That makes three boxes for two attempts.
    probe_run run = run_probe(L"--wex-host=127.0.0.2 --wex-path=refused/good");
    const auto& seen = boxes.wait();

    EXPECT_EQ(run.code, 1u);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].text, retry_text);
    EXPECT_EQ(seen[1].text, retry_text);
    EXPECT_EQ(seen[2].text, final_text);
    EXPECT_EQ(count(run.trace, L"Opening internet connection"), 2u);
    // Two here means that a retry detects the proxy again and does not reuse the earlier finding,
    // so settings changed while the box was open can take effect.
    EXPECT_EQ(count(run.trace, L"Detecting proxy settings for current user..."), 2u);
    EXPECT_EQ(count(run.trace, L"Using direct connections"), 2u);
    // WinHTTP contacts the server only when the request is sent, so a refused connection is
    // reported at that step and not when the connection handle is created.
    EXPECT_EQ(count(run.trace, L"  Failed to send request"), 2u);
}

TEST(wex_client, without_request_element_nothing_is_sent) {
    message_box_answerer boxes({IDOK});
    probe_run run = run_probe(L"--wex-host=localhost --wex-path=none/good", false);
    const auto& seen = boxes.wait();

    EXPECT_EQ(run.code, 1u);
    EXPECT_TRUE(in_order(run.trace, {L"No request node"}));
    // The missing element is noticed before WinHTTP is opened, so there is no attempt to repeat
    // and the only box is the final one.
    EXPECT_EQ(count(run.trace, L"Opening internet connection"), 0u);
    EXPECT_FALSE(recorded("none_good").found);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, final_text);
}

TEST(wex_client, direct_connections_without_proxy_settings) {
    probe_run run = run_probe(L"--wex-host=localhost --wex-path=direct/good");
    EXPECT_EQ(run.code, 0u);
    // With nothing set for the user, the client asks for the default settings, and only when those
    // name no proxy either does it go direct. The test therefore needs an environment without
    // proxy settings.
    EXPECT_TRUE(in_order(run.trace, {L"Detecting proxy settings for current user...",
                                     L"Ok, no data found... trying default proxy settings...", L"Got info",
                                     L"Using direct connections", L"Opening session"}));
    EXPECT_EQ(count(run.trace, L"Setting named proxy"), 0u);
}

// The user's named proxy and the machine's default configuration both carry
// the request through the CONNECT proxy (Wine's WinHTTP ignores the proxy
// option of an open session: a named proxy is given when the session opens).
TEST(wex_client, proxy_settings) {
    std::wstring port = environment(L"TORV_TEST_PROXY_PORT");
    ASSERT_FALSE(port.empty()) << "no proxy port from wex_servers.py";
    std::wstring proxy = L"127.0.0.1:" + port;
    using settings = connection_settings;
    {
        settings user(settings::scope::user, settings::named_proxy, narrow(proxy));
        ASSERT_TRUE(user.ok);
        // The proxy's log may already hold entries from earlier runs, so only its growth shows
        // that this request went through the proxy.
        size_t connects_before = proxy_log().size();
        probe_run run = run_probe(L"--wex-host=localhost --wex-path=named/good");
        EXPECT_EQ(run.code, 0u);
        EXPECT_TRUE(in_order(run.trace, {L"Detecting proxy settings for current user...", L"Proxy:", proxy,
                                         L"Setting named proxy", proxy, L"Opening session"}));
        EXPECT_EQ(count(run.trace, L"Using direct connections"), 0u);
        EXPECT_GT(proxy_log().size(), connects_before);
    }
    {
        // The trace expected below begins with no data found for the user, so the user's settings
        // from the block above must be gone by now.
        settings machine(settings::scope::machine, settings::named_proxy, narrow(proxy));
        ASSERT_TRUE(machine.ok);
        probe_run run = run_probe(L"--wex-host=localhost --wex-path=proxied/good");
        EXPECT_EQ(run.code, 0u);
        EXPECT_EQ(run.url, L"https://127.0.0.1/base/");
        // The trace says "Using direct connections" even though a machine proxy is named, because
        // the client sets no proxy itself here. The trace alone does not show the route, so the
        // proxy's log is searched as well.
        EXPECT_TRUE(in_order(
            run.trace, {L"Ok, no data found... trying default proxy settings...", L"Got info", L"Named proxy",
                        L"Proxy:", proxy, L"Using direct connections", L"Opening session"}));
        EXPECT_TRUE(recorded("proxied_good").found);
        std::vector<std::string> log = proxy_log();
        EXPECT_NE(std::find(log.begin(), log.end(), "CONNECT localhost:443 HTTP/1.1"), log.end());
    }
}

// Automatic configuration on (here a script whose server refuses: no
// answer) and a proxy named as well: the named proxy is tried before a
// direct connection, and the request goes through it.
TEST(wex_client, automatic_configuration_without_answer_falls_back_to_the_named_proxy) {
    std::wstring port = environment(L"TORV_TEST_PROXY_PORT");
    std::wstring refused = environment(L"TORV_HTTP_REFUSED_PORT");
    ASSERT_FALSE(port.empty()) << "no proxy port from wex_servers.py";
    ASSERT_FALSE(refused.empty()) << "run inside tests/support/http_server.py";
    std::wstring proxy = L"127.0.0.1:" + port;
    std::wstring url = L"http://127.0.0.1:" + refused + L"/proxy.pac";
    // Taken before the run for the check at the end: a longer log is certain to have a last entry,
    // and that entry is a new one.
    size_t connects_before = proxy_log().size();
    using settings = connection_settings;
    settings user(settings::scope::user, settings::auto_detect | settings::script | settings::named_proxy,
                  narrow(proxy), narrow(url));
    ASSERT_TRUE(user.ok);
    // The difference of two DWORD tick counts stays right when the counter wraps: from 0xFFFFFF00
    // to 0x00000100 is 0x200, or 512 milliseconds.
    DWORD started = GetTickCount();
    probe_run run = run_probe(L"--wex-host=localhost --wex-path=fallback/good");
    EXPECT_LT(GetTickCount() - started, 30000u);
    EXPECT_EQ(run.code, 0u);
    // The order matters: the script has to be tried and fail before the named proxy is set, and
    // both have to happen before the session opens.
    EXPECT_TRUE(in_order(
        run.trace, {L"Detecting proxy settings for current user...", L"AutoDetect == true", L"AutoProxy URL:",
                    url, L"Proxy:", proxy, L"Auto detect proxy settings", url,
                    L"WinHttpGetProxyForUrl failed", L"Setting named proxy", proxy, L"Opening session"}));
    EXPECT_EQ(count(run.trace, L"Using direct connections"), 0u);
    EXPECT_TRUE(recorded("fallback_good").found);
    std::vector<std::string> log = proxy_log();
    ASSERT_GT(log.size(), connects_before) << "the request did not go through the proxy";
    EXPECT_EQ(log.back(), "CONNECT localhost:443 HTTP/1.1");
}

// Both automatic detection and a script: the script alone is asked (no
// detection on the network), and it says to go direct.
TEST(wex_client, script_url_wins_over_automatic_detection) {
    std::wstring http_port = environment(L"TORV_HTTP_PORT");
    std::wstring unix_root = environment(L"TORV_HTTP_ROOT");
    ASSERT_FALSE(http_port.empty()) << "run inside tests/support/http_server.py";
    const std::string pac = "function FindProxyForURL(url, host) { return \"DIRECT\"; }\n";
    // The script is written into the folder that the HTTP server serves, whose Unix path is turned
    // into one that Wine can open. It must be there before the probe asks for the URL.
    ASSERT_TRUE(torv_test::write_file(
        torv_test::wine_path(std::string(unix_root.begin(), unix_root.end())) + L"\\proxy.pac", pac.data(),
        pac.size()));
    std::wstring url = L"http://127.0.0.1:" + http_port + L"/proxy.pac";
    using settings = connection_settings;
    settings user(settings::scope::user, settings::auto_detect | settings::script, "", narrow(url));
    ASSERT_TRUE(user.ok);
    probe_run run = run_probe(L"--wex-host=localhost --wex-path=script/good");
    EXPECT_EQ(run.code, 0u);
    EXPECT_TRUE(in_order(run.trace, {L"Detecting proxy settings for current user...", L"AutoDetect == true",
                                     L"AutoProxy URL:", url, L"Auto detect proxy settings", url,
                                     L"WinHttpGetProxyForUrl success", L"Opening session"}));
    // The script's DIRECT answer counts as a successful lookup, so this line, which belongs to
    // runs where no proxy setting applied, must not appear although the request does go direct.
    EXPECT_EQ(count(run.trace, L"Using direct connections"), 0u);
    EXPECT_TRUE(recorded("script_good").found);
}
