/*
 * Tests how files are read out of a content archive and how archives nested inside it are unpacked
 * into a working directory. A test builds zip bytes, puts them behind a meta_data object, either
 * in memory or in a packed file on disk, and then reads a file by name or passes an "extract" node
 * to the nested archive callback. The outcome is judged by the returned bytes, the tree left on
 * disk, the flags in the context, the trace lines and the recorded bar positions. Damage is placed
 * by counting bytes from the start of a zip, so those offsets depend on the names and data of the
 * entries before them.
 */
#include "archive/memory_archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "archive/archive_support.h"
#include "interfaces/progress_meter.h"
#include "package/archive_files.h"
#include "package/meta_data.h"
#include "package/pe_fixture.h"
#include "support/solid_builder.h"
#include "support/zip_builder.h"

using namespace torv;
using namespace torv_test;
using torv_test::solid_entry_data;

namespace {

// A meta description whose content archive holds the given bytes.
void set_content_archive(meta_data& meta, const std::vector<std::uint8_t>& zip) {
    // The vector passed in is often a temporary that ends with the calling statement, so the
    // archive gets its own buffer with a copy of the bytes.
    auto buffer = allocator::make_array<std::uint8_t>(zip.size());
    std::memcpy(buffer.get(), zip.data(), zip.size());
    meta.content_archive = allocator::make_object<meta_file>(buffer, static_cast<std::uint32_t>(zip.size()));
}

// An "extract" element with its text.
class text_node final : public xml::node {
public:
    // The node keeps its own copy of the text, so the pointer that text() returns stays valid as
    // long as the node lives. Attributes, xml and child selection answer null or false.
    explicit text_node(std::wstring text) : value(std::move(text)) {}
    const wchar_t* name() override { return L"extract"; }
    const wchar_t* attribute(const wchar_t*) override { return nullptr; }
    const wchar_t* text() override { return value.c_str(); }
    const wchar_t* xml() override { return nullptr; }
    bool enum_attributes(xml::attribute_callback, void*) override { return false; }
    bool select(const wchar_t*, xml::node_callback, void*) override { return false; }

private:
    std::wstring value;
};

xml::node_ptr extract_node(const wchar_t* text) { return allocator::make_object<text_node>(text); }

// Built from the range and not from a C string, so 0 bytes inside the data survive.
std::string as_string(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

TEST(read_archive_file, finds_full_stored_paths_without_ascii_case) {
    meta_data meta;
    // The PNG data has a 0 byte in the middle, so its length is given as 6; taken as a plain C
    // string it would end after 4 bytes.
    set_content_archive(meta, zip_builder()
                                  .add("l10n/Catalog.xml", "<catalog/>", true)
                                  .add("empty.txt")
                                  .add("dir/")
                                  .add("splash.png", std::string("\x89PNG\0\x01", 6))
                                  .build());
    struct {
        const wchar_t* name;
        const char* data;  // null: an empty result
        unsigned size;     // size out afterwards (preset to 77)
    } cases[] = {
        {L"l10n/Catalog.xml", "<catalog/>", 10},
        {L"L10N/CATALOG.xml", "<catalog/>", 10},
        {L"Catalog.xml", nullptr, 77},  // the file name alone is not the stored path
        {L"missing.txt", nullptr, 77},
        {L"empty.txt", nullptr, 0},  // "Zero file size"
        {L"dir/", nullptr, 77},
        {nullptr, nullptr, 77},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : L"(null)");
        // The preset 77 tells two empty results apart: a file that is not found leaves the size
        // alone, while an entry of zero length sets it to 0. Both return a null pointer.
        unsigned size = 77;
        allocator::counted_ptr<std::uint8_t> data = meta.read_archive_file(c.name, &size);
        EXPECT_EQ(size, c.size);
        if (c.data == nullptr) {
            EXPECT_FALSE(data);
            continue;
        }
        ASSERT_TRUE(data);
        EXPECT_STREQ(reinterpret_cast<const char*>(data.get()), c.data);  // ends in a 0 byte
    }
    unsigned size = 0;
    allocator::counted_ptr<std::uint8_t> png = meta.read_archive_file(L"splash.png", &size);
    ASSERT_TRUE(png);
    EXPECT_EQ(size, 6u);
    // Seven bytes are compared although the size is 6: the seventh is the 0 that follows the data,
    // and it must be there for binary files too.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(png.get()), 7), std::string("\x89PNG\0\x01\0", 7));
}

TEST(read_archive_file, nothing_without_a_readable_content_archive) {
    meta_data none;
    unsigned size = 5;
    EXPECT_FALSE(none.read_archive_file(L"a", &size));
    EXPECT_EQ(size, 5u);

    std::vector<std::uint8_t> damaged = zip_builder().add("a", "text that is here").build();
    // A local header takes 30 bytes and the name "a" one more, so this hits the third byte of the
    // data. The entry is stored, not deflated, so the changed byte still reads as data and the CRC
    // is what gives it away.
    damaged[30 + 1 + 2] ^= 0x40;  // data: the CRC no longer matches
    std::vector<std::uint8_t> truncated = zip_builder().add("a", "x").build();
    // The end record of a zip without a comment takes 22 bytes, so cutting 30 removes it and the
    // tail of the central directory before it. The archive then can't be opened, whereas the
    // damaged one above opens and fails on its data.
    truncated.resize(truncated.size() - 30);
    for (const auto& zip : {damaged, truncated, std::vector<std::uint8_t>(64, 'x')}) {
        meta_data meta;
        set_content_archive(meta, zip);
        EXPECT_FALSE(meta.read_archive_file(L"a", &size));
    }
}

// A nested archive that is missing or damaged stops the unpacking (true),
// and says so; an empty one holds nothing and lets it go on.
TEST(nested_archives, a_missing_or_damaged_one_stops_the_unpacking) {
    std::vector<std::uint8_t> first =
        zip_builder().add("one.txt", "1").add("two.txt", std::string(3000, '2'), true).build();
    // Counted through the first entry (30 header, 7 name, 1 data) and the second one's header and
    // name (30 + 7), data of two.txt begins at 75; the changed byte is at 79. The entry one.txt
    // before it stays intact.
    first[30 + 7 + 1 + 30 + 7 + 4] ^= 0x33;  // in two.txt's data
    std::vector<std::uint8_t> second = zip_builder().add("sub/three.txt", "3").build();
    std::string first_text(first.begin(), first.end()), second_text(second.begin(), second.end());
    meta_data meta;
    set_content_archive(meta, zip_builder()
                                  .add("first.zip", first_text)
                                  .add("Packages/Second.zip", second_text, true)
                                  .add("empty.zip")
                                  .build());
    std::wstring target = meta.working_directory();
    ASSERT_FALSE(target.empty());
    recording_progress progress;
    // The names are matched without case, as "packages/second.zip" shows for an entry stored as
    // "Packages/Second.zip".
    struct {
        const wchar_t* name;
        bool fails;
    } cases[] = {
        {L"empty.zip", false}, {L"packages/second.zip", false}, {L"missing.zip", true}, {L"first.zip", true}};
    for (const auto& c : cases) {
        // A new context for each case keeps a failure from carrying over into the next one, and
        // gives each case a fresh bar.
        nested_archive_context context{&meta, &progress};
        EXPECT_EQ(nested_archive_callback(extract_node(c.name), &context), c.fails) << c.name;
        EXPECT_EQ(context.failed, c.fails) << c.name;
        EXPECT_FALSE(context.canceled) << c.name;
    }
    // The folder of a nested archive inside the content archive does not show in the result:
    // second.zip lies under Packages, yet sub is made directly below the working directory. From
    // first.zip the intact one.txt stays, and the damaged two.txt is not left behind.
    EXPECT_EQ(list_tree(target), (std::set<std::wstring>{L"one.txt", L"sub\\", L"sub\\three.txt"}));
    EXPECT_EQ(as_string(read_file(target + L"\\sub\\three.txt")), "3");
    // A bar over the archives of each context, set when its first archive
    // is unpacked: here for second.zip's and first.zip's.
    EXPECT_EQ(progress.ranges, (std::vector<int>{torv::progress_meter::range, torv::progress_meter::range}));
    meta.made_working_directory().take_directory();
    remove_tree(target);
}

TEST(nested_archives, a_cancel_stops_the_unpacking) {
    std::vector<std::uint8_t> nested = zip_builder().add("a.txt", "a").add("b.txt", "b").build();
    std::string nested_text(nested.begin(), nested.end());
    meta_data meta;
    set_content_archive(meta, zip_builder().add("one.zip", nested_text).add("two.zip", nested_text).build());
    std::wstring target = meta.working_directory();
    recording_progress progress;
    // The hook must be in place before the callback runs. It raises the cancel in the middle of
    // one.zip, late enough for a.txt to be written and early enough that b.txt is not.
    progress.on_cancel_check = [&](int position) {
        if (position == 1) progress.canceled = true;
    };
    nested_archive_context context{&meta, &progress};
    // The cancel stops the select: later archives are not reached.
    EXPECT_TRUE(nested_archive_callback(extract_node(L"one.zip"), &context));
    // The callback returns true for a cancel as well as for a failure, so a caller has to look at
    // these two flags to tell them apart.
    EXPECT_TRUE(context.canceled);
    EXPECT_FALSE(context.failed);
    EXPECT_EQ(list_tree(target), (std::set<std::wstring>{L"a.txt"}));
    ASSERT_FALSE(progress.positions.empty());
    EXPECT_EQ(progress.positions.front(), 0);
    // A canceled run must not show a full bar, so the last position stays below the range.
    EXPECT_LT(progress.positions.back(), torv::progress_meter::range);
    meta.made_working_directory().take_directory();
    remove_tree(target);
}

namespace {

// The size of a file on disk now (also while it is written); 0 when absent.
std::uint64_t size_on_disk(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    // The high half is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
    // undefined.
    return (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

}  // namespace

// The bar of the nested-archive step: one range over every archive of the
// run, by bytes written, moving inside a file too large to hold, never
// back, and at its end when the last archive has ended; the archives
// themselves count only by what they unpack to (a deflated one is first
// inflated whole, which the bar does not count).
TEST(nested_archives, one_bar_over_all_of_them_by_bytes_also_inside_a_large_file) {
    const std::string large(6 << 20, 'L');  // streamed to its file, past what workers hold
    const std::string tail(2 << 20, 't');
    std::vector<std::uint8_t> first =
        zip_builder().add("setup.exe", std::string(4096, 's'), true).add("large.bin", large).build();
    std::vector<std::uint8_t> second = zip_builder().add("tail.bin", tail).build();
    meta_data meta;
    // One nested archive is stored and the other deflated, so the single bar has to run on across
    // both ways of reading them.
    set_content_archive(
        meta,
        zip_builder().add("first.zip", as_string(first)).add("second.zip", as_string(second), true).build());
    std::wstring target = meta.working_directory();
    ASSERT_FALSE(target.empty());
    recording_progress progress;
    // Pairs a position of the bar with the sizes the two big files had on disk at that moment, so
    // that the bar can be compared with real progress afterwards.
    struct seen_at {
        int position;
        std::uint64_t large, tail;
    };
    std::vector<seen_at> seen;
    // The sizes are taken inside the callback; read after the run, they would show the finished
    // files for each position.
    progress.on_position = [&](int position) {
        seen.push_back(
            {position, size_on_disk(target + L"\\large.bin"), size_on_disk(target + L"\\tail.bin")});
    };
    xml::node_ptr root =
        xml::load_text(L"<meta><extract>first.zip</extract><extract>second.zip</extract></meta>");
    ASSERT_TRUE(root);
    nested_archive_context context{&meta, &progress};
    context.meter.set_pause(0);  // every step
    unpack_nested_archives(root, context);
    EXPECT_FALSE(context.failed);
    EXPECT_FALSE(context.canceled);
    EXPECT_EQ(as_string(read_file(target + L"\\tail.bin")), tail);

    const int range = torv::progress_meter::range;
    EXPECT_EQ(progress.ranges, (std::vector<int>{range}));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(progress.positions.front(), 0);
    EXPECT_EQ(progress.positions.back(), range);
    EXPECT_TRUE(std::is_sorted(progress.positions.begin(), progress.positions.end()));
    // The total is 4096 + 6291456 + 2097152 = 8392704 bytes. With half of large.bin written, for
    // example, the bar should stand near 3145728 / 8392704, about 37 percent of the range.
    const double whole = 4096.0 + large.size() + tail.size();
    int inside_large = 0;
    for (const seen_at& s : seen) {
        // Counts readings taken while large.bin was partly written. A bar that moved just between
        // files would leave this at 0, and the check after the loop would fail.
        if (s.large > 0 && s.large < large.size()) ++inside_large;
        // The bar stands where the bytes on disk are (a block or a step behind).
        if (s.position < range - 1) {
            const double on_disk = (s.large + s.tail) / whole * range;
            // The expected position leaves out setup.exe, which the bar does count, so its 4096
            // bytes are part of the tolerance. The rest allows for one step of the meter and for
            // rounding.
            EXPECT_NEAR(s.position, on_disk, 4096.0 / whole * range + torv::progress_meter::step + 2)
                << s.large << " " << s.tail;
        }
    }
    EXPECT_GE(inside_large, 20);
    meta.made_working_directory().take_directory();
    remove_tree(target);
}

// A file read whole is held twice while it is used (bytes, then UTF-16):
// a declared size above the cap is refused before any buffer is made.
TEST(read_archive_file, files_read_whole_are_capped_at_8_mib) {
    trace_log trace;
    ASSERT_TRUE(trace.available()) << "the trace log wrote no file";
    // Fixes the limit at 8388608 bytes, so a change of the constant shows up here and not just as
    // shifted test data. Both entries are deflated runs of one letter, which keeps the archive
    // small although it declares more than 16 MiB.
    ASSERT_EQ(whole_file_limit, 8u << 20);
    meta_data meta;
    set_content_archive(meta, zip_builder()
                                  .add("at_cap.bin", std::string(whole_file_limit, 'a'), true)
                                  .add("above_cap.bin", std::string(whole_file_limit + 1, 'b'), true)
                                  .build());
    unsigned size = 0;
    allocator::counted_ptr<std::uint8_t> at_cap = meta.read_archive_file(L"at_cap.bin", &size);
    ASSERT_TRUE(at_cap);
    EXPECT_EQ(size, whole_file_limit);
    EXPECT_EQ(at_cap.get()[size - 1], 'a');
    // Marked after the successful read, so the lines checked below come from the refused one.
    trace.mark();
    size = 0;
    EXPECT_FALSE(meta.read_archive_file(L"above_cap.bin", &size));
    // A refused file still reports its declared size, 8388609 here, together with a null pointer.
    // A size other than 0 therefore does not mean that there is data; callers must test the
    // pointer.
    EXPECT_EQ(size, whole_file_limit + 1);
    std::vector<std::wstring> lines = trace.lines_since_mark();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], L"File too large to read whole: ");
    EXPECT_EQ(lines.back(), L"above_cap.bin");
}

TEST(read_archive_file_trace, lines_of_each_outcome) {
    trace_log trace;
    ASSERT_TRUE(trace.available()) << "the trace log wrote no file";
    meta_data meta;
    set_content_archive(meta, zip_builder().add("Text.txt", "t").add("zero").build());
    // These lines are expected again for each name, so every read in the loop opens the archive
    // anew.
    const std::vector<std::wstring> opening = {L"Zip buffer created", L"Opening in-mem archive",
                                               L"Looking for file:"};
    struct {
        const wchar_t* name;
        std::vector<std::wstring> tail;  // after "Reading file", name and the opening lines, name
    } cases[] = {
        {L"text.TXT", {L"Extracting file.", L"Done"}},
        {L"zero", {L"Extracting file.", L"Zero file size"}},
        {L"other", {L"Failed to find file in archive: ", L"other"}},
    };
    for (const auto& c : cases) {
        trace.mark();
        unsigned size = 0;
        meta.read_archive_file(c.name, &size);
        // The trace shows the name as it was asked for, such as "text.TXT", and not as it is
        // stored, "Text.txt".
        std::vector<std::wstring> expected = {L"Reading file", c.name};
        expected.insert(expected.end(), opening.begin(), opening.end());
        expected.push_back(c.name);
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(trace.lines_since_mark(), expected);
    }
    // A null progress is accepted: the callback then works without a bar.
    nested_archive_context context{&meta, nullptr};
    trace.mark();
    EXPECT_FALSE(nested_archive_callback(extract_node(L"zero"), &context));
    std::vector<std::wstring> nested = trace.lines_since_mark();
    // Stops the test before the fixed indexes below could reach past the end of a shorter trace.
    ASSERT_GE(nested.size(), 3u);
    EXPECT_EQ(nested[0], L"Processing nested archive");
    EXPECT_EQ(nested[1], L"zero");
    EXPECT_EQ(nested[2], L"Reading file");
    EXPECT_EQ(nested.back(), L"Zero file size");

    meta_data none;
    trace.mark();
    unsigned size = 0;
    none.read_archive_file(L"x", &size);
    EXPECT_EQ(trace.lines_since_mark(),
              (std::vector<std::wstring>{L"Reading file", L"x", L"Zip file is not loaded - unavailable"}));
}

namespace {

// A meta description whose content archive is read from a packed file on
// disk (scrambled, in place), as a run reads its own package.
struct packed_meta {
    // Members are destroyed in reverse order, so meta, with the content archive that reads from
    // the package file, is gone before the directory that holds this file. Swapping the two fields
    // would turn that around.
    scratch_directory work;
    meta_data meta;
    explicit packed_meta(const std::vector<std::uint8_t>& content) {
        std::string zip(content.begin(), content.end());
        torv_fixture::bytes file =
            torv_fixture::packed_file({{u"meta.xml", "<meta/>"}, {u"content.zip", zip}});
        std::wstring path = work / L"package.exe";
        // Plain EXPECT checks are used here because the fatal ASSERT macros return from the
        // function, which a constructor does not allow.
        EXPECT_TRUE(write_file(path, file.data(), file.size()));
        std::uint32_t length = 0;
        meta_storage storage(open_embedded_storage(path.c_str(), &length));
        EXPECT_EQ(storage.file_count(), 2u);
        // Index 1 is content.zip, the second file given to packed_file. The storage object ends
        // with this constructor, while the content archive taken from it goes on being used by the
        // tests.
        meta.content_archive = storage.file(1);
    }
    ~packed_meta() { remove_tree(meta.working_directory()); }
};

}  // namespace

TEST(nested_archives, stored_small_and_over_budget_ones_unpack_from_the_package_file) {
    const std::string big = noise(60000, 7), text(20000, 't');
    std::vector<std::uint8_t> nested = zip_builder()
                                           .add("big.bin", big, true)
                                           .add("dir/text.txt", text, true)
                                           .add("raw.bin", big.substr(0, 5000))
                                           .build();
    std::string nested_text(nested.begin(), nested.end());
    std::vector<std::uint8_t> content =
        zip_builder().add("stored.zip", nested_text).add("small.zip", nested_text, true).build();
    // The nested archive is over 4096 bytes in any case, since raw.bin alone is stored with 5000,
    // and its three files come to 85000 bytes, far below the 1 MiB budget. So the two budgets fall
    // on either side of its size.
    struct {
        const char* name;
        std::uint64_t budget;  // the over-budget case goes through a temporary file
    } cases[] = {{"stored.zip", 4096}, {"small.zip", 1 << 20}, {"small.zip", 4096}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " budget " + std::to_string(c.budget));
        packed_meta package(content);
        std::wstring target = package.meta.working_directory();
        nested_archive_context context{&package.meta, nullptr};
        context.memory_budget = c.budget;
        std::wstring name(c.name, c.name + std::strlen(c.name));
        EXPECT_FALSE(nested_archive_callback(extract_node(name.c_str()), &context));
        EXPECT_EQ(list_tree(target),
                  (std::set<std::wstring>{L"big.bin", L"dir\\", L"dir\\text.txt", L"raw.bin"}));
        EXPECT_EQ(file_text(target + L"\\big.bin"), big);
        EXPECT_EQ(file_text(target + L"\\dir\\text.txt"), text);
        EXPECT_EQ(file_text(target + L"\\raw.bin"), big.substr(0, 5000));
    }
}

