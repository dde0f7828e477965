// Branding a stub: the values given are set, the others kept, the manifest
// changes in two attributes only, the icon group is replaced whole, and
// what cannot be branded is refused with the reason.

#include "package/branding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "image_fixture.h"
#include "package/storage_format.h"

using namespace torv_fixture;
using bytes = std::vector<std::uint8_t>;
namespace brand = torv::brand;

namespace {

// Two assemblyIdentity elements carry a name here, so a change that hits the Common-Controls
// dependency instead of the assembly itself, or both, shows up in the comparison.
const std::string manifest =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
    "  <assemblyIdentity type=\"win32\" name=\"torv.setup\" version=\"1.0.0.0\"/>\n"
    "  <description>torv setup bootstrapper</description>\n"
    "  <dependency><dependentAssembly>\n"
    "    <assemblyIdentity type=\"win32\" name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"/>\n"
    "  </dependentAssembly></dependency>\n"
    "</assembly>\n";

// Stores the low byte first, as the icon and group layouts need; the caller makes sure that two
// bytes are there.
void put16(bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// An .ico file with a 32-bit bitmap of each size, filled with its size.
bytes icon_file(const std::vector<std::uint8_t>& sizes) {
    // Six bytes of header and a 16-byte entry per image come first, then the images in order. The
    // type at offset 2 is 1 for icons, and the count follows at offset 4.
    bytes file(6 + 16 * sizes.size(), 0);
    put16(file, 2, 1);
    put16(file, 4, static_cast<std::uint16_t>(sizes.size()));
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::uint32_t n = sizes[i];
        // For size 16 this makes 40 + 1024 + 64 = 1128 bytes. Beyond the leading header size of
        // 40, which marks the image as a bitmap, each byte holds the fill value, so images of
        // different sizes cannot be mistaken for each other.
        bytes image(40 + 4 * n * n + 4 * n, sizes[i]);
        torv::storage::put_u32(image.data(), 40);
        // Taken anew in each round, as the insert at the end of the loop may move the buffer and
        // leave the pointer dangling.
        std::uint8_t* e = file.data() + 6 + 16 * i;
        e[0] = e[1] = sizes[i];
        put16(file, 6 + 16 * i + 4, 1);
        put16(file, 6 + 16 * i + 6, 32);
        torv::storage::put_u32(e + 8, static_cast<std::uint32_t>(image.size()));
        // The file's size before the append is where this image will start: with three sizes the
        // first lies at 6 + 48 = 54 and the second at 54 + 1128 = 1182.
        torv::storage::put_u32(e + 12, static_cast<std::uint32_t>(file.size()));
        file.insert(file.end(), image.begin(), image.end());
    }
    return file;
}

// A group of icons with these numbers, each 16x16.
bytes group_of(const std::vector<std::uint16_t>& ids) {
    // Entries are 14 bytes here and not 16: a group in an executable ends each entry with a 16-bit
    // icon number at offset 12, where an .ico file has a 32-bit offset.
    bytes g(6 + 14 * ids.size(), 0);
    put16(g, 2, 1);
    put16(g, 4, static_cast<std::uint16_t>(ids.size()));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        g[6 + 14 * i] = g[6 + 14 * i + 1] = 16;
        put16(g, 6 + 14 * i + 12, ids[i]);
    }
    return g;
}

// The stub's resources: a splash picture, the program icon (icons 1 and 2)
// and a second group sharing icon 2, the manifest; no version block (the
// first branding makes one).
bytes stub_image() {
    // Type 14 is an icon group, 3 a single icon and 24 a manifest. The program's group is found by
    // its name, so the number 0 given here does not count.
    torv::pe::resource program = resource_of(14, 0, group_of({1, 2}));
    program.name.name = u"IDI_TORV_ICON";
    torv::pe::resource png = resource_of(0, 104, bytes(20, 0x89));
    png.type.name = u"PNG";
    // Icon 1 is used by the program's group alone, icon 2 by both groups and icon 3 by group 7
    // alone. Each is filled with its own number, so it can be recognised by its bytes after its
    // number has been reused.
    return build_image(stub_sections(),
                       {png, program, resource_of(14, 7, group_of({2, 3})), resource_of(3, 1, bytes(48, 1)),
                        resource_of(3, 2, bytes(48, 2)), resource_of(3, 3, bytes(48, 3)),
                        resource_of(24, 1, bytes(manifest.begin(), manifest.end()))});
}

