#include "foundation/file_system.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <set>

using namespace torv;

TEST(file_system, module_path_and_directory_of_the_executable) {
    std::wstring exe = module_path();
    ASSERT_FALSE(exe.empty());
    EXPECT_TRUE(file_exists(exe));
    std::wstring dir = directory_of(nullptr);
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), L'\\');
    EXPECT_EQ(exe.compare(0, dir.size(), dir), 0);
    EXPECT_EQ(exe.find(L'\\', dir.size()), std::wstring::npos);
}

TEST(file_system, directory_of_paths) {
    EXPECT_EQ(directory_of(L"D:\\a\\b.exe"), L"D:\\a\\");
    EXPECT_EQ(directory_of(L"D:\\dir\\"), L"");  // no file part
    EXPECT_EQ(directory_of(L"\\\\server\\share\\x.txt"), L"\\\\server\\share\\");
}

TEST(file_system, parent_directory_cases) {
    struct {
        const wchar_t* path;
        const wchar_t* parent;
    } cases[] = {
        {L"D:\\a\\b\\", L"D:\\a"},
        {L"D:\\a\\b", L"D:\\a"},
        {L"D:/a/b", L"D:\\a"},
        {L"D:\\\\a\\\\b", L"D:\\a"},
        {L"\\\\server\\share\\dir", L"\\\\server\\share"},
        {L"\\\\server\\share", L"\\\\server"},
        {L"D:\\", L""},
        {L"name", L""},
        {L"", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(parent_directory(c.path), c.parent) << c.path;
    EXPECT_EQ(parent_directory(static_cast<const wchar_t*>(nullptr)), L"");
}

TEST(file_system, existence_on_the_real_file_system) {
    std::wstring dir = make_unique_temp_directory();
    EXPECT_TRUE(file_exists(dir));
    EXPECT_TRUE(is_directory(dir));
    std::wstring file = dir + L"\\f.txt";
    EXPECT_FALSE(file_exists(file));
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_TRUE(file_exists(file));
    EXPECT_FALSE(is_directory(file));
    EXPECT_EQ(directory_of(file), dir + L"\\");
    EXPECT_EQ(parent_directory(file), dir);
    DeleteFileW(file.c_str());
    RemoveDirectoryW(dir.c_str());
    EXPECT_FALSE(file_exists(dir));
    EXPECT_FALSE(is_directory(static_cast<const wchar_t*>(nullptr)));
}

TEST(file_system, unique_temp_directory_sits_right_under_temp) {
    wchar_t temp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    ASSERT_GT(n, 0u);
    std::wstring dir = make_unique_temp_directory();
    ASSERT_EQ(dir.size(), n + 38u);
    EXPECT_EQ(dir.compare(0, n, temp), 0);
    EXPECT_EQ(dir[n], L'{');
    RemoveDirectoryW(dir.c_str());
}

TEST(file_system, guid_strings_are_braced_lower_case_and_new) {
    std::set<std::wstring> seen;
    for (int i = 0; i < 2; ++i) {
        std::wstring g = new_guid_string();
        ASSERT_EQ(g.size(), 38u);
        EXPECT_EQ(g.front(), L'{');
        EXPECT_EQ(g.back(), L'}');
        for (size_t j = 1; j < 37; ++j) {
            wchar_t c = g[j];
            if (j == 9 || j == 14 || j == 19 || j == 24)
                EXPECT_EQ(c, L'-');
            else
                EXPECT_TRUE((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f')) << g;
        }
        seen.insert(g);
    }
    EXPECT_EQ(seen.size(), 2u);
}

TEST(file_system, expand_environment) {
    EXPECT_TRUE(expand_environment(nullptr).empty());
    auto plain = expand_environment(L"no percent here");
    ASSERT_TRUE(plain);
    EXPECT_STREQ(plain.get(), L"no percent here");
    SetEnvironmentVariableW(L"TORV_TEST_VAR", L"value");
    auto expanded = expand_environment(L"a%TORV_TEST_VAR%b%TORV_NO_SUCH_VAR%");
    ASSERT_TRUE(expanded);
    EXPECT_STREQ(expanded.get(), L"avalueb%TORV_NO_SUCH_VAR%");
}

TEST(file_system, system_message_text) {
    EXPECT_EQ(system_message_text(0x2FFFFFFFu), L"Unknown");
    std::wstring known = system_message_text(ERROR_FILE_NOT_FOUND);
    EXPECT_NE(known, L"Unknown");
    EXPECT_FALSE(known.empty());
}
