// The online recipe of docs/online.md as the user meets it: the package that
// tests/net/recipe/online_recipe.py packed from the page's blocks, started under
// Wine against the page's nginx, fetches the product into its target and
// exits with the module's code, once through the registration service (the
// window shown) and once with the base URL given (no window).

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "net/online/online_support.h"
#include "work/path_removal.h"

using namespace online_test;

namespace {

std::wstring expanded(const wchar_t* text) {
    wchar_t buffer[MAX_PATH];
    DWORD n = ExpandEnvironmentStringsW(text, buffer, MAX_PATH);
    return n > 0 && n <= MAX_PATH ? std::wstring(buffer) : std::wstring();
}

std::vector<std::uint8_t> bytes_of(const std::wstring& path) { return torv_test::read_file(path); }

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string joined(const lines_t& lines) {
    std::string text;
    for (const std::wstring& line : lines) text += narrow(line) + "\n";
    return text;
}

// The line after label in the trace; empty when there is none.
std::wstring after(const lines_t& trace, const std::wstring& label) {
    for (size_t i = 0; i + 1 < trace.size(); ++i)
        if (trace[i] == label) return trace[i + 1];
    return std::wstring();
}

class online_recipe : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder.empty()) << "TORV_RECIPE_DIR is not set: run through tests/net/recipe/online_recipe.py";
        ASSERT_TRUE(exists(folder + L"\\example-online.exe")) << "the page's build block made no package";
        // The page's target; an elevated run makes it anew (under Wine it
        // would refuse one that exists, which reads as the user's).
        ASSERT_FALSE(target.empty());
        torv::remove_path(target.c_str());
        ASSERT_FALSE(exists(target));
    }
    void TearDown() override { torv::remove_path(target.c_str()); }

    const std::wstring folder = environment(L"TORV_RECIPE_DIR");
    const std::wstring target = expanded(L"%ProgramFiles%\\Example Online Product");
    const std::wstring site = folder + L"\\site\\product";
    const std::wstring record = folder + L"\\..\\module.record";
};

TEST_F(online_recipe, the_page_s_build_prints_the_online_settings) {
    std::vector<std::uint8_t> log = bytes_of(folder + L"\\..\\online-build.log");
    const std::string text(log.begin(), log.end());
    EXPECT_NE(text.find("example-online.exe: online mode (<alien>):\n"
                        "  target: %ProgramFiles%\\Example Online Product\\\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("example-online.exe: ok\n"), std::string::npos) << text;
}

TEST_F(online_recipe, the_product_installs_from_nginx_and_the_module_s_code_comes_back) {
    const std::wstring base = L"https://localhost/product/";
    const struct {
        const char* name;
        std::wstring arguments;
        bool asks_service;
    } runs[] = {
        {"through the service, with the window", L"-wex-host=localhost", true},
        {"with the base URL given, silently", L"-base-url=" + base + L" -no-progress", false},
    };
    for (const auto& r : runs) {
        torv::remove_path(target.c_str());
        DeleteFileW(record.c_str());
        const std::wstring trace_file = scratch(L"recipe.trace");
        const DWORD code = torv_test::run_process(folder + L"\\example-online.exe",
                                                  r.arguments + L" -trace=" + quote(trace_file), 90000);
        const lines_t trace = torv_test::split_lines(torv_test::read_utf16_file(trace_file));
        DeleteFileW(trace_file.c_str());
        EXPECT_EQ(code, 7u) << r.name << "\n" << joined(trace);
        EXPECT_EQ(after(trace, L"Source URL:"), base) << r.name;
        EXPECT_EQ(count(trace, L"Opening internet connection"), r.asks_service ? 1u : 0u) << r.name;
        // The start-up files arrive as served; the other one stays on the server.
        for (const wchar_t* file : {L"product.xml", L"app\\setup.exe", L"app\\readme.txt"}) {
            EXPECT_TRUE(exists(target + L"\\" + file)) << r.name << ": " << narrow(file);
            EXPECT_EQ(bytes_of(target + L"\\" + file), bytes_of(site + L"\\" + file)) << narrow(file);
        }
        EXPECT_FALSE(exists(target + L"\\doc")) << r.name;
        const std::wstring command = torv_test::read_utf16_file(record);
        EXPECT_EQ(command.find(L"\"" + target + L"\\app\\setup.exe\" /S --helper-exit=7"), 0u)
            << r.name << ": " << narrow(command);
        EXPECT_NE(command.find(L" --fileserver=" + base), std::wstring::npos) << narrow(command);
    }
}

}  // namespace
