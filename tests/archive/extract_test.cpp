/*
 * Extracts archives to disk and checks the files left behind, what the progress object was told
 * and what was traced. Many cases build a zip in memory, pass it through both entry points with
 * extract() and compare the listing of the target with an exact set, so an extra file fails as
 * surely as a missing one. Hooks on recording_progress look at the target between two entries,
 * which shows the order of the writes as well as their result. The parallel tests call
 * extract_entries directly with a given number of workers and expect the same order in the target.
 */
#include "archive/extract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_support.h"
#include "archive/memory_archive.h"
#include "archive/zip_disk.h"
#include "interfaces/progress_meter.h"
#include "support/zip_builder.h"

using namespace torv_test;

namespace {

// The two ways into the same extraction loop; true when extraction completed.
enum class from { file, memory };

// The file variant first writes the bytes to archive.zip in work, so that name shows up in
// listings of work for this source alone. The memory variant has no result to pass on and yields
// true even when extraction stopped; tests of failures therefore expect done to equal (source ==
// from::memory) and rely on the listing.
bool extract(from source, const std::vector<std::uint8_t>& zip, const std::wstring& target,
             torv::progress* progress, const scratch_directory& work) {
    if (source == from::memory) {
        torv::extract_memory_archive(zip.data(), static_cast<unsigned>(zip.size()), target.c_str(), progress);
        return true;
    }
    // Lies beside the target directories the tests use, not inside them, so it does not appear in
    // their listings.
    std::wstring archive = work / L"archive.zip";
    EXPECT_TRUE(write_file(archive, zip.data(), zip.size()));
    return torv::extract_archive(archive.c_str(), target.c_str(), progress);
}

const from both_sources[] = {from::file, from::memory};

// Added out of name order, so extraction in the order of adding would write beta first and fail
// the tests that expect Alpha first.
std::vector<std::uint8_t> beta_alpha_gamma() {
    return zip_builder().add("beta", "b").add("Alpha", "a").add("gamma", "g").build();
}

}  // namespace

TEST(extraction, entries_in_name_order_each_in_its_turn_and_the_bar_at_its_end) {
    for (from source : both_sources) {
        scratch_directory work;
        std::wstring target = work / L"out";
        recording_progress progress;
        std::vector<std::set<std::wstring>> seen;
        std::set<std::wstring> at_end;
        // Takes a listing at each cancel check, so seen[i] is the state of the target just before
        // entry i.
        progress.on_cancel_check = [&](int) { seen.push_back(list_tree(target)); };
        // Lists the target at the moment the end position is reported. A listing taken after the
        // call could not tell whether the bar reached its end too early.
        progress.on_position = [&](int position) {
            if (position == torv::progress_meter::range) at_end = list_tree(target);
        };

        EXPECT_TRUE(extract(source, beta_alpha_gamma(), target, &progress, work));
        EXPECT_EQ(progress.ranges, (std::vector<int>{torv::progress_meter::range}));
        // Has to be an ASSERT: front() and back() below are undefined on an empty vector.
        ASSERT_FALSE(progress.positions.empty());
        EXPECT_EQ(progress.positions.front(), 0);
        EXPECT_EQ(progress.positions.back(), torv::progress_meter::range);
        // The bar may stand still between two reports but must not move back.
        EXPECT_TRUE(std::is_sorted(progress.positions.begin(), progress.positions.end()));
        EXPECT_EQ(progress.messages, (std::vector<std::wstring>{L"Unpacking the setup files..."}));
        ASSERT_EQ(seen.size(), 3u);  // asked before each entry
        // Holds whether the target is still missing or already made, since list_tree gives an
        // empty set for both.
        EXPECT_EQ(seen[0], (std::set<std::wstring>{}));
        EXPECT_EQ(seen[1], (std::set<std::wstring>{L"Alpha"}));
        EXPECT_EQ(seen[2], (std::set<std::wstring>{L"Alpha", L"beta"}));
        // The end is shown once all three are written.
        EXPECT_EQ(at_end, (std::set<std::wstring>{L"Alpha", L"beta", L"gamma"}));
        EXPECT_EQ(list_tree(target), (std::set<std::wstring>{L"Alpha", L"beta", L"gamma"}));
        EXPECT_EQ(file_text(target + L"\\Alpha"), "a");
    }
}

