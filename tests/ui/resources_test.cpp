// The resources of the program file itself: what the window loads and what
// the file's properties show.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>

#include "support/test_support.h"

namespace {

class product_file : public ::testing::Test {
protected:
    void SetUp() override {
        module = LoadLibraryExW(torv_test::wine_path(TORV_SIGNED_STUB).c_str(), nullptr,
                                LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module, nullptr);
    }
    void TearDown() override {
        if (module != nullptr) FreeLibrary(module);
    }
    // The bytes of one resource; empty when it is missing.
    std::string resource(const wchar_t* name, const wchar_t* type) {
        HRSRC found = FindResourceW(module, name, type);
        if (found == nullptr) return {};
        HGLOBAL loaded = LoadResource(module, found);
        const char* bytes = static_cast<const char*>(LockResource(loaded));
        return bytes != nullptr ? std::string(bytes, SizeofResource(module, found)) : std::string();
    }
    HMODULE module = nullptr;
};

std::uint32_t big_endian(const std::string& bytes, size_t at) {
    return static_cast<std::uint32_t>(
        static_cast<unsigned char>(bytes[at]) << 24 | static_cast<unsigned char>(bytes[at + 1]) << 16 |
        static_cast<unsigned char>(bytes[at + 2]) << 8 | static_cast<unsigned char>(bytes[at + 3]));
}

TEST_F(product_file, has_both_dialogs) {
    EXPECT_FALSE(resource(MAKEINTRESOURCEW(101), RT_DIALOG).empty());
    EXPECT_FALSE(resource(MAKEINTRESOURCEW(105), RT_DIALOG).empty());
}

TEST_F(product_file, button_pictures_are_10_by_10_rgba_png) {
    for (int id : {104, 106}) {
        SCOPED_TRACE(id);
        std::string png = resource(MAKEINTRESOURCEW(id), L"PNG");
        ASSERT_GT(png.size(), 33u);
        EXPECT_EQ(png.substr(1, 3), "PNG");
        EXPECT_EQ(big_endian(png, 16), 10u);
        EXPECT_EQ(big_endian(png, 20), 10u);
        EXPECT_EQ(png[25], 6) << "colour type RGBA";
    }
}

TEST_F(product_file, icon_group_holds_16_32_and_48_pixels) {
    std::string group = resource(L"IDI_TORV_ICON", RT_GROUP_ICON);
    ASSERT_GE(group.size(), 6u + 3 * 14);
    unsigned count = static_cast<unsigned char>(group[4]);
    ASSERT_EQ(count, 3u);
    std::string sizes;
    for (unsigned i = 0; i < count; ++i)
        sizes += std::to_string(static_cast<unsigned char>(group[6 + 14 * i])) + " ";
    EXPECT_EQ(sizes, "16 32 48 ");
    EXPECT_NE(LoadImageW(module, L"IDI_TORV_ICON", IMAGE_ICON, 32, 32, 0), nullptr);
}

TEST_F(product_file, version_resource_names_the_program) {
    std::wstring path = torv_test::wine_path(TORV_SIGNED_STUB);
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::string block(size, '\0');
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    wchar_t* text = nullptr;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\ProductName",
                               reinterpret_cast<void**>(&text), &length));
    EXPECT_STREQ(text, L"torv");
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\FileVersion",
                               reinterpret_cast<void**>(&text), &length));
    EXPECT_STREQ(text, L"1.0.0.0");
}

}  // namespace
