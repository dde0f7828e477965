// The recipes of docs/recipes.md, taken from the page itself: the NSIS
// installer built with makensis and the MSI built with wixl, signed, packed
// by the native torv-pack with the page's own commands, and installed under
// Wine as a user would, silently. What arrives is checked: the files, the
// registry values and the exit code, 3010 included.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "bootstrap_support.h"
#include "support/screen.h"

using namespace bootstrap_test;
using torv_test::build_file;

namespace {

std::string unix_source(const std::string& relative) {
    return std::string(TORV_TEST_SOURCE_DIR) + "/" + relative;
}

std::string file_text(const std::wstring& path) {
    std::vector<std::uint8_t> bytes = torv_test::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// The fenced block that follows "<!-- example: NAME -->"; empty when none.
std::string block(const std::string& doc, const std::string& name) {
    std::size_t tag = doc.find("<!-- example: " + name + " -->");
    if (tag == std::string::npos) return std::string();
    std::size_t fence = doc.find("```", tag);
    std::size_t open = fence == std::string::npos ? fence : doc.find('\n', fence);
    std::size_t close = open == std::string::npos ? open : doc.find("\n```", open);
    if (close == std::string::npos) return std::string();
    return doc.substr(open + 1, close - open);
}

// A recipe's folder in the build tree, made anew.
struct recipe_folder {
    explicit recipe_folder(const std::string& name)
        : unix_path(std::string(TORV_TEST_BINARY_DIR) + "/recipes/" + name),
          path(torv_test::wine_path(unix_path)) {
        torv_test::run_unix("rm -rf " + unix_path + " && mkdir -p " + unix_path);
    }
    bool put(const std::string& name, const std::string& text) const {
        return !text.empty() && torv_test::write_file(path + L"\\" + std::wstring(name.begin(), name.end()),
                                                      text.data(), text.size());
    }
    bool copy(const std::string& name, const std::wstring& from) const {
        std::string bytes = file_text(from);
        return !bytes.empty() && put(name, bytes);
    }
    // Runs the script in the folder, as the maker would in a shell with
    // torv-pack on the path; its output goes to NAME.log.
    bool run(const std::string& script_name) const {
        const std::string host_tools =
            std::string(TORV_HOST_PACK).substr(0, std::string(TORV_HOST_PACK).rfind('/'));
        const std::string status = unix_path + "/" + script_name + ".status";
        torv_test::run_unix("cd " + unix_path + " && PATH=" + host_tools + ":/usr/bin:/bin sh -e " +
                                script_name + " >" + script_name + ".log 2>&1; echo $? >" + status,
                            120000);
        return file_text(torv_test::wine_path(status)) == "0\n";
    }
    std::string log(const std::string& script_name) const {
        return file_text(path + L"\\" + std::wstring(script_name.begin(), script_name.end()) + L".log");
    }
    const std::string unix_path;
    const std::wstring path;
};

// The maker's certificate and key, for the recipes' osslsigncode lines: the
// build's test certificate.
bool put_keys(const recipe_folder& folder) {
    const std::string keys = std::string(TORV_TEST_BINARY_DIR) + "/../signing/";
    return folder.copy("chain.crt", torv_test::wine_path(keys + "chain.crt")) &&
           folder.copy("key.pem", torv_test::wine_path(keys + "cs.key"));
}

std::wstring registry_text(const wchar_t* key, const wchar_t* name) {
    wchar_t value[1024] = L"";
    DWORD size = sizeof(value);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
        return std::wstring();
    return value;
}

// Takes a test's values out of the prefix's registry again.
void remove_registry_key(const wchar_t* key) { RegDeleteTreeW(HKEY_LOCAL_MACHINE, key); }

class recipes : public ::testing::Test {
protected:
    void SetUp() override {
        doc = file_text(torv_test::wine_path(unix_source("docs/recipes.md")));
        ASSERT_FALSE(doc.empty()) << "docs/recipes.md is missing";
    }
    // The recipe's folder as the page lays it out: its blocks by file name,
    // the product's readme.txt, the maker's keys and the given build outputs.
    bool lay_out(const recipe_folder& folder, const std::vector<std::pair<std::string, std::string>>& blocks,
                 const std::vector<std::pair<std::string, std::wstring>>& copies) {
        for (const auto& [file, name] : blocks)
            if (!folder.put(file, block(doc, name))) return false;
        for (const auto& [file, from] : copies)
            if (!folder.copy(file, from)) return false;
        return folder.put("readme.txt", "the product\n") && put_keys(folder);
    }
    std::string doc;
};

const wchar_t* const nsis_key = L"Software\\Example Maker\\Example Product";
const wchar_t* const msi_key = L"Software\\Example Maker\\Example Product MSI";

}  // namespace

TEST_F(recipes, nsis_installer_installs_silently_and_its_restart_code_arrives) {
    recipe_folder folder("nsis");
    ASSERT_TRUE(lay_out(
        folder, {{"product.nsi", "nsis-script"}, {"meta.xml", "nsis-meta"}, {"build.sh", "nsis-build"}},
        {{"torv-signed.exe", build_file("torv-signed.exe")}}));
    ASSERT_TRUE(folder.run("build.sh")) << folder.log("build.sh");
    const std::wstring package = folder.path + L"\\product-setup.exe";

    sandbox box;
    pending_renames_restorer restart_list;
    // NSIS takes /D= last and unquoted, blanks and all.
    const std::wstring target = box.root + L"\\Example Product";
    const std::wstring silent = L"-no-progress /S /D=" + target;
    EXPECT_EQ(torv_test::run_process(package, silent, 120000), 0u);
    EXPECT_EQ(file_text(target + L"\\readme.txt"), "the product\n");
    EXPECT_TRUE(exists(target + L"\\uninstall.exe"));
    EXPECT_EQ(registry_text(nsis_key, L"InstallDir"), target) << "the folder without torv's --extract-here";

    // The older version's file in use: replaced at the next restart, 3010.
    const std::wstring old_file = target + L"\\old-readme.txt";
    make_file(old_file);
    {
        locked_file in_use(old_file);
        ASSERT_TRUE(in_use.ok());
        EXPECT_EQ(torv_test::run_process(package, silent, 120000), 3010u);
    }
    EXPECT_TRUE(is_pending_deletion(L"old-readme.txt"));
    remove_registry_key(nsis_key);
}

TEST_F(recipes, msi_through_the_launcher_installs_silently_into_the_folder_given_and_3010_arrives) {
    recipe_folder folder("msi");
    ASSERT_TRUE(lay_out(folder,
                        {{"product.wxs", "msi-wxs"}, {"meta.xml", "msi-meta"}, {"build.sh", "msi-build"}},
                        {{"torv.exe", build_file("torv.exe")},
                         {"msi-setup.exe", build_file("examples/unsigned/msi-setup.exe")}}));
    ASSERT_TRUE(folder.run("build.sh")) << folder.log("build.sh");
    EXPECT_NE(folder.log("build.sh").find("sealed, the seal matches"), std::string::npos)
        << folder.log("build.sh");

    sandbox box;
    // msiexec's options with "/", a property whose value has a blank, and
    // torv's own option with "-": each reaches the one that reads it.
    const std::wstring target = box.root + L"\\Example Product";
    EXPECT_EQ(torv_test::run_process(
                  folder.path + L"\\product-setup.exe",
                  L"-no-progress /qn /norestart ASK_RESTART=1 INSTALLDIR=\"" + target + L"\"", 120000),
              3010u);
    EXPECT_EQ(file_text(target + L"\\readme.txt"), "the product\n");
    EXPECT_EQ(registry_text(msi_key, L"Version"), L"1.0.0");
    // Wine's msiexec /x on this package reinstalls instead of removing: the
    // value goes by hand (the folder goes with the sandbox). Every build of
    // the MSI has a new product code, so the next run installs anew.
    remove_registry_key(msi_key);
}

// The launcher runs only a validly signed MSI: the unpacked files are not
// covered by torv's check of setup.exe.
TEST_F(recipes, the_msi_launcher_refuses_an_unsigned_msi_with_1619) {
    recipe_folder folder("msi-unsigned");
    ASSERT_TRUE(folder.put("product.wxs", block(doc, "msi-wxs")));
    ASSERT_TRUE(folder.put("readme.txt", "the product\n"));
    ASSERT_TRUE(folder.put("build.sh", "wixl -o product.msi product.wxs\n"));
    ASSERT_TRUE(folder.run("build.sh")) << folder.log("build.sh");
    ASSERT_TRUE(folder.copy("setup.exe", build_file("examples/msi-setup.exe")));
    EXPECT_EQ(torv_test::run_process(folder.path + L"\\setup.exe", L"/qn --extract-here"), 1619u);
    EXPECT_EQ(registry_text(msi_key, L"Version"), L"");
}
