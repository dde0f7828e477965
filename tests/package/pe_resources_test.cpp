// The resource writer: the section it composes reads back, a rebuilt image
// keeps every other section and a valid layout, and images it cannot
// rebuild safely are refused untouched.

#include "package/pe_resources.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "image_fixture.h"
#include "package/storage_format.h"
#include "package/storage_writer.h"

using namespace torv_fixture;
using torv::storage::get_u32;
using torv::storage::put_u32;
using bytes = std::vector<std::uint8_t>;

namespace {

// Sets text for both type and name, where resource_of() is called with numbers. Language 1033 is
// US English.
torv::pe::resource named_resource(const std::u16string& type, const std::u16string& name, bytes data) {
    torv::pe::resource r;
    r.type.name = type;
    r.name.name = name;
    r.language = 1033;
    r.data = std::move(data);
    return r;
}

// Deliberately out of order: 16 before 3, a number before a name, and name 2 before name 1. Each
// block has its own length and fill byte, so exchanged data shows up. Tests refer to the entries
// by position, so keep the order.
std::vector<torv::pe::resource> some_resources() {
    return {resource_of(16, 1, bytes(100, 1)), named_resource(u"PNG", u"SPLASH", bytes(33, 2)),
            resource_of(3, 2, bytes(40, 3)), resource_of(3, 1, bytes(41, 4), 1031),
            resource_of(3, 1, bytes(42, 5), 1033)};
}

// Holds a reference, so the image must outlive the view, and later changes to the image are seen
// through it. Nothing is checked against the image's size; use it only on images known to be
// complete.
struct header_view {
    const bytes& image;
    std::uint32_t field(std::uint32_t at) const { return get_u32(image.data() + at); }
    // A section header takes 40 bytes. The offsets used below are 8 for the size in memory, 12 for
    // the address, 16 for the size in the file and 20 for the place in the file.
    std::uint32_t section(int i, std::uint32_t at) const { return field(image_sections_at + 40 * i + at); }
    // In PE32 the data directories start 96 bytes into the optional header, each with 4 bytes of
    // address and 4 of size. Index 2 is the resources, 4 the certificates and 5 the relocations.
    std::uint32_t directory(int index) const { return field(image_optional_at + 96 + 8 * index); }
    bytes section_bytes(int i) const {
        // Takes the size in memory and not the one in the file, so the padding up to the file
        // alignment stays out of comparisons.
        const std::uint32_t offset = section(i, 20), size = section(i, 8);
        return bytes(image.begin() + offset, image.begin() + offset + size);
    }
};

bool same_resource(const torv::pe::resource& a, const torv::pe::resource& b) {
    return a.type == b.type && a.name == b.name && a.language == b.language && a.data == b.data;
}

}  // namespace

TEST(pe_resources, a_composed_section_reads_back_in_the_loaders_order) {
    bytes image = build_image(stub_sections(), some_resources());
    std::vector<torv::pe::resource> read;
    std::string error;
    ASSERT_TRUE(torv::pe::read_resources(image, read, error)) << error;
    // Named types first; numbers ascending; languages ascending.
    const std::vector<torv::pe::resource> in = some_resources();
    // The named PNG comes first, then type 3 before type 16. Within type 3, name 1 comes before
    // name 2, and its language 1031 before 1033, which gives the positions 1, 3, 4, 2, 0.
    const std::vector<torv::pe::resource> expected = {in[1], in[3], in[4], in[2], in[0]};
    ASSERT_EQ(read.size(), expected.size());
    for (std::size_t i = 0; i < read.size(); ++i) EXPECT_TRUE(same_resource(read[i], expected[i])) << i;
}

