/*
 * Works out byte offsets in a PE image and its certificate table without any crypto library. One
 * function finds the table and the ranges around it that the image digest covers, the other finds
 * the PKCS#7 object inside such a table. A caller runs the first on the whole image, then gives
 * the table it located to the second. Lengths come from the file, so they are compared with the
 * bytes that remain before they are used.
 */
#include "signatures.h"

namespace torv_pack {
namespace {

std::uint32_t le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

bool authenticode_ranges(const std::uint8_t* image, std::size_t n, authenticode_layout& layout,
                         std::string& problem) {
    layout = authenticode_layout();
    problem = "it is not a PE image";
    if (n < 0x40 || image[0] != 'M' || image[1] != 'Z') return false;
    const std::size_t pe = le32(image + 0x3C);
    // pe is compared with n before the subtraction, so n - pe cannot wrap; the 24 bytes are the PE
    // signature and the COFF header.
    if (pe > n || n - pe < 24 || image[pe] != 'P' || image[pe + 1] != 'E' || image[pe + 2] != 0 ||
        image[pe + 3] != 0)
        return false;
    const std::size_t optional = pe + 24;
    const std::size_t optional_size = le16(image + pe + 20);
    if (n - optional < 2 || optional_size < 2 || n - optional < optional_size) return false;
    const std::uint32_t magic = le16(image + optional);
    // PE32 and PE32+ differ only in where the directories start.
    const std::size_t count_at = magic == 0x10B ? 92 : magic == 0x20B ? 108 : 0;
    if (count_at == 0 || optional_size < count_at + 4) return false;
    const std::size_t checksum = optional + 64;
    const std::size_t directories = optional + count_at + 4;
    const std::uint32_t count = le32(image + optional + count_at);
    const std::size_t security = directories + 4 * 8;
    if (count < 5 || optional_size < count_at + 4 + 5 * 8) {
        // No certificate-table entry: unsigned, and the digest would be of no use.
        problem.clear();
        return true;
    }
    layout.table_at = le32(image + security);
    layout.table_size = le32(image + security + 4);
    if (layout.table_size == 0) {
        layout.table_at = 0;
        problem.clear();
        return true;
    }
    // Requiring the table to start after its own directory entry keeps the length of the third
    // range from wrapping below zero.
    if (layout.table_at < security + 8 || layout.table_at > n || n - layout.table_at < layout.table_size) {
        problem = "its certificate table lies outside the file";
        return false;
    }
    // With pe = 0x80 and PE32, checksum is 216 and security is 280, which gives {0, 216}, {220,
    // 60} and {288, table_at - 288}.
    layout.ranges = {{0, checksum},
                     {checksum + 4, security - checksum - 4},
                     {security + 8, layout.table_at - security - 8}};
    const std::size_t after = layout.table_at + layout.table_size;
    if (after < n) layout.ranges.push_back({after, n - after});
    problem.clear();
    return true;
}

bool pkcs7_in_table(const std::uint8_t* table, std::size_t n, std::size_t& offset, std::size_t& length) {
    // WIN_CERTIFICATE: length, revision 0x0200, type 2 (PKCS#7 signed data).
    if (n < 8 + 2 || le16(table + 4) != 0x0200 || le16(table + 6) != 2) return false;
    const std::uint8_t* der = table + 8;
    const std::size_t available = n - 8;
    if (der[0] != 0x30) return false;  // a SEQUENCE
    std::size_t header = 2, content = der[1];
    // Long form: 0x82 0x05 0xDC gives bytes = 2, content = 1500 and header = 4, so length becomes
    // 1504.
    if (content & 0x80) {
        const std::size_t bytes = content & 0x7F;
        if (bytes == 0 || bytes > 4 || available < 2 + bytes) return false;
        content = 0;
        for (std::size_t i = 0; i < bytes; ++i) content = (content << 8) | der[2 + i];
        header += bytes;
    }
    if (available - header < content) return false;
    offset = 8;
    length = header + content;
    return true;
}

}  // namespace torv_pack
