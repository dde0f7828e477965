#pragma once

// The maker's name, version and icon on a stub: the version block, the icon
// group and the manifest's identity, rewritten in the resources of an
// unsigned stub (package/pe_resources). Bytes only (no Win32), so that the
// builder brands natively and the fuzzer reaches it.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "package/pe_resources.h"

namespace torv {
namespace brand {

// Four numbers of at most 65535, "A.B.C.D".
using version_numbers = std::array<std::uint16_t, 4>;

// The values to set, UTF-8; an empty text (or an icon without bytes) keeps
// the stub's value.
struct settings {
    std::string product_name, company, description, file_version, product_version, copyright,
        original_filename;
    std::vector<std::uint8_t> icon;  // the bytes of an .ico file
};

// What a file carries: the version block's texts (of its first string
// table) and numbers, the first icon group's images and the manifest's
// identity.
struct values {
    std::string product_name, company, description, file_version, product_version, copyright,
        original_filename, internal_name;
    version_numbers file_numbers{}, product_numbers{};
    struct icon_image {
        unsigned width = 0, height = 0, bit_count = 0;
        std::vector<std::uint8_t> data;
    };
    std::vector<icon_image> icons;
    std::string manifest_name, manifest_description;
};

// text with &, < and > escaped, for the content of an XML element.
std::string xml_escaped(const std::string& text);

// "A.B.C.D" into numbers; false unless four decimal numbers of at most 65535.
bool parse_version(const std::string& text, version_numbers& out);

// One image of an .ico file: its directory entry (the first 12 bytes of
// both ICONDIRENTRY and GRPICONDIRENTRY) and its bytes.
struct icon_file_image {
    std::uint8_t entry[12];
    std::vector<std::uint8_t> data;
};
// The images of an .ico file; false with an error text when it is not one
// (every image must lie inside the file and be a PNG or a device-
// independent bitmap).
bool parse_icon_file(const std::vector<std::uint8_t>& file, std::vector<icon_file_image>& out,
                     std::string& error);

// A version block (VS_VERSIONINFO) as a tree of nodes: key, type (1 text,
// 0 binary), value bytes and children.
struct version_node {
    std::u16string key;
    std::uint16_t type = 0;
    std::vector<std::uint8_t> value;
    std::vector<version_node> children;
};
bool parse_version_block(const std::vector<std::uint8_t>& data, version_node& out);
// Empty when the block would exceed 64 KiB.
std::vector<std::uint8_t> compose_version_block(const version_node& root);

// Checks the settings (versions, the icon, a file name without folders)
// and rewrites the resources of the unsigned stub: the version block, the
// first icon group with its icons (its name and language kept), and the
// manifest's assembly name (from the product name) and description (from
// the description); every other resource and byte of the manifest stays.
// False with an error text, out untouched, when a setting or the stub is
// not usable (a signed stub among them).
bool apply(const std::vector<std::uint8_t>& stub, const settings& s, std::vector<std::uint8_t>& out,
           std::string& error);

// The values that a file carries; false with an error text when its
// resources cannot be read.
bool read(const std::vector<std::uint8_t>& image, values& out, std::string& error);

// The manifest's assembly name for a product: its letters, digits, '-' and
// '_', other runs of characters as one '.'.
std::string assembly_name(const std::string& product_name);

}  // namespace brand
}  // namespace torv
