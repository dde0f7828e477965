/*
 * Runs walk_tree and remove_path on real files, then compares what is left on disk and what the
 * trace says. Removal deletes the files, then the directories from the deepest up, and goes on
 * through parents that have become empty. Most trace lines come as a label followed by the path it
 * concerns, so their order shows the order of the work. A test that reads the trace makes its
 * trace_capture before the call under test.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "bootstrap_support.h"
#include "work/path_removal.h"

using namespace bootstrap_test;
using torv::remove_path;
using torv::walk_tree;

namespace {

using lines_t = std::vector<std::wstring>;

// The lines from the first "Attempt to remove directory:" on.
lines_t from_attempt(const lines_t& lines) {
    // Without such a line find returns the end and the result is empty, so a caller checks the
    // size before it takes an element by index.
    auto first = std::find(lines.begin(), lines.end(), L"Attempt to remove directory:");
    return lines_t(first, lines.end());
}

size_t count(const lines_t& lines, const std::wstring& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

}  // namespace

TEST(walk_tree, lists_each_directory_before_its_contents_with_a_trailing_backslash) {
    sandbox box;
    std::wstring top = box.dir(L"top");
    box.file(L"top\\a\\b\\c\\deep.txt");
    box.file(L"top\\a\\one.txt");
    box.file(L"top\\two.txt");

    lines_t files, directories;
    walk_tree(top, files, directories);

    // Files are sorted first, so their order is left open. Directories are compared as found:
    // removal goes through them backwards, and a parent listed after its child would be tried
    // while still full.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (lines_t{top + L"\\a\\b\\c\\deep.txt", top + L"\\a\\one.txt", top + L"\\two.txt"}));
    EXPECT_EQ(directories, (lines_t{top + L"\\a\\", top + L"\\a\\b\\", top + L"\\a\\b\\c\\"}));

    // A trailing backslash on the start directory gives the same paths.
    lines_t files2, directories2;
    walk_tree(top + L"\\", files2, directories2);
    EXPECT_EQ(directories2, directories);
}

TEST(walk_tree, appends_nothing_for_a_missing_path_or_a_file) {
    sandbox box;
    std::wstring file = box.file(L"plain.txt");
    for (const std::wstring& path : {box.root + L"\\missing", file}) {
        // The entry already in the list shows that walk_tree appends to what the caller passes and
        // does not clear it.
        lines_t files{L"kept"}, directories;
        walk_tree(path, files, directories);
        EXPECT_EQ(files, lines_t{L"kept"}) << path;
        EXPECT_TRUE(directories.empty()) << path;
    }
}

// A directory link inside a tree is listed and removed as a link; what it
// points to stays untouched (fixture: tests/bootstrap/CMakeLists.txt).
TEST(walk_tree, appends_a_directory_link_but_never_enters_it) {
    std::wstring root = torv_test::build_file("fixtures/link-tree");
    std::wstring tree = root + L"\\tree", link = tree + L"\\link",
                 precious = root + L"\\outside\\precious.txt";
    DWORD attributes = GetFileAttributesW(link.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << "the build makes the link fixture";
    // Both bits must be set. With a plain directory in place of the link, the checks below would
    // say nothing about links.
    ASSERT_EQ(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT),
              static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
    ASSERT_TRUE(exists(precious));

    lines_t files, directories;
    walk_tree(tree, files, directories);
    EXPECT_EQ(directories, lines_t{link + L"\\"});
    // A walk that entered the link would report precious.txt under the link's own path, so no file
    // path may contain it.
    for (const std::wstring& file : files) EXPECT_EQ(file.find(link), std::wstring::npos) << file;

    remove_path(tree.c_str());
    EXPECT_TRUE(exists(precious));
    EXPECT_FALSE(exists(tree + L"\\plain.txt"));
}

TEST(remove_path, deletes_all_files_first_then_directories_from_the_deepest) {
    sandbox box;
    std::wstring tree = box.dir(L"tree");
    std::wstring f1 = box.file(L"tree\\l1\\l2\\l3\\f3.txt");
    std::wstring f0 = box.file(L"tree\\f0.txt");
    trace_capture trace;

    remove_path(tree.c_str());

    EXPECT_FALSE(exists(tree));
    // The sandbox's own entry in its root. It keeps the root from being empty, which ends the
    // climb through the parents there.
    EXPECT_TRUE(exists(box.root + L"\\keep"));
    lines_t lines = from_attempt(trace.lines());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], tree);

    // Files, then directories in reverse order of discovery, the tree last.
    lines_t files, directories;
    size_t i = 2;
    // Reads label and path in pairs. Here i goes from 2 to 6 over two files and to 14 over four
    // directories; a file deleted after a directory would stay in the remainder and fail the last
    // comparison.
    for (; i + 1 < lines.size() && lines[i] == L"Deleting file:"; i += 2) files.push_back(lines[i + 1]);
    for (; i + 1 < lines.size() && lines[i] == L"Deleting directory:"; i += 2)
        directories.push_back(lines[i + 1]);
    lines_t removal(lines.begin() + static_cast<long>(i), lines.end());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (lines_t{f0, f1}));
    // The tree itself comes without a trailing backslash, as the caller gave it; the paths found
    // by the walk have one.
    EXPECT_EQ(directories, (lines_t{tree + L"\\l1\\l2\\l3\\", tree + L"\\l1\\l2\\", tree + L"\\l1\\", tree}));
    EXPECT_EQ(removal, (lines_t{L"Processing parent directories (remove empty)", L"Parent directory:",
                                box.root, L"Not empty"}));
}

TEST(remove_path, removes_empty_parents_up_to_the_first_that_is_not_empty) {
    sandbox box;
    std::wstring tree = box.dir(L"p1\\p2\\tree");
    box.file(L"p1\\p2\\tree\\f.txt");
    trace_capture trace;

    remove_path(tree.c_str());

    EXPECT_FALSE(exists(box.root + L"\\p1"));
    EXPECT_TRUE(exists(box.root));
    lines_t lines = trace.lines();
    auto parents = std::find(lines.begin(), lines.end(), L"Processing parent directories (remove empty)");
    ASSERT_NE(parents, lines.end());
    // Three lines for each parent: label, path, result. p2 goes before p1, since p1 is empty only
    // after that, and nothing may follow the first "Not empty".
    EXPECT_EQ(lines_t(parents + 1, lines.end()),
              (lines_t{L"Parent directory:", box.root + L"\\p1\\p2", L"Removed", L"Parent directory:",
                       box.root + L"\\p1", L"Removed", L"Parent directory:", box.root, L"Not empty"}));
}

TEST(remove_path, of_a_missing_path_writes_only_the_attempt) {
    sandbox box;
    std::wstring missing = box.root + L"\\missing";
    trace_capture trace;
    remove_path(missing.c_str());
    // A null path is accepted and leaves no trace: the two lines expected below belong to the call
    // before it.
    remove_path(nullptr);
    EXPECT_EQ(trace.lines(), (lines_t{L"Attempt to remove directory:", missing}));
}

TEST(remove_path, a_file_that_cannot_be_deleted_keeps_its_directories) {
    // Declared before the sandbox, so it is destroyed after it.
    pending_renames_restorer restore;
    sandbox box;
    std::wstring tree = box.dir(L"tree");
    std::wstring locked_path = box.file(L"tree\\sub\\locked.txt");
    std::wstring free_path = box.file(L"tree\\free.txt");
    trace_capture trace;
    {
        locked_file lock(locked_path);
        ASSERT_TRUE(lock.ok());
        remove_path(tree.c_str());
    }
    EXPECT_TRUE(exists(locked_path));
    EXPECT_FALSE(exists(free_path));
    EXPECT_FALSE(is_pending_deletion(locked_path)) << "files inside a tree are not scheduled";
    lines_t lines = trace.lines();
    // The tree still holds sub\locked.txt, so it stays in the root, and the climb ends at that
    // first parent without removing anything.
    EXPECT_EQ(count(lines, L"Removed"), 0u);
    EXPECT_EQ(lines.back(), L"Not empty");
}

TEST(remove_path, a_locked_file_given_directly_is_deleted_at_the_next_restart) {
    pending_renames_restorer restore;
    sandbox box;
    std::wstring path = box.file(L"locked.txt");
    {
        locked_file lock(path);
        ASSERT_TRUE(lock.ok());
        trace_capture trace;
        // Unlike a locked file found inside a tree, one named directly is scheduled for deletion
        // at the restart, so it still exists after the call.
        remove_path(path.c_str());
        // Files get no parent processing.
        EXPECT_EQ(trace.lines(), (lines_t{L"Attempt to remove directory:", path}));
    }
    EXPECT_TRUE(exists(path));
    EXPECT_TRUE(is_pending_deletion(path));

    std::wstring free_file = box.file(L"free.txt");
    remove_path(free_file.c_str());
    EXPECT_FALSE(exists(free_file));
    EXPECT_FALSE(is_pending_deletion(free_file));
}

// A working directory right under an empty temporary directory: the
// temporary directory itself is not taken away with it.
TEST(remove_path, never_removes_the_temporary_directory_even_when_empty) {
    sandbox box;
    std::wstring temp = box.dir(L"temp");
    wchar_t saved[MAX_PATH + 1] = L"";
    DWORD had = GetEnvironmentVariableW(L"TMP", saved, MAX_PATH + 1);
    SetEnvironmentVariableW(L"TMP", temp.c_str());
    std::wstring work = torv::make_unique_temp_directory();
    // box.file takes a path relative to the sandbox root, so the part of work up to and including
    // the temporary directory's backslash is cut off.
    box.file(L"temp\\" + work.substr(temp.size() + 1) + L"\\setup.exe");
    trace_capture trace;

    remove_path(work.c_str());

    // Put back before the first ASSERT, which would leave the test at once and keep TMP pointing
    // into the sandbox for later tests. Zero in had means there was no value to save, and the null
    // pointer removes the variable again.
    SetEnvironmentVariableW(L"TMP", had ? saved : nullptr);
    ASSERT_EQ(work.compare(0, temp.size(), temp), 0) << "the temporary directory did not move";
    EXPECT_FALSE(exists(work));
    EXPECT_TRUE(exists(temp));
    lines_t lines = trace.lines();
    // Once work is gone temp is empty and would be removed like any other parent; the climb has to
    // stop at it instead.
    EXPECT_EQ(lines_t(lines.end() - 3, lines.end()),
              (lines_t{L"Parent directory:", temp, L"Temporary directory is kept"}));
}
