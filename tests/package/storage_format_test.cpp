/*
 * Follows the storage from the PE headers down to its entries. find_storage goes from the
 * certificate table to the trailer at its end and yields the payload's place, unscramble turns the
 * stored bytes plain, and parse_directory splits them into entries. The table-driven cases start
 * from sound data and damage one thing, mostly sizes and offsets at the edge of a range or of
 * 32-bit arithmetic. A refusal must be a false result, never a read outside the buffer.
 */
#include "package/storage_format.h"

#include <gtest/gtest.h>

#include <functional>

#include "pe_fixture.h"

using namespace torv_fixture;
namespace storage = torv::storage;

namespace {

// Laid out as an 8-byte header, two records of 516 bytes and 7 + 7 bytes of content, 1054 bytes in
// all. The numbers in the damaged cases below build on this; cases work on copies.
const bytes two_entries = payload({{u"meta.xml", "<meta/>"}, {u"content.zip", "PK-data"}});

// change is applied to a freshly built sound file, and found is the verdict expected afterwards.
struct locate_case {
    const char* name;
    std::function<void(bytes&)> change;
    bool found;
};

class find_storage_cases : public ::testing::TestWithParam<locate_case> {};

// Only the verdict is compared here. The offset and length that find_storage reports are checked
// in the_trailer_length_wins_over_the_block_header.
TEST_P(find_storage_cases, finds_the_storage_only_in_a_sound_pe32_i386_file) {
    pe_layout layout;
    layout.plain_payload = two_entries;
    bytes file = build_pe(layout);
    GetParam().change(file);
    storage::location where;
    EXPECT_EQ(storage::find_storage(file.data(), file.size(), where), GetParam().found);
}

// Data directory entry 4, the certificate table: 24 bytes to the optional header, 96 to the PE32
// directories and 4 * 8 to the entry make 0x98. It holds a file offset, not a virtual address,
// followed by the size.
const std::uint32_t dir = pe_at + 0x98;

INSTANTIATE_TEST_SUITE_P(
    storage, find_storage_cases,
    ::testing::Values(
        locate_case{"intact", [](bytes&) {}, true}, locate_case{"no_mz", [](bytes& f) { f[0] = 'X'; }, false},
        locate_case{"no_pe_signature", [](bytes& f) { f[pe_at + 2] = 1; }, false},
        locate_case{"pe_offset_past_the_end", [](bytes& f) { put32(f, 0x3C, 0xFFFFFFF0u); }, false},
        locate_case{"pe32_plus_amd64",
                    [](bytes& f) {
                        // Machine and optional header magic change together, as in a real 64-bit
                        // image. PE32+ puts its data directories 16 bytes later, so reading them
                        // at the PE32 place would give other fields.
                        put16(f, pe_at + 4, 0x8664);
                        put16(f, pe_at + 24, 0x20B);
                    },
                    false},
        locate_case{"other_machine", [](bytes& f) { put16(f, pe_at + 4, 0x01C4); }, false},
        locate_case{"no_table_offset", [](bytes& f) { put32(f, dir, 0); }, false},
        locate_case{"no_table_size", [](bytes& f) { put32(f, dir + 4, 0); }, false},
        locate_case{"table_past_the_end", [](bytes& f) { put32(f, dir + 4, get32(f, dir + 4) + 1); }, false},
        locate_case{"table_end_overflows_32_bits", [](bytes& f) { put32(f, dir, 0xFFFFFFF0u); }, false},
        locate_case{"table_smaller_than_trailer",
                    [](bytes& f) {
                        // The table now covers the file's last 8 bytes: inside the file, but too
                        // short for the trailer, whose start field lies 12 bytes before the end,
                        // with the length at 8 and the magic last.
                        put32(f, dir, static_cast<std::uint32_t>(f.size() - 8));
                        put32(f, dir + 4, 8);
                    },
                    false},
        locate_case{"wrong_trailer_magic", [](bytes& f) { f.back() = 'X'; }, false},
        locate_case{"payload_past_the_trailer",
                    [](bytes& f) { put32(f, f.size() - 8, get32(f, f.size() - 8) + 16); }, false},
        locate_case{"start_past_the_table", [](bytes& f) { put32(f, f.size() - 12, 0x7FFFFFFFu); }, false},
        locate_case{"length_overflows_32_bits", [](bytes& f) { put32(f, f.size() - 8, 0xFFFFFFFFu); }, false},
        locate_case{"start_and_length_overflow_together",
                    [](bytes& f) {
                        // The sum of the two is 0xFFFFFFF8, which still fits 32 bits; the 8 bytes
                        // of block header in front of the payload bring it to 2^32, which wraps to
                        // 0 and would look like a small, valid end.
                        put32(f, f.size() - 12, 0x80000000u);
                        put32(f, f.size() - 8, 0x7FFFFFF8u);
                    },
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// A certificate table without storage is a normal state, so the two searches must answer
// independently: the table is found, the storage is not.
TEST(storage_format, signed_file_without_storage_has_none) {
    pe_layout layout;
    layout.with_storage = false;
    bytes file = build_pe(layout);
    storage::location where;
    EXPECT_FALSE(storage::find_storage(file.data(), file.size(), where));
    storage::certificate_table table;
    EXPECT_TRUE(storage::find_certificate_table(file.data(), file.size(), table));
}

TEST(storage_format, the_trailer_length_wins_over_the_block_header) {
    pe_layout layout;
    layout.plain_payload = two_entries;
    // The block header claims 100 bytes more than the payload has, while the trailer keeps the
    // true length.
    layout.header_length_delta = 100;
    bytes file = build_pe(layout);
    storage::location where;
    ASSERT_TRUE(storage::find_storage(file.data(), file.size(), where));
    EXPECT_EQ(where.payload_length, two_entries.size());
    // The block starts 0x40 bytes into the table, and its 8-byte header comes before the payload.
    EXPECT_EQ(where.payload_offset, table_at + 0x40 + 8);
    bytes plain(where.payload_length);
    // The payload lies scrambled in the file, so it is compared only after this step; the output
    // buffer must hold as many bytes as are passed in.
    storage::unscramble(file.data() + where.payload_offset, plain.size(), plain.data());
    EXPECT_EQ(plain, two_entries);
}

TEST(storage_format, unscrambling_xors_every_byte_with_the_one_constant) {
    // XOR with a constant c turns 0x00 into c, 0xFF into its complement and c itself into 0. Three
    // positions with one constant also show that the position plays no part.
    const std::uint8_t stored[] = {0x00, 0xFF, storage::scramble_byte};
    std::uint8_t plain[3];
    storage::unscramble(stored, 3, plain);
    EXPECT_EQ(plain[0], storage::scramble_byte);
    // The ~ operator promotes to int and sets the high bits, so without the cast the values could
    // not be equal.
    EXPECT_EQ(plain[1], static_cast<std::uint8_t>(~storage::scramble_byte));
    EXPECT_EQ(plain[2], 0);
}

// entries is the size of the output list after the call, which is 0 for a refused directory.
struct directory_case {
    const char* name;
    std::function<bytes()> make;
    bool valid;
    std::size_t entries;
};

class parse_directory_cases : public ::testing::TestWithParam<directory_case> {};

TEST_P(parse_directory_cases, accepts_only_directories_that_fit_the_payload) {
    bytes p = GetParam().make();
    // The list starts with a stale entry, so a refusal passes only if parse_directory empties the
    // list and does not just return false.
    std::vector<storage::entry> entries{storage::entry{}};
    EXPECT_EQ(storage::parse_directory(p.data(), p.size(), p.size(), entries), GetParam().valid);
    EXPECT_EQ(entries.size(), GetParam().entries);
}

INSTANTIATE_TEST_SUITE_P(
    storage, parse_directory_cases,
    ::testing::Values(directory_case{"two_entries", [] { return two_entries; }, true, 2},
                      directory_case{"one_entry",
                                     [] {
                                         return payload({{u"meta.xml", "<meta/>"}});
                                     },
                                     true, 1},
                      directory_case{"three_entries_extra_ignored_by_callers",
                                     [] {
                                         return payload({{u"a", "1"}, {u"b", "2"}, {u"c", "3"}});
                                     },
                                     true, 3},
                      directory_case{"count_zero", [] { return payload({}); }, false, 0},
                      directory_case{"wrong_magic",
                                     [] {
                                         bytes p = two_entries;
                                         p[0] = 'X';
                                         return p;
                                     },
                                     false, 0},
                      directory_case{"shorter_than_the_header",
                                     [] {
                                         // The magic and a single byte of the count: the size must
                                         // be checked before the 4-byte count is read.
                                         return bytes{'V', 'R', 'O', 'T', 1};
                                     },
                                     false, 0},
                      directory_case{"count_larger_than_fits",
                                     [] {
                                         bytes p = two_entries;
                                         // The count sits at offset 4. Three records would need 8
                                         // + 3 * 516 = 1556 bytes, and the payload has 1054.
                                         put32(p, 4, 3);
                                         return p;
                                     },
                                     false, 0},
                      directory_case{"count_with_the_top_bit_set",
                                     [] {
                                         bytes p = two_entries;
                                         // Multiplied by 516 in 32 bits, the top bit drops out and
                                         // 516 remains, so this count would pass for a single
                                         // record.
                                         put32(p, 4, 0x80000001u);
                                         return p;
                                     },
                                     false, 0},
                      directory_case{"count_whose_size_wraps_32_bits",
                                     [] {
                                         bytes p = two_entries;
                                         // 0x7F01FD * 516 is 2^32 + 500. Cut to 32 bits, the
                                         // directory would seem to need 508 bytes and fit.
                                         put32(p, 4, 0x7F01FDu);
                                         return p;
                                     },
                                     false, 0},
                      directory_case{"name_of_256_units_without_nul",
                                     [] {
                                         // The false leaves out the closing NUL, so the name fills
                                         // its field of 256 units with nothing to end it.
                                         return payload({{u"meta.xml", "<meta/>", false}});
                                     },
                                     false, 0},
                      directory_case{"name_of_255_units_and_nul",
                                     [] {
                                         // The longest name allowed: 255 units and the NUL fill
                                         // the 512-byte field exactly.
                                         return payload({{std::u16string(255, u'n'), "<meta/>"}});
                                     },
                                     true, 1},
                      directory_case{"entry_past_the_payload",
                                     [] {
                                         bytes p = two_entries;
                                         // A record opens with its size, so this is the second
                                         // entry's. It grows from 7 to 8, and the data would end
                                         // at 1055, one byte past the payload.
                                         put32(p, 8 + 516, 8);
                                         return p;
                                     },
                                     false, 0},
                      directory_case{"entry_sizes_wrap_32_bits",
                                     [] {
                                         bytes p = two_entries;
                                         // 0xFFFFFFFF + 2 wraps to 1 in 32 bits, so sizes added
                                         // that way would seem to fit.
                                         put32(p, 8, 0xFFFFFFFFu);
                                         put32(p, 8 + 516, 2);
                                         return p;
                                     },
                                     false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(storage_format, entries_follow_the_directory_back_to_back_with_their_names) {
    std::vector<storage::entry> entries;
    ASSERT_TRUE(
        storage::parse_directory(two_entries.data(), two_entries.size(), two_entries.size(), entries));
    ASSERT_EQ(entries.size(), 2u);
    // Offsets count from the start of the payload: the data begins at 1040 behind both records,
    // and the second entry follows 7 bytes later at 1047.
    EXPECT_EQ(entries[0].offset, 8u + 2 * 516);
    EXPECT_EQ(text_of(two_entries, entries[0].offset, entries[0].size), "<meta/>");
    EXPECT_EQ(entries[0].name, u"meta.xml");
    EXPECT_EQ(text_of(two_entries, entries[1].offset, entries[1].size), "PK-data");
    EXPECT_EQ(entries[1].name, u"content.zip");
}

// parse_directory keeps the stored size of 0, which adds nothing to the running offset, so both
// entries start at the same place. Whoever uses the entry has to read 0 as "to the end", as a
// meta_file view does with length 0.
TEST(storage_format, an_entry_of_size_zero_reaches_to_the_end_of_the_payload) {
    bytes p = payload({{u"", ""}, {u"b", "tail"}});
    std::vector<storage::entry> entries;
    ASSERT_TRUE(storage::parse_directory(p.data(), p.size(), p.size(), entries));
    EXPECT_EQ(entries[0].size, 0u);
    EXPECT_EQ(entries[0].offset, entries[1].offset);
    EXPECT_TRUE(entries[0].name.empty());
}

TEST(storage_format, directory_buffer_shorter_than_its_records_is_refused) {
    std::vector<storage::entry> entries;
    // The buffer holds the header and one record, 524 of the 1040 bytes that two records need,
    // while the payload size is the true one. Checking the count against the payload size alone
    // would read past the buffer.
    EXPECT_FALSE(storage::parse_directory(two_entries.data(), 8 + 516, two_entries.size(), entries));
}

}  // namespace
