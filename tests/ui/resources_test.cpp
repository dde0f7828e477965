// The resources of the program file itself: what the window loads and what
// the file's properties show.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// Reads the program file named by TORV_SIGNED_STUB from outside, without starting it. One fixture
// maps the file as data and hands out its resources as raw bytes, which the tests take apart at
// fixed offsets; the version test goes by the file's path instead. The other fixture has Windows
// build an activation context from the manifest and asks that context what it understood. Each
// fixture gets its handle in SetUp and releases it in TearDown, so the helpers work only in
// between.
class product_file : public ::testing::Test {
protected:
    void SetUp() override {
        // As a data file the module is mapped without running its entry point or loading its
        // imports, which is enough for the resource functions.
        module = LoadLibraryExW(torv_test::wine_path(TORV_SIGNED_STUB).c_str(), nullptr,
                                LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        // A fatal failure here skips the test body, but TearDown still runs; hence its check for
        // null.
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
        // The length has to come from SizeofResource, because the data is binary and may hold zero
        // bytes. The string is a copy, so it stays usable apart from the module's memory.
        return bytes != nullptr ? std::string(bytes, SizeofResource(module, found)) : std::string();
    }
    HMODULE module = nullptr;
};

// The caller makes sure that at + 3 is still inside bytes. The casts to unsigned char keep a byte
// of 0x80 or more from being sign-extended over the higher ones. Example: 00 00 00 0A gives 10.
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
        // A PNG starts with 8 bytes of signature and a 25-byte IHDR chunk, 33 together. The check
        // must be fatal, as the reads below go up to byte 25.
        ASSERT_GT(png.size(), 33u);
        // Byte 0 is the non-text byte 0x89, so the letters start at 1.
        EXPECT_EQ(png.substr(1, 3), "PNG");
        // The width follows the signature (8), the chunk's length (4) and its type (4), at 16; the
        // height is at 20, the bit depth at 24 and the colour type at 25.
        EXPECT_EQ(big_endian(png, 16), 10u);
        EXPECT_EQ(big_endian(png, 20), 10u);
        EXPECT_EQ(png[25], 6) << "colour type RGBA";
    }
}

// Each button also has pictures drawn for 150 % and 200 %: close 107 and
// 108, settings 109 and 110.
TEST_F(product_file, button_pictures_for_150_and_200_percent_are_15_and_20_pixels) {
    const struct {
        // The side is the 10 pixels of the basic picture times the scale: 15 for 150 %, 20 for 200
        // %.
        int id;
        std::uint32_t side;
    } pictures[] = {{107, 15}, {108, 20}, {109, 15}, {110, 20}};
    for (const auto& picture : pictures) {
        SCOPED_TRACE(picture.id);
        std::string png = resource(MAKEINTRESOURCEW(picture.id), L"PNG");
        ASSERT_GT(png.size(), 33u);
        EXPECT_EQ(png.substr(1, 3), "PNG");
        EXPECT_EQ(big_endian(png, 16), picture.side);
        EXPECT_EQ(big_endian(png, 20), picture.side);
        EXPECT_EQ(png[25], 6) << "colour type RGBA";
    }
}

TEST_F(product_file, icon_group_holds_16_32_and_48_pixels) {
    std::string group = resource(L"IDI_TORV_ICON", RT_GROUP_ICON);
    // The group is a directory with a 6-byte header and 14 bytes per picture, so three pictures
    // need 48 bytes.
    ASSERT_GE(group.size(), 6u + 3 * 14);
    // The count is a little-endian 16-bit word at offset 4; its low byte is enough for the 3
    // expected here.
    unsigned count = static_cast<unsigned char>(group[4]);
    ASSERT_EQ(count, 3u);
    std::string sizes;
    // An entry's first byte is its width: offsets 6, 20 and 34. The text compared below also fixes
    // the order of the pictures.
    for (unsigned i = 0; i < count; ++i)
        sizes += std::to_string(static_cast<unsigned char>(group[6 + 14 * i])) + " ";
    EXPECT_EQ(sizes, "16 32 48 ");
    // The directory merely refers to the pictures; loading one shows that Windows can make an icon
    // from them.
    EXPECT_NE(LoadImageW(module, L"IDI_TORV_ICON", IMAGE_ICON, 32, 32, 0), nullptr);
}

TEST_F(product_file, version_resource_names_the_program) {
    std::wstring path = torv_test::wine_path(TORV_SIGNED_STUB);
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    // VerQueryValueW returns pointers into this block, so it has to outlive fixed and text.
    std::string block(size, '\0');
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // The high word is the major version and the low word the minor one: 1.0.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    wchar_t* text = nullptr;
    // The sub-block is named by language 0409 (US English) and code page 04b0 (1200, Unicode);
    // strings filed under another pair would not be found.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\ProductName",
                               reinterpret_cast<void**>(&text), &length));
    EXPECT_STREQ(text, L"torv");
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\FileVersion",
                               reinterpret_cast<void**>(&text), &length));
    EXPECT_STREQ(text, L"1.0.0.0");
}