TEST(extraction, empty_archive_succeeds_with_the_bar_at_its_end) {
    for (from source : both_sources) {
        scratch_directory work;
        recording_progress progress;
        EXPECT_TRUE(extract(source, zip_builder().build(), work / L"out", &progress, work));
        // No entry moves the bar here, so the start and the end are the whole sequence.
        EXPECT_EQ(progress.positions, (std::vector<int>{0, torv::progress_meter::range}));
        EXPECT_EQ(progress.ranges, (std::vector<int>{torv::progress_meter::range}));
        EXPECT_EQ(progress.messages.size(), 1u);
    }
}

TEST(extraction, cancel_stops_before_the_next_entry) {
    // cancel_at is compared with the position passed to the cancel check, which is the number of
    // entries already done. With 1, the check after Alpha cancels and beta is not written; with 2,
    // Alpha and beta stay and gamma is missing.
    struct {
        int cancel_at;  // -1: already canceled before the call
        std::set<std::wstring> extracted;
    } cases[] = {{-1, {}}, {1, {L"Alpha"}}, {2, {L"Alpha", L"beta"}}};
    for (from source : both_sources) {
        for (const auto& c : cases) {
            scratch_directory work;
            std::wstring target = work / L"out";
            recording_progress progress;
            // For -1 the flag is set before the call, and the hook below finds no position to
            // match.
            progress.canceled = c.cancel_at < 0;
            progress.on_cancel_check = [&](int position) {
                // The flag is raised inside the check and must count for that same check. If it
                // took effect one check later, the case 1 would also leave beta.
                if (position == c.cancel_at) progress.canceled = true;
            };
            bool done = extract(source, beta_alpha_gamma(), target, &progress, work);
            EXPECT_EQ(done, source == from::memory);  // the memory variant reports nothing
            EXPECT_EQ(list_tree(target), c.extracted) << c.cancel_at;
            // A canceled unpacking never shows the bar's end.
            EXPECT_TRUE(progress.positions.empty() ||
                        progress.positions.back() < torv::progress_meter::range);
        }
    }
}

