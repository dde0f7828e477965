#pragma once

// Small unsigned PE32 images with real sections, for the resource writer's
// tests: headers, then the sections in order (a resource section holding
// the given resources, a base relocation table where asked), laid out as
// the linker lays out the stub.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "package/pe_resources.h"
#include "package/storage_format.h"
#include "package/storage_writer.h"

namespace torv_fixture {

constexpr std::uint32_t image_pe_at = 0x80;
constexpr std::uint32_t image_optional_at = image_pe_at + 24;
constexpr std::uint32_t image_sections_at = image_optional_at + 0xE0;
constexpr std::uint32_t image_file_alignment = 0x200;
constexpr std::uint32_t image_section_alignment = 0x1000;
constexpr std::uint32_t image_headers_size = 0x400;

struct image_section {
    std::string name;
    std::vector<std::uint8_t> data;              // for ".rsrc": replaced by the resources
    std::uint32_t characteristics = 0x40000040;  // initialized data, readable
};

inline std::uint32_t align_to(std::uint64_t n, std::uint32_t unit) {
    return static_cast<std::uint32_t>((n + unit - 1) / unit * unit);
}

// A ".reloc" section's bytes: one block for the page at page_rva.
inline std::vector<std::uint8_t> relocation_block(std::uint32_t page_rva) {
    std::vector<std::uint8_t> b(12, 0);
    torv::storage::put_u32(b.data(), page_rva);
    torv::storage::put_u32(b.data() + 4, 12);
    b[8] = 0x10;
    b[9] = 0x30;  // IMAGE_REL_BASED_HIGHLOW at offset 0x10
    return b;
}

// The image; ".rsrc" is named by the resource directory, ".reloc" by the
// base relocation directory. The checksum is set.
inline std::vector<std::uint8_t> build_image(std::vector<image_section> sections,
                                             const std::vector<torv::pe::resource>& resources) {
    using torv::storage::put_u32;
    std::vector<std::uint8_t> f(image_headers_size, 0);
    auto put16 = [&f](std::size_t at, std::uint16_t v) {
        f[at] = static_cast<std::uint8_t>(v);
        f[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    f[0] = 'M';
    f[1] = 'Z';
    put_u32(f.data() + 0x3C, image_pe_at);
    f[image_pe_at] = 'P';
    f[image_pe_at + 1] = 'E';
    put16(image_pe_at + 4, torv::storage::machine_i386);
    put16(image_pe_at + 6, static_cast<std::uint16_t>(sections.size()));
    put16(image_pe_at + 20, 0xE0);
    put16(image_pe_at + 22, 0x0102);
    put16(image_optional_at, torv::storage::optional_magic_pe32);
    put_u32(f.data() + image_optional_at + 28, 0x400000);
    put_u32(f.data() + image_optional_at + 32, image_section_alignment);
    put_u32(f.data() + image_optional_at + 36, image_file_alignment);
    put_u32(f.data() + image_optional_at + 60, image_headers_size);
    put16(image_optional_at + 68, 2);  // GUI subsystem
    put_u32(f.data() + image_optional_at + 92, 16);
    std::uint32_t rva = image_section_alignment, initialized = 0;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        image_section& s = sections[i];
        if (s.name == ".rsrc") {
            s.data = torv::pe::compose_resource_section(resources, rva);
            put_u32(f.data() + image_optional_at + 96 + 8 * 2, rva);
            put_u32(f.data() + image_optional_at + 96 + 8 * 2 + 4, static_cast<std::uint32_t>(s.data.size()));
        }
        if (s.name == ".reloc") {
            put_u32(f.data() + image_optional_at + 96 + 8 * 5, rva);
            put_u32(f.data() + image_optional_at + 96 + 8 * 5 + 4, static_cast<std::uint32_t>(s.data.size()));
        }
        const std::uint32_t header = image_sections_at + 40 * static_cast<std::uint32_t>(i);
        std::copy(s.name.begin(), s.name.end(), f.begin() + header);
        const std::uint32_t raw = align_to(s.data.size(), image_file_alignment);
        put_u32(f.data() + header + 8, static_cast<std::uint32_t>(s.data.size()));
        put_u32(f.data() + header + 12, rva);
        put_u32(f.data() + header + 16, raw);
        put_u32(f.data() + header + 20, static_cast<std::uint32_t>(f.size()));
        put_u32(f.data() + header + 36, s.characteristics);
        if ((s.characteristics & 0x40) != 0) initialized += raw;
        f.insert(f.end(), s.data.begin(), s.data.end());
        f.resize(f.size() + raw - s.data.size(), 0);
        rva += align_to(s.data.size(), image_section_alignment);
    }
    put_u32(f.data() + image_optional_at + 8, initialized);
    put_u32(f.data() + image_optional_at + 56, rva);
    put_u32(f.data() + image_optional_at + 64, torv::storage::pe_file_checksum(f));
    return f;
}

inline torv::pe::resource resource_of(std::uint16_t type, std::uint16_t id, std::vector<std::uint8_t> data,
                                      std::uint16_t language = 1033) {
    torv::pe::resource r;
    r.type.id = type;
    r.name.id = id;
    r.language = language;
    r.data = std::move(data);
    return r;
}

// The stub's order: code, the seal, the resources, the relocations.
inline std::vector<image_section> stub_sections() {
    return {{".text", std::vector<std::uint8_t>(0x300, 0xC3), 0x60000020},
            {".tvseal", std::vector<std::uint8_t>(64, 0x5A)},
            {".rsrc", {}},
            {".reloc", relocation_block(0x1000), 0x42000040}};
}

// A resource tree written by hand, in shapes the writer never makes: the
// directories in order, directory i listing its entries' targets (another
// directory's index, or hand_data: the one data entry, whose data_size bytes
// follow it). Entries are numbered from 1, except that the root's entries
// all carry one name of root_name characters when it is not 0.
constexpr int hand_data = -1;

struct hand_tree {
    std::vector<std::vector<int>> directories;
    std::uint32_t data_size = 0;
    std::uint16_t root_name = 0;
};

// The directories at the section's start, then the data entry, its data and
// the root's name.
inline std::vector<std::uint8_t> hand_tree_bytes(const hand_tree& t, std::uint32_t section_rva) {
    using torv::storage::put_u32;
    std::vector<std::uint32_t> at;
    std::uint32_t end = 0;
    for (const auto& d : t.directories) {
        at.push_back(end);
        end += 16 + 8 * static_cast<std::uint32_t>(d.size());
    }
    const std::uint32_t data_entry = end, name_at = data_entry + 16 + align_to(t.data_size, 8);
    std::vector<std::uint8_t> b(name_at + 2 + 2 * t.root_name, 0);
    std::fill(b.begin() + data_entry + 16, b.begin() + name_at, 0x5A);
    b[name_at] = static_cast<std::uint8_t>(t.root_name);
    b[name_at + 1] = static_cast<std::uint8_t>(t.root_name >> 8);
    std::fill(b.begin() + name_at + 2, b.end(), 'N');
    for (std::size_t i = 0; i < t.directories.size(); ++i) {
        const std::vector<int>& targets = t.directories[i];
        const bool named = i == 0 && t.root_name != 0;
        b[at[i] + (named ? 12 : 14)] = static_cast<std::uint8_t>(targets.size());
        b[at[i] + (named ? 13 : 15)] = static_cast<std::uint8_t>(targets.size() >> 8);
        for (std::size_t j = 0; j < targets.size(); ++j) {
            std::uint8_t* e = b.data() + at[i] + 16 + 8 * j;
            put_u32(e, named ? 0x80000000u | name_at : static_cast<std::uint32_t>(j + 1));
            put_u32(e + 4, targets[j] == hand_data ? data_entry : 0x80000000u | at[targets[j]]);
        }
    }
    put_u32(b.data() + data_entry, section_rva + data_entry + 16);
    put_u32(b.data() + data_entry + 4, t.data_size);
    return b;
}

// An image whose only section holds the hand-made tree.
inline std::vector<std::uint8_t> image_with_tree(const hand_tree& t) {
    using torv::storage::get_u32;
    const std::uint32_t rva = image_section_alignment;
    const std::vector<std::uint8_t> tree = hand_tree_bytes(t, rva);
    // A resource as large as the tree makes the section; the tree then takes
    // its place.
    std::vector<std::uint8_t> image = build_image({{".rsrc", {}}}, {resource_of(10, 1, tree)});
    const std::uint32_t raw = get_u32(image.data() + image_sections_at + 20);
    std::copy(tree.begin(), tree.end(), image.begin() + raw);
    torv::storage::put_u32(image.data() + image_optional_at + 64, 0);
    torv::storage::put_u32(image.data() + image_optional_at + 64, torv::storage::pe_file_checksum(image));
    return image;
}

// Three levels of n entries, every entry of a level pointing to the one
// directory of the next: n * n * n leaves read from three directories.
inline hand_tree shared_levels(int n) {
    return {{std::vector<int>(n, 1), std::vector<int>(n, 2), std::vector<int>(n, hand_data)}};
}

}  // namespace torv_fixture
