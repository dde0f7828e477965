/*
 * Runs the path, directory and text helpers against the real Windows calls they rest on. Path
 * splitting is tested on plain strings, where nothing has to exist. The directory makers are
 * tested on disk, where a test makes an entry, inspects it and then removes it, so the order of
 * its steps matters. The access rules of working directories are checked twice: as descriptor
 * text, and as the owner and entries Windows parses from that text.
 */
#include "foundation/file_system.h"

#include <gtest/gtest.h>
#include <sddl.h>

#include <cwctype>
#include <set>

using namespace torv;

TEST(file_system, module_path_and_directory_of_the_executable) {
    std::wstring exe = module_path();
    ASSERT_FALSE(exe.empty());
    EXPECT_TRUE(file_exists(exe));
    // A null path stands for the running program. The result must be a prefix of the program's
    // path with no backslash after it, so it is the folder that holds the program and not one
    // further up.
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
    // A separator at the end is dropped before the last part is cut, so "D:\a\b\" and "D:\a\b"
    // have the same parent. Forward slashes come back as backslashes and doubled ones collapse,
    // but the two that open a server path stay. Unlike directory_of, the result has no backslash
    // at its end.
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
    // CREATE_NEW fails on an existing file, so a valid handle shows the file is new. It is opened
    // without sharing and must be closed before the delete below can work.
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_TRUE(file_exists(file));
    EXPECT_FALSE(is_directory(file));
    EXPECT_EQ(directory_of(file), dir + L"\\");
    EXPECT_EQ(parent_directory(file), dir);
    // The file goes first, because RemoveDirectoryW removes only an empty directory.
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
    // n counts the temporary path with its closing backslash but without the terminator. The 38
    // are a braced GUID: 2 braces, 32 digits and 4 hyphens. An exact sum therefore rules out a
    // further folder level or a backslash at the end.
    ASSERT_EQ(dir.size(), n + 38u);
    EXPECT_EQ(dir.compare(0, n, temp), 0);
    EXPECT_EQ(dir[n], L'{');
    RemoveDirectoryW(dir.c_str());
}

// Only a directory that this call created is a working directory: never
// the temporary directory itself (no GUID), a relative one (no temporary
// path) or one that was there already.
TEST(file_system, a_new_directory_is_made_new_or_not_at_all) {
    wchar_t temp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    ASSERT_GT(n, 0u);
    const std::wstring parent(temp, n);
    const std::wstring name = new_guid_string();
    // The rows depend on their order: "new" makes the directory that "there already" then finds.
    // An empty result means nothing was made. The last row shows that only one level is created,
    // never a missing parent.
    struct {
        const char* label;
        std::wstring parent;
        std::wstring name;
        bool made;
    } cases[] = {
        {"no name", parent, L"", false},
        {"no parent", L"", name, false},
        {"new", parent, name, true},
        {"there already", parent, name, false},
        {"parent missing", parent + name + L"\\missing", L"x", false},
    };
    for (const auto& c : cases) {
        std::wstring made = make_new_directory(c.parent, c.name);
        EXPECT_EQ(!made.empty(), c.made) << c.label;
        if (c.made) {
            EXPECT_EQ(made, parent + name) << c.label;
            EXPECT_TRUE(is_directory(made)) << c.label;
        }
    }
    RemoveDirectoryW((parent + name).c_str());
}

// Wine keeps no access lists on files, so the descriptor itself is checked:
// what the program builds, and what the system makes of it.
TEST(file_system, working_directories_are_writable_only_by_administrators_and_system) {
    const std::wstring sid = L"S-1-5-21-1-2-3-1001";
    // The elevated form names Administrators as owner and leaves the given SID out entirely. The
    // other form sets no owner and adds the user as a third entry, since that user could not
    // otherwise get in.
    EXPECT_EQ(private_directory_sddl(true, sid), L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    EXPECT_EQ(private_directory_sddl(false, sid),
              L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1-2-3-1001)");

    // The conversion allocates the descriptor, and LocalFree releases it below. The owner and the
    // access list point into that block, so they are not freed on their own and must not be used
    // after it.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        private_directory_sddl(true, sid).c_str(), SDDL_REVISION_1, &descriptor, nullptr));
    PSID owner = nullptr;
    BOOL owner_defaulted = FALSE;
    ASSERT_TRUE(GetSecurityDescriptorOwner(descriptor, &owner, &owner_defaulted));
    wchar_t* owner_text = nullptr;
    ASSERT_TRUE(owner != nullptr && ConvertSidToStringSidW(owner, &owner_text));
    EXPECT_EQ(std::wstring(owner_text), L"S-1-5-32-544") << "owned by Administrators, not by the user";
    LocalFree(owner_text);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
    // A list that is present but null would grant everyone full access, so both parts are needed.
    ASSERT_TRUE(present && dacl != nullptr);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "nothing inherited from the parent";
    ASSERT_EQ(dacl->AceCount, 2);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
                  OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
        wchar_t* text = nullptr;
        // The SID is stored inside the entry, starting at SidStart, so that field's address serves
        // as the SID pointer.
        ASSERT_TRUE(ConvertSidToStringSidW(&ace->SidStart, &text));
        std::wstring who(text);
        LocalFree(text);
        EXPECT_EQ(who, i == 0 ? L"S-1-5-18" : L"S-1-5-32-544");
        EXPECT_EQ(ace->Mask & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS));
    }
    LocalFree(descriptor);

    // Every process under Wine reports an elevated token: this one's own
    // descriptor is the elevated one, and its base the system's folder.
    EXPECT_TRUE(torv::process_is_elevated());
    EXPECT_EQ(private_directory_sddl(), L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    EXPECT_EQ(torv::work_base(), L"C:\\windows\\temp\\");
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
            // The digit groups are 8, 4, 4, 4 and 12 long. With the brace at 0, the hyphens fall
            // on 9, 14, 19 and 24, and the last group fills 25 to 36.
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
    // A known variable is replaced in place; an unknown one stays as written, percent signs
    // included.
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