TEST(nested_archives, crcs_are_checked_on_every_path) {
    const std::string big = noise(60000, 11);
    std::vector<std::uint8_t> nested =
        zip_builder().add("a.bin", "first").add("b.bin", big, true).add("c.bin", "third").build();
    // Data of b.bin begins at 30 + 5 + 5 + 30 + 5 = 75, so this changes byte 175, well inside its
    // 60000 bytes of noise.
    nested[30 + 5 + 5 + 30 + 5 + 100] ^= 0x5A;  // in b.bin's deflated data
    // The damage is done before the outer archive is built, so the outer CRC matches the damaged
    // bytes. The error can be found just by the check on b.bin itself.
    std::string damaged_inner(nested.begin(), nested.end());
    std::vector<std::uint8_t> content =
        zip_builder().add("stored.zip", damaged_inner).add("deflated.zip", damaged_inner, true).build();
    for (const char* name : {"stored.zip", "deflated.zip"}) {
        for (std::uint64_t budget : {std::uint64_t{4096}, std::uint64_t{1} << 20}) {
            SCOPED_TRACE(name);
            packed_meta package(content);
            std::wstring target = package.meta.working_directory();
            nested_archive_context context{&package.meta, nullptr};
            context.memory_budget = budget;
            std::wstring wide(name, name + std::strlen(name));
            EXPECT_TRUE(nested_archive_callback(extract_node(wide.c_str()), &context));
            EXPECT_TRUE(context.failed);
            // Files are written in archive order: a.bin precedes the damage and stays, while
            // neither b.bin nor c.bin is there afterwards.
            EXPECT_EQ(list_tree(target), (std::set<std::wstring>{L"a.bin"}));
        }
    }
    // The nested archive's own bytes damaged inside the content archive:
    // its CRC fails while it is inflated, nothing of it is unpacked.
    std::vector<std::uint8_t> outer =
        zip_builder().add("deflated.zip", std::string(nested.begin(), nested.end()), true).build();
    // This time the outer archive is changed after it was built: 30 header bytes, 12 for the name
    // "deflated.zip", then 200 into the data. Not even a.bin may appear, so the nested archive has
    // to be checked whole before its first file is written, with either budget.
    outer[30 + 12 + 200] ^= 0x21;
    for (std::uint64_t budget : {std::uint64_t{4096}, std::uint64_t{1} << 20}) {
        packed_meta package(outer);
        std::wstring target = package.meta.working_directory();
        nested_archive_context context{&package.meta, nullptr};
        context.memory_budget = budget;
        EXPECT_TRUE(nested_archive_callback(extract_node(L"deflated.zip"), &context));
        EXPECT_TRUE(context.failed);
        EXPECT_EQ(list_tree(target), (std::set<std::wstring>{}));
    }
}