// A stub in which a group naming icon 1 shares its place (type 14, number
// 1) with a group naming icon 2, as no linker writes it: the rebuilt image
// keeps the second alone, so icon 1 is free and icon 2 is not.
bytes hidden_group_stub() {
    // The program's own group is empty, so no icon becomes free through its replacement.
    torv::pe::resource program = resource_of(14, 0, group_of({}));
    program.name.name = u"IDI_TORV_ICON";
    bytes image = build_image(
        stub_sections(), {program, resource_of(14, 1, group_of({1})), resource_of(14, 2, group_of({2}))});
    // Reads where the third section's data starts in the file: section headers are 40 bytes, and
    // that offset sits 20 bytes into each.
    const std::uint32_t rsrc = torv::storage::get_u32(image.data() + image_sections_at + 40 * 2 + 20);
    // The groups' directory (the root's one type): its third entry takes
    // the number of the second.
    const std::uint32_t groups = torv::storage::get_u32(image.data() + rsrc + 16 + 4) & 0x7FFFFFFFu;
    // Named entries come before numbered ones, so the order is the program's group, 1, 2.
    // Overwriting the number at index 2 gives two entries numbered 1.
    torv::storage::put_u32(image.data() + rsrc + groups + 16 + 8 * 2, 1);
    return image;
}

// The values contain characters that need care: letters beyond ASCII for the UTF-16 strings, and
// angle brackets for the manifest's XML. The internal name is left out, as a setting for it would
// hide how it is derived.
brand::settings full_settings() {
    brand::settings s;
    s.product_name = "Widget Pro";
    s.company = "Exämple & Co";
    s.description = "Widget <Pro> Setup";
    s.file_version = "2.3.4.5";
    s.product_version = "2.3.0.0";
    s.copyright = "© 2026";
    s.original_filename = "widget-setup.exe";
    s.icon = icon_file({16, 32, 48});
    return s;
}

// A read failure is recorded without ending the test, since a function returning a value cannot
// use ASSERT; callers then see whatever was read, so they check before they dereference.
std::vector<torv::pe::resource> resources_of(const bytes& image) {
    std::vector<torv::pe::resource> out;
    std::string error;
    EXPECT_TRUE(torv::pe::read_resources(image, out, error)) << error;
    return out;
}

// Returns the first match or null. Entries identified by a name are passed over, because their
// number field says nothing. The pointer goes into the given vector and lasts only as long as that
// is neither changed nor destroyed.
const torv::pe::resource* find(const std::vector<torv::pe::resource>& all, std::uint16_t type,
                               std::uint16_t id) {
    for (const torv::pe::resource& r : all)
        if (r.type.id == type && !r.type.is_name() && r.name.id == id && !r.name.is_name()) return &r;
    return nullptr;
}

}  // namespace

TEST(branding, versions_are_four_numbers_of_at_most_65535) {
    // The refused texts cover a missing, an extra and an empty part, a trailing blank, a sign,
    // 65536 as the first value past 16 bits, and a number too long for 32 bits.
    const struct {
        const char* text;
        bool valid;
    } cases[] = {{"1.2.3.4", true},
                 {"0.0.0.0", true},
                 {"65535.65535.65535.65535", true},
                 {"1.2.3", false},
                 {"1.2.3.4.5", false},
                 {"1.2.3.65536", false},
                 {"1.2.3.", false},
                 {"1..3.4", false},
                 {"1.2.3.4 ", false},
                 {"-1.2.3.4", false},
                 {"1.2.3.99999999999", false},
                 {"", false}};
    for (const auto& c : cases) {
        brand::version_numbers v{};
        EXPECT_EQ(brand::parse_version(c.text, v), c.valid) << c.text;
    }
    brand::version_numbers v{};
    ASSERT_TRUE(brand::parse_version("2.30.400.5000", v));
    // Four different numbers, so that swapped parts would be noticed.
    EXPECT_EQ(v, (brand::version_numbers{2, 30, 400, 5000}));
}

