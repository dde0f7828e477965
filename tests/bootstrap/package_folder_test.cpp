// A maker's folder of files and a signed setup.exe, packed by torv-pack.exe
// in one command (no zip tool), under a path outside the ANSI code page:
// the package is the same byte for byte on every run, installs, and the
// setup program's exit code comes back. The same with zstd entries.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "archive/zip_reader.h"
#include "support/screen.h"
#include "support/test_support.h"
#include "support/unix_link.h"

namespace {

std::wstring pack_exe() { return torv_test::wine_path(TORV_PACK_EXE); }

bool put(const std::wstring& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    return torv_test::write_file(path, text.data(), text.size());
}

}  // namespace

TEST(package_folder, a_folder_packs_the_same_twice_and_its_setup_exit_code_comes_back) {
    // Greek and Cyrillic: not in the ANSI code page of the prefix.
    const std::wstring dir = torv_test::temp_directory() + L"torv-folder-\u03A9\u0436\\";
    std::filesystem::remove_all(dir);
    struct remover {
        std::wstring dir;
        ~remover() { std::filesystem::remove_all(dir); }
    } cleanup{dir};
    const std::string meta =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<meta>\n  <marker>torv-folder.marker</marker>\n"
        "  <title>Folder</title>\n</meta>\n";
    ASSERT_TRUE(put(dir + L"meta.xml", meta));
    ASSERT_TRUE(put(dir + L"content\\readme.txt", "The package's own files.\n"));
    ASSERT_TRUE(put(dir + L"content\\docs\\notes.txt", std::string(5000, 'n')));
    ASSERT_TRUE(put(dir + L"payload\\bin\\data.txt", "data\n"));
    std::vector<std::uint8_t> setup =
        torv_test::read_file(torv_test::build_file("helpers/setup_helper-signed.exe"));
    ASSERT_FALSE(setup.empty());
    ASSERT_TRUE(torv_test::write_file(dir + L"payload\\setup.exe", setup.data(), setup.size()));

    const std::wstring args = L"pack --stub \"" + torv_test::wine_path(TORV_SIGNED_STUB) + L"\" --meta \"" +
                              dir + L"meta.xml\" --content \"" + dir + L"content\" --nest payload.zip=\"" +
                              dir + L"payload\" --quiet -o ";
    ASSERT_EQ(torv_test::run_process(pack_exe(), args + L"\"" + dir + L"one.exe\""), 0u);
    // Later time stamps on the inputs change nothing.
    ASSERT_TRUE(put(dir + L"content\\readme.txt", "The package's own files.\n"));
    ASSERT_EQ(torv_test::run_process(pack_exe(), args + L"\"" + dir + L"two.exe\""), 0u);
    std::vector<std::uint8_t> one = torv_test::read_file(dir + L"one.exe");
    ASSERT_FALSE(one.empty());
    EXPECT_TRUE(one == torv_test::read_file(dir + L"two.exe"));
    EXPECT_EQ(torv_test::run_process(pack_exe(), L"verify --quiet \"" + dir + L"one.exe\""), 0u);
    EXPECT_EQ(
        torv_test::run_process(pack_exe(), L"extract \"" + dir + L"one.exe\" 0 \"" + dir + L"back.xml\""),
        0u);
    // The <extract> line that --nest added, after the maker's own text.
    std::vector<std::uint8_t> back = torv_test::read_file(dir + L"back.xml");
    std::string back_text(back.begin(), back.end());
    EXPECT_EQ(back_text.find(meta.substr(0, meta.size() - 8)), 0u) << back_text;
    EXPECT_NE(back_text.find("<extract>payload.zip</extract>"), std::string::npos) << back_text;

    // An output that is an input under another spelling is refused, and
    // the input stays as it was.
    const std::wstring other_spelling = dir + L"content\\..\\META.XML";
    EXPECT_EQ(torv_test::run_process(pack_exe(), args + L"\"" + other_spelling + L"\""), 1u);
    EXPECT_EQ(torv_test::read_file(dir + L"meta.xml"), std::vector<std::uint8_t>(meta.begin(), meta.end()));

    // The nested setup.exe is the one started, with the package's arguments.
    EXPECT_EQ(torv_test::run_process(dir + L"one.exe", L"--helper-exit=42"), 42u);
}

// A package that the native builder wrote with zstd entries installs with
// the stub's own decoder, the Windows builder verifies it, and packing the
// same inputs there (with the vendored compressor) gives the same bytes.
TEST(package_folder, a_zstd_package_installs_and_both_builders_write_the_same_bytes) {
    const std::wstring dir = torv_test::temp_directory() + L"torv-folder-zstd\\";
    std::filesystem::remove_all(dir);
    struct remover {
        std::wstring dir;
        ~remover() { std::filesystem::remove_all(dir); }
    } cleanup{dir};
    ASSERT_TRUE(put(dir + L"meta.xml", "<meta><marker>torv-zstd.marker</marker></meta>"));
    ASSERT_TRUE(put(dir + L"content\\docs\\notes.txt", std::string(5000, 'n')));
    ASSERT_TRUE(put(dir + L"payload\\bin\\data.txt", std::string(20000, 'd')));
    std::vector<std::uint8_t> setup =
        torv_test::read_file(torv_test::build_file("helpers/setup_helper-signed.exe"));
    ASSERT_FALSE(setup.empty());
    ASSERT_TRUE(torv_test::write_file(dir + L"payload\\setup.exe", setup.data(), setup.size()));
    const std::string unix_dir = torv_test::unix_path_of(dir);
    ASSERT_FALSE(unix_dir.empty());
    ASSERT_TRUE(torv_test::run_unix(std::string(TORV_HOST_PACK) + " pack --quiet --method zstd --stub " +
                                        TORV_SIGNED_STUB + " --meta " + unix_dir + "meta.xml --content " +
                                        unix_dir + "content --nest payload.zip=" + unix_dir + "payload -o " +
                                        unix_dir + "zstd.exe",
                                    60000));
    ASSERT_FALSE(torv_test::read_file(dir + L"zstd.exe").empty()) << "the native torv-pack made no package";
    EXPECT_EQ(torv_test::run_process(pack_exe(), L"verify --quiet \"" + dir + L"zstd.exe\""), 0u);
    ASSERT_EQ(
        torv_test::run_process(pack_exe(), L"extract \"" + dir + L"zstd.exe\" 1 \"" + dir + L"content.zip\""),
        0u);
    std::vector<std::uint8_t> content = torv_test::read_file(dir + L"content.zip");
    torv::zip::memory_source source(content.data(), content.size());
    torv::zip::archive archive(source);
    std::uint32_t notes = 0;
    ASSERT_TRUE(archive.find("docs/notes.txt", notes));
    EXPECT_EQ(archive.at(notes).method, torv::zip::method_zstd);

    // The nested setup.exe, decoded by the stub, is the one started.
    EXPECT_EQ(torv_test::run_process(dir + L"zstd.exe", L"--helper-exit=42"), 42u);

    ASSERT_EQ(torv_test::run_process(pack_exe(), L"pack --quiet --method zstd --stub \"" +
                                                     torv_test::wine_path(TORV_SIGNED_STUB) +
                                                     L"\" --meta \"" + dir + L"meta.xml\" --content \"" +
                                                     dir + L"content\" --nest \"payload.zip=" + dir +
                                                     L"payload\" -o \"" + dir + L"windows.exe\""),
              0u);
    EXPECT_TRUE(torv_test::read_file(dir + L"windows.exe") == torv_test::read_file(dir + L"zstd.exe"))
        << "the Windows and the native torv-pack wrote different packages";
}
