#pragma once

// Branding for the builder: the options that brand, seal and pack --seal
// take, and the brand command itself (package/branding does the bytes).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "package/branding.h"

namespace torv_pack {

using option_list = std::vector<std::pair<std::string, std::string>>;

// The branding options, each with a value.
const std::vector<std::string>& brand_options();

// The settings that the options among options give (the icon file read);
// given = whether any was there. False with an error text.
bool brand_settings(const option_list& options, torv::brand::settings& out, bool& given, std::string& error);

// Brands the unsigned stub read from stub_path in place; false with an
// error text that names the stub.
bool brand_stub(std::vector<std::uint8_t>& stub, const std::string& stub_path,
                const torv::brand::settings& settings, std::string& error);

// torv-pack brand --stub UNSIGNED.exe [options] -o BRANDED.exe, or
// torv-pack brand --show FILE; its exit code (0, 1; usage errors are the
// caller's).
int brand_command(const option_list& options, const std::vector<std::string>& positional, bool show,
                  bool verbose);

}  // namespace torv_pack
