/*
 * Runs the zip reader over archives made by real tools and over ones built byte by byte, and
 * checks names, sizes, attributes, contents and errors. The usual path is a byte vector, a
 * memory_source over it, an archive that parses the directory when constructed, and then extract
 * into a sink or extract_into into a plain buffer. The source is given only a pointer and a size,
 * so the vector stays in scope for as long as the archive is used. Bad input is expected to
 * surface as zip::error, from the constructor or from extraction, and several tests depend on
 * which of the two it is.
 */
#include "archive/zip_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "support/zip_builder.h"

using namespace torv;
using torv_test::zip_builder;
using torv_test::zip_item;

namespace {

std::string fixture_path(const std::string& name) {
#ifdef _WIN32
    // Windows resolves a path that begins with a slash against the current drive, so a fixed drive
    // is put in front.
    const std::string drive = "Z:";
#else
    const std::string drive;
#endif
    return drive + TORV_TEST_BINARY_DIR + "/tests/archive/fixtures/" + name;
}

// A file that cannot be opened gives an empty vector, not an error, which is why several tests
// first assert that the bytes are not empty. Binary mode keeps Windows from translating line ends.
std::vector<std::uint8_t> fixture(const std::string& name) {
    std::ifstream in(fixture_path(name), std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::string extract_text(zip::archive& archive, std::uint32_t index) {
    zip::memory_sink out;
    archive.extract(index, out);
    return as_text(out.bytes());
}

// Opens and extracts every entry; the reader's error or nothing.
void read_everything(const std::vector<std::uint8_t>& bytes) {
    // The archive is opened in here, so a caller sees damage in the directory and damage in the
    // data through the same call.
    zip::memory_source source(bytes.data(), bytes.size());
    zip::archive archive(source);
    for (std::uint32_t i = 0; i < archive.count(); ++i) {
        zip::memory_sink out;
        archive.extract(i, out);
    }
}

// The files under the tree fixture, which the archives from real tools were made of. Their
// parents, docs/ and docs/deep/, are not listed, since some archives have no entries for
// directories.
const char* const tree_files[] = {"Alpha.txt", "beta.txt", "empty.txt", "docs/readme.txt",
                                  "docs/deep/mixed.bin"};

}  // namespace

TEST(zip_reader, reads_every_archive_made_by_real_tools) {
    struct {
        const char* file;
        bool directories;  // has directory entries
        bool all_stored;   // no entry is deflated
        bool descriptors;  // every file entry has a data descriptor
    } cases[] = {
        {"zip_deflated.zip", true, false, false},        {"zip_stored.zip", true, true, false},
        {"zip_no_directories.zip", false, false, false}, {"zip_descriptors.zip", true, false, true},
        {"zip_zip64.zip", true, false, false},           {"py_stored.zip", false, true, false},
        {"py_deflated.zip", false, false, false},        {"py_streamed.zip", false, false, true},
        {"py_zip64.zip", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::uint8_t> bytes = fixture(c.file);
        ASSERT_FALSE(bytes.empty());
        zip::memory_source source(bytes.data(), bytes.size());
        zip::archive archive(source);
        std::set<std::string> names;
        // The first two flags ask whether some entry has the property, so they start false and are
        // or-ed; the third asks whether all files have it, so it starts true and is and-ed.
        bool any_directory = false, any_deflated = false, all_descriptors = true;
        for (std::uint32_t i = 0; i < archive.count(); ++i) {
            const zip::entry& e = archive.at(i);
            names.insert(e.name);
            any_directory = any_directory || e.is_directory();
            // Method 8 is deflate. One such entry is enough, because a tool may store a file that
            // does not shrink, such as the empty one.
            any_deflated = any_deflated || e.method == 8;
            // Bit 3 of the flags, value 8, announces a data descriptor after the data. Directories
            // have no data to describe, so they are left out.
            if (!e.is_directory()) all_descriptors = all_descriptors && (e.flags & 8) != 0;
        }
        for (const char* name : tree_files) {
            SCOPED_TRACE(name);
            std::uint32_t index = 0;
            ASSERT_TRUE(archive.find(name, index));
            EXPECT_EQ(extract_text(archive, index), as_text(fixture(std::string("tree/") + name)));
        }
        // Five files, plus docs/ and docs/deep/ where directories have entries of their own.
        EXPECT_EQ(archive.count(), c.directories ? 7u : 5u);
        EXPECT_EQ(any_directory, c.directories);
        EXPECT_EQ(any_deflated, !c.all_stored);
        EXPECT_EQ(all_descriptors, c.descriptors);
    }
}

TEST(zip_reader, utf8_names_from_python_are_read_as_utf8) {
    std::vector<std::uint8_t> bytes = fixture("py_utf8.zip");
    zip::memory_source source(bytes.data(), bytes.size());
    zip::archive archive(source);
    std::uint32_t index = 0;
    // The literal is split because a hex escape takes every hex digit that follows: \x9FE would be
    // read as one escape. The ASCII letters are upper case while the others stay lower case, as
    // the lookup need only ignore ASCII case.
    ASSERT_TRUE(
        archive.find("GR\xC3\xBC\xC3\x9F"
                     "E/NA\xC3\xAF"
                     "VE.TXT",
                     index));
    EXPECT_EQ(extract_text(archive, index),
              "Gr\xC3\xBC\xC3\x9F"
              "e\n");
    ASSERT_TRUE(archive.find("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", index));
    EXPECT_EQ(extract_text(archive, index), "nihongo\n");
}

TEST(zip_reader, names_without_the_utf8_flag_are_code_page_437) {
    // Each of the two high bytes grows to two bytes of UTF-8: 0x81 becomes C3 BC and 0x9C becomes
    // C2 A3.
    std::vector<std::uint8_t> bytes = zip_builder().add("\x81\x9C.txt", "x").build();
    zip::memory_source source(bytes.data(), bytes.size());
    zip::archive archive(source);
    EXPECT_EQ(archive.at(0).name, "\xC3\xBC\xC2\xA3.txt");  // "ü£.txt"
}

TEST(zip_reader, saturated_zip64_fields_and_descriptors_are_followed) {
    zip_item big;
    big.name = "dir/big.txt";
    big.data = std::string(200000, 'z') + "end";
    big.deflate = true;
    // The data is only 200003 bytes, which 32 bits hold easily, so the zip64 path is reached
    // through this flag and not through the size.
    big.zip64 = true;
    big.descriptor = true;
    std::vector<std::uint8_t> bytes = zip_builder().add("first.txt", "one").add(big).build(true);
    zip::memory_source source(bytes.data(), bytes.size());
    zip::archive archive(source);
    ASSERT_EQ(archive.count(), 2u);
    EXPECT_EQ(archive.at(1).uncompressed_size, big.data.size());
    EXPECT_EQ(extract_text(archive, 1), big.data);
    EXPECT_EQ(extract_text(archive, 0), "one");
}

// The free-space check adds the sizes that the central directory declares:
// 64-bit words of the archive's own choice, whose sum must not wrap to a
// small number that any volume would hold.
TEST(zip_reader, declared_sizes_add_up_without_wrapping) {
    const std::uint64_t most = ~std::uint64_t{0};
    const std::uint64_t half = std::uint64_t{1} << 63;
    // The sum is expected to stick at the largest 64-bit value once it would pass it. Two halves
    // of 2^63 make 2^64, which would wrap to 0. With four times 2^63 - 1 the third addition wraps
    // to 2^63 - 3 and the fourth brings the sum to 2^64 - 4, a number that looks plausible again,
    // so each addition has to be checked and not just the result. The last case, 2^64 - 2 plus 1,
    // reaches the limit without passing it.
    struct {
        const char* name;
        std::vector<std::uint64_t> sizes;  // 0: a directory entry
        std::uint64_t extra;
        std::uint64_t sum;
    } cases[] = {
        {"small files and a directory", {3, 0, 5}, 0, 8},
        {"small files and extra bytes", {3, 5}, 100, 108},
        {"two halves wrap to 0", {half, half}, 0, most},
        {"the largest and two wrap to 1", {most, 2}, 0, most},
        {"many large ones", {half - 1, half - 1, half - 1, half - 1}, 0, most},
        {"the extra bytes wrap", {10}, most - 5, most},
        {"exactly the largest", {most - 1, 1}, 0, most},
    };
    for (const auto& c : cases) {
        zip_builder builder;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            zip_item item;
            // The slash at the end is what makes an entry a directory. The index keeps the names
            // apart, since two files of the same name would make the archive fail to open.
            item.name = c.sizes[i] == 0 ? "dir" + std::to_string(i) + "/" : "f" + std::to_string(i);
            // Sizes above 32 bits fit only in the zip64 field. No data of that size exists behind
            // them; the test adds the declared sizes and extracts nothing.
            item.zip64 = true;
            item.declared_size = c.sizes[i];
            builder.add(item);
        }
        std::vector<std::uint8_t> bytes = builder.build(true);
        zip::memory_source source(bytes.data(), bytes.size());
        zip::archive archive(source);
        EXPECT_EQ(zip::declared_size(archive, c.extra), c.sum) << c.name;
    }
}

TEST(zip_reader, counts_more_than_65535_entries) {
    zip_builder builder;
    // The classic end record counts entries in 16 bits, where 70000 would be cut to 4464, so the
    // count has to come from the zip64 record. Repeating one name is allowed here because it names
    // a directory.
    for (int i = 0; i < 70000; ++i) builder.add("d/");
    std::vector<std::uint8_t> bytes = builder.build(true);
    zip::memory_source source(bytes.data(), bytes.size());
    zip::archive archive(source);
    EXPECT_EQ(archive.count(), 70000u);
    EXPECT_EQ(archive.sorted_index().size(), 70000u);
}

TEST(zip_reader, find_compares_full_stored_paths_without_ascii_case) {
    std::vector<std::uint8_t> bytes =
        zip_builder().add("l10n/Catalog.XML", "c").add("Splash.png", "s").build();
    zip::memory_source source(bytes.data(), bytes.size());
    zip::archive archive(source);
    // A backslash in the wanted name matches a slash in the stored one. The last three cases show
    // that a bare file name, a path without its extension and an empty name find nothing.
    struct {
        const char* name;
        bool found;
    } cases[] = {
        {"l10n/Catalog.XML", true},
        {"L10N/catalog.xml", true},
        {"l10n\\catalog.xml", true},
        {"splash.PNG", true},
        {"Catalog.XML", false},
        {"l10n/Catalog", false},
        {"", false},
    };
    for (const auto& c : cases) {
        std::uint32_t index = 99;
        EXPECT_EQ(archive.find(c.name, index), c.found) << c.name;
    }
}

TEST(zip_reader, sorted_index_orders_names_without_ascii_case) {
    std::vector<std::uint8_t> bytes =
        zip_builder().add("beta").add("Alpha").add("gamma").add("Beta/x").build();
    zip::memory_source source(bytes.data(), bytes.size());
    zip::archive archive(source);
    std::vector<std::string> order;
    for (std::uint32_t k : archive.sorted_index()) order.push_back(archive.at(k).name);
    // Plain byte order would put Beta/x before beta, as capitals sort first. With case ignored,
    // beta is a prefix of Beta/x and so comes ahead of it.
    EXPECT_EQ(order, (std::vector<std::string>{"Alpha", "beta", "Beta/x", "gamma"}));
}

TEST(zip_reader, attributes_from_dos_and_unix_makers) {
    // The high byte of made_by is the system: 0 for DOS, as in 20, and 3 for Unix, as in 0x031E. A
    // Unix maker keeps the file mode in the upper 16 bits of the external attributes. Mode 0444
    // has no write bit and gives read-only, but a mode of 0, which has none either, must not.
    struct {
        std::uint16_t made_by;
        std::uint32_t external;
        const char* name;
        std::uint32_t dos;
    } cases[] = {
        {20, 0x21, "f", 0x21},  // DOS read-only | archive
        {20, 0x10, "d/", 0x10},
        {0x031E, 0100644u << 16, "f", 0x00},  // Unix rw-r--r--
        {0x031E, 0100444u << 16, "f", 0x01},  // Unix r--r--r--: read-only
        {0x031E, (040755u << 16) | 0x10, "d/", 0x10},
        {0x031E, 0, "f", 0x00},  // no mode at all
    };
    for (const auto& c : cases) {
        // An entry filled by hand is enough, since the result depends on these three fields and no
        // archive is opened.
        zip::entry e;
        e.version_made_by = c.made_by;
        e.external_attributes = c.external;
        e.name = c.name;
        EXPECT_EQ(e.dos_attributes(), c.dos) << std::hex << c.external;
    }
}

TEST(zip_reader, paths_that_leave_the_target_are_unsafe) {
    // Windows drops dots and blanks at the end of a component, so ".. " acts as the parent
    // directory and "aux " as a device. A colon is refused anywhere, as it can mean a drive or a
    // stream. Device names count in any component, in any case and with any extension.
    const char* unsafe[] = {
        "../x",     "..\\x",    "a/../../x",
        "a/..",     "C:\\x",    "c:x",
        "/etc/x",   "\\x",      "\\\\server\\share\\x",
        "x:stream", "a/b:c",    ".. /x",
        "a/.../x",  "NUL",      "con.txt",
        "a/Com1",   "lpt9.log", "aux /x",
        "",
    };
    for (const char* name : unsafe) EXPECT_NE(zip::unsafe_path_reason(name), "") << name;
    // Near misses that must stay usable: dots that are only part of a component, a single dot, a
    // name that merely begins with con, and port numbers outside 1 to 9.
    const char* safe[] = {"x",    "a/b/c.txt", "a..b", ".hidden", "a/./b", "console.txt",
                          "com0", "lpt10",     "dir/", "..x",     "x.."};
    for (const char* name : safe) EXPECT_EQ(zip::unsafe_path_reason(name), "") << name;
}

// Names that the path check above would pass on their face but that the
// system reads otherwise: every system call stops at a NUL, control
// characters are no file names, superscript digits make device names, and
// a name longer than the system's path limit cannot be made.
TEST(zip_reader, hostile_names_are_unsafe) {
    using namespace std::string_literals;
    // The s suffix keeps the length of a literal, so the bytes after an embedded NUL stay in the
    // name; as a plain C string "x\0" would be just x and pass. The bytes C2 B9, C2 B2 and C2 B3
    // are the superscripts 1, 2 and 3.
    const std::string unsafe[] = {
        "..\0/"s,
        "a\0../../x"s,
        "x\0"s,
        "a\x01"
        "b",
        "tab\there",
        "line\nbreak",
        "del\x7f",
        "COM\xC2\xB9",
        "com\xC2\xB2.txt",
        "a/Lpt\xC2\xB3/x",
        "lpt\xC2\xB9 .log",
        std::string(zip::max_path_length + 1, 'a'),
        [] {
            // Makes 64000 bytes out of components of one letter each, so the length of the whole
            // path has to be judged and not only that of a component.
            std::string many;
            for (int i = 0; i < 32000; ++i) many += "a/";
            return many;
        }(),
    };
    for (const std::string& name : unsafe)
        EXPECT_NE(zip::unsafe_path_reason(name), "")
            << name.substr(0, 40) << " (" << name.size() << " bytes)";
    // C2 B4 is an accent and C2 B0 the degree sign, so neither completes a device name. A path of
    // exactly max_path_length still passes, while one byte more is refused above.
    const std::string safe[] = {
        "com\xC2\xB4",   "com\xC2\xB9x", "lpt\xC2\xB0", "caf\xC3\xA9", std::string(zip::max_path_length, 'a'),
        "a/\xC2\xB9/com"};
    for (const std::string& name : safe) EXPECT_EQ(zip::unsafe_path_reason(name), "") << name.substr(0, 40);
    EXPECT_TRUE(zip::is_device_name("CoM\xC2\xB3"));
    EXPECT_FALSE(zip::is_device_name("com"));
    // Seven bytes of UTF-8 come to four units: two for the character beyond the 16-bit range, one
    // for the accented letter and one for the a.
    EXPECT_EQ(zip::utf16_length("\xF0\x9F\x98\x80\xC3\xA9"
                                "a"),
              4u)
        << "a pair, then one unit each";
}

// One of two entries of the same name would replace the other unnoticed,
// and a lookup could answer with either: such an archive is damaged, as a
// whole, when it is opened.
TEST(zip_reader, entries_naming_the_same_file_make_the_archive_damaged) {
    // Only two files can clash. A directory may be listed twice, as dir/ and Dir/, and d/ beside d
    // is let through as well. A slash and a backslash count as the same separator, and empty or
    // single-dot components are skipped.
    struct {
        const char* first;
        const char* second;
        bool refused;
    } cases[] = {
        {"Readme.txt", "README.TXT", true},
        {"a/b.txt", "A\\B.txt", true},
        {"same", "same", true},
        {"dir/", "Dir/", false},
        {"d/", "d", false},
        {"a.txt", "b.txt", false},
        // The system's case table, not ASCII alone: Latin, Cyrillic, Greek.
        {"\xC3\x89t\xC3\xA9.txt", "\xC3\xA9t\xC3\xA9.txt", true},
        {"\xD0\x90.dll", "\xD0\xB0.dll", true},
        {"\xCE\xA3/x", "\xCF\x83/x", true},
        {"\xEF\xBD\x81.txt", "\xEF\xBC\xA1.txt", true},  // fullwidth a and A
        {"e.txt", "\xC3\xA9.txt", false},
        {"\xC3\x9F.txt", "ss.txt", false},  // no single upper case
        // Trailing dots and blanks are dropped from every component.
        {"a.txt", "a.txt.", true},
        {"a.txt", "a.txt .. ", true},
        {"dir./x", "dir/x", true},
        {"dir /x", "DIR\\x", true},
        {"a//b", "a/b", true},
        {"a/./b", "a/b", true},
        {"dir./", "dir/", false},
        {".a", "a", false},
        {" a", "a", false},
    };
    for (const auto& c : cases) {
        // An unrelated entry goes first, so the clashing pair sits at indexes 1 and 2 and not at
        // the start of the directory.
        zip_item first{"first", "1"}, one{c.first, "x"}, two{c.second, "y"};
        // Without this flag the bytes would be decoded as code page 437, and neither the
        // comparison nor the error text would see the names written in the table.
        first.flags = one.flags = two.flags = 0x0800;  // names in UTF-8
        std::vector<std::uint8_t> bytes = zip_builder().add(first).add(one).add(two).build();
        zip::memory_source source(bytes.data(), bytes.size());
        try {
            // The clash must be found by the constructor, before anything is looked up or
            // extracted.
            zip::archive archive(source);
            EXPECT_FALSE(c.refused) << c.first << " / " << c.second;
        } catch (const zip::error& failure) {
            EXPECT_TRUE(c.refused) << c.first << " / " << c.second << ": " << failure.description();
            // The error has to give both names in the archive's own spelling, not in the folded
            // form used for comparing.
            EXPECT_NE(failure.description().find(c.first), std::string::npos) << failure.description();
            EXPECT_NE(failure.description().find(c.second), std::string::npos) << failure.description();
        }
    }
}

// Names without the UTF-8 flag are code page 437: its \x82 and \x90 are
// \u00e9 and \u00c9. A flagged name that is no UTF-8 would reach the system
// with its bad bytes replaced, so that two of them could be one file.
TEST(zip_reader, names_are_compared_after_their_decoding) {
    std::vector<std::uint8_t> cp437 = zip_builder().add("\x82.txt", "x").add("\x90.txt", "y").build();
    zip::memory_source cp437_source(cp437.data(), cp437.size());
    EXPECT_THROW(zip::archive archive(cp437_source), zip::error);
    // Five ways to break UTF-8: a byte that never occurs, a lead byte without its continuation, a
    // slash coded in two bytes, a lone surrogate (U+D800), and U+110000, one past the last code
    // point.
    for (const char* bad : {"\xFF.txt", "\xC3.txt", "\xC0\xAF.txt", "\xED\xA0\x80.txt", "\xF4\x90\x80\x80"}) {
        zip_item item{bad, "x"};
        item.flags = 0x0800;
        std::vector<std::uint8_t> bytes = zip_builder().add(item).build();
        zip::memory_source source(bytes.data(), bytes.size());
        try {
            zip::archive archive(source);
            ADD_FAILURE() << "accepted a name that is not UTF-8";
        } catch (const zip::error& failure) {
            EXPECT_NE(failure.description().find("not UTF-8"), std::string::npos) << failure.description();
        }
    }
}

TEST(zip_reader, damaged_archives_give_the_reader_error) {
    const std::vector<std::uint8_t> good = fixture("zip_deflated.zip");
    ASSERT_FALSE(good.empty());
    zip::memory_source probe_source(good.data(), good.size());
    zip::archive probe(probe_source);
    std::uint32_t index = 0;
    ASSERT_TRUE(probe.find("docs/readme.txt", index));
    // Skips the 30 fixed bytes of the local header and the 15 of the name docs/readme.txt, then
    // goes 40 bytes further to land inside the entry.
    const std::size_t data_byte =
        static_cast<std::size_t>(probe.at(index).local_header_offset) + 30 + 15 + 40;
    // The classic end record (no comment): count at -12, directory size at -10, offset at -6.
    auto field32 = [&](std::size_t from_end) {
        // Zip fields are little endian, so the lowest byte comes first.
        const std::uint8_t* p = &good[good.size() - from_end];
        return static_cast<std::size_t>(p[0] | (p[1] << 8) | (p[2] << 16) | (p[3] << 24));
    };
    const std::size_t directory_size = field32(10), directory_offset = field32(6);
    // Keeps the entries and half of the directory, then puts the 22-byte end record back. That
    // record still gives the full size and the old offset, so it is found but no longer fits what
    // precedes it.
    std::vector<std::uint8_t> truncated(good.begin(), good.begin() + directory_offset + directory_size / 2);
    truncated.insert(truncated.end(), good.end() - 22, good.end());
    std::vector<std::uint8_t> overcounted = good;
    // The end record holds the count twice, for this disk at -14 and in total at -12. Both are
    // raised, so they agree with each other and only the directory contradicts them.
    overcounted[good.size() - 12] += 1;
    overcounted[good.size() - 14] += 1;

    struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"flipped byte in deflated data", good},
        {"central directory truncated", truncated},
        {"more entries counted than recorded", overcounted},
        {"end record cut off", std::vector<std::uint8_t>(good.begin(), good.end() - 10)},
        {"archive cut in its data", std::vector<std::uint8_t>(good.begin(), good.begin() + good.size() / 2)},
        {"front cut off", std::vector<std::uint8_t>(good.begin() + 1000, good.end())},
        {"empty", {}},
        {"not a zip", std::vector<std::uint8_t>(500, 'x')},
    };
    // The first case starts as a plain copy of the good archive and is damaged here.
    cases[0].bytes[data_byte] ^= 0x55;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Covers opening and extraction together, because a flipped data byte shows only once the
        // entry is unpacked.
        EXPECT_THROW(read_everything(c.bytes), zip::error);
    }

    // Flip every byte of a small archive in turn: an error or a good read, never a crash.
    std::vector<std::uint8_t> small =
        zip_builder().add("a.txt", "hello hello hello", true).add("b/", "").build();
    for (std::size_t i = 0; i < small.size(); ++i) {
        // Each round starts from a fresh copy, so exactly one byte is wrong at a time. An
        // exception of another type is not caught and fails the test.
        std::vector<std::uint8_t> bad = small;
        bad[i] ^= 0xFF;
        try {
            read_everything(bad);
        } catch (const zip::error&) {
        }
    }
}

