#pragma once

#include <memory>

#include "bytes/byte_source.h"
#include "bytes/sha256.h"

namespace torv {

// The running program's own seal (the block in its ".tvseal" section, as it
// was signed); false when it is zero-filled: the program is not sealed.
bool own_seal(sha256_digest& digest);

// Whether the PE image read from file carries exactly seal in its seal block
// (the program in that file is sealed as this one is).
bool file_has_seal(byte_source& file, const sha256_digest& seal);

// Whether payload (the storage's unscrambled payload) has the seal's
// digest; digested on every processor. False also when it cannot be read.
bool payload_matches_seal(byte_source& payload, const sha256_digest& seal);

}  // namespace torv
