// The two complete examples of docs/meta-xml.md, taken from the document
// itself, packed by torv-pack.exe from folders with --strict and run as a
// user runs them: the documentation cannot drift from what works.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/http_test_server.h"
#include "support/test_support.h"
#include "support/zip_builder.h"

namespace {

// The server is built on the first call and then shared until the program ends, so a test that
// never calls this starts none.
torv_test::http_test_server& server() {
    static torv_test::http_test_server instance;
    return instance;
}

std::string file_text(const std::wstring& path) {
    std::vector<std::uint8_t> bytes = torv_test::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

std::wstring source_file(const std::string& relative) {
    return torv_test::wine_path(std::string(TORV_TEST_SOURCE_DIR) + "/" + relative);
}

// The fenced block that follows "<!-- example: NAME -->"; empty when none.
std::string example(const std::string& doc, const std::string& name) {
    // The search for the fence runs on from the tag to the first xml fence after it, whatever lies
    // between, so the tag has to stand directly before its own block.
    std::size_t tag = doc.find("<!-- example: " + name + " -->");
    if (tag == std::string::npos) return std::string();
    std::size_t open = doc.find("```xml\n", tag);
    // The opening fence with its newline is 7 characters long. A missing opening fence passes its
    // npos on to close, so the one check below covers both a missing and an unclosed block.
    std::size_t close = open == std::string::npos ? open : doc.find("\n```", open + 7);
    if (close == std::string::npos) return std::string();
    // The added 1 keeps the block's last newline. With open at 100 and close at 150 the text
    // starts at 107 and is 44 characters long, which ends with the newline at 150.
    return doc.substr(open + 7, close - open - 7 + 1);
}

// Creates the parent folders first, so callers can name nested paths in a folder that does not
// exist yet. The text is written byte for byte.
bool put(const std::wstring& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    return torv_test::write_file(path, text.data(), text.size());
}

// An empty source counts as a failure, so that a helper or picture without content stops the test
// here and not later in the packed program.
bool copy(const std::wstring& from, const std::wstring& to) {
    std::vector<std::uint8_t> bytes = torv_test::read_file(from);
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    return !bytes.empty() && torv_test::write_file(to, bytes.data(), bytes.size());
}

// dir must end in a backslash, because the file names are appended to it directly. extra goes into
// the command line as it is, so the caller quotes its own paths. Returns the packer's exit code, 0
// for success.
DWORD pack(const std::wstring& dir, const std::wstring& extra) {
    std::wstring args = L"pack --strict --stub \"" + torv_test::wine_path(TORV_SIGNED_STUB) +
                        L"\" --meta \"" + dir + L"meta.xml\" --content \"" + dir + L"content\" " + extra +
                        L" -o \"" + dir + L"product-setup.exe\"";
    return torv_test::run_process(torv_test::wine_path(TORV_PACK_EXE), args);
}

class docs_examples : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on doc
        // and catalog being filled.
        doc = file_text(source_file("docs/meta-xml.md"));
        ASSERT_FALSE(doc.empty()) << "docs/meta-xml.md is missing";
        catalog = example(doc, "catalog");
        ASSERT_FALSE(catalog.empty());
    }
    // Clears what an earlier, interrupted run left and notes the folder for TearDown. The folder
    // itself is not created here; the first put or copy does that.
    std::wstring fresh(const std::wstring& name) {
        std::wstring dir = torv_test::temp_directory() + L"torv-docs-" + name + L"\\";
        std::filesystem::remove_all(dir);
        dirs.push_back(dir);
        return dir;
    }
    // Runs after a failed assertion in the test body too, so the folders do not pile up.
    void TearDown() override {
        for (const std::wstring& dir : dirs) std::filesystem::remove_all(dir);
    }
    std::string doc, catalog;
    std::vector<std::wstring> dirs;
};

}  // namespace

TEST_F(docs_examples, own_setup_with_nested_archives_returns_the_setup_programs_exit_code) {
    std::string meta = example(doc, "own-setup");
    ASSERT_FALSE(meta.empty());
    std::wstring dir = fresh(L"own-setup");
    ASSERT_TRUE(put(dir + L"meta.xml", meta));
    ASSERT_TRUE(put(dir + L"content\\catalog.xml", catalog));
    ASSERT_TRUE(copy(source_file("demo/content/splash.png"), dir + L"content\\splash.png"));
    ASSERT_TRUE(copy(torv_test::build_file("helpers/setup_helper-signed.exe"), dir + L"payload\\setup.exe"));
    ASSERT_TRUE(put(dir + L"payload\\readme.txt", "the product\n"));
    ASSERT_TRUE(put(dir + L"data\\data\\table.txt", "data\n"));
    ASSERT_EQ(pack(dir, L"--nest payload.zip=\"" + dir + L"payload\" --nest data.zip=\"" + dir + L"data\""),
              0u);
    // 42 differs from the 0 of an ordinary success, so the check passes only if the code asked of
    // the helper comes back through the package.
    EXPECT_EQ(torv_test::run_process(dir + L"product-setup.exe", L"-no-progress --helper-exit=42"), 42u);
}

TEST_F(docs_examples, plugin_host_downloads_its_configuration_and_returns_the_master_plugins_code) {
    ASSERT_TRUE(server().available()) << "the test program must run inside tests/support/http_server.py";
    std::string meta = example(doc, "plugin-host");
    ASSERT_FALSE(meta.empty());
    std::wstring dir = fresh(L"plugin-host");
    ASSERT_TRUE(put(dir + L"meta.xml", meta));
    ASSERT_TRUE(put(dir + L"content\\catalog.xml", catalog));
    const std::string examples = TORV_EXAMPLES_DIR;
    torv_test::zip_builder config;
    config.add("plugins/master.torv", file_text(torv_test::wine_path(examples + "/master.torv")));
    config.add("plugins/logger.torv", file_text(torv_test::wine_path(examples + "/logger.torv")));
    std::vector<std::uint8_t> config_bytes = config.build();
    std::string config_text(config_bytes.begin(), config_bytes.end());
    // The same bytes are served here and written to config.zip below for the packer, so the
    // download matches the pinned archive.
    ASSERT_TRUE(server().put("docs-config.zip", config_text));
    // Pinned as the docs say, so that the elevated run takes the staging
    // link of the command line.
    ASSERT_TRUE(put(dir + L"config.zip", config_text));
    ASSERT_EQ(pack(dir, L"--content-archive \"" + dir + L"config.zip\""), 0u);
    std::wstring log = dir + L"logger.log";
    EXPECT_EQ(
        torv_test::run_process(dir + L"product-setup.exe", L"-no-progress -master-exit-code=7 -config-link=" +
                                                               server().url("/docs-config.zip") +
                                                               L" -logger-file=\"" + log + L"\""),
        7u);
    // Exactly one request shows that the configuration came from the server and was not fetched
    // twice.
    EXPECT_EQ(server().count("/docs-config.zip"), 1);
}
