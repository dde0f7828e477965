/*
 * Finds where a PE file for i386 says its certificate table lies. named_certificate_table checks
 * the headers and reports the entry as written there; find_certificate_table also requires the
 * table to end within the file.
 */
#include "bytes/pe_image.h"

namespace torv {
namespace pe {

bool find_certificate_table(const std::uint8_t* file, std::size_t file_size, certificate_table& out) {
    if (file == nullptr) return false;
    memory_source bytes(file, file_size);
    return find_certificate_table(bytes, out);
}

bool named_certificate_table(byte_source& file, certificate_table& out) {
    const std::uint64_t file_size = file.size();
    // Sizes are tested before each read, so a short file gives false instead of a byte_error.
    if (file_size < pe_offset_field + 4) return false;
    std::uint8_t dos[pe_offset_field + 4];
    file.read(0, dos, sizeof dos);
    if (dos[0] != 'M' || dos[1] != 'Z') return false;
    // Held in 64 bits so that the sum below cannot wrap.
    std::uint64_t pe = get_u32(dos + pe_offset_field);
    if (pe + pe_security_directory + 8 > file_size) return false;
    std::uint8_t header[pe_security_directory + 8];
    file.read(pe, header, sizeof header);
    if (header[0] != 'P' || header[1] != 'E' || header[2] != 0 || header[3] != 0) return false;
    if (get_u16(header + pe_machine) != machine_i386) return false;
    out.pe_offset = static_cast<std::uint32_t>(pe);
    out.offset = get_u32(header + pe_security_directory);
    out.size = get_u32(header + pe_security_directory + 4);
    return out.offset != 0 && out.size != 0;
}

bool find_certificate_table(byte_source& file, certificate_table& out) {
    // A local table keeps out unchanged on failure, since named_certificate_table may fill its
    // result and still return false.
    certificate_table table;
    if (!named_certificate_table(file, table)) return false;
    if (static_cast<std::uint64_t>(table.offset) + table.size > file.size()) return false;
    out = table;
    return true;
}

}  // namespace pe
}  // namespace torv