TEST(extraction, read_only_file_of_the_same_path_is_replaced) {
    for (from source : both_sources) {
        scratch_directory work;
        std::wstring target = work / L"out";
        CreateDirectoryW(target.c_str(), nullptr);
        // The lower-case name is deliberate data: the archive holds Alpha, which is the same file
        // to Windows, so the entry has to land on this one.
        ASSERT_TRUE(write_file(target + L"\\alpha", "old", 3));
        // Both attributes matter. Windows denies writing to a read-only file, and CREATE_ALWAYS
        // also fails on a hidden file when the caller does not ask for that attribute.
        SetFileAttributesW((target + L"\\alpha").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
        EXPECT_TRUE(extract(source, beta_alpha_gamma(), target, nullptr, work));
        EXPECT_EQ(file_text(target + L"\\alpha"), "a");
    }
}

// Covers both ways a zip marks a file read-only, directories with and without an entry of their
// own, and the stored time.
TEST(extraction, stored_time_attributes_and_directories_are_applied) {
    zip_item read_only;
    read_only.name = "sub/locked.txt";
    read_only.data = "locked";
    // Here the attributes are plain Windows file attributes in the low bits, unlike the Unix modes
    // below.
    read_only.external_attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE;
    zip_item unix_read_only;
    unix_read_only.name = "unix.txt";
    unix_read_only.version_made_by = 0x031E;
    // The Unix mode sits in the upper 16 bits. 0444 has no write bit, so the file is expected to
    // be read-only.
    unix_read_only.external_attributes = 0100444u << 16;
    // Copies the Unix maker version too, so this item differs from the one above in name and mode:
    // 0644 lets the owner write, and the file must stay writable.
    zip_item writable = unix_read_only;
    writable.name = "plain.txt";
    writable.external_attributes = 0100644u << 16;
    // There is no entry for sub/, so that directory has to come from the path of locked.txt. The
    // single entry a/b/c/ has to make three directories.
    std::vector<std::uint8_t> zip = zip_builder()
                                        .add(read_only)
                                        .add(unix_read_only)
                                        .add(writable)
                                        .add("empty dir/")
                                        .add("a/b/c/")
                                        .build();
    for (from source : both_sources) {
        scratch_directory work;
        std::wstring target = work / L"out";
        ASSERT_TRUE(extract(source, zip, target, nullptr, work));
        EXPECT_EQ(list_tree(target),
                  (std::set<std::wstring>{L"sub\\", L"sub\\locked.txt", L"unix.txt", L"plain.txt",
                                          L"empty dir\\", L"a\\", L"a\\b\\", L"a\\b\\c\\"}));
        struct {
            const wchar_t* name;
            bool read_only;
        } files[] = {{L"sub\\locked.txt", true}, {L"unix.txt", true}, {L"plain.txt", false}};
        for (const auto& f : files) {
            // For a missing file this call returns a value with all bits set, which would look
            // read-only; the listing above is what shows that the files exist.
            DWORD attributes = GetFileAttributesW((target + L"\\" + f.name).c_str());
            EXPECT_EQ((attributes & FILE_ATTRIBUTE_READONLY) != 0, f.read_only) << f.name;
        }
        // 2020-05-06 07:06:10 local time, as the archive stores it.
        WIN32_FILE_ATTRIBUTE_DATA data;
        ASSERT_TRUE(GetFileAttributesExW((target + L"\\plain.txt").c_str(), GetFileExInfoStandard, &data));
        FILETIME local;
        SYSTEMTIME time;
        // File times are kept in UTC, while a zip stores local time without a zone, so the value
        // is turned back to local time before its parts are compared.
        FileTimeToLocalFileTime(&data.ftLastWriteTime, &local);
        FileTimeToSystemTime(&local, &time);
        EXPECT_EQ(time.wYear, 2020);
        EXPECT_EQ(time.wMonth, 5);
        EXPECT_EQ(time.wDay, 6);
        EXPECT_EQ(time.wHour, 7);
        EXPECT_EQ(time.wMinute, 6);
        // The zip time format counts seconds in steps of two, so an even value such as 10 survives
        // unchanged.
        EXPECT_EQ(time.wSecond, 10);
    }
}

TEST(extraction, archives_of_real_tools_are_extracted_whole) {
    // Every archive in this list holds the same tree, so one set of expected files serves them
    // all.
    const char* fixtures[] = {"zip_deflated.zip",    "zip_stored.zip",  "zip_no_directories.zip",
                              "zip_descriptors.zip", "zip_zip64.zip",   "py_stored.zip",
                              "py_deflated.zip",     "py_streamed.zip", "py_zip64.zip",
                              "zstd_tool.zip"};
    const wchar_t* files[] = {L"Alpha.txt", L"beta.txt", L"empty.txt", L"docs\\readme.txt",
                              L"docs\\deep\\mixed.bin"};
    for (const char* name : fixtures) {
        SCOPED_TRACE(name);
        scratch_directory work;
        std::wstring target = work / L"out";
        ASSERT_TRUE(torv::extract_archive(fixture_file(name).c_str(), target.c_str(), nullptr));
        for (const wchar_t* file : files) {
            // The expected bytes come from the unpacked tree among the fixtures, not from another
            // extraction.
            std::wstring original = fixture_file("tree") + L"\\" + file;
            EXPECT_EQ(read_file(target + L"\\" + file), read_file(original));
        }
        EXPECT_EQ(list_tree(target).size(), 7u);
    }
    scratch_directory work;
    ASSERT_TRUE(torv::extract_archive(fixture_file("py_utf8.zip").c_str(), work.path().c_str(), nullptr));
    // The literal is split because a hex escape takes in all hex digits that follow: written
    // together, \x9F and the letter e would become one escape, 9FE.
    EXPECT_EQ(file_text(work / L"Gr\u00fc\u00dfe\\na\u00efve.txt"),
              "Gr\xC3\xBC\xC3\x9F"
              "e\n");
    EXPECT_EQ(file_text(work / L"\u65e5\u672c\u8a9e.txt"), "nihongo\n");
}

TEST(extraction, missing_arguments_and_unreadable_archives_fail) {
    scratch_directory work;
    std::wstring target = work / L"out";
    std::wstring missing = work / L"missing.zip";
    // Each of these calls has one thing wrong, so the failure can be put down to that argument.
    EXPECT_FALSE(torv::extract_archive(nullptr, target.c_str(), nullptr));
    EXPECT_FALSE(torv::extract_archive(fixture_file("zip_stored.zip").c_str(), nullptr, nullptr));
    EXPECT_FALSE(torv::extract_archive(missing.c_str(), target.c_str(), nullptr));
    EXPECT_FALSE(torv::extract_archive(work.path().c_str(), target.c_str(), nullptr));  // a directory
    // These calls return nothing, so the listing at the end is their check.
    torv::extract_memory_archive(nullptr, 10, target.c_str(), nullptr);
    torv::extract_memory_archive("PK", 0, target.c_str(), nullptr);
    torv::extract_memory_archive("PK", 2, nullptr, nullptr);
    // Lists work rather than the target: none of the calls above may even have made the directory
    // out.
    EXPECT_EQ(list_tree(work.path()), (std::set<std::wstring>{}));
}

// Two files declaring 2^63 bytes each: a sum that wrapped would be 0 and
// fit anywhere. Nothing is written, and the prompt's text says why.
TEST(extraction, declared_sizes_that_would_wrap_do_not_fit_any_volume) {
    zip_item half;
    half.zip64 = true;
    // Needs the 64-bit size fields, hence zip64 above. The sum of both is 2^64, one more than a
    // 64-bit integer can hold.
    half.declared_size = std::uint64_t{1} << 63;
    half.name = "a.bin";
    zip_item other = half;
    other.name = "b.bin";
    std::vector<std::uint8_t> zip = zip_builder().add(half).add(other).build(true);
    for (from source : both_sources) {
        scratch_directory work;
        std::wstring target = work / L"out";
        ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
        std::wstring shortage;
        // Calls the entry points directly, because extract() has no parameter for the shortage
        // text.
        if (source == from::file) {
            std::wstring archive = work / L"archive.zip";
            ASSERT_TRUE(write_file(archive, zip.data(), zip.size()));
            EXPECT_FALSE(
                torv::extract_archive(archive.c_str(), (target + L"\\").c_str(), nullptr, &shortage));
            // 2^64 bytes divided by 2^20 are 2^44 = 17592186044416 MB. rfind with position 0 tests
            // the beginning alone; what follows the comma is not compared, as it may differ from
            // one machine to the next.
            EXPECT_EQ(shortage.rfind(L"needs 17592186044416 MB, ", 0), 0u) << shortage;
        } else {
            torv::extract_memory_archive(zip.data(), static_cast<unsigned>(zip.size()),
                                         (target + L"\\").c_str(), nullptr);
        }
        EXPECT_EQ(list_tree(target), (std::set<std::wstring>{}));
    }
}

TEST(extraction, damaged_entry_stops_and_keeps_the_entries_before_it) {
    std::vector<std::uint8_t> zip = zip_builder()
                                        .add("a.txt", "first")
                                        .add("b.txt", std::string(5000, 'b'), true)
                                        .add("c.txt", "third")
                                        .build();
    // A byte of b.txt's deflated data.
    const std::size_t b_data = 30 + 5 + 5 + 30 + 5 + 3;
    // Flips bits in place, so the length and the offsets of the other entries stay valid and the
    // damage is confined to b.txt.
    zip[b_data] ^= 0x5A;
    for (from source : both_sources) {
        scratch_directory work;
        std::wstring target = work / L"out";
        bool done = extract(source, zip, target, nullptr, work);
        EXPECT_EQ(done, source == from::memory);  // the memory variant reports nothing
        // No part of b.txt may remain, and c.txt must not be written although it is intact.
        EXPECT_EQ(list_tree(target), (std::set<std::wstring>{L"a.txt"}));
    }
}

TEST(extraction, entries_that_escape_the_target_stop_extraction_and_write_nothing_outside) {
    using namespace std::string_literals;
    std::string deep;  // 32,000 components: once a stack overflow
    // 64,000 characters, and 64,001 with the final x: still within the 65,535 that the 16-bit name
    // length of a zip can express.
    for (int i = 0; i < 32000; ++i) deep += "a/";
    // The s suffix matters for the names with a NUL inside: a plain literal would be cut there
    // when converted to std::string, and "..\0/" would be tested as "..". The list mixes steps to
    // the parent with both slashes, rooted, drive and network paths, a stream name, device names
    // and a control character.
    const std::string attacks[] = {"../x", "..\\x", "a/../../x", "C:\\x", "\\\\server\\share\\x", "x:stream",
                                   "/abs", "sub/nul.txt", "..\\..\\..\\x",
                                   // Every system call stops at the NUL: "..\0/" was the parent directory.
                                   "..\0/"s, "a\0..\\..\\x"s, "ctl\x01", "COM\xC2\xB9", "sub/lpt\xC2\xB2.txt",
                                   deep + "x"};
    for (from source : both_sources) {
        for (const std::string& attack : attacks) {
            // Keeps the name of 64,001 characters out of the failure messages.
            SCOPED_TRACE(attack.substr(0, 40));
            scratch_directory work;
            // Two levels below work, so a file written one or two steps above the target still
            // shows up in the listing of work.
            std::wstring target = work / L"in\\out";
            zip_item hostile;
            hostile.name = attack;
            hostile.data = "evil";
            hostile.flags = 0x0800;  // the name is UTF-8
            // '!' sorts before the first character of each name in the list and "zz" after it. The
            // first entry is therefore written before the bad name has its turn, and a missing zz
            // shows that extraction stopped instead of skipping it.
            std::vector<std::uint8_t> zip =
                zip_builder().add("!first.txt", "1").add(hostile).add("zz", "z").build();
            bool done = extract(source, zip, target, nullptr, work);
            EXPECT_EQ(done, source == from::memory);  // the memory variant reports nothing
            EXPECT_EQ(list_tree(target), (std::set<std::wstring>{L"!first.txt"}));
            std::set<std::wstring> around = {L"in\\", L"in\\out\\", L"in\\out\\!first.txt"};
            if (source == from::file) around.insert(L"archive.zip");
            EXPECT_EQ(list_tree(work.path()), around);
            // An absolute path would land outside work, where the listings cannot see it.
            EXPECT_FALSE(torv::file_exists(L"C:\\x"));
        }
    }
}

// Two entries that name one file: refused before anything is written.
TEST(extraction, entries_naming_the_same_file_extract_nothing) {
    for (from source : both_sources) {
        // One scratch directory serves all the pairs: nothing may be written, so anything left by
        // one pair would also fail those after it.
        scratch_directory work;
        std::wstring target = work / L"out";
        // The pairs differ by ASCII case, by the case of accented Latin and of Cyrillic letters,
        // and by a trailing dot on the file name or on a directory in the path, which Windows
        // drops.
        for (const auto& twins : std::vector<std::pair<std::string, std::string>>{
                 {"Same.txt", "same.TXT"},
                 {"\xC3\x89t\xC3\xA9.txt", "\xC3\xA9t\xC3\xA9.txt"},
                 {"\xD0\x90.dll", "\xD0\xB0.dll"},
                 {"a.txt", "a.txt."},
                 {"dir./x", "dir/x"},
             }) {
            SCOPED_TRACE(twins.second);
            // !first.txt clashes with nothing and comes first in name order. Its absence
            // afterwards shows that the clash was found before the first write, not on reaching
            // the second twin.
            torv_test::zip_item first{"!first.txt", "1"}, one{twins.first, "a"}, two{twins.second, "b"};
            first.flags = one.flags = two.flags = 0x0800;  // names in UTF-8
            std::vector<std::uint8_t> zip = zip_builder().add(first).add(one).add(two).build();
            bool done = extract(source, zip, target, nullptr, work);
            // The memory variant yields true in either case, so its refusal shows in the listing
            // alone.
            if (source == from::file) {
                EXPECT_FALSE(done);
            }
            EXPECT_EQ(list_tree(target), std::set<std::wstring>{});
        }
    }
}

// Directories are made in a loop, each one inside the target; what the
// system cannot make ends the extraction there.
TEST(extraction, a_deep_directory_entry_ends_inside_the_target) {
    std::string deep;
    // 125 components of two characters make 250, already more than the 248 that CreateDirectoryW
    // accepts by default, before the target is put in front.
    for (int i = 0; i < 125; ++i) deep += "d/";
    for (from source : both_sources) {
        scratch_directory work;
        std::wstring target = work / L"in\\out";
        std::vector<std::uint8_t> zip = zip_builder().add(deep).add("zz", "z").build();
        // The result is not checked, because how far the chain gets depends on the length of the
        // scratch path and on the system's support for long paths. What counts is where the
        // directories are.
        extract(source, zip, target, nullptr, work);
        for (const std::wstring& path : list_tree(work.path()))
            EXPECT_TRUE(path == L"archive.zip" || path == L"in\\" || path.compare(0, 7, L"in\\out\\") == 0)
                << std::string(path.begin(), path.begin() + std::min<size_t>(path.size(), 40));
    }
}

TEST(extraction, more_than_65535_entries_are_all_extracted) {
    zip_builder builder;
    // With zz.txt there are 70,001 entries; a count cut to 16 bits would be 4,465. Repeating one
    // directory is accepted, unlike two entries for one file, and keeps the disk work small.
    for (int i = 0; i < 70000; ++i) builder.add("d/");
    builder.add("zz.txt", "last");
    std::vector<std::uint8_t> zip = builder.build(true);
    scratch_directory work;
    recording_progress progress;
    torv::extract_memory_archive(zip.data(), static_cast<unsigned>(zip.size()), work.path().c_str(),
                                 &progress);
    EXPECT_EQ(progress.ranges, (std::vector<int>{torv::progress_meter::range}));
    EXPECT_EQ(progress.positions.back(), torv::progress_meter::range);
    // zz.txt is last in name order, so its presence shows that the loop got past all the
    // directories.
    EXPECT_EQ(file_text(work / L"zz.txt"), "last");
}

TEST(extraction_trace, lines_of_failures) {
    trace_log trace;
    ASSERT_TRUE(trace.available()) << "the trace log wrote no file";
    scratch_directory work;
    std::wstring target = work / L"out";
    std::wstring missing = work / L"missing.zip";
    std::wstring archive = work / L"bad.zip";
    std::vector<std::uint8_t> attack = zip_builder().add("../x", "evil").build();
    ASSERT_TRUE(write_file(archive, attack.data(), attack.size()));
    recording_progress canceled;
    // Set before the call, so extraction ends at its first check and the trace ends in "canceled".
    canceled.canceled = true;
    std::wstring good = fixture_file("zip_stored.zip");
    // The expected lines are a heading, the archive path, the target and the outcome. A null path
    // is noted and the call still goes on to the missing-file line, while a null target ends it at
    // once. The pointers borrow from the strings above, which have to outlive the loop.
    struct {
        const wchar_t* path;
        const wchar_t* target;
        torv::progress* progress;
        std::vector<std::wstring> lines;
    } cases[] = {
        {nullptr,
         target.c_str(),
         nullptr,
         {L"extract archive", L"empty archive path...", target, L"archive file doesn't exist"}},
        {good.c_str(), nullptr, nullptr, {L"extract archive", good, L"empty target directory..."}},
        {missing.c_str(),
         target.c_str(),
         nullptr,
         {L"extract archive", missing, target, L"archive file doesn't exist"}},
        {good.c_str(), target.c_str(), &canceled, {L"extract archive", good, target, L"canceled"}},
        {archive.c_str(),
         target.c_str(),
         nullptr,
         {L"extract archive", archive, target, L"CZipException handled: ",
          L"unsafe path in archive (parent directory): ../x"}},
    };
    for (const auto& c : cases) {
        // Drops the lines of the case before, so the comparison below sees one call.
        trace.mark();
        EXPECT_FALSE(torv::extract_archive(c.path, c.target, c.progress));
        EXPECT_EQ(trace.lines_since_mark(), c.lines);
    }
    // A directory as the archive: found, but it does not open.
    trace.mark();
    EXPECT_FALSE(torv::extract_archive(work.path().c_str(), target.c_str(), nullptr));
    std::vector<std::wstring> lines = trace.lines_since_mark();
    // The heading, the path, the target and two lines for the exception. An ASSERT, because
    // lines[3] and lines[4] are read next.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], L"CZipException handled: ");
    // Compares the beginning of the message and leaves its ending open.
    EXPECT_EQ(lines[4].find(L"cannot open archive"), 0u) << lines[4];

    trace.mark();
    torv::extract_memory_archive(attack.data(), static_cast<unsigned>(attack.size()), target.c_str(),
                                 nullptr);
    // The heading differs from that of the file variant and no archive path follows it, so the
    // target is already the second line.
    EXPECT_EQ(trace.lines_since_mark(),
              (std::vector<std::wstring>{L"extract in-memory archive", target, L"CZipException handled: ",
                                         L"unsafe path in archive (parent directory): ../x"}));
}

namespace {

// Forty files of 40 KB, mostly deflated, named so that the name order is
// the order of their numbers.
std::vector<std::uint8_t> forty_files(std::vector<std::string>& texts) {
    zip_builder builder;
    for (int i = 0; i < 40; ++i) {
        std::string text(40000, static_cast<char>('a' + i % 26));
        // Puts a digit at every seventh place, shifted by the file number, so files with the same
        // letter still differ: f00 and f26 are both made of 'a' but begin with 0 and 6. Contents
        // swapped between workers would be noticed.
        for (std::size_t k = 0; k < text.size(); k += 7) text[k] = static_cast<char>('0' + (i + k) % 10);
        char name[16];
        // Two digits keep name order and number order the same; without the zero, f10 would sort
        // before f2.
        std::snprintf(name, sizeof name, "f%02d.txt", i);
        // Every fifth file, from f00 on, is stored and the others are deflated, so both kinds are
        // mixed in the order.
        builder.add(name, text, i % 5 != 0);
        // Callers use the file number as the index, so texts has to be empty on entry.
        texts.push_back(text);
    }
    return builder.build();
}

// The names of f00 up to count - 1; a count of 0 gives the empty set, which is the state expected
// before the first entry.
std::set<std::wstring> first_files(int count) {
    std::set<std::wstring> names;
    for (int i = 0; i < count; ++i) {
        wchar_t name[16];
        std::swprintf(name, 16, L"f%02d.txt", i);
        names.insert(name);
    }
    return names;
}

}  // namespace

TEST(parallel_extraction, a_cancel_or_a_failure_leaves_only_the_whole_files_before_it) {
    std::vector<std::string> texts;
    const std::vector<std::uint8_t> zip = forty_files(texts);
    std::vector<std::uint8_t> damaged = zip;
    {
        // f25.txt's data (deflated: 25 % 5 != 0).
        torv::zip::memory_source source(zip.data(), zip.size());
        torv::zip::archive archive(source);
        std::uint32_t index = 0;
        ASSERT_TRUE(archive.find("f25.txt", index));
        // Skips the 30-byte local header and the 7 characters of f25.txt, then goes 50 bytes into
        // the data. The offset is looked up instead of summed, as the deflated sizes before it are
        // not known here.
        damaged[archive.at(index).local_header_offset + 30 + 7 + 50] ^= 0x77;
    }
    struct {
        const char* what;
        const std::vector<std::uint8_t>* zip;
        int cancel_at;  // -1: none
        int kept;       // files left, in name order
        bool completes;
    } cases[] = {
        {"whole", &zip, -1, 40, true},
        {"cancel at 13", &zip, 13, 13, false},
        {"cancel at 1", &zip, 1, 1, false},
        {"failure at 25", &damaged, -1, 25, false},
    };
    // The outcome must not depend on the number of workers: each case is held to the same files
    // with 1 as with 8.
    for (unsigned workers : {1u, 2u, 4u, 8u}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", workers " + std::to_string(workers));
            scratch_directory work;
            std::wstring target = work / L"out";
            recording_progress progress;
            // Runs before each entry. With several workers later files may already be inflated,
            // yet the target has to hold exactly the first position files at that moment.
            progress.on_cancel_check = [&](int position) {
                if (position == c.cancel_at) progress.canceled = true;
                // Entries appear only in their turn.
                EXPECT_EQ(list_tree(target), first_files(position));
            };
            torv::zip::memory_source source(c.zip->data(), c.zip->size());
            torv::zip::archive archive(source);
            bool completed = false, failed = false;
            // extract_entries reports a cancel by returning false and a damaged entry by throwing,
            // so the two are recorded apart.
            try {
                completed = torv::zip::extract_entries(archive, target.c_str(), &progress, workers);
            } catch (const torv::zip::error&) {
                failed = true;
            }
            EXPECT_EQ(completed, c.completes);
            EXPECT_EQ(failed, c.zip == &damaged);
            EXPECT_EQ(list_tree(target), first_files(c.kept));
            for (int i = 0; i < c.kept; ++i) {
                wchar_t name[16];
                std::swprintf(name, 16, L"\\f%02d.txt", i);
                EXPECT_EQ(file_text(target + name), texts[i]) << i;
            }
            // Nothing staged is left beside the target.
            std::set<std::wstring> around = {L"out\\"};
            // Rebuilds the full listing of work, so a temporary file left next to out or inside it
            // would be one entry too many.
            for (const std::wstring& name : first_files(c.kept)) around.insert(L"out\\" + name);
            EXPECT_EQ(list_tree(work.path()), around);
        }
    }
}