TEST(zip_reader, crc_and_size_mismatches_are_errors) {
    zip_item item;
    item.name = "a.txt";
    item.data = "some text that is stored";
    std::vector<std::uint8_t> bytes = zip_builder().add(item).build();
    // The central record's CRC (offset 16 of the record) and sizes.
    const std::size_t central = bytes.size() - 22 - 46 - item.name.size();
    struct {
        const char* what;
        std::size_t offset;
    } cases[] = {{"crc", central + 16}, {"compressed size", central + 20}, {"size", central + 24}};
    for (const auto& c : cases) {
        std::vector<std::uint8_t> bad = bytes;
        // Flipping the lowest bit is the smallest change there is: a size of 24 becomes 25.
        bad[c.offset] ^= 0x01;
        EXPECT_THROW(read_everything(bad), zip::error) << c.what;
    }
}

TEST(zip_reader, encrypted_and_unknown_methods_are_refused) {
    zip_item encrypted;
    encrypted.name = "secret";
    // Bit 0 of the flags marks an encrypted entry.
    encrypted.flags = 1;
    EXPECT_THROW(read_everything(zip_builder().add(encrypted).build()), zip::error);

    std::vector<std::uint8_t> bzip2 = zip_builder().add("b", "x").build();
    // The method sits at offset 8 of the local header and at offset 10 of the central record,
    // which is 47 bytes long with its one-letter name. Both are changed to bzip2, so the headers
    // agree and the method itself is the reason to refuse.
    bzip2[8] = 12;                            // local method
    bzip2[bzip2.size() - 22 - 47 + 10] = 12;  // central method
    EXPECT_THROW(read_everything(bzip2), zip::error);
}

