#pragma once

// The configuration archive's pin in meta.xml (<content-sha256>): the
// archive's SHA-256 as 64 hexadecimal digits, in either case, with white
// space around them allowed. Bytes only: torv-pack reads a pin by the rule
// the stub applies.

#include <string>

#include "bytes/sha256.h"

namespace torv {

// The digest that text names; false when it is not one.
bool parse_content_pin(const std::string& text, sha256_digest& digest);

}  // namespace torv