TEST(parallel_extraction, files_too_large_to_hold_and_directories_are_done_in_their_turn) {
    // 5 << 20 is 5,242,880 characters.
    const std::string large(5 << 20, 'L');  // above what workers inflate ahead
    std::vector<std::uint8_t> zip = zip_builder()
                                        .add("a.txt", "first", true)
                                        .add("b/")
                                        .add("b/large.bin", large, true)
                                        .add("c.txt", std::string(3000, 'c'), true)
                                        .add("d.txt", "last")
                                        .build();
    scratch_directory work;
    std::wstring target = work / L"out";
    recording_progress progress;
    std::vector<std::set<std::wstring>> seen;
    progress.on_cancel_check = [&](int) { seen.push_back(list_tree(target)); };
    torv::zip::memory_source source(zip.data(), zip.size());
    torv::zip::archive archive(source);
    EXPECT_TRUE(torv::zip::extract_entries(archive, target.c_str(), &progress, 4));
    // The order is a.txt, b/, b/large.bin, c.txt, d.txt, so seen[2] is taken just before the large
    // file and seen[3] just after it.
    ASSERT_EQ(seen.size(), 5u);  // asked before each entry
    // Neither a partly written large.bin nor c.txt may show here, although another worker could
    // have finished c.txt by now.
    EXPECT_EQ(seen[2], (std::set<std::wstring>{L"a.txt", L"b\\"}));
    EXPECT_EQ(seen[3], (std::set<std::wstring>{L"a.txt", L"b\\", L"b\\large.bin"}));
    EXPECT_EQ(file_text(target + L"\\b\\large.bin"), large);
    EXPECT_EQ(file_text(target + L"\\c.txt"), std::string(3000, 'c'));
    EXPECT_EQ(file_text(target + L"\\d.txt"), "last");
}

