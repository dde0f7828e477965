/*
 * Tests the signature check, the hold that keeps a file from being changed, and the object that
 * joins the two, on real program files. Copies to be altered or locked are made in a sandbox, and
 * further handles are opened on them as a rival writer would, since a hold shows in what such
 * opens are refused. A hold lasts as long as its object, so inner blocks end it before the file is
 * tried again.
 */
#include "trust/signature.h"

#include <gtest/gtest.h>

#include "bootstrap/bootstrap_support.h"

using namespace bootstrap_test;
using torv_test::build_file;

namespace {

std::wstring signed_helper() { return build_file("helpers/setup_helper-signed.exe"); }
std::wstring unsigned_helper() { return build_file("helpers/setup_helper.exe"); }

// A copy of the signed helper with one byte of its code changed.
std::wstring tampered_copy(const sandbox& box) {
    std::vector<std::uint8_t> bytes = torv_test::read_file(signed_helper());
    // Flipping the lowest bit changes the byte whatever its value, while the file keeps its
    // length. The size check keeps the index inside the data.
    if (bytes.size() > 0x600) bytes[0x500] ^= 0x01;
    std::wstring path = box.root + L"\\tampered.exe";
    torv_test::write_file(path, bytes.data(), bytes.size());
    return path;
}

// EnumWindows calls this for each top-level window; context carries the address of the caller's
// counter, and TRUE asks for the next window.
BOOL CALLBACK count_own_window(HWND window, LPARAM context) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process == GetCurrentProcessId()) ++*reinterpret_cast<int*>(context);
    return TRUE;
}

// Top-level windows of this process.
int own_windows() {
    int count = 0;
    EnumWindows(&count_own_window, reinterpret_cast<LPARAM>(&count));
    return count;
}

}  // namespace

TEST(verify_file_signature, trusts_exactly_the_intact_signed_files) {
    sandbox box;
    struct {
        std::wstring path;
        bool trusted;
    } cases[] = {
        {signed_helper(), true},
        {build_file("torv-signed.exe"), true},
        {unsigned_helper(), false},
        {tampered_copy(box), false},
        {box.file(L"not-an-exe.exe", "text"), false},
        {box.root + L"\\missing.exe", false},
    };
    for (const auto& c : cases) EXPECT_EQ(torv::verify_file_signature(c.path.c_str()), c.trusted) << c.path;
    EXPECT_EQ(own_windows(), 0) << "the check shows no window";
}

TEST(hold_against_writing, keeps_the_file_unchanged_yet_verifiable_and_startable) {
    sandbox box;
    std::wstring exe = box.root + L"\\setup.exe";
    ASSERT_TRUE(CopyFileW(signed_helper().c_str(), exe.c_str(), FALSE));
    {
        torv::Handle held = torv::hold_against_writing(exe.c_str());
        ASSERT_TRUE(held.valid());

        // This open itself shares reading and writing, so the refusal has to come from the holder,
        // which does not share writing.
        HANDLE writer = CreateFileW(exe.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
        // Deleting and renaming both need delete access, which the holder must not share either.
        EXPECT_FALSE(DeleteFileW(exe.c_str()));
        EXPECT_FALSE(MoveFileW(exe.c_str(), (box.root + L"\\moved.exe").c_str()));

        EXPECT_TRUE(torv::verify_file_signature(exe.c_str()));
        // The exit code 7 is the one asked for in the argument, so it shows that the program
        // really ran while held.
        EXPECT_EQ(torv_test::run_process(exe, L"--helper-exit=7"), 7u);
    }
    // Sharing nothing, this open succeeds only when no other handle is still reading or writing
    // the file.
    HANDLE writer = CreateFileW(exe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(writer, INVALID_HANDLE_VALUE) << "released when the holder goes";
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
}

TEST(hold_against_writing, fails_while_somebody_else_writes_the_file) {
    sandbox box;
    std::wstring exe = box.file(L"setup.exe");
    HANDLE writer =
        CreateFileW(exe.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    // The writer shares everything, yet the hold fails, because it does not put up with write
    // access that already exists.
    EXPECT_FALSE(torv::hold_against_writing(exe.c_str()).valid());
    CloseHandle(writer);
    EXPECT_TRUE(torv::hold_against_writing(exe.c_str()).valid());
    EXPECT_FALSE(torv::hold_against_writing((box.root + L"\\missing.exe").c_str()).valid());
}

// What "setup.exe", the plug-in files and the online module go through: the
// file is held first, then checked, and stays unchangeable while the object
// lives (until the caller has started or loaded it).
TEST(trusted_file, holds_then_checks_and_keeps_the_file_unchangeable_while_it_lives) {
    sandbox box;
    // Held and trusted are separate results: an unsigned file is held but not trusted, while a
    // file that cannot be held is not trusted even though its signature is good.
    struct {
        const wchar_t* name;
        std::wstring source;
        bool writer_elsewhere;
        bool held;
        bool trusted;
    } cases[] = {
        {L"signed", signed_helper(), false, true, true},
        {L"unsigned", unsigned_helper(), false, true, false},
        {L"signed, open for writing elsewhere", signed_helper(), true, false, false},
    };
    for (const auto& c : cases) {
        std::wstring file = box.root + L"\\checked.exe";
        ASSERT_TRUE(CopyFileW(c.source.c_str(), file.c_str(), FALSE)) << c.name;
        HANDLE writer = c.writer_elsewhere
                            ? CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, 0, nullptr)
                            : INVALID_HANDLE_VALUE;
        {
            torv::trusted_file checked(file.c_str());
            EXPECT_EQ(checked.held(), c.held) << c.name;
            EXPECT_EQ(checked.trusted(), c.trusted) << c.name;
            // In the third row nothing is held and the first writer shares writing, so a late
            // writer would get in; the test makes sense only for held files.
            if (c.held) {
                HANDLE late = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, 0, nullptr);
                EXPECT_EQ(late, INVALID_HANDLE_VALUE) << c.name << ": changeable after the check";
                if (late != INVALID_HANDLE_VALUE) CloseHandle(late);
            }
        }
        // Has to come before the deletion, because this handle does not share deleting.
        if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
        EXPECT_TRUE(DeleteFileW(file.c_str())) << c.name << ": released with the object";
    }
}
