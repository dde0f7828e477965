// Fuzzes the resource writer: the input is taken as a PE image to read and
// to brand, as a version block and as an icon file. What branding writes
// must read back with the values given, and branding it again the same way
// must give the same bytes. A read stays within its bounds: no more leaves
// than the cap, no more data than the input has.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "package/branding.h"
#include "package/pe_resources.h"

namespace brand = torv::brand;

namespace {

// A two-image icon: a 16x16 bitmap header and a PNG signature.
std::vector<std::uint8_t> small_icon() {
    std::vector<std::uint8_t> ico = {0, 0, 1, 0, 2, 0};
    const std::vector<std::uint8_t> bitmap = {40, 0, 0, 0, 16, 0, 0, 0, 32, 0, 0, 0, 1, 0, 32, 0};
    const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0};
    std::uint32_t offset = 6 + 2 * 16;
    for (const auto* image : {&bitmap, &png}) {
        const std::uint8_t size = image == &bitmap ? 16 : 0;
        const std::uint32_t n = static_cast<std::uint32_t>(image->size());
        ico.insert(ico.end(), {size, size, 0, 0, 1, 0, 32, 0, static_cast<std::uint8_t>(n), 0, 0, 0,
                               static_cast<std::uint8_t>(offset), 0, 0, 0});
        offset += n;
    }
    ico.insert(ico.end(), bitmap.begin(), bitmap.end());
    ico.insert(ico.end(), png.begin(), png.end());
    return ico;
}

brand::settings fixed_settings() {
    brand::settings s;
    s.product_name = "Fuzz Product";
    s.company = "Fuzz & Co";
    s.description = "<fuzz>";
    s.file_version = "1.2.3.4";
    s.product_version = "5.6.7.8";
    s.copyright = "(c)";
    s.original_filename = "fuzz.exe";
    s.icon = small_icon();
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> input(data, data + size);  // exact size: ASan sees any overread
    std::string error;

    std::vector<torv::pe::resource> resources;
    torv::pe::read_resources(input, resources, error);
    std::size_t data_bytes = 0;
    for (const torv::pe::resource& r : resources) data_bytes += r.data.size();
    if (resources.size() > torv::pe::max_resources || data_bytes > input.size()) std::abort();

    static const brand::settings settings = fixed_settings();
    std::vector<std::uint8_t> branded;
    if (brand::apply(input, settings, branded, error)) {
        brand::values v;
        if (!brand::read(branded, v, error)) std::abort();
        if (v.product_name != settings.product_name || v.company != settings.company ||
            v.description != settings.description || v.file_version != settings.file_version ||
            v.product_version != settings.product_version || v.copyright != settings.copyright ||
            v.original_filename != settings.original_filename || v.icons.size() != 2)
            std::abort();
        std::vector<std::uint8_t> again;
        if (!brand::apply(branded, settings, again, error) || again != branded) std::abort();
    }

    brand::version_node root;
    if (brand::parse_version_block(input, root)) {
        const std::vector<std::uint8_t> composed = brand::compose_version_block(root);
        brand::version_node read;
        if (!composed.empty() &&
            (!brand::parse_version_block(composed, read) || brand::compose_version_block(read) != composed))
            std::abort();
    }

    std::vector<brand::icon_file_image> images;
    brand::parse_icon_file(input, images, error);
    return 0;
}