TEST(branding, the_given_values_are_set_and_the_others_kept) {
    bytes first;
    std::string error;
    ASSERT_TRUE(brand::apply(stub_image(), full_settings(), first, error)) << error;
    brand::values v;
    ASSERT_TRUE(brand::read(first, v, error)) << error;
    EXPECT_EQ(v.product_name, "Widget Pro");
    EXPECT_EQ(v.company, "Exämple & Co");
    EXPECT_EQ(v.description, "Widget <Pro> Setup");
    EXPECT_EQ(v.file_version, "2.3.4.5");
    EXPECT_EQ(v.product_version, "2.3.0.0");
    EXPECT_EQ(v.file_numbers, (brand::version_numbers{2, 3, 4, 5}));
    EXPECT_EQ(v.product_numbers, (brand::version_numbers{2, 3, 0, 0}));
    EXPECT_EQ(v.copyright, "© 2026");
    EXPECT_EQ(v.original_filename, "widget-setup.exe");
    // Nobody set this one: it follows from the original file name, widget-setup.exe without its
    // extension.
    EXPECT_EQ(v.internal_name, "widget-setup");

    // A second branding with one value changes that one alone.
    brand::settings only_company;
    only_company.company = "Other Ltd";
    bytes second;
    ASSERT_TRUE(brand::apply(first, only_company, second, error)) << error;
    brand::values w;
    ASSERT_TRUE(brand::read(second, w, error)) << error;
    EXPECT_EQ(w.company, "Other Ltd");
    // Walks pointers to members, so one loop compares the same field of both readings. The
    // manifest fields belong here as well: a company alone must not touch the manifest.
    for (auto field :
         {&brand::values::product_name, &brand::values::description, &brand::values::file_version,
          &brand::values::copyright, &brand::values::original_filename, &brand::values::manifest_name,
          &brand::values::manifest_description})
        EXPECT_EQ(w.*field, v.*field);
    EXPECT_EQ(w.file_numbers, v.file_numbers);
    EXPECT_EQ(w.icons.size(), 3u);
}

TEST(branding, the_manifest_changes_in_its_identity_name_and_description_only) {
    bytes branded;
    std::string error;
    ASSERT_TRUE(brand::apply(stub_image(), full_settings(), branded, error)) << error;
    const std::vector<torv::pe::resource> all = resources_of(branded);
    const torv::pe::resource* m = find(all, 24, 1);
    ASSERT_NE(m, nullptr);
    // The expected text is made from the original by two replacements, and the whole is compared,
    // so a change of spacing, order or the dependency fails too. The name turns its blank into a
    // dot, while the description keeps its text with the angle brackets escaped.
    std::string expected = manifest;
    expected.replace(expected.find("torv.setup"), 10, "Widget.Pro");
    expected.replace(expected.find("torv setup bootstrapper"), 23, "Widget &lt;Pro&gt; Setup");
    EXPECT_EQ(std::string(m->data.begin(), m->data.end()), expected);
}