namespace {

// Files that a solid archive and a deflated one both hold: a directory,
// one file of several pieces and empty and small ones.
std::vector<torv_test::zip_item> solid_items(bool deflate) {
    std::vector<torv_test::zip_item> items;
    for (const std::pair<const char*, std::string>& f :
         std::vector<std::pair<const char*, std::string>>{{"bin/", ""},
                                                          {"bin/big.dll", noise((5u << 20) / 2, 5)},
                                                          {"bin/small.dll", noise(70000, 6)},
                                                          {"empty.txt", ""},
                                                          {"setup.exe", "MZ run me"}}) {
        torv_test::zip_item item;
        item.name = f.first;
        item.data = f.second;
        // Directories and empty files stay stored in both variants, as they have no data to
        // deflate.
        item.deflate = deflate && !f.second.empty();
        items.push_back(item);
    }
    return items;
}

std::vector<std::uint8_t> zip_of(const std::vector<torv_test::zip_item>& items) {
    zip_builder builder;
    for (const torv_test::zip_item& item : items) builder.add(item);
    return builder.build();
}

// A content archive whose solid.zip is the solid archive data of inner.
std::vector<std::uint8_t> content_with_solid(const std::vector<std::uint8_t>& inner,
                                             const std::string& data) {
    // The entry's declared contents come from inner, while the bytes really placed in the zip come
    // from data. Keeping them apart lets a test pass a stream that doesn't match what the entry
    // declares.
    torv_test::zip_item solid;
    solid.name = "solid.zip";
    solid.data = std::string(inner.begin(), inner.end());
    solid.packed_method = 93;
    solid.packed = data;
    return zip_builder().add(solid).build();
}

// The local header offset of name in zip.
std::uint64_t offset_of(const std::vector<std::uint8_t>& zip, const char* name) {
    zip::memory_source source(zip.data(), zip.size());
    zip::archive archive(source);
    std::uint32_t index = 0;
    // A name that is not found fails the test but does not stop it; the index then stays 0 and the
    // offset of the first entry is returned.
    EXPECT_TRUE(archive.find(name, index)) << name;
    return archive.at(index).local_header_offset;
}

}  // namespace

