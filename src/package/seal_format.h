#pragma once

// The seal: a fixed block in a section of its own in every stub, inside the
// bytes that the Authenticode signature covers. Zero-filled, the stub takes
// any storage, as always; with a digest written into it before the stub is
// signed, the stub takes only the storage whose payload has that digest.
// Bytes only (no Win32): the builder writes and checks seals natively.

#include <cstddef>
#include <cstdint>

#include "bytes/byte_source.h"
#include "bytes/sha256.h"

namespace torv {
namespace seal {

// The section that holds the block (eight characters at most).
constexpr char section_name[] = ".tvseal";

// "TORVSEAL", a 32-bit version (1), four reserved zero bytes, the digest,
// sixteen reserved zero bytes.
constexpr std::size_t block_size = 64;
constexpr std::size_t digest_offset = 16;
constexpr std::uint8_t magic[8] = {'T', 'O', 'R', 'V', 'S', 'E', 'A', 'L'};
constexpr std::uint32_t version = 1;

// The payload is digested in pieces of this size, each on its own, so that
// the pieces can be read and digested on several processors at once.
constexpr std::size_t piece_size = 1u << 20;

// Whether block (block_size bytes) starts with the magic and version.
bool is_block(const std::uint8_t* block);
// Whether the block's digest is not all zero: the stub is sealed.
bool is_sealed(const std::uint8_t* block);
// The block's digest.
sha256_digest digest_of(const std::uint8_t* block);

// The file offset of the seal block of a PE32/i386 image: the raw data of
// the section named section_name, which must start with the block. False
// when the image has no such section (a stub of an older build).
bool find_block(byte_source& image, std::uint64_t& offset);

// The seal of a storage payload (the unscrambled bytes that the trailer's
// length covers): SHA-256 over the SHA-256 digests of its pieces of
// piece_size bytes (the last may be shorter; an empty payload has no
// pieces), in order. Up to workers pieces are digested at once.
sha256_digest payload_digest(byte_source& payload, unsigned workers);

}  // namespace seal
}  // namespace torv
