#pragma once

// The compressors of torv-pack's ZIP writer (folder_zip.cpp): raw deflate
// with zlib, and zstd frames within the stub's window.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "folder_zip.h"

namespace torv_pack {

using emit_function = std::function<void(const unsigned char*, std::size_t)>;

// Compresses one file after another, piece by piece.
class compressor {
public:
    virtual ~compressor() = default;
    // Starts the file of item, of size bytes (a solid nested archive when
    // item says so, its directory copy then written first).
    virtual void start(std::uint64_t size, const zip_item& item) = 0;
    // Compresses n bytes of the file, the last piece with last set, and
    // hands what it made to emit.
    virtual void feed(const unsigned char* data, std::size_t n, bool last, const emit_function& emit) = 0;
    virtual std::uint16_t method() const = 0;
};

// The compressor for options' method and level; null for store (or for
// zstd where this build has no compressor).
std::unique_ptr<compressor> make_compressor(const zip_options& options);

}  // namespace torv_pack
