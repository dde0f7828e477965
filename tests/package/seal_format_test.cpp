/*
 * Checks SHA-256 against known digests, then the seal built on it. payload_digest must equal a
 * digest computed here one piece after another, and find_block must reach the block through the
 * section table of an image made by build_pe. Finding a block does not mean it is sealed:
 * is_sealed answers that from the digest inside it.
 */
#include "package/seal_format.h"

#include <gtest/gtest.h>

#include <cstring>

#include "bytes/sha256.h"
#include "package/pe_fixture.h"

using torv::sha256_digest;

TEST(sha256, known_digests_also_when_fed_in_odd_pieces) {
    struct {
        // The 56-byte text cannot share one 64-byte block with its padding (a 0x80 byte and an
        // 8-byte length), so it needs a second block.
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(torv::to_hex(torv::sha256_of(c.text.data(), c.text.size())), c.digest) << c.text.size();
        torv::sha256 pieces;
        // Steps run 1, 4, 13, 40, 24, 73 and stay within 1 to 97, so pieces fall short of,
        // straddle and exceed the 64-byte block. The offset advances by the old step before the
        // step changes.
        for (std::size_t at = 0, step = 1; at < c.text.size(); at += step, step = step * 3 % 97 + 1)
            pieces.update(c.text.data() + at, std::min(step, c.text.size() - at));
        EXPECT_EQ(torv::to_hex(pieces.finish()), c.digest) << c.text.size();
    }
}

// The seal is the digest of the pieces' digests, whatever the number of
// workers; one byte changed anywhere changes it.
TEST(seal, payload_digest_is_the_digest_of_the_pieces_digests) {
    const std::size_t piece = torv::seal::piece_size;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, piece - 1, piece, piece + 1, 3 * piece + 17}) {
        std::vector<std::uint8_t> payload(size);
        // i * 7 alone repeats every 256 bytes; the second term shifts it every 4096 bytes and
        // stretches the repeat to 1 MiB.
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
        torv::sha256 expected;
        for (std::size_t at = 0; at < size; at += piece) {
            sha256_digest d = torv::sha256_of(payload.data() + at, std::min(piece, size - at));
            expected.update(d.data(), d.size());
        }
        sha256_digest want = expected.finish();
        torv::memory_source source(payload.data(), payload.size());
        for (unsigned workers : {1u, 2u, 8u})
            EXPECT_EQ(torv::seal::payload_digest(source, workers), want) << size;
        // An empty payload has no last byte to flip, and size - 1 would wrap.
        if (size == 0) continue;
        // The same source is read again, so it has to see this change in the vector's own memory.
        payload[size - 1] ^= 1;
        EXPECT_NE(torv::seal::payload_digest(source, 4), want) << size;
    }
}

TEST(seal, the_block_is_found_in_its_section_and_only_there) {
    using namespace torv_fixture;
    bytes file = build_pe(pe_layout{});
    // 24 bytes of PE signature and file header, then the 0xE0-byte PE32 optional header, lead to
    // the section table. One section header takes 40 bytes, and the block goes right behind it.
    const std::uint32_t section_table = pe_at + 24 + 0xE0, block_at = section_table + 40;
    ASSERT_LE(block_at + torv::seal::block_size, table_at);
    put16(file, pe_at + 6, 1);
    std::memcpy(file.data() + section_table, torv::seal::section_name, sizeof torv::seal::section_name);
    put32(file, section_table + 16, torv::seal::block_size);
    put32(file, section_table + 20, block_at);
    std::memcpy(file.data() + block_at, torv::seal::magic, 8);
    put32(file, block_at + 8, torv::seal::version);

    std::uint64_t offset = 0;
    torv::memory_source source(file.data(), file.size());
    ASSERT_TRUE(torv::seal::find_block(source, offset));
    EXPECT_EQ(offset, block_at);
    EXPECT_FALSE(torv::seal::is_sealed(file.data() + block_at));
    // Only the last of the 32 digest bytes is set, so is_sealed has to look at the digest to its
    // end.
    file[block_at + torv::seal::digest_offset + 31] = 1;
    EXPECT_TRUE(torv::seal::is_sealed(file.data() + block_at));

    struct {
        const char* name;
        std::size_t at;
        std::uint8_t value;
    } broken[] = {
        {"other section name", section_table + 3, 'X'},
        {"no magic", block_at, 'X'},
        {"other version", block_at + 8, 2},
        {"section past the end", section_table + 22, 0x7F},
    };
    // Each case damages a fresh copy in one byte. At section_table + 22 that is the third byte of
    // the little-endian file offset, so 0x7F moves the section beyond 8 million bytes.
    for (const auto& b : broken) {
        bytes copy = file;
        copy[b.at] = b.value;
        torv::memory_source damaged(copy.data(), copy.size());
        EXPECT_FALSE(torv::seal::find_block(damaged, offset)) << b.name;
    }
}