// The manifest as the system's loader reads it: an activation context made
// from the program file's manifest resource. A setting in the wrong element
// or namespace is silently ignored by Windows; here it reads back empty.
class product_manifest : public ::testing::Test {
protected:
    void SetUp() override {
        path = torv_test::wine_path(TORV_SIGNED_STUB);
        ACTCTXW description{};
        description.cbSize = sizeof(description);
        // Without this flag lpResourceName is ignored.
        description.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
        description.lpSource = path.c_str();
        description.lpResourceName = CREATEPROCESS_MANIFEST_RESOURCE_ID;
        context = CreateActCtxW(&description);
        ASSERT_NE(context, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    }
    void TearDown() override {
        // CreateActCtxW reports failure with INVALID_HANDLE_VALUE, not null, so the member starts
        // with that value too.
        if (context != INVALID_HANDLE_VALUE) ReleaseActCtx(context);
    }
    // One windowsSettings value; empty when the manifest has none.
    std::wstring setting(const wchar_t* name_space, const wchar_t* name) {
        wchar_t value[128] = {};
        SIZE_T written = 0;
        // The context is passed by handle and need not be activated. A value that does not fit
        // into 128 characters with its terminator also reads back empty.
        if (!QueryActCtxSettingsW(0, context, name_space, name, value, 128, &written)) return {};
        return value;
    }
    // One information class of the context, as bytes.
    std::vector<std::uint8_t> information(ULONG info_class) {
        SIZE_T needed = 0;
        // This first call has no buffer and is expected to fail; it serves to fill in needed.
        QueryActCtxW(0, context, nullptr, info_class, nullptr, 0, &needed);
        std::vector<std::uint8_t> bytes(needed);
        if (needed == 0 || !QueryActCtxW(0, context, nullptr, info_class, bytes.data(), needed, &needed))
            bytes.clear();
        return bytes;
    }
    std::wstring path;
    HANDLE context = INVALID_HANDLE_VALUE;
};

std::wstring guid_text(const GUID& id) {
    // A GUID in braces takes 38 characters and a terminator. The hex digits come out in upper
    // case, so expected texts must be written that way.
    wchar_t text[40] = {};
    StringFromGUID2(id, text, 40);
    return text;
}

// Without them Windows applies the shims of an older system and reports its
// version to the program.
TEST_F(product_manifest, declares_every_system_from_vista_to_11) {
    // The layout of Windows 10's SDK (with the highest version tested), which
    // current systems return; mingw's headers still carry the older one.
    struct compatibility_element {
        GUID id;
        DWORD type;
        ULONGLONG max_version_tested;
    };
    struct compatibility_information {
        DWORD count;
        // Stands for count elements in a row; the real number is known only at run time.
        compatibility_element elements[1];
    };
    std::vector<std::uint8_t> bytes = information(CompatibilityInformationInActivationContext);
    const size_t header = offsetof(compatibility_information, elements);
    // Makes sure count itself can be read before the next check relies on it.
    ASSERT_GE(bytes.size(), header);
    const auto* info = reinterpret_cast<const compatibility_information*>(bytes.data());
    // Guards the stride of the loop below. Here the header takes 8 bytes and an element 32, so
    // five elements make 168; the older layout without the last field would give another size and
    // stop the test.
    ASSERT_EQ(bytes.size(), header + info->count * sizeof(compatibility_element));
    // As a set, the order in the manifest does not matter, while a missing or an additional system
    // fails the comparison.
    std::set<std::wstring> systems;
    for (DWORD i = 0; i < info->count; ++i)
        if (info->elements[i].type == ACTCTX_COMPATIBILITY_ELEMENT_TYPE_OS)
            systems.insert(guid_text(info->elements[i].id));
    const std::set<std::wstring> expected = {
        L"{E2011457-1546-43C5-A5FE-008DEEE3D3F0}",  // Vista
        L"{35138B9A-5D96-4FBD-8E2D-A2440225F93A}",  // 7
        L"{4A2F28E3-53B9-4441-BA9C-D69D4A4A6E38}",  // 8
        L"{1F676C76-80E1-4239-95BB-83D0F6D0DA78}",  // 8.1
        L"{8E0F7A12-BFB3-4FE8-B9A5-48FD50A15A9A}",  // 10 and 11
    };
    EXPECT_EQ(systems, expected);
}

TEST_F(product_manifest, windows_settings_for_dpi_and_long_paths) {
    const wchar_t* const settings_2005 = L"http://schemas.microsoft.com/SMI/2005/WindowsSettings";
    const wchar_t* const settings_2016 = L"http://schemas.microsoft.com/SMI/2016/WindowsSettings";
    struct expected_setting {
        const wchar_t* name_space;
        const wchar_t* name;
        const wchar_t* value;
    };
    const expected_setting cases[] = {
        // Per-monitor v2 (Windows 10 1703 on), per-monitor where v2 is unknown.
        {settings_2016, L"dpiAwareness", L"PerMonitorV2, PerMonitor"},
        // Systems before Windows 10 1607 read only this: per-monitor on 8.1,
        // system DPI on Vista to 8.
        {settings_2005, L"dpiAware", L"true/pm"},
        {settings_2016, L"longPathAware", L"true"},
    };
    for (const expected_setting& c : cases) {
        // Narrows the name character by character, which is enough for these ASCII names.
        SCOPED_TRACE(testing::Message() << std::string(c.name, c.name + wcslen(c.name)));
        EXPECT_EQ(setting(c.name_space, c.name), c.value);
    }
}

TEST_F(product_manifest, still_asks_for_administrator_rights) {
    std::vector<std::uint8_t> bytes = information(RunlevelInformationInActivationContext);
    // An empty result, which information() gives on failure, stops here before the cast.
    ASSERT_GE(bytes.size(), sizeof(ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION));
    const auto* info = reinterpret_cast<const ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION*>(bytes.data());
    EXPECT_EQ(info->RunLevel, ACTCTX_RUN_LEVEL_REQUIRE_ADMIN);
    EXPECT_EQ(info->UiAccess, 0u);
}

}  // namespace
