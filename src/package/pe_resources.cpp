#include "package/pe_resources.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "package/storage_format.h"
#include "package/storage_writer.h"

namespace torv {
namespace pe {
namespace {

using storage::get_u16;
using storage::get_u32;
using storage::put_u16;
using storage::put_u32;

std::uint64_t round_up(std::uint64_t value, std::uint64_t unit) { return (value + unit - 1) / unit * unit; }

constexpr std::uint32_t directory_resource = 2;
constexpr std::uint32_t directory_security = 4;
constexpr std::uint32_t directory_base_relocation = 5;
constexpr std::uint32_t section_header_size = 40;
constexpr std::uint32_t initialized_data = 0x00000040;  // IMAGE_SCN_CNT_INITIALIZED_DATA

struct section {
    std::uint32_t header = 0;  // file offset of its header
    std::uint32_t virtual_size = 0, virtual_address = 0, raw_size = 0, raw_offset = 0, characteristics = 0;
    std::string name;
};

// The headers of a PE32 image, checked to lie inside it.
struct layout {
    std::uint32_t optional = 0;  // file offset of the optional header
    std::uint32_t directories = 0;
    std::uint32_t file_alignment = 0, section_alignment = 0;
    std::vector<section> sections;

    std::uint32_t directory_at(std::uint32_t index) const { return optional + 96 + 8 * index; }
};

bool read_layout(const std::vector<std::uint8_t>& image, layout& out, std::string& error) {
    const std::uint8_t* file = image.data();
    const std::size_t size = image.size();
    if (size < 0x40 || file[0] != 'M' || file[1] != 'Z') {
        error = "not a PE file (no MZ header)";
        return false;
    }
    const std::uint64_t pe = get_u32(file + storage::pe_offset_field);
    if (pe + 24 > size || std::memcmp(file + pe, "PE\0\0", 4) != 0) {
        error = "not a PE file (no PE signature)";
        return false;
    }
    const std::uint32_t optional_size = get_u16(file + pe + 20);
    out.optional = static_cast<std::uint32_t>(pe + 24);
    if (get_u16(file + pe + storage::pe_machine) != storage::machine_i386 || optional_size < 96 ||
        out.optional + static_cast<std::uint64_t>(optional_size) > size ||
        get_u16(file + out.optional) != storage::optional_magic_pe32) {
        error = "not a PE32 image for i386";
        return false;
    }
    out.section_alignment = get_u32(file + out.optional + 32);
    out.file_alignment = get_u32(file + out.optional + 36);
    out.directories = std::min<std::uint32_t>(get_u32(file + out.optional + 92), (optional_size - 96) / 8);
    // The format allows a file alignment of at most 64 KiB; a larger one
    // would make the rebuilt section (rounded up to it) as large as it says.
    if (out.file_alignment == 0 || out.file_alignment > 0x10000 ||
        out.section_alignment < out.file_alignment || (out.file_alignment & (out.file_alignment - 1)) != 0 ||
        (out.section_alignment & (out.section_alignment - 1)) != 0) {
        error = "the image's alignments are not valid";
        return false;
    }
    const std::uint32_t count = get_u16(file + pe + 6);
    const std::uint64_t table = out.optional + static_cast<std::uint64_t>(optional_size);
    if (table + static_cast<std::uint64_t>(count) * section_header_size > size) {
        error = "the section table lies outside the file";
        return false;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* h = file + table + i * section_header_size;
        section s;
        s.header = static_cast<std::uint32_t>(table + i * section_header_size);
        s.name.assign(reinterpret_cast<const char*>(h), strnlen(reinterpret_cast<const char*>(h), 8));
        s.virtual_size = get_u32(h + 8);
        s.virtual_address = get_u32(h + 12);
        s.raw_size = get_u32(h + 16);
        s.raw_offset = get_u32(h + 20);
        s.characteristics = get_u32(h + 36);
        if (s.raw_size != 0 && static_cast<std::uint64_t>(s.raw_offset) + s.raw_size > size) {
            error = "section " + s.name + " lies outside the file";
            return false;
        }
        // Its bytes would be the headers' own: rewriting one would rewrite
        // the other.
        const std::uint64_t headers_end = table + static_cast<std::uint64_t>(count) * section_header_size;
        if (s.raw_size != 0 && s.raw_offset < headers_end) {
            error = "section " + s.name + " overlaps the image's headers";
            return false;
        }
        // The linker lays sections out in address order, one after the
        // other; an image that overlaps them has no one meaning per address.
        if (!out.sections.empty()) {
            const section& last = out.sections.back();
            if (s.virtual_address <
                last.virtual_address +
                    round_up(std::max(last.virtual_size, last.raw_size), out.section_alignment)) {
                error = "the sections overlap or are out of order";
                return false;
            }
        }
        out.sections.push_back(s);
    }
    return true;
}

// The data directory entry index (RVA, size); zero when it is absent.
std::pair<std::uint32_t, std::uint32_t> directory(const std::vector<std::uint8_t>& image, const layout& l,
                                                  std::uint32_t index) {
    if (index >= l.directories) return {0, 0};
    return {get_u32(image.data() + l.directory_at(index)), get_u32(image.data() + l.directory_at(index) + 4)};
}

// The section whose virtual range holds rva, or null.
const section* section_of(const layout& l, std::uint32_t rva) {
    for (const section& s : l.sections) {
        const std::uint64_t span = std::max(s.virtual_size, s.raw_size);
        if (rva >= s.virtual_address && rva < s.virtual_address + span) return &s;
    }
    return nullptr;
}

// The file offset of [rva, rva + n) when it lies in one section's raw data.
bool file_offset(const layout& l, std::uint32_t rva, std::uint32_t n, std::uint64_t& offset) {
    const section* s = section_of(l, rva);
    if (s == nullptr) return false;
    const std::uint64_t within = rva - s->virtual_address;
    if (within + n > s->raw_size) return false;
    offset = s->raw_offset + within;
    return true;
}

// The bytes of type and name texts that the leaves may copy together: every
// leaf holds its own, and max_resources leaves whose type and name have 256
// characters each fit.
constexpr std::uint64_t max_leaf_name_bytes = 64ull << 20;

// Reads the resource tree inside the bytes [base, base + size) of the file.
// Each directory is read once and what is copied out is counted, so a small
// tree cannot make a large read.
class tree_reader {
public:
    tree_reader(const std::vector<std::uint8_t>& image, const layout& l, std::uint64_t base,
                std::uint32_t size)
        : image(image), l(l), base(base), size(size), reads_left(image.size()) {}

