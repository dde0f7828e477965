/*
 * Packs payloads onto a small PE image built in memory and checks the result byte by byte, by
 * reading it back and by comparing it with a second packing. Names and data become a payload
 * first; pack then puts it, scrambled, behind the signature in the certificate table, and pack_to
 * makes the same file from pieces. Offsets count from pe_at, the PE signature, and table_at, the
 * certificate table. Failure shows as an empty result (pack_to: false) with a reason in the error
 * string, so most tests stream that string into their messages.
 */
#include "package/storage_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "pe_fixture.h"

using namespace torv_fixture;
namespace storage = torv::storage;

namespace {

// The certificate table is the last part of this image, 0x40 bytes at table_at; tests below
// shorten, lengthen or remove it from here.
bytes signed_stub() {
    pe_layout layout;
    layout.with_storage = false;
    return build_pe(layout);
}

// Composing is only preparation here. It uses EXPECT because gtest's ASSERT macros return without
// a value and so cannot stand in a function that has a result.
bytes compose(const std::vector<storage::input_entry>& entries) {
    std::string error;
    bytes p = storage::compose_payload(entries, error);
    EXPECT_TRUE(error.empty()) << error;
    return p;
}

// 0x55 is the letter U, so the first test can write the same 37 bytes as text.
std::vector<storage::input_entry> meta_and_content() {
    return {{u"meta.xml", {'<', 'm', '/', '>'}}, {u"content.zip", bytes(37, 0x55)}};
}

TEST(storage_writer, payload_is_the_directory_then_the_data) {
    bytes p = compose(meta_and_content());
    EXPECT_EQ(p, payload({{u"meta.xml", "<m/>"}, {u"content.zip", std::string(37, 'U')}}));
}

TEST(storage_writer, names_must_leave_room_for_their_nul) {
    std::string error;
    // With its NUL a name may take 256 units: 256 letters would need 257 and are refused, 255 just
    // fit.
    EXPECT_TRUE(storage::compose_payload({{std::u16string(256, u'n'), {1}}}, error).empty());
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(storage::compose_payload({{std::u16string(255, u'n'), {1}}}, error).empty());
}

TEST(storage_writer, packing_lays_out_the_table_and_keeps_every_digested_byte) {
    bytes stub = signed_stub();
    bytes plain = compose(meta_and_content());
    std::string error;
    bytes out = storage::pack(stub, plain, error);
    ASSERT_FALSE(out.empty()) << error;

    // The security directory is the fifth data directory of a PE32 image: 24 + 96 + 4 * 8 = 0x98
    // past the PE signature lies the table's file offset, and at 0x9C its size.
    std::uint32_t z = get32(out, pe_at + 0x9C);
    EXPECT_EQ(get32(out, pe_at + 0x98), table_at);
    EXPECT_EQ(table_at + z, out.size());  // the table still ends the file
    EXPECT_EQ(get32(out, table_at), z);   // WIN_CERTIFICATE length covers it all
    EXPECT_EQ(z % 8, 0u);

    // The last 12 bytes are a trailer: where the signature ends within the table, the plain size
    // and the tag. At that end the storage starts with tag and size, then come the scrambled
    // payload and zeros that bring the storage to a multiple of 16.
    std::uint32_t s = get32(out, out.size() - 12);
    EXPECT_EQ(s, 0x40u);  // signature end, already a multiple of 8
    EXPECT_EQ((z - s) % 16, 0u);
    EXPECT_EQ(get32(out, out.size() - 8), plain.size());
    EXPECT_EQ(text_of(out, out.size() - 4, 4), "VROT");
    EXPECT_EQ(text_of(out, table_at + s, 4), "VROT");
    EXPECT_EQ(get32(out, table_at + s + 4), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i)
        ASSERT_EQ(out[table_at + s + 8 + i], plain[i] ^ storage::scramble_byte) << i;
    for (std::size_t i = table_at + s + 8 + plain.size(); i < out.size() - 12; ++i) ASSERT_EQ(out[i], 0) << i;

    // Outside the table only the directory's size field changed; inside it
    // the signature bytes after the length field are untouched.
    for (std::size_t i = 0; i < table_at; ++i) {
        // An Authenticode digest leaves out the checksum, this directory entry and the certificate
        // table; a change to any other byte would break the stub's signature.
        if (i >= pe_at + 0x9C && i < pe_at + 0xA0) continue;
        ASSERT_EQ(out[i], stub[i]) << i;
    }
    EXPECT_EQ(0, std::memcmp(out.data() + table_at + 4, stub.data() + table_at + 4, 0x3C));
}

TEST(storage_writer, a_checksum_set_in_the_stub_is_renewed_and_none_stays_none) {
    std::string error;
    bytes plain = compose(meta_and_content());
    bytes without = storage::pack(signed_stub(), plain, error);
    EXPECT_EQ(get32(without, pe_at + 88), 0u);

    bytes stub = signed_stub();
    // 1 is just a value other than zero; it asks pack for a new sum.
    put32(stub, pe_at + 88, 1);
    bytes with = storage::pack(stub, plain, error);
    std::uint32_t sum = get32(with, pe_at + 88);
    EXPECT_NE(sum, 1u);
    // The sum skips its own field, so it can be taken over the finished file.
    EXPECT_EQ(sum, storage::pe_file_checksum(with));
    put32(with, pe_at + 88, 0);
    EXPECT_EQ(with, without);  // nothing else differs
}

TEST(storage_writer, checksum_adds_16_bit_words_with_carry_and_the_length) {
    // The header offset at 0x3C puts the checksum field at 0x40 + 88 = 0x98, inside the 0x100
    // bytes.
    bytes file(0x100, 0);
    put32(file, 0x3C, 0x40);
    put32(file, 0x40 + 88, 0xFFFFFFFFu);  // the field itself does not count
    // 0xFFFF + 3 = 0x10002; the carry added to the low word gives 3. With 0x40 and the length the
    // sum is 0x143.
    put16(file, 0x10, 0xFFFF);
    put16(file, 0x12, 0x0003);
    // 0xFFFF + 3 folds to 3; the e_lfanew word 0x40 counts too
    EXPECT_EQ(storage::pe_file_checksum(file), 0x0003u + 0x40u + 0x100u);
    file.push_back(0x05);  // odd length: the last byte is a word of its own
    // The words now give 3 + 5 = 8 and the length is 0x101: 0x149 in all.
    EXPECT_EQ(storage::pe_file_checksum(file), 0x0008u + 0x40u + 0x101u);
}

TEST(storage_writer, a_signature_not_ending_on_8_bytes_is_padded_with_zeros) {
    bytes stub = signed_stub();
    // Both length fields must shrink with the file, or the table would no longer end it. 0x3D
    // rounds up to 0x40, so zeros fill 0x3D to 0x3F.
    stub.resize(stub.size() - 3);
    put32(stub, table_at, 0x3D);
    put32(stub, pe_at + 0x9C, 0x3D);
    std::string error;
    bytes out = storage::pack(stub, compose(meta_and_content()), error);
    ASSERT_FALSE(out.empty()) << error;
    EXPECT_EQ(get32(out, out.size() - 12), 0x40u);
    EXPECT_EQ(out[table_at + 0x3D], 0);
    EXPECT_EQ(out[table_at + 0x3F], 0);
}

TEST(storage_writer, packing_again_replaces_the_storage) {
    std::string error;
    bytes once = storage::pack(signed_stub(), compose(meta_and_content()), error);
    bytes other = compose({{u"meta.xml", {'<', 'x', '/', '>'}}});
    bytes twice = storage::pack(once, other, error);
    // The second payload is shorter than the first, so bytes left over from the first storage
    // would show here.
    EXPECT_EQ(twice, storage::pack(signed_stub(), other, error));

    bytes plain;
    std::vector<storage::entry> entries;
    ASSERT_TRUE(storage::read_entries(twice, plain, entries, error)) << error;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(text_of(plain, entries[0].offset, entries[0].size), "<x/>");
}

TEST(storage_writer, packed_file_reads_back_through_the_reader) {
    std::string error;
    bytes out = storage::pack(signed_stub(), compose(meta_and_content()), error);
    bytes plain;
    std::vector<storage::entry> entries;
    ASSERT_TRUE(storage::read_entries(out, plain, entries, error)) << error;
    // Asserted before entries is indexed, since a shorter vector would be read past its end.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, u"meta.xml");
    EXPECT_EQ(text_of(plain, entries[0].offset, entries[0].size), "<m/>");
    EXPECT_EQ(entries[1].name, u"content.zip");
    EXPECT_EQ(entries[1].size, 37u);
}

// change spoils a fresh stub in one way, and message is a part of the expected reason. name ends
// up in the test's name, where gtest takes letters, digits and underscores.
struct refusal {
    const char* name;
    std::function<void(bytes&)> change;
    const char* message;
};

class unusable_stubs : public ::testing::TestWithParam<refusal> {};

TEST_P(unusable_stubs, are_refused_with_a_reason) {
    bytes stub = signed_stub();
    GetParam().change(stub);
    std::string error;
    EXPECT_TRUE(storage::pack(stub, compose(meta_and_content()), error).empty());
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
}

// In few_data_directories the count at 24 + 92 becomes 4, which stops just short of the security
// directory, the fifth.
INSTANTIATE_TEST_SUITE_P(
    storage_writer, unusable_stubs,
    ::testing::Values(
        refusal{"not_pe", [](bytes& f) { f[1] = 'X'; }, "not a PE file"},
        refusal{"pe32_plus",
                [](bytes& f) {
                    // 0x8664 is the AMD64 machine and 0x20B the PE32+ magic; the next case changes
                    // the magic alone.
                    put16(f, pe_at + 4, 0x8664);
                    put16(f, pe_at + 24, 0x20B);
                },
                "not a PE32 image for i386"},
        refusal{"pe32_plus_claiming_i386", [](bytes& f) { put16(f, pe_at + 24, 0x20B); },
                "not a PE32 image for i386"},
        refusal{"arm", [](bytes& f) { put16(f, pe_at + 4, 0x01C4); }, "not a PE32 image for i386"},
        refusal{"unsigned",
                [](bytes& f) {
                    put32(f, pe_at + 0x98, 0);
                    put32(f, pe_at + 0x9C, 0);
                    f.resize(table_at);
                },
                "no certificate table"},
        refusal{"few_data_directories", [](bytes& f) { put32(f, pe_at + 24 + 92, 4); },
                "no certificate table"},
        refusal{"table_not_at_the_end", [](bytes& f) { f.push_back(0); }, "does not end the file"},
        refusal{"table_past_the_end", [](bytes& f) { f.pop_back(); }, "does not end the file"},
        refusal{"table_overlapping_the_headers",
                [](bytes& f) {
                    // Offset 1 with the matching size still ends the file exactly, so the overlap
                    // with the headers is what remains to refuse.
                    put32(f, pe_at + 0x98, 1);
                    put32(f, pe_at + 0x9C, static_cast<std::uint32_t>(f.size() - 1));
                },
                "overlaps its headers"},
        refusal{"table_of_two_bytes",
                [](bytes& f) {
                    // The table still ends the file, but two bytes cannot hold the eight-byte
                    // WIN_CERTIFICATE header.
                    f.resize(table_at + 2);
                    put32(f, pe_at + 0x9C, 2);
                },
                "WIN_CERTIFICATE"},
        refusal{"bad_win_certificate", [](bytes& f) { put32(f, table_at, 0x41); }, "WIN_CERTIFICATE"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(storage_writer, utf8_names_become_utf16) {
    EXPECT_EQ(storage::utf16_from_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), u"a\u00e9\u20ac\U0001F600");
    // The literal is split because a hex escape takes in the hex digits after it, and b is one.
    // 0xFF starts no sequence and the last 0xC3 lacks its second byte; each becomes U+FFFD.
    EXPECT_EQ(storage::utf16_from_utf8("\xFF"
                                       "b\xC3"),
              u"\uFFFDb\uFFFD");
    EXPECT_EQ(storage::utf8_from_utf16(u"a\u00e9\u20ac\U0001F600"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

}  // namespace

namespace {

// Packed output gathered in memory, patches included.
class collecting_writer final : public storage::byte_writer {
public:
    bytes out;
    void write(const std::uint8_t* data, std::size_t n) override { out.insert(out.end(), data, data + n); }
    void write_at(std::uint64_t offset, const std::uint8_t* data, std::size_t n) override {
        // A patch must lie within what is already written; ASSERT leaves the function before
        // memcpy could run past the vector.
        ASSERT_LE(offset + n, out.size());
        std::memcpy(out.data() + offset, data, n);
    }
};

}  // namespace

TEST(storage_writer, packing_from_pieces_gives_the_same_file_with_a_renewed_checksum) {
    bytes payload = compose({{u"meta.xml", {'<', 'm', '/', '>'}}, {u"content.zip", bytes(3001, 0x5A)}});
    for (bool checksum : {false, true}) {
        bytes stub = signed_stub();
        if (checksum) put32(stub, pe_at + storage::pe_checksum, 1);
        std::string error;
        bytes whole = storage::pack(stub, payload, error);
        ASSERT_FALSE(whole.empty()) << error;
        // Pieces of odd sizes: the checksum's words straddle them.
        for (std::size_t cut : {std::size_t{1}, std::size_t{7}, std::size_t{1033}, payload.size() - 1}) {
            // The first and the last cut leave a piece of a single byte.
            torv::memory_source first(payload.data(), cut), second(payload.data() + cut, payload.size() - cut);
            collecting_writer out;
            ASSERT_TRUE(storage::pack_to(stub, {&first, &second}, out, error)) << error;
            EXPECT_EQ(out.out, whole) << cut;
        }
        std::uint32_t written = get32(whole, pe_at + storage::pe_checksum);
        EXPECT_EQ(written, checksum ? storage::pe_file_checksum(whole) : 0u);
    }
}

TEST(storage_writer, directory_of_names_and_sizes_leads_the_payload) {
    std::string error;
    bytes directory = storage::compose_directory({u"meta.xml", u"content.zip"}, {4, 37}, error);
    bytes whole = compose(meta_and_content());
    // Asserted first, because the next line takes that many bytes from whole.
    ASSERT_EQ(directory.size(), storage::directory_size(2));
    EXPECT_EQ(directory, bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(directory.size())));
    // Refused are two sizes for one name and a size of 2^32, one more than 32 bits hold.
    EXPECT_TRUE(storage::compose_directory({u"a"}, {1, 2}, error).empty());
    EXPECT_TRUE(storage::compose_directory({u"a"}, {std::uint64_t{1} << 32}, error).empty());
}
