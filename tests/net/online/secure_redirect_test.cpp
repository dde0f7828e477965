// Downloads over HTTPS from the loopback TLS service of wex_servers.py, as
// an attacker who answers a secure link would have them go: a redirect to
// http:// is refused, a redirect that stays on https:// is followed.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "l10n/catalog.h"
#include "net/download.h"
#include "net/retry_download.h"
#include "online_support.h"
#include "support/http_test_server.h"
#include "support/message_boxes.h"
#include "support/trace_capture.h"

using namespace online_test;
using torv_test::in_order;

namespace {

torv_test::http_test_server& http_server() {
    static torv_test::http_test_server instance;
    return instance;
}

const std::string archive_bytes = "PK\5\6" + std::string(18, '\0');

struct redirect_case {
    const char* name;
    const char* path;  // on https://localhost
    bool arrives;
};

class secure_redirect : public ::testing::TestWithParam<redirect_case> {
protected:
    void SetUp() override {
        ASSERT_TRUE(http_server().available()) << "run inside tests/support/http_server.py";
        ASSERT_TRUE(http_server().reset());
        ASSERT_TRUE(http_server().put("config.zip", archive_bytes));
    }
};

TEST_P(secure_redirect, leaves_https_only_for_https) {
    const redirect_case& c = GetParam();
    const std::wstring link = L"https://localhost" + std::wstring(c.path, c.path + std::strlen(c.path));
    std::wstring dir = scratch(L"redirect-" + std::wstring(c.name, c.name + std::strlen(c.name))) + L"\\";
    CreateDirectoryW(dir.c_str(), nullptr);
    torv_test::trace_capture trace;
    torv::download_ptr d = torv::make_download(link.c_str(), nullptr, nullptr);
    ASSERT_TRUE(d);
    std::wstring file = d->download_to_directory(dir);
    torv::Handle held(d->take_result_handle());
    lines_t lines = trace.lines();
    if (c.arrives) {
        EXPECT_FALSE(file.empty()) << c.name << ": " << std::hex << d->result_code();
        EXPECT_TRUE(held.valid()) << c.name;
        EXPECT_EQ(count(lines, L"Done. Target file: "), 1u) << c.name;
        held.reset();
        EXPECT_TRUE(torv_test::directory_listing(dir).empty()) << c.name;
        RemoveDirectoryW(dir.c_str());
        return;
    }
    EXPECT_TRUE(file.empty()) << c.name;
    EXPECT_FALSE(held.valid()) << c.name;
    // Whatever the insecure address sent went with the refused transfer.
    EXPECT_TRUE(torv_test::directory_listing(dir).empty()) << c.name;
    RemoveDirectoryW(dir.c_str());
    const std::wstring to = L"http://127.0.0.1:" + environment(L"TORV_HTTP_PORT") + L"/config.zip";
    EXPECT_TRUE(in_order(lines, {L"Refused redirect from " + link + L" to " + to +
                                     L": a secure link is not followed to an insecure one",
                                 L"Failed..."}))
        << c.name;
    // Refused for good: the retry prompt would not offer it again.
    EXPECT_EQ(static_cast<std::uint32_t>(d->result_code()), 0x800C0014u) << c.name;
    EXPECT_FALSE(torv::is_retryable_download_error(d->result_code())) << c.name;
    EXPECT_EQ(d->error_message(),
              L"the secure (https://) link was redirected to an insecure address, which is refused.")
        << c.name;
}

INSTANTIATE_TEST_SUITE_P(cases, secure_redirect,
                         ::testing::Values(redirect_case{"plain", "/served/config.zip", true},
                                           redirect_case{"to_https", "/to-https/config.zip", true},
                                           redirect_case{"to_http", "/to-http/config.zip", false}),
                         [](const ::testing::TestParamInfo<redirect_case>& info) {
                             return std::string(info.param.name);
                         });

// The retrying download offers no Retry for it: the server would only send
// the run the same way again. One box, and the attempt is over.
TEST(secure_redirect_prompt, is_one_box_without_retry) {
    ASSERT_TRUE(http_server().available()) << "run inside tests/support/http_server.py";
    ASSERT_TRUE(http_server().reset());
    ASSERT_TRUE(http_server().put("config.zip", archive_bytes));
    torv_test::message_box_answerer answerer({IDOK});
    torv::Handle held;
    std::wstring file = torv::download_to_directory_with_retry(L"https://localhost/to-http/config.zip",
                                                               torv_test::temp_directory().c_str(), &held);
    const std::vector<torv_test::message_box_seen>& boxes = answerer.wait();
    EXPECT_TRUE(file.empty());
    EXPECT_FALSE(held.valid());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, std::wstring(torv::message_by_name(L"failed_to_download")) +
                                 L" the secure (https://) link was redirected to an insecure address, which "
                                 L"is refused.");
}

}  // namespace