// zstd entries on disk: small ones decoded by the workers into their
// buffers, a large one streamed to its file in its turn.
TEST(parallel_extraction, zstd_entries_small_and_large_are_written_whole) {
    std::string large;
    // Has to reproduce, byte for byte, the text that zstd_large.zst was packed from. A change to
    // this loop or to the size below needs a new fixture.
    for (int i = 0; large.size() < (5u << 20); ++i) large += "large line " + std::to_string(i % 977) + "\n";
    // The loop ends with a whole line, at or past 5 MiB, so the last line is cut to reach that
    // size exactly.
    large.resize(5 << 20);
    const std::vector<std::uint8_t> frames = read_file(fixture_file("zstd_large.zst"));
    const std::vector<std::uint8_t> readme_frame = read_file(fixture_file("zstd_readme.zst"));
    const std::vector<std::uint8_t> readme = read_file(fixture_file("tree") + L"\\docs\\readme.txt");
    zip_item big, small;
    big.name = "large.txt";
    big.data = large;
    big.packed_method = torv::zip::method_zstd;
    // The frame goes into the archive as it is, already compressed, while data holds the text
    // expected after decoding.
    big.packed.assign(frames.begin(), frames.end());
    small.name = "readme.txt";
    small.data.assign(readme.begin(), readme.end());
    small.packed_method = torv::zip::method_zstd;
    small.packed.assign(readme_frame.begin(), readme_frame.end());
    // In name order the large entry stands between the two small ones, so a streamed file has to
    // take its turn among buffered ones.
    std::vector<std::uint8_t> zip = zip_builder().add("a.txt", "first", true).add(big).add(small).build();
    // One worker and several have to give the same files.
    for (unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(workers);
        scratch_directory work;
        std::wstring target = work / L"out";
        torv::zip::memory_source source(zip.data(), zip.size());
        torv::zip::archive archive(source);
        EXPECT_TRUE(torv::zip::extract_entries(archive, target.c_str(), nullptr, workers));
        EXPECT_EQ(file_text(target + L"\\large.txt"), large);
        EXPECT_EQ(file_text(target + L"\\readme.txt"), small.data);
        EXPECT_EQ(file_text(target + L"\\a.txt"), "first");
    }
}