    bool read(std::vector<resource>& out, std::string& error) {
        resource leaf;
        return walk(0, 0, leaf, out, error);
    }

private:
    const std::vector<std::uint8_t>& image;
    const layout& l;
    std::uint64_t base;
    std::uint32_t size;
    std::set<std::uint32_t> visited;  // every directory read so far
    std::vector<std::uint32_t> path;  // the directories from the root to the one being read
    std::uint64_t reads_left;         // bytes of names and data that may still be read out
    std::uint64_t leaf_names_left = max_leaf_name_bytes;

    bool inside(std::uint64_t offset, std::uint64_t n) const { return offset <= size && n <= size - offset; }

    // Counts n bytes read out of the image. A tree whose entries and leaves
    // each have their own name and data reads fewer bytes than the image
    // has; more means pieces that many entries share.
    bool read_out(std::uint64_t n, std::string& error) {
        if (n > reads_left) {
            error =
                "the resource tree shares data or names among its entries: read out, they pass the "
                "image's size";
            return false;
        }
        reads_left -= n;
        return true;
    }

    bool key(std::uint32_t field, resource_key& out, std::string& error) {
        out = resource_key();
        if ((field & 0x80000000u) == 0) {
            if (field > 0xFFFF) {
                error = "a resource number is larger than 65535";
                return false;
            }
            out.id = static_cast<std::uint16_t>(field);
            return true;
        }
        const std::uint32_t at = field & 0x7FFFFFFFu;
        if (!inside(at, 2) || !inside(at + 2ull, 2ull * get_u16(image.data() + base + at)) ||
            get_u16(image.data() + base + at) == 0) {
            error = "a resource name lies outside the resource section";
            return false;
        }
        const std::uint16_t length = get_u16(image.data() + base + at);
        if (!read_out(2ull * length, error)) return false;
        for (std::uint32_t i = 0; i < length; ++i)
            out.name.push_back(static_cast<char16_t>(get_u16(image.data() + base + at + 2 + 2 * i)));
        return true;
    }

