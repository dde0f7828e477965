#pragma once

// SHA-256 (FIPS 180-4) over bytes, streamed. Bytes only (no Win32): the
// package builder computes the same digests natively.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace torv {

using sha256_digest = std::array<std::uint8_t, 32>;

class sha256 {
public:
    sha256();
    void update(const void* data, std::size_t size);
    // The digest of everything given; the object is spent afterwards.
    sha256_digest finish();

private:
    void compress(const std::uint8_t* block);

    std::uint32_t state[8];
    std::uint8_t pending[64];
    std::size_t pending_size = 0;
    std::uint64_t total = 0;
};

// The digest of one buffer.
sha256_digest sha256_of(const void* data, std::size_t size);

// Lower-case hexadecimal, as tools print digests.
std::string to_hex(const sha256_digest& digest);

}  // namespace torv