// "same.txt." is the file "same.txt" to the system: such an archive is
// refused when it is opened, before any worker could write either entry.
TEST(parallel_extraction, entries_that_reach_the_same_file_are_refused_before_any_worker_starts) {
    // The two entries differ in content and in length, 20,000 against 30,000 characters, so this
    // is no harmless repeat of one file.
    std::vector<std::uint8_t> zip = zip_builder()
                                        .add("same.txt", std::string(20000, '1'), true)
                                        .add("same.txt.", std::string(30000, '2'), true)
                                        .add("z.txt", "z")
                                        .build();
    torv::zip::memory_source source(zip.data(), zip.size());
    // The constructor itself has to throw; no target is named and extract_entries is not called.
    EXPECT_THROW(torv::zip::archive archive(source), torv::zip::error);
}

TEST(parallel_extraction, the_environment_can_set_the_number_of_workers) {
    // The default is the number of processors, at most 8: 4 processors give 4 workers, 16 give 8.
    const unsigned usual = std::min(torv::zip::processor_count(), 8u);
    // Whole numbers from 1 to 8 are taken as they are. Numbers outside that range and text with
    // anything after the digits, such as 2x, fall back to the default instead of being cut to fit.
    struct {
        const wchar_t* value;  // null: not set
        unsigned workers;
    } cases[] = {{nullptr, usual}, {L"1", 1},      {L"3", 3},    {L"8", 8},     {L"0", usual},
                 {L"9", usual},    {L"2x", usual}, {L"", usual}, {L"-1", usual}};
    for (const auto& c : cases) {
        // A null value deletes the variable. The expected count changes with each case inside one
        // process, so extraction_workers has to read the environment on every call and not keep an
        // earlier answer.
        SetEnvironmentVariableW(L"TORV_EXTRACTION_WORKERS", c.value);
        EXPECT_EQ(torv::zip::extraction_workers(), c.workers) << (c.value != nullptr ? "set" : "not set");
    }
    // The variable belongs to the whole process, so it is removed for the tests that run later.
    // The loop uses EXPECT, not ASSERT, so a failed case still gets here.
    SetEnvironmentVariableW(L"TORV_EXTRACTION_WORKERS", nullptr);
}