TEST(zip_reader, an_archive_without_entries_opens) {
    std::vector<std::uint8_t> bytes = zip_builder().build();
    zip::memory_source source(bytes.data(), bytes.size());
    zip::archive archive(source);
    EXPECT_EQ(archive.count(), 0u);
}

// An entry put into a buffer in one piece gives what streaming it gives:
// the same bytes, or the same error.
TEST(zip_reader, in_one_piece_as_when_streamed) {
    std::string text;
    // The multiplier shares no factor with 1000, so 1000 lines pass before the numbers repeat; the
    // text is varied yet still compresses well.
    for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
    std::string noise(1500000, '\0');  // compresses to more than the one-piece limit
    std::uint32_t state = 12345;
    // A linear congruential generator with a fixed start, so each run gets the same bytes. The top
    // eight bits are used because the low bits of such a generator repeat after short periods.
    for (char& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
    const std::vector<std::uint8_t> good = zip_builder()
                                               .add("deflated.txt", text, true)
                                               .add("stored.txt", text)
                                               .add("empty-deflated", "", true)
                                               .add("empty-stored", "")
                                               .add("noise.bin", noise, true)
                                               .build();
    // One deflated entry alone, to damage its fields; central record at the end.
    const std::vector<std::uint8_t> one = zip_builder().add("a.txt", text, true).build();
    // The 5 is the length of a.txt. The central record directly follows the data, so central - 1
    // is the last data byte.
    const std::size_t central = one.size() - 22 - 46 - 5;
    auto damaged = [&](std::size_t offset, std::uint8_t mask) {
        std::vector<std::uint8_t> bad = one;
        bad[offset] ^= mask;
        return bad;
    };
    struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"good entries", good},
        {"flipped byte in the data", damaged(30 + 5 + 40, 0x55)},
        {"last data byte flipped", damaged(central - 1, 0x55)},
        {"crc", damaged(central + 16, 0x01)},
        {"compressed size one less", damaged(central + 20, 0x01)},
        {"size one more", damaged(central + 24, 0x01)},
        {"size much smaller", damaged(central + 25, 0x7F)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zip::memory_source source(c.bytes.data(), c.bytes.size());
        // Opening stands outside the try blocks: every damage in the table must let the archive
        // open and surface only during extraction.
        zip::archive archive(source);
        for (std::uint32_t i = 0; i < archive.count(); ++i) {
            SCOPED_TRACE(archive.at(i).name);
            std::string streamed = "ok", whole = "ok";
            zip::memory_sink out;
            try {
                archive.extract(i, out);
            } catch (const zip::error& failure) {
                streamed = failure.description();
            }
            // extract_into gets a bare pointer and no length, so the buffer must hold the recorded
            // size, even where that size was tampered with.
            std::vector<std::uint8_t> buffer(static_cast<std::size_t>(archive.at(i).uncompressed_size));
            try {
                archive.extract_into(i, buffer.data());
            } catch (const zip::error& failure) {
                whole = failure.description();
            }
            EXPECT_EQ(whole, streamed);
            // After an error the contents are not compared, since either way may have written part
            // of the data.
            EXPECT_TRUE(whole != "ok" || buffer == out.bytes());
            // The loop variable is a reference, so its address tells the first case from the rest.
            // Only that one has to succeed; the damaged ones need only fail alike.
            EXPECT_TRUE(&c != &cases[0] || streamed == "ok") << streamed;
        }
    }
}

