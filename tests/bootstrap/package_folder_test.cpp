// A maker's folder of files and a signed setup.exe, packed by torv-pack.exe
// in one command (no zip tool), under a path outside the ANSI code page:
// the package is the same byte for byte on every run, installs, and the
// setup program's exit code comes back. The same with zstd entries.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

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

// A new, empty folder, removed with everything in it at the end.
struct fresh_folder {
    explicit fresh_folder(std::wstring where) : path(std::move(where)) { std::filesystem::remove_all(path); }
    ~fresh_folder() { std::filesystem::remove_all(path); }
    std::wstring path;
};

// The content archive of exe, which the Windows builder verifies and extracts
// into dir; empty when it cannot.
std::vector<std::uint8_t> verified_content(const std::wstring& exe, const std::wstring& dir) {
    EXPECT_EQ(torv_test::run_process(pack_exe(), L"verify --quiet \"" + exe + L"\""), 0u) << exe;
    if (torv_test::run_process(pack_exe(), L"extract \"" + exe + L"\" 1 \"" + dir + L"content.zip\"") != 0)
        return {};
    return torv_test::read_file(dir + L"content.zip");
}

}  // namespace

TEST(package_folder, a_folder_packs_the_same_twice_and_its_setup_exit_code_comes_back) {
    // Greek and Cyrillic: not in the ANSI code page of the prefix.
    const fresh_folder folder(torv_test::temp_directory() + L"torv-folder-\u03A9\u0436\\");
    const std::wstring& dir = folder.path;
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
    std::vector<std::uint8_t> content = verified_content(dir + L"zstd.exe", dir);
    ASSERT_FALSE(content.empty());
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

// A solid package of the native builder (its nested archive stores the files
// and is one zstd entry of the content) installs, whether its nested archive
// is decoded into memory or, past 16 MB, into a file of the working
// directory; one whose zstd data is damaged stops before setup.exe (exit 2).
TEST(package_folder, a_solid_package_installs_and_a_damaged_one_stops_before_setup) {
    const fresh_folder folder(torv_test::temp_directory() + L"torv-folder-solid\\");
    const std::wstring& dir = folder.path;
    std::vector<std::uint8_t> setup =
        torv_test::read_file(torv_test::build_file("helpers/setup_helper-signed.exe"));
    ASSERT_FALSE(setup.empty());
    ASSERT_TRUE(put(dir + L"meta.xml", "<meta><marker>torv-solid.marker</marker></meta>"));
    const std::string unix_dir = torv_test::unix_path_of(dir);
    ASSERT_FALSE(unix_dir.empty());
    std::string large;
    for (int i = 0; large.size() < (17u << 20); ++i) large += "line " + std::to_string(i % 4099) + "\n";
    const struct {
        const char* name;
        std::size_t size;
    } cases[] = {{"small", 20000}, {"large", large.size()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring payload = dir + std::wstring(c.name, c.name + std::strlen(c.name)) + L"\\";
        ASSERT_TRUE(put(payload + L"bin\\data.txt", large.substr(0, c.size)));
        ASSERT_TRUE(put(payload + L"bin\\again.txt", large.substr(0, c.size)));
        ASSERT_TRUE(torv_test::write_file(payload + L"setup.exe", setup.data(), setup.size()));
        const std::string package = unix_dir + c.name + ".exe";
        ASSERT_TRUE(torv_test::run_unix(
            std::string(TORV_HOST_PACK) + " pack --quiet --solid --stub " + TORV_SIGNED_STUB + " --meta " +
                unix_dir + "meta.xml --nest payload.zip=" + unix_dir + c.name + " -o " + package,
            60000));
        const std::wstring exe = dir + std::wstring(c.name, c.name + std::strlen(c.name)) + L".exe";
        EXPECT_EQ(torv_test::run_process(exe, L"--helper-exit=42"), 42u);

        // A byte in the middle of the zstd data, found through the content archive.
        std::vector<std::uint8_t> content = verified_content(exe, dir);
        ASSERT_GE(content.size(), 64u);
        torv::zip::memory_source source(content.data(), content.size());
        torv::zip::archive archive(source);
        std::uint32_t nested = 0;
        ASSERT_TRUE(archive.find("payload.zip", nested));
        ASSERT_EQ(archive.at(nested).method, torv::zip::method_zstd);
        std::vector<std::uint8_t> bytes = torv_test::read_file(exe);
        // The storage is scrambled (each byte XOR 0xA7).
        std::vector<std::uint8_t> start(content.begin(), content.begin() + 64);
        for (std::uint8_t& b : start) b ^= 0xA7;
        auto at = std::search(bytes.begin(), bytes.end(), start.begin(), start.end());
        ASSERT_NE(at, bytes.end());
        const torv::zip::entry& e = archive.at(nested);
        const std::size_t local = static_cast<std::size_t>(e.local_header_offset);
        const std::size_t data = local + 30 + (content[local + 26] | content[local + 27] << 8) +
                                 (content[local + 28] | content[local + 29] << 8);
        const std::size_t middle = static_cast<std::size_t>(at - bytes.begin()) + data +
                                   static_cast<std::size_t>(e.compressed_size / 2);
        bytes[middle] ^= 0x55;
        const std::wstring damaged = dir + L"damaged.exe";
        ASSERT_TRUE(torv_test::write_file(damaged, bytes.data(), bytes.size()));
        // Without the window: the failure is not also asked about in a box.
        EXPECT_EQ(torv_test::run_process(damaged, L"-no-progress --helper-exit=42"), 2u);
    }
}
