// The removal of what a run unpacked into its working directory: the files
// it made go first, each checked by the identity it was made with, and
// whatever else is there (what setup.exe added, or what somebody put in
// place of a made file) is left to the walk, which never follows a link.

#include "work/created_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/zip_disk.h"
#include "bootstrap_support.h"
#include "bytes/byte_source.h"
#include "support/screen.h"
#include "support/unix_link.h"
#include "support/zip_builder.h"
#include "work/path_removal.h"
#include "work/work_directory.h"

using namespace bootstrap_test;
using torv_test::zip_builder;

namespace {

using lines_t = std::vector<std::wstring>;

void collect(bool directory, const std::wstring& path, void* context) {
    if (!directory) static_cast<lines_t*>(context)->push_back(path);
}

struct reports {
    lines_t files;
    lines_t directories;
};

void collect_all(bool directory, const std::wstring& path, void* context) {
    auto* seen = static_cast<reports*>(context);
    (directory ? seen->directories : seen->files).push_back(path);
}

// Unpacks a few files into a new working directory, as the run does.
void unpack_into(const std::wstring& directory, unsigned workers) {
    std::vector<std::uint8_t> zip = zip_builder()
                                        .add("top.txt", "t")
                                        .add("a/one.txt", "1")
                                        .add("a/b/two.txt", "2")
                                        .add("a/b/three.txt", "3")
                                        .add("c/four.txt", "4")
                                        .build();
    torv::memory_source source(zip.data(), zip.size());
    torv::zip::archive archive(source);
    ASSERT_TRUE(torv::zip::extract_entries(archive, (directory + L"\\").c_str(), nullptr, workers));
}

std::string text_of(const std::wstring& path) {
    std::vector<std::uint8_t> bytes = torv_test::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

TEST(remove_created_files, deletes_every_unpacked_file_and_leaves_what_others_added_to_the_walk) {
    for (unsigned workers : {1u, 4u}) {
        torv::work_directory work;
        ASSERT_TRUE(work.make());
        const std::wstring top = work.path();
        unpack_into(top, workers);
        // What setup.exe would add: made by another hand, not recorded.
        make_file(top + L"\\a\\added.txt", "x");

        reports seen;
        torv::remove_created_files(work.directory_handle(), top, &collect_all, &seen);
        lines_t& reported = seen.files;
        std::sort(reported.begin(), reported.end());
        EXPECT_EQ(reported, (lines_t{top + L"\\a\\b\\three.txt", top + L"\\a\\b\\two.txt",
                                     top + L"\\a\\one.txt", top + L"\\c\\four.txt", top + L"\\top.txt"}))
            << workers << " workers";
        for (const lines_t::value_type& path : reported) EXPECT_FALSE(exists(path)) << path;
        EXPECT_TRUE(exists(top + L"\\a\\added.txt"));
        // The directories that were left empty went too, children first; the
        // one that still holds the added file stays for the walk, unreported.
        EXPECT_EQ(seen.directories, (lines_t{top + L"\\c\\", top + L"\\a\\b\\"})) << workers << " workers";
        EXPECT_FALSE(exists(top + L"\\a\\b"));
        EXPECT_TRUE(exists(top + L"\\a"));

        // The walk takes the rest, and the directories.
        torv::remove_held_directory(work.take_directory(), top);
        work.finish_removal();
        EXPECT_FALSE(exists(top));
    }
}

// Until the removal, the run keeps no handle on what it unpacked: setup.exe
// and the programs it starts open those files as they please, also without
// sharing deletion (the C runtime's fopen, msiexec, the hold of a checked
// program) or to delete them. Wine refuses each of these opens (32) while
// another handle with delete access is open on the file.
TEST(remove_created_files, unpacked_files_open_freely_until_the_removal) {
    struct open_case {
        const char* what;
        DWORD access;
        DWORD share;
    };
    const open_case cases[] = {
        {"a hold of a checked program", GENERIC_READ, FILE_SHARE_READ},
        {"fopen's read and write", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE},
        {"a deletion by the setup", DELETE, FILE_SHARE_READ},
    };
    for (unsigned workers : {1u, 4u}) {
        torv::work_directory work;
        ASSERT_TRUE(work.make());
        const std::wstring top = work.path();
        unpack_into(top, workers);
        for (const wchar_t* name : {L"\\top.txt", L"\\a\\b\\two.txt", L"\\c\\four.txt"}) {
            for (const open_case& c : cases) {
                torv::Handle opened(CreateFileW((top + name).c_str(), c.access, c.share, nullptr,
                                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
                EXPECT_TRUE(opened.valid())
                    << c.what << ", " << workers << " workers, error " << GetLastError();
            }
        }
        lines_t reported;
        torv::remove_created_files(work.directory_handle(), top, &collect, &reported);
        EXPECT_EQ(reported.size(), 5u) << workers << " workers";
        torv::remove_held_directory(work.take_directory(), top);
        work.finish_removal();
        EXPECT_FALSE(exists(top));
    }
}

// Between the unpacking and the removal, a made file is replaced by a Unix
// symbolic link to a file outside (which Wine follows when it opens it), and
// another by a new file of the same name. The link is not deleted as a made
// file, and the file outside keeps its contents; the new file (Linux may
// give it the number the made file had) goes with the rest of the tree.
TEST(remove_created_files, a_made_file_replaced_by_a_link_never_leads_the_removal_outside) {
    sandbox box;
    const std::wstring precious = box.file(L"precious.txt", "keep me");
    torv::work_directory work;
    ASSERT_TRUE(work.make());
    const std::wstring top = work.path();
    unpack_into(top, 1);
    const std::string linked = torv_test::unix_path_of(top + L"\\a\\one.txt");
    const std::string replaced = torv_test::unix_path_of(top + L"\\c\\four.txt");
    ASSERT_FALSE(linked.empty());
    ASSERT_TRUE(torv_test::run_unix("rm -f '" + replaced + "' && echo other > '" + replaced + "' && rm -f '" +
                                    linked + "' && ln -s '" + torv_test::unix_path_of(precious) + "' '" +
                                    linked + "'"));
    // Wine shows a link to a file as the file it reaches.
    ASSERT_EQ(text_of(top + L"\\a\\one.txt"), "keep me") << "the link was not made";
    ASSERT_TRUE(exists(top + L"\\c\\four.txt"));

    lines_t reported;
    torv::remove_created_files(work.directory_handle(), top, &collect, &reported);
    EXPECT_EQ(std::count(reported.begin(), reported.end(), top + L"\\a\\one.txt"), 0);
    EXPECT_FALSE(exists(top + L"\\top.txt"));

    torv::remove_held_directory(work.take_directory(), top);
    work.finish_removal();
    EXPECT_EQ(text_of(precious), "keep me");
    EXPECT_FALSE(exists(top + L"\\c\\four.txt"));
    // The link itself stays where the system follows links (Wine); cleared here.
    torv_test::run_unix("rm -rf '" + torv_test::unix_path_of(top) + "'");
    DeleteFileW(torv::claim_path(top).c_str());
}

// A directory that is kept records nothing more, and a removal of it
// afterwards is a walk alone.
TEST(remove_created_files, a_kept_directory_has_no_record) {
    torv::work_directory work;
    ASSERT_TRUE(work.make());
    const std::wstring top = work.path();
    unpack_into(top, 1);
    torv::Handle held = work.take_directory();
    work.keep();
    lines_t reported;
    bool linked = false;
    torv::Handle again = torv::open_directory_for_removal(top, &linked);
    ASSERT_TRUE(again.valid());
    torv::remove_created_files(again.get(), top, &collect, &reported);
    EXPECT_TRUE(reported.empty());
    EXPECT_TRUE(exists(top + L"\\top.txt"));
    held.reset();
    torv::remove_held_directory(std::move(again), top);
    EXPECT_FALSE(exists(top));
}