TEST(branding, the_icon_group_is_replaced_with_all_its_sizes_and_its_own_old_icons_go) {
    bytes branded;
    std::string error;
    ASSERT_TRUE(brand::apply(stub_image(), full_settings(), branded, error)) << error;
    const std::vector<torv::pe::resource> all = resources_of(branded);
    brand::values v;
    ASSERT_TRUE(brand::read(branded, v, error)) << error;
    ASSERT_EQ(v.icons.size(), 3u);
    // Builds the same bytes that full_settings() passed in, so the icons read back can be compared
    // with their source image by image.
    const bytes ico = icon_file({16, 32, 48});
    std::vector<brand::icon_file_image> images;
    ASSERT_TRUE(brand::parse_icon_file(ico, images, error)) << error;
    // The order counts as well: image i of the group must be image i of the file.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(v.icons[i].width, images[i].entry[0]);
        EXPECT_EQ(v.icons[i].bit_count, 32u);
        EXPECT_EQ(v.icons[i].data, images[i].data) << i;
    }
    // Looks for the old icon by its bytes and not by number 1, because a new icon takes that
    // number once it is free.
    for (const torv::pe::resource& r : all)
        EXPECT_FALSE(r.type.id == 3 && r.data == bytes(48, 1))
            << "icon 1 belonged to the replaced group alone";
    // Stops before the next line would dereference a null pointer.
    ASSERT_NE(find(all, 3, 2), nullptr) << "icon 2 is shown by group 7 too";
    EXPECT_EQ(find(all, 3, 2)->data, bytes(48, 2));
    ASSERT_NE(find(all, 14, 7), nullptr);
    EXPECT_EQ(find(all, 14, 7)->data, group_of({2, 3}));
    bool splash_kept = false;
    // The picture's type is a name and not a number, so find() cannot look it up.
    for (const torv::pe::resource& r : all)
        splash_kept = splash_kept || (r.type.name == u"PNG" && r.name.id == 104 && r.data == bytes(20, 0x89));
    EXPECT_TRUE(splash_kept);
}

// The new icons' numbers follow from the icon given and what the image
// keeps, so that branding a branded stub again the same way changes nothing.
TEST(branding, branding_a_branded_stub_again_gives_the_same_bytes) {
    // New icons take the lowest numbers not named by a group that stays. In the first case group 7
    // keeps 2 and 3, which gives 1, 4, 5. In the second only the group naming 2 survives the
    // rebuild. Counting the hidden group as well would give 3, 4, 5 at first and 1, 3, 4 the next
    // time, so the bytes would differ.
    const struct {
        const char* name;
        bytes stub;
        std::vector<std::uint16_t> ids;  // of the new icons
    } cases[] = {
        {"icons shared with another group", stub_image(), {1, 4, 5}},
        {"a group hidden by another of its place", hidden_group_stub(), {1, 3, 4}},
        {"no icon group",
         build_image(stub_sections(), {resource_of(24, 1, bytes(manifest.begin(), manifest.end()))}),
         {1, 2, 3}},
    };
    // Proves that the fixture does what the second case needs: the reader must report both groups
    // numbered 1, or the case would test nothing special.
    const std::vector<torv::pe::resource> hidden = resources_of(hidden_group_stub());
    ASSERT_EQ(std::count_if(hidden.begin(), hidden.end(),
                            [](const torv::pe::resource& r) { return r.type.id == 14 && r.name.id == 1; }),
              2)
        << "the fixture names one place twice";
    for (const auto& c : cases) {
        bytes first, second;
        std::string error;
        // The second branding starts from the output of the first, with the same settings.
        ASSERT_TRUE(brand::apply(c.stub, full_settings(), first, error)) << c.name << ": " << error;
        ASSERT_TRUE(brand::apply(first, full_settings(), second, error)) << c.name << ": " << error;
        EXPECT_TRUE(first == second) << c.name;
        std::vector<std::uint16_t> ids;
        for (const torv::pe::resource& r : resources_of(first))
            if (r.type.id == 14 && r.name.name == u"IDI_TORV_ICON")
                for (std::size_t i = 0; 6 + 14 * (i + 1) <= r.data.size(); ++i)
                    ids.push_back(torv::storage::get_u16(r.data.data() + 6 + 14 * i + 12));
        EXPECT_EQ(ids, c.ids) << c.name;
    }
}

