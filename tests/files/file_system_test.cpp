#include "files/file_system.h"

#include <gtest/gtest.h>
#include <sddl.h>

#include <cwctype>
#include <set>
#include <string>
#include <vector>

#include "text/utf8_text.h"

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

// Only a directory that this call created is a working directory: never
// the temporary directory itself (no GUID), a relative one (no temporary
// path) or one that was there already.
TEST(file_system, a_new_directory_is_made_new_or_not_at_all) {
    wchar_t temp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    ASSERT_GT(n, 0u);
    const std::wstring parent(temp, n);
    const std::wstring name = new_guid_string();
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

namespace {

// A descriptor made from SDDL by the system, read back part by part.
struct descriptor_parts {
    bool parsed = false;
    std::wstring owner;
    bool is_protected = false;
    struct entry {
        std::wstring who;
        DWORD mask;
        bool inherited_below;
    };
    std::vector<entry> entries;
};

descriptor_parts parts_of(const std::wstring& sddl) {
    descriptor_parts parts;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                              nullptr))
        return parts;
    PSID owner = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    wchar_t* text = nullptr;
    if (GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) && owner != nullptr &&
        ConvertSidToStringSidW(owner, &text)) {
        parts.owner = text;
        LocalFree(text);
    }
    PACL dacl = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) && present && dacl != nullptr &&
        GetSecurityDescriptorControl(descriptor, &control, &revision)) {
        parts.parsed = true;
        parts.is_protected = (control & SE_DACL_PROTECTED) != 0;
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            ACCESS_ALLOWED_ACE* ace = nullptr;
            if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) ||
                ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE ||
                !ConvertSidToStringSidW(&ace->SidStart, &text))
                continue;
            const BYTE both = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
            parts.entries.push_back({text, ace->Mask, (ace->Header.AceFlags & both) == both});
            LocalFree(text);
        }
    }
    LocalFree(descriptor);
    return parts;
}

}  // namespace

// Wine keeps no access lists on files, so the descriptor itself is checked:
// what the program builds, and what the system makes of it.
TEST(file_system, working_directories_are_writable_only_by_administrators_and_system) {
    const std::wstring sid = L"S-1-5-21-1-2-3-1001";
    EXPECT_EQ(private_directory_sddl(true, sid), L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    EXPECT_EQ(private_directory_sddl(false, sid),
              L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1-2-3-1001)");

    descriptor_parts parts = parts_of(private_directory_sddl(true, sid));
    ASSERT_TRUE(parts.parsed);
    EXPECT_EQ(parts.owner, L"S-1-5-32-544") << "owned by Administrators, not by the user";
    EXPECT_TRUE(parts.is_protected) << "nothing inherited from the parent";
    ASSERT_EQ(parts.entries.size(), 2u);
    for (size_t i = 0; i < parts.entries.size(); ++i) {
        EXPECT_EQ(parts.entries[i].who, i == 0 ? L"S-1-5-18" : L"S-1-5-32-544");
        EXPECT_EQ(parts.entries[i].mask & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS));
        EXPECT_TRUE(parts.entries[i].inherited_below);
    }

    // Every process under Wine reports an elevated token: this one's own
    // descriptor is the elevated one, and its base the system's folder.
    EXPECT_TRUE(torv::process_is_elevated());
    EXPECT_EQ(private_directory_sddl(), L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    EXPECT_EQ(torv::work_base(), L"C:\\windows\\temp\\");
}

// The online target an elevated run makes: the administrators' folder, which
// users may read and run from but not write.
TEST(file_system, a_folder_made_for_others_is_the_administrators_and_readable_by_users) {
    EXPECT_EQ(admin_directory_sddl(), L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
    descriptor_parts parts = parts_of(admin_directory_sddl());
    ASSERT_TRUE(parts.parsed);
    EXPECT_EQ(parts.owner, L"S-1-5-32-544");
    EXPECT_TRUE(parts.is_protected);
    ASSERT_EQ(parts.entries.size(), 3u);
    const struct {
        const wchar_t* who;
        DWORD mask;
    } expected[] = {{L"S-1-5-18", FILE_ALL_ACCESS},
                    {L"S-1-5-32-544", FILE_ALL_ACCESS},
                    {L"S-1-5-32-545", FILE_GENERIC_READ | FILE_GENERIC_EXECUTE}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(parts.entries[i].who, expected[i].who);
        EXPECT_EQ(parts.entries[i].mask, expected[i].mask) << i;
        EXPECT_TRUE(parts.entries[i].inherited_below);
    }
    EXPECT_EQ(parts.entries[2].mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER),
              0u)
        << "users may not write";
}

// Whose folder an elevated run reuses. On Windows the system's own folder
// belongs to TrustedInstaller; under Wine every owner reads back as the
// user, and the user's folder is never accepted for being the system's too.
TEST(file_system, only_administrative_owners_are_accepted_for_reused_folders) {
    const std::wstring user = L"S-1-5-21-1-2-3-1001";
    const std::wstring installer = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
    const struct {
        const wchar_t* what;
        std::wstring owner;
        std::wstring system_owner;
        bool accepted;
    } cases[] = {
        {L"Administrators", L"S-1-5-32-544", installer, true},
        {L"SYSTEM", L"S-1-5-18", installer, true},
        {L"the system folder's owner", installer, installer, true},
        {L"the user", user, installer, false},
        {L"another user", L"S-1-5-21-1-2-3-1002", installer, false},
        {L"Users", L"S-1-5-32-545", installer, false},
        {L"Everyone", L"S-1-1-0", installer, false},
        {L"unknown", L"", installer, false},
        {L"the user, who owns the system folder too (Wine)", user, user, false},
        {L"Administrators where the user owns the system folder", L"S-1-5-32-544", user, true},
        {L"no system owner read", user, L"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(owner_is_administrative(c.owner, c.system_owner, user), c.accepted)
            << std::string(c.what, c.what + wcslen(c.what));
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
