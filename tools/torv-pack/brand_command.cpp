// torv-pack brand: the command line of the branding (brand.cpp does the work).

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "brand.h"
#include "checks.h"
#include "cli.h"
#include "files.h"
#include "package/storage_writer.h"

namespace torv_pack {

// Checks the whole command line before any file is touched. Its checks give brand_command what it
// relies on: exactly one file for --show, or exactly one output and at least one branding option.
int brand(const args_t& args) {
    parsed p;
    std::string error;
    std::vector<std::string> valued = {"--stub", "-o", "--output"};
    valued.insert(valued.end(), brand_options().begin(), brand_options().end());
    if (!parse(args, valued, {"--show", "--quiet", "--verbose"}, p, error)) return usage_error(error);
    settings s;
    apply_common(p, s);
    bool show = false, given = false;
    std::size_t stubs = 0, outputs = 0;
    // A true comparison adds 1, so stubs and outputs count how often each option was given. One -o
    // and one --output together make 2 and are refused below.
    for (const auto& o : p.options) {
        show = show || o.first == "--show";
        stubs += o.first == "--stub";
        outputs += o.first == "-o" || o.first == "--output";
        given = given ||
                std::find(brand_options().begin(), brand_options().end(), o.first) != brand_options().end();
    }
    // Handled first because --show needs a positional file, which the branding form refuses.
    if (show) {
        if (p.positional.size() != 1 || given || stubs || outputs)
            return usage_error("brand --show takes one file alone");
        return brand_command(p.options, p.positional, true, s.verbose);
    }
    if (!p.positional.empty()) return usage_error("unknown argument for brand: " + p.positional[0]);
    if (stubs > 1 || outputs != 1) return usage_error("brand needs -o once (and --stub at most once)");
    if (!given) return usage_error("brand needs at least one branding option");
    return brand_command(p.options, p.positional, false, s.verbose);
}

}  // namespace torv_pack