TEST(pe_resources, growing_moves_the_relocations_and_keeps_every_other_section) {
    const bytes original = build_image(stub_sections(), some_resources());
    std::vector<torv::pe::resource> grown = some_resources();
    // Another 0x2345 bytes are more than the room left in the section's last page, so what follows
    // it has to move; the shift checked below is 0x2000.
    grown.push_back(resource_of(3, 9, bytes(0x2345, 7)));
    bytes image = original;
    std::string error;
    ASSERT_TRUE(torv::pe::replace_resources(image, grown, error)) << error;

    header_view before{original}, after{image};
    // Sections 0 and 1 lie before the resources, so neither their addresses nor their contents may
    // change.
    for (int i : {0, 1}) {
        EXPECT_EQ(after.section(i, 12), before.section(i, 12)) << "address of section " << i;
        EXPECT_EQ(after.section_bytes(i), before.section_bytes(i)) << "bytes of section " << i;
    }
    EXPECT_EQ(after.section(2, 12), before.section(2, 12)) << "the resources keep their place";
    EXPECT_EQ(after.section(2, 8), after.field(image_optional_at + 96 + 8 * 2 + 4)) << "the directory's size";
    // The relocation table moved by whole sections, its bytes the same.
    EXPECT_EQ(after.section(3, 12), before.section(3, 12) + 0x2000);
    // The header's relocation entry must follow the section, or the loader would look for the
    // table at its old address.
    EXPECT_EQ(after.directory(5), after.section(3, 12));
    EXPECT_EQ(after.section_bytes(3), before.section_bytes(3));
    // In the file, the relocations start right where the resources' padded data ends.
    EXPECT_EQ(after.section(3, 20), after.section(2, 20) + after.section(2, 16));
    // Offset 56 is the size of the image in memory. The relocation table fits into one alignment
    // step, so the image ends one step after its address.
    EXPECT_EQ(after.field(image_optional_at + 56), after.section(3, 12) + image_section_alignment);
    // Offset 64 holds the checksum, which must be computed after every other change to the image.
    EXPECT_EQ(after.field(image_optional_at + 64), torv::storage::pe_file_checksum(image));
    EXPECT_EQ(image.size(), after.section(3, 20) + after.section(3, 16)) << "nothing after the last section";

    std::vector<torv::pe::resource> read;
    ASSERT_TRUE(torv::pe::read_resources(image, read, error)) << error;
    EXPECT_EQ(read.size(), grown.size());

    // The same resources again give the first image back, byte for byte.
    ASSERT_TRUE(torv::pe::replace_resources(image, some_resources(), error)) << error;
    // This shrinks the section again, so the relocations move back and no padding or old data may
    // be left behind.
    EXPECT_EQ(image, original);
}

TEST(pe_resources, images_that_cannot_be_rebuilt_safely_are_refused_untouched) {
    struct {
        const char* name;
        std::function<bytes()> image;
        const char* message;
    } cases[] = {
        {"signed",
         [] {
             bytes b = build_image(stub_sections(), some_resources());
             // Index 4 is the certificate table, whose address is a file offset, unlike the other
             // directories. It covers the 8 bytes added below, so the image is refused as signed
             // and not for data after its last section.
             put_u32(b.data() + image_optional_at + 96 + 8 * 4, static_cast<std::uint32_t>(b.size()));
             put_u32(b.data() + image_optional_at + 96 + 8 * 4 + 4, 8);
             b.resize(b.size() + 8, 0);
             return b;
         },
         "signed"},
        {"a section after the resources that is not the relocation table",
         [] {
             std::vector<image_section> s = stub_sections();
             // Goes between the resources and the relocations. Code may refer to this section by
             // its address, so it could not be shifted as the relocation table can.
             s.insert(s.begin() + 3, image_section{".data2", bytes(16, 1)});
             return build_image(s, some_resources());
         },
         "cannot be moved"},
        {"relocations into the resources",
         [] {
             std::vector<image_section> s = stub_sections();
             s[3].data = relocation_block(0x3000);  // the page of .rsrc
             return build_image(s, some_resources());
         },
         "point into or after the resource section"},
        {"data after the last section",
         [] {
             bytes b = build_image(stub_sections(), some_resources());
             b.push_back(1);
             return b;
         },
         "data after its last section"},
        {"no resource section",
         [] {
             return build_image(
                 {{".text", bytes(16, 0xC3), 0x60000020}, {".reloc", relocation_block(0x1000)}}, {});
         },
         "no resource section"},
        {"a section whose bytes are the headers",
         [] {
             bytes b = build_image(stub_sections(), some_resources());
             // Offset 20 of the first section header is its place in the file, and 0x10 lies
             // within the headers.
             put_u32(b.data() + image_sections_at + 20, 0x10);  // the first section's file offset
             return b;
         },
         "overlaps the image's headers"},
        // The rebuilt section is rounded up to the file alignment: 2^29
        // would make a 512 MB file of a few kilobytes.
        {"a file alignment past 64 KiB",
         [] {
             bytes b = build_image(stub_sections(), some_resources());
             // The section alignment is raised as well and stays above the file alignment, so the
             // pair is consistent and only the upper limit refuses it.
             put_u32(b.data() + image_optional_at + 32, 0x40000000);
             put_u32(b.data() + image_optional_at + 36, 0x20000000);
             return b;
         },
         "alignments are not valid"},
        {"not PE32", [] { return bytes(0x400, 0); }, "not a PE file"},
    };
    for (const auto& c : cases) {
        const bytes image = c.image();
        bytes copy = image;
        std::string error;
        EXPECT_FALSE(torv::pe::replace_resources(copy, some_resources(), error)) << c.name;
        // The message is checked too, since an image might otherwise be refused for a reason other
        // than the one its case is about.
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(copy, image) << c.name;
    }
}

