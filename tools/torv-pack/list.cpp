// torv-pack list: one line per entry of a packed file's storage.

#include <cstdio>
#include <string>
#include <vector>

#include "brand.h"
#include "checks.h"
#include "cli.h"
#include "files.h"
#include "package/storage_writer.h"

namespace torv_pack {

// Arguments are checked before the file is opened, and a package that does not open prints no
// entries. The index printed is the position in package.entries, counted from 0.
int list(const args_t& args) {
    parsed p;
    std::string error;
    if (!parse(args, {}, {"--json", "--quiet", "--verbose"}, p, error)) return usage_error(error);
    if (p.positional.size() != 1) return usage_error("list needs exactly one file");
    settings s;
    apply_common(p, s);
    opened_package package;
    if (!open_package(p.positional[0], package, error)) return fail(error);
    // The JSON is collected and printed once after the loop, while plain lines go out one by one.
    // With no entries it still closes properly, as "entries":[]; the comma goes before each entry
    // but the first.
    std::string json = "{\"file\":" + json_string(p.positional[0]) + ",\"entries\":[";
    for (std::size_t i = 0; i < package.entries.size(); ++i) {
        std::string name = torv::storage::utf8_from_utf16(package.entries[i].name);
        unsigned long long size = package.entry_size(i);
        if (s.json)
            json += std::string(i ? "," : "") + "{\"index\":" + std::to_string(i) +
                    ",\"size\":" + std::to_string(size) + ",\"name\":" + json_string(name) + "}";
        else
            std::printf("%zu %llu %s\n", i, size, name.c_str());
    }
    if (s.json) std::printf("%s]}\n", json.c_str());
    return 0;
}

}  // namespace torv_pack
