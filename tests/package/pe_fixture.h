#pragma once

// Small PE files built byte by byte for the storage tests, independent of
// the builder: a PE32/i386 header, a certificate table holding a fake
// signature and, optionally, a storage block laid out by hand.

#include <cstdint>
#include <string>
#include <vector>

#include "package/storage_format.h"

namespace torv_fixture {

using bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t pe_at = 0x80;
constexpr std::uint32_t table_at = 0x200;  // T

inline void put32(bytes& b, std::size_t at, std::uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    torv::storage::put_u32(b.data() + at, v);
}
inline void put16(bytes& b, std::size_t at, std::uint16_t v) {
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline std::uint32_t get32(const bytes& b, std::size_t at) { return torv::storage::get_u32(b.data() + at); }

// The unscrambled payload: directory and data of the given entries.
struct entry_spec {
    std::u16string name;
    std::string data;
    bool terminate_name = true;  // false: the name fills all 256 units
};
inline bytes payload(const std::vector<entry_spec>& entries) {
    bytes p;
    put32(p, 0, torv::storage::magic);
    put32(p, 4, static_cast<std::uint32_t>(entries.size()));
    p.resize(8 + 516 * entries.size(), 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::size_t record = 8 + 516 * i;
        put32(p, record, static_cast<std::uint32_t>(entries[i].data.size()));
        std::u16string name = entries[i].name;
        if (!entries[i].terminate_name) name.resize(256, u'x');
        for (std::size_t u = 0; u < name.size() && u < 256; ++u) put16(p, record + 4 + 2 * u, name[u]);
    }
    for (const entry_spec& e : entries) p.insert(p.end(), e.data.begin(), e.data.end());
    return p;
}

// A signed-looking PE32/i386 file: headers, a 0x40-byte fake signature at T
// and, when payload is given, the storage after it. The security directory
// and WIN_CERTIFICATE length cover everything up to the end.
struct pe_layout {
    std::uint16_t machine = 0x014C;
    std::uint16_t optional_magic = 0x010B;
    bool with_storage = true;
    bytes plain_payload;
    std::int64_t header_length_delta = 0;  // block header's L minus the trailer's
};
inline bytes build_pe(const pe_layout& layout) {
    bytes f(table_at, 0);
    f[0] = 'M';
    f[1] = 'Z';
    put32(f, 0x3C, pe_at);
    f[pe_at] = 'P';
    f[pe_at + 1] = 'E';
    put16(f, pe_at + 4, layout.machine);
    put16(f, pe_at + 20, 0xE0);  // size of the optional header
    put16(f, pe_at + 24, layout.optional_magic);
    put32(f, pe_at + 24 + 92, 16);  // number of data directories
    // Fake signature: WIN_CERTIFICATE header and 0x38 bytes of "PKCS#7".
    bytes table(0x40, 0x30);
    put32(table, 0, 0x40);
    put16(table, 4, 0x0200);
    put16(table, 6, 2);
    if (layout.with_storage) {
        const bytes& plain = layout.plain_payload;
        std::uint32_t start = static_cast<std::uint32_t>(table.size());
        put32(table, start, torv::storage::magic);
        put32(table, start + 4, static_cast<std::uint32_t>(plain.size() + layout.header_length_delta));
        for (std::uint8_t b : plain) table.push_back(b ^ torv::storage::scramble_byte);
        while ((table.size() - start + 12) % 16 != 0) table.push_back(0);
        std::size_t at = table.size();
        put32(table, at, start);
        put32(table, at + 4, static_cast<std::uint32_t>(plain.size()));
        put32(table, at + 8, torv::storage::magic);
        put32(table, 0, static_cast<std::uint32_t>(table.size()));
    }
    f.insert(f.end(), table.begin(), table.end());
    put32(f, pe_at + 0x98, table_at);
    put32(f, pe_at + 0x9C, static_cast<std::uint32_t>(table.size()));
    return f;
}

inline bytes packed_file(const std::vector<entry_spec>& entries) {
    pe_layout layout;
    layout.plain_payload = payload(entries);
    return build_pe(layout);
}

inline std::string text_of(const std::vector<std::uint8_t>& b, std::size_t offset, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(b.data()) + offset, size);
}

}  // namespace torv_fixture