TEST(branding, what_cannot_be_branded_is_refused_with_the_reason) {
    bytes signed_stub = stub_image();
    // Directory entry 4 of the optional header describes the signature: a file offset, then a
    // size. The offset is the old end of the file, so it must be read before the 8 bytes are
    // appended below.
    torv::storage::put_u32(signed_stub.data() + image_optional_at + 96 + 8 * 4,
                           static_cast<std::uint32_t>(signed_stub.size()));
    torv::storage::put_u32(signed_stub.data() + image_optional_at + 96 + 8 * 4 + 4, 8);
    signed_stub.resize(signed_stub.size() + 8, 0);
    bytes cut_icon = icon_file({16});
    // One byte less, so the entry's offset and size reach just past the end of the file.
    cut_icon.resize(cut_icon.size() - 1);
    bytes not_an_image = icon_file({16});
    // Offset 22 is the first byte of the only image, where the header size of 40 stood. The
    // directory stays valid, so the image's contents alone are the reason for refusal.
    not_an_image[6 + 16] = 'X';
    const struct {
        const char* name;
        bytes stub;
        brand::settings settings;
        // Part of the expected message, enough to tell the reasons apart; the row with the large
        // number also expects the option and the text given to be named.
        const char* message;
    } cases[] = {
        {"signed stub", signed_stub, full_settings(), "would break the signature"},
        {"three numbers", stub_image(),
         [] {
             brand::settings s;
             s.file_version = "1.2.3";
             return s;
         }(),
         "four numbers of at most 65535"},
        {"too large a number", stub_image(),
         [] {
             brand::settings s;
             s.product_version = "1.2.3.65536";
             return s;
         }(),
         "--product-version 1.2.3.65536"},
        {"a folder in the file name", stub_image(),
         [] {
             brand::settings s;
             s.original_filename = "bin/setup.exe";
             return s;
         }(),
         "without a folder"},
        {"not an icon file", stub_image(),
         [] {
             brand::settings s;
             s.icon = bytes(40, 1);
             return s;
         }(),
         "not an icon file"},
        {"an icon image cut short", stub_image(),
         [&] {
             brand::settings s;
             s.icon = cut_icon;
             return s;
         }(),
         "lies outside the file"},
        {"an icon image that is no picture", stub_image(),
         [&] {
             brand::settings s;
             s.icon = not_an_image;
             return s;
         }(),
         "neither a PNG nor a bitmap"},
    };
    for (const auto& c : cases) {
        // Filled beforehand to show that a refused branding leaves the caller's output as it was,
        // neither cleared nor half written.
        bytes out = {1, 2, 3};
        std::string error;
        EXPECT_FALSE(brand::apply(c.stub, c.settings, out, error)) << c.name;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(out, (bytes{1, 2, 3})) << c.name;
    }
}

// A group that names one icon again and again would be read out with a copy
// of that icon for every entry: 65,535 entries of a 1 MB icon are 64 GB.
TEST(branding, an_icon_group_that_names_an_icon_twice_is_refused_when_read) {
    // The two entries for icon 1 are not neighbours, so comparing each entry with the one before
    // it would not find the repeat.
    torv::pe::resource program = resource_of(14, 0, group_of({1, 2, 1}));
    program.name.name = u"IDI_TORV_ICON";
    const bytes image = build_image(
        stub_sections(), {program, resource_of(3, 1, bytes(48, 1)), resource_of(3, 2, bytes(48, 2))});
    brand::values v;
    std::string error;
    EXPECT_FALSE(brand::read(image, v, error));
    EXPECT_EQ(error, "the icon group names icon 1 twice");
}

TEST(branding, the_assembly_name_keeps_what_a_manifest_name_may_hold) {
    // Characters other than ASCII letters, digits, dot, underscore and hyphen turn into a dot, a
    // run of them into one, and none is left at either end: "  Widget  Pro 2 " becomes
    // "Widget.Pro.2". When nothing remains, as with "!!!", the name is "setup".
    const std::pair<const char*, const char*> cases[] = {{"Widget Pro", "Widget.Pro"},
                                                         {"  Widget  Pro 2 ", "Widget.Pro.2"},
                                                         {"a_b-c", "a_b-c"},
                                                         {"Ünïcode", "n.code"},
                                                         {"!!!", "setup"},
                                                         {"x.y", "x.y"}};
    for (const auto& [product, name] : cases) EXPECT_EQ(brand::assembly_name(product), name) << product;
}