TEST(pe_resources, broken_trees_are_errors) {
    const bytes good = build_image(stub_sections(), some_resources());
    header_view view{good};
    // File offset of the root directory. It has a 16-byte header with the count of numbered
    // entries at 14; 8-byte entries follow, the first at +16, with the name or number first and
    // the target at +4.
    const std::uint32_t tree = view.section(2, 20);
    // In an entry's target the top bit means a subdirectory, so 0x80000000 is the directory at
    // offset 0, the root itself, and 0x10 without that bit is a data entry. In the first field the
    // top bit means a text name, here far outside the section.
    struct {
        const char* name;
        std::function<void(bytes&)> damage;
    } cases[] = {
        {"entry count past the section", [&](bytes& b) { b[tree + 14] = 0xFF; }},
        {"a directory pointing back at the root",
         [&](bytes& b) { put_u32(b.data() + tree + 16 + 4, 0x80000000u); }},
        {"a data entry at the type level", [&](bytes& b) { put_u32(b.data() + tree + 16 + 4, 0x10); }},
        {"a name outside the section", [&](bytes& b) { put_u32(b.data() + tree + 16, 0xFFFFFFF0u); }},
        {"a resource directory outside the file",
         [&](bytes& b) { put_u32(b.data() + image_optional_at + 96 + 16, 0x00F00000u); }},
    };
    for (const auto& c : cases) {
        bytes image = good;
        c.damage(image);
        std::vector<torv::pe::resource> read;
        std::string error;
        EXPECT_FALSE(torv::pe::read_resources(image, read, error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
        // A failed read leaves no partial list, even if some leaves were read before the fault was
        // met.
        EXPECT_TRUE(read.empty()) << c.name;
    }
}

// Trees that would make many leaves from few bytes: every directory is read
// once, and the leaves and what they copy are counted.
TEST(pe_resources, trees_that_multiply_their_leaves_are_refused) {
    // With a cap of 65536 this is 32768: two name directories with this many languages each reach
    // the cap exactly, and one more leaf passes it.
    const int half = static_cast<int>(torv::pe::max_resources / 2);
    const std::vector<int> languages(half, hand_data);
    std::vector<int> one_more = languages;
    one_more.push_back(hand_data);
    // In a tree, each inner list is a directory, a number in it is the index of the directory it
    // points to, and hand_data stands for a leaf. For the long name, 600 copies of 65535 two-byte
    // units come to 78,642,000 bytes, above the 67,108,864 of 64 MiB.
    struct {
        const char* name;
        hand_tree tree;
        const char* message;  // null: read, with expected_leaves leaves
        std::size_t expected_leaves = 0;
    } cases[] = {
        // 64,000 leaves, under the cap: only the sharing refuses it.
        {"three levels sharing one directory each", shared_levels(40),
         "is reached twice: two entries share it"},
        {"a type directory shared with the names", {{{1, 2}, {2}, {hand_data}}}, "is reached twice"},
        {"the root pointing to itself", {{{0}}}, "points back to itself or to a directory above it"},
        {"a name directory pointing to the root",
         {{{1}, {0}}},
         "points back to itself or to a directory above it"},
        {"a type directory pointing to itself",
         {{{1}, {1}}},
         "points back to itself or to a directory above it"},
        {"one leaf past the cap", {{{1}, {2, 3}, languages, one_more}}, "holds more than 65536 resources"},
        {"leaves at the cap", {{{1}, {2, 3}, languages, languages}}, nullptr, torv::pe::max_resources},
        {"data shared beyond the image's size",
         {{{1}, {2}, std::vector<int>(64, hand_data)}, 4096},
         "read out, they pass the image's size"},
        {"data shared within the image's size",
         {{{1}, {2}, std::vector<int>(2, hand_data)}, 1024},
         nullptr,
         2},
        {"one long type name over many leaves",
         {{{1}, {2}, std::vector<int>(600, hand_data)}, 0, 0xFFFF},
         "type and name texts, one copy a resource, pass 64 MiB"},
    };
    for (const auto& c : cases) {
        const bytes image = image_with_tree(c.tree);
        std::vector<torv::pe::resource> read;
        std::string error;
        const bool ok = torv::pe::read_resources(image, read, error);
        // These cases lie at or within a limit and must be read in full, so that a limit set too
        // low is noticed as well.
        if (c.message == nullptr) {
            EXPECT_TRUE(ok) << c.name << ": " << error;
            EXPECT_EQ(read.size(), c.expected_leaves) << c.name;
            continue;
        }
        EXPECT_FALSE(ok) << c.name << ": " << read.size() << " leaves";
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
        EXPECT_TRUE(read.empty()) << c.name;
    }
}
