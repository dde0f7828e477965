#pragma once

// The record layout of a ZIP file that both the directory reader
// (zip_reader.cpp) and the entry reader (zip_entry_data.cpp) parse:
// signatures, fixed sizes, flags and a bounds-checked field reader.

#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/zip_reader.h"

namespace torv {
namespace zip {

constexpr std::uint32_t local_header_signature = 0x04034b50;
constexpr std::uint32_t central_header_signature = 0x02014b50;
constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;

constexpr std::size_t local_header_size = 30;
constexpr std::size_t central_header_size = 46;
constexpr std::size_t end_size = 22;
constexpr std::size_t zip64_end_size = 56;
constexpr std::size_t zip64_locator_size = 20;

constexpr std::uint16_t zip64_extra_id = 0x0001;

constexpr std::uint16_t flag_encrypted = 0x0001;
constexpr std::uint16_t flag_strong_encryption = 0x0040;
constexpr std::uint16_t flag_utf8 = 0x0800;

// Little-endian fields of a record, bounds-checked.
class reader {
public:
    reader(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}
    bool has(std::size_t n) const { return n <= size - position; }
    std::uint16_t u16() {
        const std::uint8_t* p = bytes(2);
        return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    }
    std::uint32_t u32() {
        std::uint32_t low = u16();
        return low | (static_cast<std::uint32_t>(u16()) << 16);
    }
    std::uint64_t u64() {
        std::uint64_t low = u32();
        return low | (static_cast<std::uint64_t>(u32()) << 32);
    }
    const std::uint8_t* bytes(std::size_t n) {
        take(n);
        return data + position - n;
    }
    void skip(std::size_t n) { take(n); }

private:
    void take(std::size_t n) {
        if (!has(n)) throw error("damaged archive: record ends early");
        position += n;
    }

    const std::uint8_t* data;
    std::size_t size;
    std::size_t position = 0;
};

// A stored name as UTF-8: as it is with the UTF-8 flag, else read as code page 437.
std::string stored_name(const std::uint8_t* raw, std::size_t n, std::uint16_t flags);

inline std::uint32_t read_u32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace zip
}  // namespace torv