    // Level 0 holds types, 1 names, 2 languages whose entries are data.
    bool walk(std::uint32_t at, int level, resource& leaf, std::vector<resource>& out, std::string& error) {
        // A directory reached again would be read again with all below it:
        // entries sharing one directory multiply its leaves level by level.
        if (std::find(path.begin(), path.end(), at) != path.end()) {
            error = "a resource directory points back to itself or to a directory above it";
            return false;
        }
        if (!visited.insert(at).second) {
            error = "a resource directory is reached twice: two entries share it";
            return false;
        }
        path.push_back(at);
        if (!inside(at, 16)) {
            error = "a resource directory lies outside the resource section";
            return false;
        }
        const std::uint8_t* d = image.data() + base + at;
        const std::uint32_t entries = static_cast<std::uint32_t>(get_u16(d + 12)) + get_u16(d + 14);
        if (!inside(at + 16ull, 8ull * entries)) {
            error = "a resource directory lies outside the resource section";
            return false;
        }
        for (std::uint32_t i = 0; i < entries; ++i) {
            const std::uint8_t* e = d + 16 + 8 * i;
            resource_key k;
            if (!key(get_u32(e), k, error)) return false;
            const std::uint32_t target = get_u32(e + 4);
            const bool subdirectory = (target & 0x80000000u) != 0;
            if (subdirectory != (level < 2)) {
                error = "the resource tree is not three levels deep (type, name, language)";
                return false;
            }
            if (level == 0) leaf.type = k;
            if (level == 1) leaf.name = k;
            if (subdirectory) {
                if (!walk(target & 0x7FFFFFFFu, level + 1, leaf, out, error)) return false;
                continue;
            }
            if (k.is_name()) {
                error = "a resource language is a name";
                return false;
            }
            if (!inside(target, 16)) {
                error = "a resource data entry lies outside the resource section";
                return false;
            }
            const std::uint8_t* data_entry = image.data() + base + target;
            const std::uint32_t rva = get_u32(data_entry), length = get_u32(data_entry + 4);
            std::uint64_t offset = 0;
            // An empty resource may stand at the very end of its section.
            if (length != 0 && !file_offset(l, rva, length, offset)) {
                error = "the data of a resource lies outside the file";
                return false;
            }
            if (out.size() == max_resources) {
                error = "the resource tree holds more than " + std::to_string(max_resources) + " resources";
                return false;
            }
            if (!read_out(length, error)) return false;
            const std::uint64_t names = 2ull * (leaf.type.name.size() + leaf.name.name.size());
            if (names > leaf_names_left) {
                error = "the resources' type and name texts, one copy a resource, pass " +
                        std::to_string(max_leaf_name_bytes >> 20) + " MiB";
                return false;
            }
            leaf_names_left -= names;
            leaf.language = k.id;
            leaf.code_page = get_u32(data_entry + 8);
            leaf.data.assign(image.begin() + static_cast<std::ptrdiff_t>(offset),
                             image.begin() + static_cast<std::ptrdiff_t>(offset + length));
            out.push_back(leaf);
        }
        path.pop_back();
        return true;
    }
};

struct key_order {
    bool operator()(const resource_key& a, const resource_key& b) const { return key_less(a, b); }
};

// type -> name -> language -> the resource written there
using language_tree = std::map<std::uint16_t, const resource*>;
using name_tree = std::map<resource_key, language_tree, key_order>;
using resource_tree = std::map<resource_key, name_tree, key_order>;

// The tree that the section holds: a tree read from a file may name one
// place twice, and one entry is all a place can have.
resource_tree tree_of(const std::vector<resource>& resources) {
    resource_tree tree;
    for (const resource& r : resources) tree[r.type][r.name][r.language] = &r;
    return tree;
}

}  // namespace

bool key_less(const resource_key& a, const resource_key& b) {
    auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
    if (a.is_name() != b.is_name()) return a.is_name();
    if (!a.is_name()) return a.id < b.id;
    return std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                                        [&upper](char16_t x, char16_t y) { return upper(x) < upper(y); });
}

bool read_resources(const std::vector<std::uint8_t>& image, std::vector<resource>& out, std::string& error) {
    out.clear();
    layout l;
    if (!read_layout(image, l, error)) return false;
    const auto [rva, size] = directory(image, l, directory_resource);
    if (rva == 0 && size == 0) return true;
    const section* s = section_of(l, rva);
    if (s == nullptr || rva - s->virtual_address >= s->raw_size) {
        error = "the resource directory lies outside the file";
        return false;
    }
    // The tree may reach to the end of its section, whatever the size says.
    const std::uint64_t base = s->raw_offset + (rva - s->virtual_address);
    tree_reader reader(image, l, base, static_cast<std::uint32_t>(s->raw_size - (rva - s->virtual_address)));
    if (!reader.read(out, error)) {
        out.clear();
        return false;
    }
    return true;
}

std::vector<resource> written_resources(const std::vector<resource>& resources) {
    std::vector<resource> out;
    for (const auto& [type, by_name] : tree_of(resources))
        for (const auto& [name, by_language] : by_name)
            for (const auto& [language, r] : by_language) out.push_back(*r);
    return out;
}

std::vector<std::uint8_t> compose_resource_section(const std::vector<resource>& resources,
                                                   std::uint32_t section_rva) {
    const resource_tree tree = tree_of(resources);

    // Sizes first: directories, data entries, names, data.
    auto directory_size = [](std::size_t entries) { return 16 + 8 * static_cast<std::uint32_t>(entries); };
    std::uint32_t directories = directory_size(tree.size()), leaves = 0, name_bytes = 0;
    auto count_name = [&name_bytes](const resource_key& k) {
        if (k.is_name()) name_bytes += 2 + 2 * static_cast<std::uint32_t>(k.name.size());
    };
    for (const auto& [type, by_name] : tree) {
        count_name(type);
        directories += directory_size(by_name.size());
        for (const auto& [name, by_language] : by_name) {
            count_name(name);
            directories += directory_size(by_language.size());
            leaves += static_cast<std::uint32_t>(by_language.size());
        }
    }
    const std::uint32_t leaves_at = directories;
    const std::uint32_t names_at = leaves_at + 16 * leaves;
    std::uint32_t data_at = static_cast<std::uint32_t>(round_up(names_at + name_bytes, 8));
    std::uint32_t total = data_at;
    for (const auto& [type, by_name] : tree)
        for (const auto& [name, by_language] : by_name)
            for (const auto& [language, r] : by_language)
                total = static_cast<std::uint32_t>(round_up(total + r->data.size(), 8));

    std::vector<std::uint8_t> out(total, 0);
    std::uint32_t next_directory = 0, next_leaf = leaves_at, next_name = names_at, next_data = data_at;
    auto put_key = [&](std::uint8_t* entry, const resource_key& k) {
        if (!k.is_name()) {
            put_u32(entry, k.id);
            return;
        }
        put_u32(entry, 0x80000000u | next_name);
        put_u16(out.data() + next_name, static_cast<std::uint16_t>(k.name.size()));
        for (std::size_t i = 0; i < k.name.size(); ++i)
            put_u16(out.data() + next_name + 2 + 2 * i, k.name[i]);
        next_name += 2 + 2 * static_cast<std::uint32_t>(k.name.size());
    };
    // A directory's header; its entries follow it. Returns its offset.
    auto open_directory = [&](std::size_t named, std::size_t numbered) {
        const std::uint32_t at = next_directory;
        put_u16(out.data() + at + 12, static_cast<std::uint16_t>(named));
        put_u16(out.data() + at + 14, static_cast<std::uint16_t>(numbered));
        next_directory += directory_size(named + numbered);
        return at;
    };
    auto split = [](const auto& children) {
        std::size_t named = 0;
        for (const auto& child : children) named += child.first.is_name() ? 1 : 0;
        return std::make_pair(named, children.size() - named);
    };
    // Directories are laid out level by level: the root, the types, the names.
    const auto [named_types, numbered_types] = split(tree);
    const std::uint32_t root = open_directory(named_types, numbered_types);
    std::vector<std::uint32_t> type_directories;
    std::size_t i = 0;
    for (const auto& [type, by_name] : tree) {
        const auto [named, numbered] = split(by_name);
        const std::uint32_t at = open_directory(named, numbered);
        type_directories.push_back(at);
        put_key(out.data() + root + 16 + 8 * i, type);
        put_u32(out.data() + root + 16 + 8 * i + 4, 0x80000000u | at);
        ++i;
    }
    i = 0;
    for (const auto& [type, by_name] : tree) {
        std::size_t j = 0;
        for (const auto& [name, by_language] : by_name) {
            const std::uint32_t at = open_directory(0, by_language.size());
            std::uint8_t* entry = out.data() + type_directories[i] + 16 + 8 * j;
            put_key(entry, name);
            put_u32(entry + 4, 0x80000000u | at);
            std::size_t k = 0;
            for (const auto& [language, r] : by_language) {
                std::uint8_t* language_entry = out.data() + at + 16 + 8 * k;
                put_u32(language_entry, language);
                put_u32(language_entry + 4, next_leaf);
                put_u32(out.data() + next_leaf, section_rva + next_data);
                put_u32(out.data() + next_leaf + 4, static_cast<std::uint32_t>(r->data.size()));
                put_u32(out.data() + next_leaf + 8, r->code_page);
                if (!r->data.empty()) std::memcpy(out.data() + next_data, r->data.data(), r->data.size());
                next_leaf += 16;
                next_data = static_cast<std::uint32_t>(round_up(next_data + r->data.size(), 8));
                ++k;
            }
            ++j;
        }
        ++i;
    }
    return out;
}

bool replace_resources(std::vector<std::uint8_t>& image, const std::vector<resource>& resources,
                       std::string& error) {
    layout l;
    if (!read_layout(image, l, error)) return false;
    if (directory(image, l, directory_security).first != 0) {
        error = "the image is signed: rebuilding its resources would break the signature";
        return false;
    }
    const std::uint32_t rva = directory(image, l, directory_resource).first;
    auto found = std::find_if(l.sections.begin(), l.sections.end(),
                              [rva](const section& s) { return s.virtual_address == rva; });
    if (rva == 0 || found == l.sections.end() || found->raw_size == 0) {
        error = "the image has no resource section (a section that starts with the resource directory)";
        return false;
    }
    const section rsrc = *found;
    // The section is rewritten whole and what follows it moves: no other
    // data directory may point there.
    for (std::uint32_t d = 0; d < l.directories; ++d) {
        const std::uint32_t at = directory(image, l, d).first;
        if (d != directory_resource && d != directory_base_relocation && at >= rsrc.virtual_address) {
            error = "data directory " + std::to_string(d) + " points into or after the resource section";
            return false;
        }
    }
    // Only the base relocation table may follow; nothing points into it but
    // its data directory, so it can move.
    const auto [relocations, relocations_size] = directory(image, l, directory_base_relocation);
    std::uint64_t file_end = 0;
    for (const section& s : l.sections) {
        file_end = std::max<std::uint64_t>(file_end, static_cast<std::uint64_t>(s.raw_offset) + s.raw_size);
        if (&s == &*found) continue;
        if (s.virtual_address < rsrc.virtual_address) {
            if (s.raw_size != 0 && s.raw_offset + static_cast<std::uint64_t>(s.raw_size) > rsrc.raw_offset) {
                error = "section " + s.name + " overlaps or follows the resources in the file";
                return false;
            }
            continue;
        }
        if (relocations != s.virtual_address || relocations_size < s.virtual_size) {
            error = "section " + s.name +
                    " follows the resources and is not the base relocation table: it cannot be moved";
            return false;
        }
        if (s.raw_size != 0 && s.raw_offset < rsrc.raw_offset + static_cast<std::uint64_t>(rsrc.raw_size)) {
            error = "section " + s.name + " overlaps the resources in the file";
            return false;
        }
    }
    // Relocated places must lie before the resources: what lies from them
    // on changes or moves.
    std::uint64_t blocks = 0;
    if (relocations != 0 && !file_offset(l, relocations, relocations_size, blocks)) {
        error = "the base relocation table lies outside the file";
        return false;
    }
    for (std::uint64_t at = 0; relocations != 0 && at + 8 <= relocations_size;) {
        const std::uint32_t page = get_u32(image.data() + blocks + at);
        const std::uint32_t length = get_u32(image.data() + blocks + at + 4);
        if (length < 8) break;
        if (page + 0x1000ull > rsrc.virtual_address) {
            error = "base relocations point into or after the resource section";
            return false;
        }
        at += length;
    }
    if (file_end != image.size()) {
        error = "the image has data after its last section (is it signed or packed?)";
        return false;
    }

    std::vector<std::uint8_t> section_bytes = compose_resource_section(resources, rsrc.virtual_address);
    const std::uint32_t tree_size = static_cast<std::uint32_t>(section_bytes.size());
    const std::uint64_t new_raw = round_up(section_bytes.size(), l.file_alignment);
    const std::int64_t raw_delta = static_cast<std::int64_t>(new_raw) - rsrc.raw_size;
    const std::int64_t virtual_delta =
        static_cast<std::int64_t>(round_up(tree_size, l.section_alignment)) -
        static_cast<std::int64_t>(round_up(std::max(rsrc.virtual_size, rsrc.raw_size), l.section_alignment));
    if (image.size() + new_raw > 0xFFFFFFFFull) {
        error = "the resources are too large";
        return false;
    }
    section_bytes.resize(static_cast<std::size_t>(new_raw), 0);

    std::vector<std::uint8_t> out(image.begin(), image.begin() + rsrc.raw_offset);
    out.insert(out.end(), section_bytes.begin(), section_bytes.end());
    out.insert(out.end(), image.begin() + rsrc.raw_offset + rsrc.raw_size, image.end());

    std::uint64_t image_end = 0;
    for (const section& s : l.sections) {
        std::uint32_t virtual_address = s.virtual_address, raw_offset = s.raw_offset;
        std::uint32_t virtual_size = s.virtual_size, raw_size = s.raw_size;
        if (s.header == rsrc.header) {
            virtual_size = tree_size;
            raw_size = static_cast<std::uint32_t>(new_raw);
        } else if (s.virtual_address > rsrc.virtual_address) {
            virtual_address = static_cast<std::uint32_t>(s.virtual_address + virtual_delta);
            if (raw_size != 0) raw_offset = static_cast<std::uint32_t>(s.raw_offset + raw_delta);
        }
        put_u32(out.data() + s.header + 8, virtual_size);
        put_u32(out.data() + s.header + 12, virtual_address);
        put_u32(out.data() + s.header + 16, raw_size);
        put_u32(out.data() + s.header + 20, raw_offset);
        image_end = std::max<std::uint64_t>(
            image_end, virtual_address + round_up(std::max(virtual_size, raw_size), l.section_alignment));
    }
    put_u32(out.data() + l.directory_at(directory_resource) + 4, tree_size);
    if (relocations > rsrc.virtual_address)
        put_u32(out.data() + l.directory_at(directory_base_relocation),
                static_cast<std::uint32_t>(relocations + virtual_delta));
    put_u32(out.data() + l.optional + 56, static_cast<std::uint32_t>(image_end));  // SizeOfImage
    if ((rsrc.characteristics & initialized_data) != 0)
        put_u32(out.data() + l.optional + 8,
                static_cast<std::uint32_t>(get_u32(out.data() + l.optional + 8) + raw_delta));
    put_u32(out.data() + l.optional + 64, 0);
    put_u32(out.data() + l.optional + 64, storage::pe_file_checksum(out));
    image.swap(out);
    return true;
}

}  // namespace pe
}  // namespace torv