// A solid nested archive, in one block or in several decoded side by side,
// with several workers or one, unpacks the very files of a deflated one.
TEST(nested_archives, a_solid_one_unpacks_the_same_bytes_as_a_deflated_one) {
    const std::vector<std::uint8_t> stored = zip_of(solid_items(false)), deflated = zip_of(solid_items(true));
    packed_meta reference(
        zip_builder().add("deflated.zip", std::string(deflated.begin(), deflated.end())).build());
    nested_archive_context plain{&reference.meta, nullptr};
    ASSERT_FALSE(nested_archive_callback(extract_node(L"deflated.zip"), &plain));
    const std::wstring expected_root = reference.meta.working_directory();
    const std::set<std::wstring> expected = list_tree(expected_root);
    // The five are the bin folder, its two files, empty.txt and setup.exe. Without this check two
    // empty trees would pass as equal.
    ASSERT_EQ(expected.size(), 5u);
    // The starts are the offsets of local headers at which a new block begins. With three blocks,
    // the first holds bin/ and big.dll, the second small.dll and empty.txt, the third setup.exe.
    const struct {
        const char* name;
        std::vector<std::uint64_t> starts;
        const wchar_t* workers;
    } cases[] = {
        {"one block", {0}, L"4"},
        {"three blocks", {0, offset_of(stored, "bin/small.dll"), offset_of(stored, "setup.exe")}, L"8"},
        {"three blocks, one worker",
         {0, offset_of(stored, "bin/small.dll"), offset_of(stored, "setup.exe")},
         L"1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The variable belongs to the whole process, so it is cleared after the loop. The loop has
        // no fatal checks that could return before that.
        SetEnvironmentVariableW(L"TORV_EXTRACTION_WORKERS", c.workers);
        packed_meta package(content_with_solid(stored, solid_entry_data(stored, "", c.starts)));
        recording_progress progress;
        nested_archive_context context{&package.meta, &progress};
        EXPECT_FALSE(nested_archive_callback(extract_node(L"solid.zip"), &context));
        EXPECT_FALSE(context.failed);
        const std::wstring root = package.meta.working_directory();
        EXPECT_EQ(list_tree(root), expected);
        for (const std::wstring& file : expected) {
            if (file.back() == L'\\') continue;
            EXPECT_TRUE(read_file(root + L"\\" + file) == read_file(expected_root + L"\\" + file))
                << std::string(file.begin(), file.end());
        }
        // The bar counts the bytes, on the run's one range, never back.
        EXPECT_EQ(progress.ranges, (std::vector<int>{torv::progress_meter::range}));
        EXPECT_TRUE(std::is_sorted(progress.positions.begin(), progress.positions.end()));
    }
    SetEnvironmentVariableW(L"TORV_EXTRACTION_WORKERS", nullptr);
}

// A damaged solid archive stops the unpacking with its trace line; the
// damaged file is not left, nothing lands outside the working directory.
TEST(nested_archives, a_damaged_solid_one_stops_with_its_reason) {
    trace_log trace;
    const std::vector<std::uint8_t> stored = zip_of(solid_items(false));
    const std::string good = solid_entry_data(stored, "", {0, offset_of(stored, "bin/small.dll")});
    std::vector<std::uint8_t> flipped = stored;
    // The header and name of big.dll take 41 bytes, so the changed byte lies within its 2621440
    // bytes of data. The directory is taken from the intact archive and still holds the old CRC.
    flipped[static_cast<std::size_t>(offset_of(stored, "bin/big.dll")) + 2000000] ^= 0x08;
    std::vector<torv_test::zip_item> renamed = solid_items(false);
    // One bit of big.dll's data changes, while names and sizes stay. The directory made from these
    // items thus has a different CRC for big.dll than the local header in the stream.
    renamed[1].data[7] ^= 0x01;
    // An empty data field means that a proper solid stream is made from inner, for the cases where
    // the names are at fault. Those are refused before anything is written: ok.txt comes before
    // the escaping name and is still not left. Damage in big.dll shows later, after the bin folder
    // was made.
    const struct {
        const char* name;
        std::vector<std::uint8_t> inner;  // what the content archive's entry says it holds
        std::string data;
        std::wstring reason;
        std::set<std::wstring> left;
    } cases[] = {
        {"truncated stream",
         stored,
         good.substr(0, good.size() - 300),
         L"damaged archive: the solid archive ends early",
         {}},
        {"flipped byte in a file",
         stored,
         solid_entry_data(flipped, torv_test::directory_of(stored)),
         L"CRC error in bin/big.dll",
         {L"bin\\"}},
        {"directory copy that disagrees",
         stored,
         solid_entry_data(stored, torv_test::directory_of(zip_of(renamed))),
         L"damaged archive: local header of bin/big.dll disagrees",
         {L"bin\\"}},
        {"twin names",
         zip_builder().add("a.txt", "1").add("A.TXT", "2").build(),
         std::string(),
         L"damaged archive: the entries a.txt and A.TXT name the same file",
         {}},
        {"a name escaping the folder",
         zip_builder().add("ok.txt", "1").add("../evil.txt", "2").build(),
         std::string(),
         L"unsafe path in archive (parent directory): ../evil.txt",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        packed_meta package(content_with_solid(c.inner, c.data.empty() ? solid_entry_data(c.inner) : c.data));
        const std::wstring root = package.meta.working_directory();
        nested_archive_context context{&package.meta, nullptr};
        trace.mark();
        EXPECT_TRUE(nested_archive_callback(extract_node(L"solid.zip"), &context));
        EXPECT_TRUE(context.failed);
        const std::vector<std::wstring> lines = trace.lines_since_mark();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], L"CZipException handled: ");
        EXPECT_EQ(lines.back(), c.reason);
        // The working directory holds what came before the damage.
        EXPECT_EQ(list_tree(root), c.left);
        // From the working directory, "../evil.txt" would land in its parent, so that is where the
        // file must be absent.
        EXPECT_EQ(GetFileAttributesW((parent_directory(root) + L"\\evil.txt").c_str()),
                  INVALID_FILE_ATTRIBUTES);
    }
}
