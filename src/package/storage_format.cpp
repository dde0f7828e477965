#include "package/storage_format.h"

namespace torv {
namespace storage {

bool find_storage(const std::uint8_t* file, std::size_t file_size, location& out) {
    if (file == nullptr) return false;
    memory_source bytes(file, file_size);
    return find_storage(bytes, out);
}

bool find_storage(byte_source& file, location& out) { return locate_storage(file, out) == presence::found; }

presence locate_storage(byte_source& file, location& out) {
    certificate_table table;
    if (!named_certificate_table(file, table)) return presence::none;
    // A table that runs past the end: the file was cut short, whatever it
    // carried.
    if (static_cast<std::uint64_t>(table.offset) + table.size > file.size()) return presence::damaged;
    // A table too small for the trailer cannot end in one.
    if (table.size < trailer_size) return presence::none;
    std::uint8_t trailer[trailer_size];
    file.read(static_cast<std::uint64_t>(table.offset) + table.size - trailer_size, trailer, trailer_size);
    if (get_u32(trailer + 8) != magic) return presence::none;
    std::uint32_t start = get_u32(trailer);
    std::uint32_t length = get_u32(trailer + 4);
    // Block header, payload and trailer must lie inside the table; a trailer
    // that points elsewhere cannot be read.
    if (static_cast<std::uint64_t>(start) + block_header_size + length + trailer_size > table.size)
        return presence::damaged;
    out.table = table;
    out.block_start = start;
    out.payload_offset = table.offset + start + block_header_size;
    out.payload_length = length;
    return presence::found;
}

std::shared_ptr<byte_source> payload_source(std::shared_ptr<byte_source> file, const location& where) {
    return std::make_shared<range_source>(std::move(file), where.payload_offset, where.payload_length,
                                          scramble_byte);
}

void unscramble(const std::uint8_t* from, std::size_t size, std::uint8_t* to) {
    xor_bytes(from, size, scramble_byte, to);
}

bool read_directory_header(const std::uint8_t* head, std::size_t size, std::uint32_t& count) {
    if (head == nullptr || size < directory_header_size) return false;
    if (get_u32(head) != magic) return false;
    count = get_u32(head + 4);
    return count != 0;
}

bool directory_fits(std::uint32_t count, std::uint64_t payload_size) {
    return directory_size(count) <= payload_size;
}

bool parse_directory(const std::uint8_t* directory, std::size_t directory_size_given,
                     std::uint64_t payload_size, std::vector<entry>& out) {
    out.clear();
    std::uint32_t count = 0;
    if (!read_directory_header(directory, directory_size_given, count)) return false;
    if (!directory_fits(count, payload_size) || directory_size(count) > directory_size_given) return false;
    std::vector<entry> entries;
    entries.reserve(count);
    std::uint64_t offset = directory_size(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* record =
            directory + directory_header_size + static_cast<std::size_t>(entry_record_size) * i;
        entry item;
        item.size = get_u32(record);
        item.offset = static_cast<std::uint32_t>(offset);
        // Size 0 means "to the end of the payload" (the view rule); any
        // other range must end inside the payload.
        std::uint64_t reach = item.size == 0 ? payload_size : offset + item.size;
        if (reach > payload_size) return false;
        const std::uint8_t* name = record + 4;
        std::uint32_t units = 0;
        while (units < name_units && get_u16(name + 2 * units) != 0) ++units;
        if (units == name_units) return false;  // no NUL within the field
        item.name.reserve(units);
        for (std::uint32_t u = 0; u < units; ++u)
            item.name.push_back(static_cast<char16_t>(get_u16(name + 2 * u)));
        offset += item.size;
        entries.push_back(std::move(item));
    }
    out.swap(entries);
    return true;
}

}  // namespace storage
}  // namespace torv
