/*
 * Turns branding options into settings, applies them to a stub held in memory and writes the
 * result, or prints what a file already carries. brand_command is the way in: with show_only it
 * prints the fields of one file and ends, otherwise it gathers the settings, settles the stub and
 * output paths, brands the bytes and writes them. brand_settings and brand_stub report failure
 * through a bool and an error text, which brand_command turns into an exit code. Options, icon and
 * stub are all read before the output file is opened, so a mistake in them leaves the output path
 * untouched.
 */
#include "brand.h"

#include <cstdio>

#include "cli.h"
#include "files.h"
#include "own_stub.h"

namespace torv_pack {
namespace {

std::string numbers_text(const torv::brand::version_numbers& v) {
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
           std::to_string(v[3]);
}

// What the file carries, one value a line, as the brand options name them.
int show(const std::string& path) {
    std::vector<std::uint8_t> image;
    if (!read_whole(path, image)) return fail("cannot read " + path);
    torv::brand::values v;
    std::string error;
    if (!torv::brand::read(image, v, error)) return fail(path + ": " + error);
    const std::pair<const char*, std::string> lines[] = {
        {"product-name", v.product_name},
        {"company", v.company},
        {"description", v.description},
        {"file-version", v.file_version + " (" + numbers_text(v.file_numbers) + ")"},
        {"product-version", v.product_version + " (" + numbers_text(v.product_numbers) + ")"},
        {"copyright", v.copyright},
        {"original-filename", v.original_filename},
        {"internal-name", v.internal_name},
        {"manifest-name", v.manifest_name},
        {"manifest-description", v.manifest_description},
    };
    for (const auto& [name, value] : lines) std::printf("%s: %s\n", name, value.c_str());
    std::string icons;
    // The list is still empty at the first icon, so only later ones get a comma before them:
    // "16x16 32-bit, 32x32 32-bit".
    for (const auto& icon : v.icons)
        icons += (icons.empty() ? "" : ", ") + std::to_string(icon.width) + "x" +
                 std::to_string(icon.height) + " " + std::to_string(icon.bit_count) + "-bit";
    std::printf("icon: %s\n", icons.empty() ? "none" : icons.c_str());
    return 0;
}

}  // namespace

// The list is built once, on the first call, and later calls return the same vector. Callers may
// therefore take begin() from one call and end() from another.
const std::vector<std::string>& brand_options() {
    static const std::vector<std::string> names = {
        "--product-name",    "--company",   "--description",       "--file-version",
        "--product-version", "--copyright", "--original-filename", "--icon"};
    return names;
}

// Expects out to be empty on entry: a field that already has text is how a repeated option is
// noticed. On failure out may be partly filled.
bool brand_settings(const option_list& options, torv::brand::settings& out, bool& given, std::string& error) {
    given = false;
    for (const auto& [name, value] : options) {
        std::string* target = name == "--product-name"        ? &out.product_name
                              : name == "--company"           ? &out.company
                              : name == "--description"       ? &out.description
                              : name == "--file-version"      ? &out.file_version
                              : name == "--product-version"   ? &out.product_version
                              : name == "--copyright"         ? &out.copyright
                              : name == "--original-filename" ? &out.original_filename
                                                              : nullptr;
        if (name == "--icon") {
            if (!out.icon.empty()) {
                error = "--icon given twice";
                return false;
            }
            // An empty file is refused along with an unreadable one, which also keeps the empty()
            // test above valid for spotting a second --icon.
            if (!read_whole(value, out.icon) || out.icon.empty()) {
                error = "cannot read the icon " + value;
                return false;
            }
            // The icon is parsed only to reject a bad file early; the images are dropped and
            // out.icon keeps the file's raw bytes.
            std::vector<torv::brand::icon_file_image> images;
            if (!torv::brand::parse_icon_file(out.icon, images, error)) {
                error = "--icon " + value + ": " + error;
                return false;
            }
            given = true;
            continue;
        }
        // Options such as --stub and -o share the list, so a name that is not a branding option is
        // passed over without an error.
        if (target == nullptr) continue;
        if (!target->empty()) {
            error = name + " given twice";
            return false;
        }
        *target = value;
        given = true;
    }
    return true;
}

bool brand_stub(std::vector<std::uint8_t>& stub, const std::string& stub_path,
                const torv::brand::settings& settings, std::string& error) {
    // The result goes into a second vector and is swapped in only after apply succeeds.
    std::vector<std::uint8_t> branded;
    if (!torv::brand::apply(stub, settings, branded, error)) {
        error = stub_path + ": " + error;
        return false;
    }
    stub.swap(branded);
    return true;
}

int brand_command(const option_list& options, const std::vector<std::string>& positional, bool show_only,
                  bool verbose) {
    // at(0) throws on an empty list, so the caller must have made sure of one file.
    if (show_only) return show(positional.at(0));
    std::string stub_path, out_path, error;
    for (const auto& [name, value] : options) {
        if (name == "--stub") stub_path = value;
        if (name == "-o" || name == "--output") out_path = value;
    }
    torv::brand::settings settings;
    bool given = false;
    if (!brand_settings(options, settings, given, error)) return fail(error);
    // --stub may have been left out, so stub_path can be empty up to here. The comparison with the
    // output path has to come after this call, when the stub's path is settled.
    if (!default_stub(stub_path, verbose, error)) return usage_error(error);
    if (!output_folder_exists(out_path, error)) return fail(error);
    if (same_file(out_path, stub_path))
        return fail("-o " + out_path + " is the same file as --stub " + stub_path +
                    ": the branded stub would replace its own input");
    std::vector<std::uint8_t> stub;
    if (!read_whole(stub_path, stub)) return fail("cannot read the stub " + stub_path);
    if (!brand_stub(stub, stub_path, settings, error)) return fail(error);
    try {
        output_file out(out_path);
        out.write(stub.data(), stub.size());
        out.commit();
    } catch (const torv::byte_error& failure) {
        return fail(failure.description());
    }
    if (verbose) std::fprintf(stderr, "torv-pack: branded %s: %zu bytes\n", out_path.c_str(), stub.size());
    return 0;
}

}  // namespace torv_pack
