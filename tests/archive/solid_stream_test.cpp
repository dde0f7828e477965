/*
 * Packs small zip archives into the solid form and checks that decoding hands back every entry,
 * whole and in order, and that damage ends in an exact error text. Zip bytes from the builder go
 * through solid_entry_data, a memory_source lends the result to a solid_archive, and decode feeds
 * the pieces to a receiver that joins them by name. The receiver looks names up in the archive and
 * the archive reads from the source, so the three are built in that order and share one scope.
 */
#include "archive/solid_stream.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/solid_builder.h"
#include "support/zip_builder.h"

using namespace torv;
using torv_test::noise;
using torv_test::solid_entry_data;
using torv_test::zip_builder;

namespace {

// Every piece, joined per entry name, and the order the entries came in.
class collecting final : public zip::solid_receiver {
public:
    explicit collecting(const zip::solid_archive& solid) : solid(solid) {}
    std::vector<std::uint8_t> buffer(std::size_t n) override { return std::vector<std::uint8_t>(n); }
    void piece(std::size_t position, std::vector<std::uint8_t>&& bytes, bool last) override {
        EXPECT_LE(bytes.size(), zip::solid_archive::piece_size);
        // The position counts entries in stream order, so it goes through stream_order to become a
        // directory index. A position out of range throws here.
        const std::string& name = solid.directory().at(solid.stream_order().at(position)).name;
        // Pieces of one entry add its name once as long as they arrive together; interleaved
        // entries would repeat names and fail the order comparisons below.
        if (order.empty() || order.back() != name) order.push_back(name);
        files[name].append(bytes.begin(), bytes.end());
        if (last) ++whole;
    }
    const zip::solid_archive& solid;
    std::vector<std::string> order;
    std::map<std::string, std::string> files;
    int whole = 0;
};

// What decoding gives: "ok" or the error.
std::string outcome(const std::string& data) {
    zip::memory_source source(data.data(), data.size());
    try {
        // Opening and decoding share the try, since some damage shows in the directory and some
        // only in the data.
        zip::solid_archive solid(source, 0, data.size());
        collecting seen(solid);
        solid.decode(seen);
        return "ok";
    } catch (const zip::error& failure) {
        return failure.description();
    }
}

// 2621440 bytes, or 2.5 MiB: more than the 1 MiB block limit tried below, and long enough that
// offset 200000 of the zip falls inside this file's data.
const std::string big = noise((5u << 20) / 2, 3);

std::vector<std::uint8_t> good_zip() {
    return zip_builder().add("a.txt", "first").add("dir/").add("dir/big.bin", big).add("empty.txt").build();
}

}  // namespace

TEST(solid_archive, decodes_every_entry_once_in_stream_order) {
    std::vector<std::uint8_t> zip = good_zip();
    const std::string data = solid_entry_data(zip);
    zip::memory_source source(data.data(), data.size());
    ASSERT_TRUE(zip::solid_archive::starts_solid(source, 0, data.size()));
    zip::solid_archive solid(source, 0, data.size());
    collecting seen(solid);
    solid.decode(seen);
    EXPECT_EQ(seen.order, (std::vector<std::string>{"a.txt", "dir/", "dir/big.bin", "empty.txt"}));
    // The directory and the empty file count too, so an entry without data still gets a last
    // piece.
    EXPECT_EQ(seen.whole, 4);
    EXPECT_EQ(seen.files["a.txt"], "first");
    EXPECT_TRUE(seen.files["dir/big.bin"] == big);
    EXPECT_EQ(seen.files["empty.txt"], "");
    // Plain zstd data is no solid archive: it is read the old way.
    const std::string plain = torv_test::raw_zstd_frame(std::string(zip.begin(), zip.end()));
    zip::memory_source other(plain.data(), plain.size());
    EXPECT_FALSE(zip::solid_archive::starts_solid(other, 0, plain.size()));
}

TEST(solid_archive, blocks_decode_on_their_own_in_any_order) {
    const std::vector<std::uint8_t> zip = good_zip();
    // Blocks from "dir/" and from "empty.txt" on.
    zip::memory_source probe(zip.data(), zip.size());
    zip::archive plain(probe);
    std::vector<std::uint64_t> starts{0};
    for (const char* name : {"dir/", "empty.txt"}) {
        std::uint32_t index = 0;
        ASSERT_TRUE(plain.find(name, index));
        starts.push_back(plain.at(index).local_header_offset);
    }
    const std::string data = solid_entry_data(zip, "", starts);
    zip::memory_source source(data.data(), data.size());
    zip::solid_archive solid(source, 0, data.size());
    ASSERT_EQ(solid.blocks(), 3u);
    // Block 0 holds position 0, block 1 positions 1 and 2, block 2 position 3. Asking for block 3,
    // one past the last, gives the entry count, so it can serve as an end.
    EXPECT_EQ(solid.first_position(1), 1u);
    EXPECT_EQ(solid.first_position(2), 3u);
    EXPECT_EQ(solid.first_position(3), 4u);
    collecting seen(solid);
    // The last block goes first, so it cannot lean on anything decoded before it; positions arrive
    // as 3, 0, 1, 2.
    for (std::size_t b : {2, 0, 1}) solid.decode(seen, b);
    EXPECT_EQ(seen.order, (std::vector<std::string>{"empty.txt", "a.txt", "dir/", "dir/big.bin"}));
    EXPECT_TRUE(seen.files["dir/big.bin"] == big);
    // The builder's own blocks: one per 64 MiB, so one here.
    EXPECT_EQ(zip::solid_block_starts(torv_test::directory_of(zip)), (std::vector<std::uint64_t>{0}));
    // With a limit of 1 MiB the only cut is before empty.txt: dir/big.bin is larger than the limit
    // but is not split.
    EXPECT_EQ(zip::solid_block_starts(torv_test::directory_of(zip), 1u << 20),
              (std::vector<std::uint64_t>{0, starts[2]}));
}

