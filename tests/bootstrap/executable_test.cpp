/*
 * Checks the built program from three sides: its headers as raw file bytes, its export table and
 * manifest as a mapped image, and its exit code when run without arguments. The first two never
 * execute it. Each test opens the file for itself, so they share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/test_support.h"

namespace {

std::wstring torv_exe() { return torv_test::build_file("torv.exe"); }

// Copies with memcpy because the offset may be unaligned. A read past the end gives zero, so a bad
// header offset fails a comparison instead of reading outside the buffer.
template <typename T>
T read_at(const std::vector<std::uint8_t>& bytes, size_t offset) {
    T value{};
    if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

}  // namespace

TEST(executable, is_a_32_bit_gui_program_for_i386) {
    auto bytes = torv_test::read_file(torv_exe());
    ASSERT_GT(bytes.size(), 1024u);
    ASSERT_EQ(read_at<WORD>(bytes, 0), IMAGE_DOS_SIGNATURE);
    size_t pe = read_at<DWORD>(bytes, 0x3C);
    ASSERT_EQ(read_at<DWORD>(bytes, pe), IMAGE_NT_SIGNATURE);
    EXPECT_EQ(read_at<WORD>(bytes, pe + 4), 0x014C);                             // Machine
    // The optional header follows the 4-byte signature and the 20-byte file header: with pe at
    // 0x80 it starts at 0x98.
    size_t optional = pe + 4 + sizeof(IMAGE_FILE_HEADER);
    EXPECT_EQ(read_at<WORD>(bytes, optional), IMAGE_NT_OPTIONAL_HDR32_MAGIC);     // PE32
    EXPECT_EQ(read_at<WORD>(bytes, optional + offsetof(IMAGE_OPTIONAL_HEADER32, Subsystem)),
              IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

TEST(executable, exports_only_call_and_carries_the_manifest) {
    // Maps the image without running its entry point or loading its imports. Sections lie at their
    // virtual addresses, so base plus an RVA is a valid pointer below.
    HMODULE image = LoadLibraryExW(torv_exe().c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    ASSERT_NE(image, nullptr);
    auto base = reinterpret_cast<const std::uint8_t*>(image);
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    ASSERT_NE(dir.VirtualAddress, 0u);
    auto exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    // Fatal on a mismatch, because names[0] is read below.
    ASSERT_EQ(exports->NumberOfNames, 1u);
    EXPECT_EQ(exports->NumberOfFunctions, 1u);
    auto names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    EXPECT_STREQ(reinterpret_cast<const char*>(base + names[0]), "call");

    HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_NE(found, nullptr);
    HGLOBAL loaded = LoadResource(image, found);
    // Resource data has no terminating zero, so its size is passed explicitly.
    std::string manifest(static_cast<const char*>(LockResource(loaded)), SizeofResource(image, found));
    EXPECT_NE(manifest.find("level=\"requireAdministrator\""), std::string::npos);
    EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""), std::string::npos);
    FreeLibrary(image);
}

TEST(executable, bare_run_ends_in_the_plugin_run_with_zero) {
    EXPECT_EQ(torv_test::run_process(torv_exe(), L""), 0u);
}
