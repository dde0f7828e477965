#pragma once

// The compressors of torv-pack's ZIP writer (folder_zip.cpp): raw deflate
// with zlib, and zstd frames within the stub's window.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "folder_zip.h"

namespace torv_pack {

using emit_function = std::function<void(const unsigned char*, std::size_t)>;

// Compresses one file after another, piece by piece.
class compressor {
public:
    virtual ~compressor() = default;
    // Starts a file of size bytes.
    virtual void start(std::uint64_t size) = 0;
    // Compresses n bytes of the file, the last piece with last set, and
    // hands what it made to emit.
    virtual void feed(const unsigned char* data, std::size_t n, bool last, const emit_function& emit) = 0;
    virtual std::uint16_t method() const = 0;
};

// The compressor for options' method and level; null for store (or for
// zstd where this build has no compressor).
std::unique_ptr<compressor> make_compressor(const zip_options& options);

// The entry data of a solid nested archive (archive/solid_stream.h): the
// file of item, of size bytes, in the blocks that solid_block_starts gives
// for its directory, each block compressed with zstd at level (0: 19) by
// one thread, the blocks on all processors at once; the file's CRC-32 in
// crc. The same bytes on every machine.
std::string compress_solid(const zip_item& item, std::uint64_t size, int level, std::uint32_t& crc);

}  // namespace torv_pack
