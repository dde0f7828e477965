#pragma once

// The online mode (<alien>) as the stub will run it: what it needs to fetch
// the product and start its module, and the settings a maker checks before
// serving a product.

#include <cstdint>
#include <string>
#include <vector>

#include "checks.h"

namespace torv_pack {

// Errors for what would end the online mode before the module starts
// (no product description, no module, no request for the registration
// service and no base URL), warnings for what the stub ignores there.
// allow_http: a plain http:// base URL in meta.xml is a warning, not an
// error. meta_where names meta.xml in the findings.
void check_online(const std::vector<std::uint8_t>& meta, const std::string& meta_where, bool allow_http,
                  report& out);

// What the online mode of meta will fetch and start, as lines for verify;
// empty when meta has no <alien>.
std::string online_settings(const std::vector<std::uint8_t>& meta);

}  // namespace torv_pack
