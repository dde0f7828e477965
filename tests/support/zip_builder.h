/*
 * Collects entries through add and lays them out in build, which leaves the builder unchanged and
 * so can be called again. One pass over the items writes each local header with its data to the
 * output and the matching central record to a separate buffer. That buffer and the end records
 * follow after the last entry, since they need the final offsets and sizes. Names and declared
 * sizes go in as the test gives them, so an archive may contradict itself.
 */
#pragma once

// Writes small ZIP archives for tests, including ones that no well-behaved
// tool would write (hostile names, saturated ZIP64 fields, huge counts).

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace torv_test {

struct zip_item {
    std::string name;
    std::string data;
    bool deflate = false;
    std::uint16_t flags = 0;
    std::uint16_t dos_time = 0x38C5;     // 07:06:10
    std::uint16_t dos_date = 0x50A6;     // 2020-05-06
    std::uint16_t version_made_by = 20;  // MS-DOS
    std::uint32_t external_attributes = 0;
    // Central sizes and offset saturated, real values in a ZIP64 extra.
    bool zip64 = false;
    // With zip64: the size that the extra declares instead of the real one
    // (0: the real one).
    std::uint64_t declared_size = 0;
    // Sizes and CRC zero in the local header, a data descriptor after the data.
    bool descriptor = false;
    // Nonzero: the entry's data is packed, made elsewhere with this method
    // (93: zstd frames); data is what it unpacks to, for the CRC and size.
    std::uint16_t packed_method = 0;
    std::string packed = std::string();
};

class zip_builder {
public:
    // Keeps a copy, so the caller may change and reuse its item; entries are written in the order
    // added, and equal names stay separate entries.
    zip_builder& add(const zip_item& item) {
        items.push_back(item);
        return *this;
    }
    zip_builder& add(const std::string& name, const std::string& data = std::string(), bool deflate = false) {
        zip_item item;
        item.name = name;
        item.data = data;
        item.deflate = deflate;
        return add(item);
    }

    // The whole archive; with zip64_end the end records of ZIP64 are written
    // and the 16-bit counts of the classic end record saturated.
    std::vector<std::uint8_t> build(bool zip64_end = false) const {
        std::vector<std::uint8_t> out, directory;
        for (const zip_item& item : items) {
            // packed_method wins over deflate: with it set, packed goes out untouched and the
            // deflate flag has no effect.
            std::string stored = item.packed_method != 0 ? item.packed
                                 : item.deflate          ? deflate(item.data)
                                                         : item.data;
            // The CRC is of the unpacked data whatever the method, as ZIP requires, so for a
            // packed entry data must be exactly what packed unpacks to.
            std::uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(item.data.data()),
                                      static_cast<uInt>(item.data.size()));
            std::uint16_t method = item.packed_method != 0 ? item.packed_method : item.deflate ? 8 : 0;
            // Bit 3 tells a reader that CRC and sizes follow the data; it is added to the test's
            // own flags.
            std::uint16_t flags = static_cast<std::uint16_t>(item.flags | (item.descriptor ? 8 : 0));
            // Taken before the local header is written, because the central record must point at
            // that header's first byte.
            std::uint64_t offset = out.size();

            put32(out, 0x04034b50);
            put16(out, 45);
            put16(out, flags);
            put16(out, method);
            put16(out, item.dos_time);
            put16(out, item.dos_date);
            put32(out, item.descriptor ? 0 : crc);
            put32(out, item.descriptor ? 0 : static_cast<std::uint32_t>(stored.size()));
            put32(out, item.descriptor ? 0 : static_cast<std::uint32_t>(item.data.size()));
            put16(out, static_cast<std::uint16_t>(item.name.size()));
            put16(out, 0);
            out.insert(out.end(), item.name.begin(), item.name.end());
            out.insert(out.end(), stored.begin(), stored.end());
            if (item.descriptor) {
                put32(out, 0x08074b50);
                put32(out, crc);
                put32(out, static_cast<std::uint32_t>(stored.size()));
                put32(out, static_cast<std::uint32_t>(item.data.size()));
            }

            put32(directory, 0x02014b50);
            put16(directory, item.version_made_by);
            put16(directory, 45);
            put16(directory, flags);
            put16(directory, method);
            put16(directory, item.dos_time);
            put16(directory, item.dos_date);
            put32(directory, crc);
            // Saturation touches the central record only; the local header keeps the real sizes,
            // or zeros with a descriptor.
            put32(directory, item.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(stored.size()));
            put32(directory, item.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(item.data.size()));
            put16(directory, static_cast<std::uint16_t>(item.name.size()));
            // 28 is the 4 bytes of tag and length plus three 8-byte values, and must match what is
            // appended after the name.
            put16(directory, item.zip64 ? 28 : 0);
            put16(directory, 0);
            put16(directory, 0);
            put16(directory, 0);
            put32(directory, item.external_attributes);
            put32(directory, item.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(offset));
            directory.insert(directory.end(), item.name.begin(), item.name.end());
            if (item.zip64) {
                put16(directory, 1);
                put16(directory, 24);
                // The order is fixed: unpacked size, packed size, offset. Only the first can be
                // overridden, so a false size stands here while the local header still tells the
                // real one.
                put64(directory, item.declared_size != 0 ? item.declared_size : item.data.size());
                put64(directory, stored.size());
                put64(directory, offset);
            }
        }
        // Must be read before the directory is appended, or the end records would point past it.
        std::uint64_t directory_offset = out.size();
        out.insert(out.end(), directory.begin(), directory.end());
        std::uint64_t count = items.size();
        if (zip64_end) {
            std::uint64_t zip64_end_offset = out.size();
            put32(out, 0x06064b50);
            // The record's size without its signature and this field itself: 2 + 2 + 4 + 4 + 4 * 8
            // = 44.
            put64(out, 44);
            put16(out, 45);
            put16(out, 45);
            put32(out, 0);
            put32(out, 0);
            put64(out, count);
            put64(out, count);
            put64(out, directory.size());
            put64(out, directory_offset);
            put32(out, 0x07064b50);
            put32(out, 0);
            // The locator leads a reader back from the classic end record to the ZIP64 one, so it
            // holds the offset saved before that record was written.
            put64(out, zip64_end_offset);
            put32(out, 1);
        }
        put32(out, 0x06054b50);
        put16(out, 0);
        put16(out, 0);
        put16(out, zip64_end ? 0xFFFF : static_cast<std::uint16_t>(count));
        put16(out, zip64_end ? 0xFFFF : static_cast<std::uint16_t>(count));
        put32(out, zip64_end ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory.size()));
        put32(out, zip64_end ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory_offset));
        // No archive comment, which makes the end record exactly 22 bytes; directory_of in
        // solid_builder.h relies on that to find it.
        put16(out, 0);
        return out;
    }

private:
    // Inside the class this name hides zlib's function, hence the :: on the call below.
    static std::string deflate(const std::string& data) {
        z_stream z{};
        // Negative window bits give raw deflate without the zlib header and checksum, the form ZIP
        // method 8 stores.
        deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        // Room for the worst case lets a single Z_FINISH call complete the stream; the string is
        // cut to total_out afterwards.
        std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = static_cast<uInt>(data.size());
        z.next_out = reinterpret_cast<Bytef*>(&out[0]);
        z.avail_out = static_cast<uInt>(out.size());
        ::deflate(&z, Z_FINISH);
        out.resize(z.total_out);
        deflateEnd(&z);
        return out;
    }
    // Low byte first, as ZIP wants it: 0x04034b50 through put32 becomes 50 4B 03 04. The wider
    // writers are built on this one.
    static void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    static void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
        put16(out, v & 0xFFFF);
        put16(out, v >> 16);
    }
    static void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
        put32(out, static_cast<std::uint32_t>(v));
        put32(out, static_cast<std::uint32_t>(v >> 32));
    }

    std::vector<zip_item> items;
};

}  // namespace torv_test