TEST(branding, a_version_block_reads_back_as_it_was_composed) {
    // The root's value is the 52-byte block of fixed version numbers, which has to begin with the
    // signature stored on the next line.
    brand::version_node root{u"VS_VERSION_INFO", 0, bytes(52, 0), {}};
    torv::storage::put_u32(root.value.data(), 0xFEEF04BDu);
    // The 1 marks a text value and the 0 in Translation a binary one. Text is UTF-16LE with its
    // terminator, so "W" takes four bytes; the second string has no value at all and must survive
    // the round trip too.
    brand::version_node table{
        u"040904b0", 1, {}, {{u"ProductName", 1, {'W', 0, 0, 0}, {}}, {u"X", 1, {}, {}}}};
    root.children = {{u"StringFileInfo", 1, {}, {table}},
                     {u"VarFileInfo", 1, {}, {{u"Translation", 0, {9, 4, 0xB0, 4}, {}}}}};
    const bytes block = brand::compose_version_block(root);
    ASSERT_FALSE(block.empty());
    // A block starts with its own length in 16 bits, which is also why it cannot pass 65,535
    // bytes.
    EXPECT_EQ(block.size(), torv::storage::get_u16(block.data()));
    brand::version_node read;
    ASSERT_TRUE(brand::parse_version_block(block, read));
    // Composing what was parsed must give the same bytes again, which covers keys, types, padding
    // and nesting in one comparison.
    EXPECT_EQ(brand::compose_version_block(read), block);
    ASSERT_EQ(read.children.size(), 2u);
    EXPECT_EQ(read.children[0].children[0].children[0].value, (bytes{'W', 0, 0, 0}));
    // Past 64 KiB a block cannot be written.
    root.children[0].children[0].children[0].value.assign(70000, 'a');
    // The 70,000-byte value no longer fits the 16-bit length, and an empty result reports this
    // instead of a block with a truncated length.
    EXPECT_TRUE(brand::compose_version_block(root).empty());
}

TEST(branding, every_language_of_the_version_block_gets_the_values) {
    // Both tables start with the same one-letter product name, so a table that was passed over
    // still shows "t".
    auto table = [](const std::u16string& language) {
        return brand::version_node{language, 1, {}, {{u"ProductName", 1, {'t', 0, 0, 0}, {}}}};
    };
    brand::version_node root{u"VS_VERSION_INFO", 0, bytes(52, 0), {}};
    torv::storage::put_u32(root.value.data(), 0xFEEF04BDu);
    root.children = {{u"StringFileInfo", 1, {}, {table(u"040904b0"), table(u"040704b0")}}};
    // Type 16 is the version block; it is the stub's only resource, so there is neither a manifest
    // nor an icon group, and branding with a product name alone must still succeed.
    std::vector<torv::pe::resource> resources = {resource_of(16, 1, brand::compose_version_block(root))};
    const bytes stub = build_image(stub_sections(), resources);
    brand::settings s;
    s.product_name = "Widget";
    bytes branded;
    std::string error;
    ASSERT_TRUE(brand::apply(stub, s, branded, error)) << error;
    const std::vector<torv::pe::resource> all = resources_of(branded);
    const torv::pe::resource* version = find(all, 16, 1);
    ASSERT_NE(version, nullptr);
    brand::version_node read;
    ASSERT_TRUE(brand::parse_version_block(version->data, read));
    ASSERT_EQ(read.children.size(), 1u);
    ASSERT_EQ(read.children[0].children.size(), 2u);
    for (const brand::version_node& t : read.children[0].children) {
        // The existing string is replaced and not joined by a second ProductName, and no string
        // that was not given is added.
        ASSERT_EQ(t.children.size(), 1u);
        // "Widget" in UTF-16LE with its terminator, 14 bytes in place of the old 4, so the lengths
        // around it have to be composed anew.
        EXPECT_EQ(t.children[0].value, (bytes{'W', 0, 'i', 0, 'd', 0, 'g', 0, 'e', 0, 't', 0, 0, 0}));
    }
}