// Zstandard entries (method 93) from the zstd tool: every file of the tree,
// streamed and in one piece, an entry of two frames, an empty frame; a
// frame asking for a window past the reader's limit is refused both ways.
TEST(zip_reader, zstd_entries_from_the_zstd_tool) {
    std::vector<std::uint8_t> bytes = fixture("zstd_tool.zip");
    ASSERT_FALSE(bytes.empty());
    zip::memory_source source(bytes.data(), bytes.size());
    zip::archive archive(source);
    ASSERT_EQ(archive.count(), 5u);
    for (const char* name : tree_files) {
        SCOPED_TRACE(name);
        std::uint32_t index = 0;
        ASSERT_TRUE(archive.find(name, index));
        // Checked so that the test cannot pass on entries that the tool stored or deflated.
        EXPECT_EQ(archive.at(index).method, zip::method_zstd);
        const std::string expected = as_text(fixture(std::string("tree/") + name));
        EXPECT_EQ(extract_text(archive, index), expected);
        std::vector<std::uint8_t> whole(expected.size());
        archive.extract_into(index, whole.data());
        EXPECT_EQ(as_text(whole), expected);
    }

    const std::string mixed = as_text(fixture("tree/docs/deep/mixed.bin"));
    const std::string readme = as_text(fixture("tree/docs/readme.txt"));
    // Here data is what the entry is recorded to hold and frames is what is really stored, so the
    // two can be made to disagree.
    auto entry = [](const std::string& name, const std::string& data, const std::string& frames) {
        zip_item item;
        item.name = name;
        item.data = data;
        item.packed_method = zip::method_zstd;
        item.packed = frames;
        return item;
    };
    // An entry may consist of several frames, so a repeated frame is decoded as well and is caught
    // by the recorded size, while junk that starts no frame is invalid data. Five bytes are the
    // four of the magic number and one more, too few for a frame header. The wide entry expects 9
    // MiB, and its window of 16 MiB is twice the limit of 8 MiB.
    struct {
        const char* what;
        zip_item item;
        std::string error;  // empty: read back
    } cases[] = {
        {"two frames", entry("mixed.bin", mixed, as_text(fixture("zstd_mixed_two_frames.zst"))), ""},
        {"an empty frame", entry("empty", "", as_text(fixture("zstd_empty.zst"))), ""},
        {"no frame for no data", entry("none", "", ""), ""},
        {"a window of 16 MiB",
         entry("wide", std::string(9 << 20, '\0'), as_text(fixture("zstd_wide_window.zst"))),
         "unsupported entry: wide needs a zstd window of 16777216 bytes, more than 8388608"},
        {"one frame twice",
         entry("twice", readme, as_text(fixture("zstd_readme.zst")) + as_text(fixture("zstd_readme.zst"))),
         "damaged archive: twice is longer than recorded"},
        {"cut in the middle", entry("cut", readme, as_text(fixture("zstd_readme.zst")).substr(0, 900)),
         "damaged archive: compressed data of cut ends early"},
        {"cut in the frame header", entry("header", readme, as_text(fixture("zstd_readme.zst")).substr(0, 5)),
         "damaged archive: compressed data of header ends early"},
        {"bytes after the frame", entry("tail", readme, as_text(fixture("zstd_readme.zst")) + "junk"),
         "damaged archive: compressed data of tail is invalid"},
        {"shorter than recorded", entry("short", readme + "x", as_text(fixture("zstd_readme.zst"))),
         "damaged archive: short is shorter than recorded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> one = zip_builder().add(c.item).build();
        zip::memory_source in(one.data(), one.size());
        // Opening is not guarded, as each of these entries must be refused when it is read and not
        // before.
        zip::archive packed(in);
        // Both stay empty when extraction succeeds, which is how the table marks a case that reads
        // back.
        std::string streamed, whole;
        zip::memory_sink out;
        try {
            packed.extract(0, out);
            EXPECT_EQ(as_text(out.bytes()), c.item.data);
        } catch (const zip::error& failure) {
            streamed = failure.description();
        }
        std::vector<std::uint8_t> buffer(c.item.data.size());
        try {
            packed.extract_into(0, buffer.data());
            EXPECT_EQ(as_text(buffer), c.item.data);
        } catch (const zip::error& failure) {
            whole = failure.description();
        }
        EXPECT_EQ(streamed, c.error);
        // The same text is asked of both ways, so a change to one decoding path has to be carried
        // over to the other.
        EXPECT_EQ(whole, c.error);
    }
}
