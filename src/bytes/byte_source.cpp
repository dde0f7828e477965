/*
 * Serves bounds-checked reads from a buffer or from a range of another source. A range_source
 * shifts the offset by its start, lets its base fill the caller's buffer, then undoes the XOR
 * there in place.
 */
#include "bytes/byte_source.h"

#include <cstring>

namespace torv {

void memory_source::read(std::uint64_t offset, void* buffer, std::size_t n) {
    // Subtracting avoids the overflow that offset + n could have: with length 10 and offset 8, n =
    // 3 exceeds the 2 bytes left and throws.
    if (offset > length || n > length - offset) throw byte_error("damaged archive: read beyond its end");
    if (n > 0) std::memcpy(buffer, data + offset, n);
}

range_source::range_source(std::shared_ptr<byte_source> from, std::uint64_t offset, std::uint64_t size,
                           std::uint8_t key)
    : base(std::move(from)), start(offset), length(size), scramble(key) {
    if (!base || offset > base->size() || size > base->size() - offset)
        throw byte_error("damaged archive: range outside its container");
}

void range_source::read(std::uint64_t offset, void* buffer, std::size_t n) {
    if (offset > length || n > length - offset) throw byte_error("damaged archive: read beyond its end");
    base->read(start + offset, buffer, n);
    if (scramble != 0) {
        auto* bytes = static_cast<std::uint8_t*>(buffer);
        xor_bytes(bytes, n, scramble, bytes);
    }
}

void xor_bytes(const std::uint8_t* from, std::size_t size, std::uint8_t key, std::uint8_t* to) {
    // Four bytes at a time: the payload of a large package passes through here.
    const std::uint32_t word_key = 0x01010101u * key;
    std::size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        std::uint32_t word;
        // memcpy lets both buffers be unaligned. The key fills all four bytes of word_key, so byte
        // order does not matter.
        std::memcpy(&word, from + i, 4);
        word ^= word_key;
        std::memcpy(to + i, &word, 4);
    }
    for (; i < size; ++i) to[i] = static_cast<std::uint8_t>(from[i] ^ key);
}

}  // namespace torv