TEST(solid_archive, damage_anywhere_is_an_error) {
    const std::vector<std::uint8_t> zip = good_zip();
    const std::string good = solid_entry_data(zip);
    // A byte of dir/big.bin changed, the directory (and its copy) as before.
    std::vector<std::uint8_t> flipped = zip;
    flipped[200000] ^= 0x40;
    // The changed text has the same length, so sizes and offsets still match and only the CRC of
    // a.txt differs.
    std::vector<std::uint8_t> other_text =
        zip_builder().add("a.txt", "fir5t").add("dir/").add("dir/big.bin", big).add("empty.txt").build();
    std::vector<std::uint8_t> fewer = zip_builder().add("a.txt", "first").add("dir/").build();
    torv_test::zip_item hidden;
    hidden.name = "empty.txt";
    // Local headers have no field for these attributes, so the difference shows only when the two
    // directories are compared.
    hidden.external_attributes = 0x02;
    std::vector<std::uint8_t> with_hidden =
        zip_builder().add("a.txt", "first").add("dir/").add("dir/big.bin", big).add(hidden).build();
    const std::string whole = torv_test::raw_zstd_frame(std::string(zip.begin(), zip.end()));
    // The block's recorded size takes in this second frame, so the first one ends before the block
    // does. With cut the recorded size matches the bytes present, but the frame inside is
    // incomplete.
    const std::string trailing = whole + torv_test::raw_zstd_frame("more");
    const std::string cut = whole.substr(0, whole.size() - 10);
    // Each pair in a hand-made block table is the compressed size, then the size of the zip bytes
    // it unpacks to. In the last case byte 42 of the first central record is the low byte of the
    // local header offset, so a.txt is said to start at 1 instead of 0.
    const struct {
        const char* name;
        std::string data;
        std::string error;
    } cases[] = {
        {"truncated entry data", good.substr(0, good.size() - 10),
         "damaged archive: the solid archive ends early"},
        {"flipped byte in a file", solid_entry_data(flipped, torv_test::directory_of(zip)),
         "CRC error in dir/big.bin"},
        {"directory copy with another CRC", solid_entry_data(zip, torv_test::directory_of(other_text)),
         "damaged archive: local header of a.txt disagrees"},
        {"directory copy with fewer entries", solid_entry_data(zip, torv_test::directory_of(fewer)),
         "damaged archive: bad block table in the solid archive"},
        {"directory copy with other attributes", solid_entry_data(zip, torv_test::directory_of(with_hidden)),
         "damaged archive: the directory of the solid archive disagrees with its copy"},
        {"twin names", solid_entry_data(zip_builder().add("a.txt", "1").add("A.TXT", "2").build()),
         "damaged archive: the entries a.txt and A.TXT name the same file"},
        {"a name escaping the folder",
         solid_entry_data(zip_builder().add("ok.txt", "1").add("../evil.txt", "2").build()),
         "unsafe path in archive (parent directory): ../evil.txt"},
        {"a compressed entry",
         solid_entry_data(zip_builder().add("a.txt", std::string(900, 'a'), true).build()),
         "unsupported entry: a.txt is compressed inside a solid archive"},
        {"data after the end", solid_entry_data(zip) + "more",
         "damaged archive: data after the end of the solid archive"},
        {"a frame after the last block's",
         torv::zip::solid_directory_frame(
             torv_test::directory_of(zip),
             {{static_cast<std::uint32_t>(trailing.size()), static_cast<std::uint32_t>(zip.size())}}) +
             trailing,
         "damaged archive: data after the end of the solid archive"},
        {"a block cut short",
         torv::zip::solid_directory_frame(
             torv_test::directory_of(zip),
             {{static_cast<std::uint32_t>(cut.size()), static_cast<std::uint32_t>(zip.size())}}) +
             cut,
         "damaged archive: the solid archive ends early"},
        {"blocks that do not add up",
         torv::zip::solid_directory_frame(
             torv_test::directory_of(zip),
             {{static_cast<std::uint32_t>(whole.size()), static_cast<std::uint32_t>(zip.size() - 1)}}) +
             whole,
         "damaged archive: bad block table in the solid archive"},
        {"a block that ends inside a file", solid_entry_data(zip, "", {0, 100}),
         "damaged archive: the solid archive ends early"},
        {"a local header away from its place",
         solid_entry_data(
             zip_builder().add("a.txt", "1").build(),
             torv_test::directory_of(zip_builder().add("a.txt", "1").build()).replace(42, 1, "\x01")),
         "damaged archive: the local header of a.txt is not where the directory says"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.data), c.error);
    }
    EXPECT_EQ(outcome(good), "ok");
}
