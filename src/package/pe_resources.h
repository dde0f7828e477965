#pragma once

// The resources of a PE32 image, read and written as bytes (no Win32): the
// builder rebuilds a stub's resource section with its own writer, natively,
// before the stub is signed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace torv {
namespace pe {

// Resource types that the builder touches.
constexpr std::uint16_t rt_icon = 3;
constexpr std::uint16_t rt_group_icon = 14;
constexpr std::uint16_t rt_version = 16;
constexpr std::uint16_t rt_manifest = 24;

// A type or a name of a resource: a number, or a name when name is not empty.
struct resource_key {
    std::uint16_t id = 0;
    std::u16string name;

    bool is_name() const { return !name.empty(); }
    bool operator==(const resource_key& other) const { return id == other.id && name == other.name; }
};

// The order of entries in a resource directory: named entries first, by
// their upper-case names, then the numbers.
bool key_less(const resource_key& a, const resource_key& b);

// One leaf of the resource tree: type, name, language and the data.
struct resource {
    resource_key type;
    resource_key name;
    std::uint16_t language = 0;
    std::uint32_t code_page = 0;
    std::vector<std::uint8_t> data;
};

// The most resources read_resources takes from one image. Programs carry a
// few dozen, the largest a few thousand; a tree with more is refused before
// its leaves (each one a copy) can fill the builder's memory.
constexpr std::size_t max_resources = 65536;

// The resources of a PE32 image, in the order of its tree. False with an
// error text when the image or its resource tree is not valid (an image
// without a resource directory has no resources and is valid). A valid tree
// reaches each directory once (no loops, no shared directories), holds at
// most max_resources leaves, and reads no more data and names out of the
// image than it has.
bool read_resources(const std::vector<std::uint8_t>& image, std::vector<resource>& out, std::string& error);

// The resources that compose_resource_section writes of these, in the
// order of its tree: of several with one type, name and language, the last.
std::vector<resource> written_resources(const std::vector<resource>& resources);

// A resource section holding these resources, laid out for the relative
// virtual address section_rva: the tree (named entries before numbered
// ones, each sorted as the loader's binary search expects), the data
// entries, the names, then the data, each piece aligned to 8 bytes. Of
// several resources with one type, name and language the last is written.
std::vector<std::uint8_t> compose_resource_section(const std::vector<resource>& resources,
                                                   std::uint32_t section_rva);

// Rebuilds the resource section of an unsigned PE32 image with these
// resources. The section keeps its place; sections after it may only be the
// base relocation table, which is moved along (nothing refers to it but its
// data directory). Every other section keeps its bytes and addresses; the
// sizes in the headers and the checksum are renewed. False with an error
// text, image unchanged, when the image cannot be rebuilt safely.
bool replace_resources(std::vector<std::uint8_t>& image, const std::vector<resource>& resources,
                       std::string& error);

}  // namespace pe
}  // namespace torv
