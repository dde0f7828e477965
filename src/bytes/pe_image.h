#pragma once

// The places of a PE32/i386 image that the storage reader, the builder and
// the signature check read: little-endian fields, the PE header's offsets
// and the certificate table. Bytes only (no Win32), so that it also builds
// natively for the builder, the host tests and the fuzzers.

#include <cstddef>
#include <cstdint>

#include "bytes/byte_source.h"

namespace torv {
namespace pe {

// PE header places the reader uses, relative to the PE signature.
constexpr std::uint32_t pe_offset_field = 0x3C;
constexpr std::uint32_t pe_machine = 4;
constexpr std::uint32_t pe_optional_header = 24;
constexpr std::uint32_t pe_checksum = 24 + 64;
constexpr std::uint32_t pe_security_directory = 0x98;  // offset T, then size Z
constexpr std::uint16_t machine_i386 = 0x014C;
constexpr std::uint16_t optional_magic_pe32 = 0x010B;

inline std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t get_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void put_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Where the certificate table of a PE32/i386 file lies.
struct certificate_table {
    std::uint32_t pe_offset = 0;  // P
    std::uint32_t offset = 0;     // T
    std::uint32_t size = 0;       // Z
};

// The certificate table as the PE header names it, whether or not it lies
// inside the file; false when the file is no PE32/i386 image or names none.
bool named_certificate_table(byte_source& file, certificate_table& out);
// The PE checks of the reader: "MZ", "PE\0\0" at P, machine i386, a
// non-empty certificate table that lies inside the file. False otherwise.
bool find_certificate_table(const std::uint8_t* file, std::size_t file_size, certificate_table& out);
// The same over a file read in pieces: only the headers it looks at.
bool find_certificate_table(byte_source& file, certificate_table& out);

}  // namespace pe
}  // namespace torv
