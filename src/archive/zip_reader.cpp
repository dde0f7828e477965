#include "archive/zip_reader.h"

#include <libdeflate.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // frame headers, and decoding into a stable output buffer
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "archive/file_names.h"

namespace torv {
namespace zip {
namespace {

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

std::uint32_t read_u32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The upper half of code page 437, the encoding of names without the UTF-8 flag.
const std::uint16_t cp437_high[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

std::string cp437_to_utf8(const std::uint8_t* text, std::size_t n) {
    std::string result;
    result.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t c = text[i] < 0x80 ? text[i] : cp437_high[text[i] - 0x80];
        if (c < 0x80) {
            result += static_cast<char>(c);
        } else if (c < 0x800) {
            result += static_cast<char>(0xC0 | (c >> 6));
            result += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            result += static_cast<char>(0xE0 | (c >> 12));
            result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return result;
}

char fold(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    if (c == '\\') return '/';
    return c;
}

// Reads the 64-bit values of a ZIP64 extra field for the fields that are saturated.
void apply_zip64_extra(reader& extra, entry& e, bool size_saturated, bool compressed_saturated,
                       bool offset_saturated) {
    if (size_saturated) e.uncompressed_size = extra.u64();
    if (compressed_saturated) e.compressed_size = extra.u64();
    if (offset_saturated) e.local_header_offset = extra.u64();
}

// Ends inflate on every path.
struct inflate_stream {
    z_stream stream{};
    inflate_stream() {
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw error("cannot start inflating");
    }
    ~inflate_stream() { inflateEnd(&stream); }
};

// Frees the decoder on every path.
struct zstd_decoder {
    ZSTD_DCtx* d = ZSTD_createDCtx();
    zstd_decoder() {
        if (d == nullptr) throw std::bad_alloc();
    }
    ~zstd_decoder() { ZSTD_freeDCtx(d); }
};

// Decodes the zstd frames of entry e, whose data starts at start, into
// output; flush is called after each step. With whole, output is the
// entry's whole buffer and the decoder writes its window there; otherwise
// flush empties output after each step. Every frame's header is checked
// before its data, in both ways alike, so that a frame asking for a window
// past zstd_window_log_max fails however it is read.
template <class Flush>
void decode_zstd(const entry& e, source& data, std::uint64_t start, ZSTD_outBuffer& output, bool whole,
                 Flush flush) {
    // Some writers store an empty file with no data at all.
    if (e.compressed_size == 0 && e.uncompressed_size == 0) return;
    zstd_decoder z;
    ZSTD_DCtx_setParameter(z.d, ZSTD_d_windowLogMax, zstd_window_log_max);
    if (whole) ZSTD_DCtx_setParameter(z.d, ZSTD_d_stableOutBuffer, 1);
    std::vector<std::uint8_t> input(work_buffer_size);
    ZSTD_inBuffer in{input.data(), 0, 0};
    std::uint64_t remaining = e.compressed_size;
    bool frame_start = true;
    auto invalid = [&e]() { return error("damaged archive: compressed data of " + e.name + " is invalid"); };
    auto early = [&e]() { return error("damaged archive: compressed data of " + e.name + " ends early"); };
    for (;;) {
        std::size_t available = in.size - in.pos;
        // A frame header is read whole, never split across two reads.
        if ((available == 0 || (frame_start && available < ZSTD_FRAMEHEADERSIZE_MAX)) && remaining > 0) {
            std::memmove(input.data(), input.data() + in.pos, available);
            std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining, input.size() - available));
            data.read(start, input.data() + available, n);
            start += n;
            remaining -= n;
            in.pos = 0;
            in.size = available + n;
            available = in.size;
        }
        if (frame_start) {
            if (available == 0) return;
            ZSTD_frameHeader header;
            std::size_t status = ZSTD_getFrameHeader(&header, input.data() + in.pos, available);
            if (ZSTD_isError(status)) throw invalid();
            if (status > 0) throw early();
            if (header.frameType == ZSTD_frame && header.windowSize > (1ull << zstd_window_log_max))
                throw error("unsupported entry: " + e.name + " needs a zstd window of " +
                            std::to_string(header.windowSize) + " bytes, more than " +
                            std::to_string(1ull << zstd_window_log_max));
            frame_start = false;
        }
        const std::size_t in_before = in.pos, out_before = output.pos;
        std::size_t status = ZSTD_decompressStream(z.d, &output, &in);
        if (ZSTD_isError(status)) throw invalid();
        const bool progress = in.pos != in_before || output.pos != out_before;
        flush(output);
        if (status == 0) {
            frame_start = true;
        } else if (!progress) {
            if (whole && output.pos == output.size)
                throw error("damaged archive: " + e.name + " is longer than recorded");
            if (in.pos == in.size && remaining == 0) throw early();
            throw invalid();
        }
    }
}

}  // namespace

void buffer_sink::write(const std::uint8_t* bytes, std::size_t n) {
    if (n > capacity - used) throw error("damaged archive: an entry is longer than recorded");
    if (n > 0) std::memcpy(data + used, bytes, n);
    used += n;
}

void memory_sink::write(const std::uint8_t* data, std::size_t n) {
    buffer.insert(buffer.end(), data, data + n);
}

bool entry::is_directory() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

std::uint32_t entry::dos_attributes() const {
    constexpr std::uint32_t read_only = 0x01, directory = 0x10;
    std::uint32_t attributes = external_attributes & 0x37;
    // Unix: permission bits in the upper half; no owner write bit means read-only.
    if ((version_made_by >> 8) == 3) {
        std::uint32_t mode = external_attributes >> 16;
        if (mode != 0 && (mode & 0200) == 0) attributes |= read_only;
        if ((mode & 0170000) == 0040000) attributes |= directory;
    }
    if (is_directory()) attributes |= directory;
    return attributes;
}

archive::archive(source& data) : data(data) { read_directory(); }

void archive::read_directory() {
    const std::uint64_t total = data.size();
    if (total < end_size) throw error("not a ZIP archive: no end of central directory");

    // The end record lies within the last 64 KiB + 22 bytes (its comment).
    const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(total, 0xFFFF + end_size));
    std::vector<std::uint8_t> tail(tail_size);
    const std::uint64_t tail_start = total - tail_size;
    data.read(tail_start, tail.data(), tail_size);
    std::size_t end_at = tail_size;
    for (std::size_t i = tail_size - end_size + 1; i-- > 0;) {
        if (read_u32(&tail[i]) != end_signature) continue;
        std::size_t comment = tail[i + 20] | (tail[i + 21] << 8);
        if (i + end_size + comment <= tail_size) {
            end_at = i;
            break;
        }
    }
    if (end_at == tail_size) throw error("not a ZIP archive: no end of central directory");

    reader end(&tail[end_at], end_size);
    end.skip(4);
    std::uint32_t disk = end.u16();
    std::uint32_t directory_disk = end.u16();
    std::uint64_t count_on_disk = end.u16();
    std::uint64_t count = end.u16();
    std::uint64_t directory_size = end.u32();
    std::uint64_t directory_offset = end.u32();
    const std::uint64_t end_position = tail_start + end_at;

    // A ZIP64 locator right before the end record points to the ZIP64 end record.
    if (end_position >= zip64_locator_size) {
        std::uint8_t locator_bytes[zip64_locator_size];
        data.read(end_position - zip64_locator_size, locator_bytes, zip64_locator_size);
        reader locator(locator_bytes, zip64_locator_size);
        if (locator.u32() == zip64_locator_signature) {
            locator.skip(4);
            std::uint64_t zip64_end_position = locator.u64();
            if (zip64_end_position > end_position - zip64_locator_size ||
                end_position - zip64_locator_size - zip64_end_position < zip64_end_size)
                throw error("damaged archive: bad ZIP64 end of central directory locator");
            std::uint8_t zip64_bytes[zip64_end_size];
            data.read(zip64_end_position, zip64_bytes, zip64_end_size);
            reader zip64(zip64_bytes, zip64_end_size);
            if (zip64.u32() != zip64_end_signature)
                throw error("damaged archive: no ZIP64 end of central directory");
            zip64.skip(8 + 2 + 2);
            disk = zip64.u32();
            directory_disk = zip64.u32();
            count_on_disk = zip64.u64();
            count = zip64.u64();
            directory_size = zip64.u64();
            directory_offset = zip64.u64();
        }
    }

    if (disk != 0 || directory_disk != 0 || count_on_disk != count)
        throw error("unsupported archive: spans more than one disk");
    if (directory_offset > end_position || directory_size > end_position - directory_offset)
        throw error("damaged archive: central directory outside the archive");
    if (count > std::numeric_limits<std::uint32_t>::max() ||
        directory_size > std::numeric_limits<std::size_t>::max())
        throw error("unsupported archive: central directory too large");
    if (count > directory_size / central_header_size)
        throw error("damaged archive: central directory too small for its entry count");

    std::vector<std::uint8_t> directory(static_cast<std::size_t>(directory_size));
    data.read(directory_offset, directory.data(), directory.size());
    reader records(directory.data(), directory.size());
    entries.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!records.has(central_header_size) || records.u32() != central_header_signature)
            throw error("damaged archive: bad central directory record " + std::to_string(i));
        entry e;
        e.version_made_by = records.u16();
        records.skip(2);
        e.flags = records.u16();
        e.method = records.u16();
        e.dos_time = records.u16();
        e.dos_date = records.u16();
        e.crc = records.u32();
        e.compressed_size = records.u32();
        e.uncompressed_size = records.u32();
        std::size_t name_size = records.u16();
        std::size_t extra_size = records.u16();
        std::size_t comment_size = records.u16();
        std::uint16_t start_disk = records.u16();
        records.skip(2);
        e.external_attributes = records.u32();
        e.local_header_offset = records.u32();
        const std::uint8_t* raw_name = records.bytes(name_size);
        reader extra(records.bytes(extra_size), extra_size);
        records.skip(comment_size);

        e.name = (e.flags & flag_utf8) != 0 ? std::string(reinterpret_cast<const char*>(raw_name), name_size)
                                            : cp437_to_utf8(raw_name, name_size);
        const bool size_saturated = e.uncompressed_size == 0xFFFFFFFF;
        const bool compressed_saturated = e.compressed_size == 0xFFFFFFFF;
        const bool offset_saturated = e.local_header_offset == 0xFFFFFFFF;
        bool zip64_found = false;
        while (extra.has(4)) {
            std::uint16_t id = extra.u16();
            std::size_t size = extra.u16();
            if (!extra.has(size)) break;  // trailing padding some writers leave
            reader field(extra.bytes(size), size);
            if (id == zip64_extra_id && !zip64_found) {
                zip64_found = true;
                apply_zip64_extra(field, e, size_saturated, compressed_saturated, offset_saturated);
            }
        }
        if ((size_saturated || compressed_saturated || offset_saturated) && !zip64_found)
            throw error("damaged archive: ZIP64 sizes missing for " + e.name);
        if (start_disk != 0 && start_disk != 0xFFFF)
            throw error("unsupported archive: spans more than one disk");
        entries.push_back(std::move(e));
    }
    // Before anything is extracted: one of two such entries would silently
    // replace the other, and a lookup by name could answer with either.
    check_unique_names(entries);
}

bool archive::find(const std::string& name, std::uint32_t& index) const {
    for (std::uint32_t i = 0; i < count(); ++i) {
        if (compare_names(entries[i].name, name) == 0) {
            index = i;
            return true;
        }
    }
    return false;
}

std::vector<std::uint32_t> archive::sorted_index() const {
    std::vector<std::uint32_t> order(entries.size());
    for (std::uint32_t i = 0; i < count(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
        return compare_names(entries[a].name, entries[b].name) < 0;
    });
    return order;
}

std::uint64_t archive::data_offset(const entry& e) const {
    if ((e.flags & (flag_encrypted | flag_strong_encryption)) != 0)
        throw error("unsupported entry: " + e.name + " is encrypted");
    if (e.method != method_stored && e.method != method_deflated && e.method != method_zstd)
        throw error("unsupported entry: " + e.name + " uses compression method " + std::to_string(e.method));

    std::uint8_t header[local_header_size];
    data.read(e.local_header_offset, header, local_header_size);
    reader local(header, local_header_size);
    if (local.u32() != local_header_signature) throw error("damaged archive: bad local header of " + e.name);
    local.skip(2 + 2);
    if (local.u16() != e.method) throw error("damaged archive: local header of " + e.name + " disagrees");
    local.skip(2 + 2 + 4 + 4 + 4);
    std::uint64_t name_size = local.u16();
    std::uint64_t extra_size = local.u16();
    std::uint64_t start = e.local_header_offset + local_header_size + name_size + extra_size;
    if (start > data.size() || e.compressed_size > data.size() - start)
        throw error("damaged archive: data of " + e.name + " outside the archive");
    if (e.method == method_stored && e.compressed_size != e.uncompressed_size)
        throw error("damaged archive: sizes of stored " + e.name + " disagree");
    return start;
}

std::uint64_t archive::stored_data_offset(std::uint32_t index) const {
    const entry& e = at(index);
    if (e.method != method_stored) throw error("unsupported entry: " + e.name + " is not stored");
    return data_offset(e);
}

void archive::extract(std::uint32_t index, sink& out) const {
    const entry& e = at(index);
    std::uint64_t start = data_offset(e);

    std::vector<std::uint8_t> input(work_buffer_size);
    std::uint32_t crc = 0;
    std::uint64_t produced = 0;
    std::uint64_t remaining = e.compressed_size;
    auto deliver = [&](const std::uint8_t* bytes, std::size_t n) {
        produced += n;
        if (produced > e.uncompressed_size)
            throw error("damaged archive: " + e.name + " is longer than recorded");
        crc = libdeflate_crc32(crc, bytes, n);
        out.write(bytes, n);
    };

    if (e.method == method_stored) {
        while (remaining > 0) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, work_buffer_size));
            data.read(start, input.data(), n);
            start += n;
            remaining -= n;
            deliver(input.data(), n);
        }
    } else if (e.method == method_zstd) {
        std::vector<std::uint8_t> output(work_buffer_size);
        ZSTD_outBuffer buffer{output.data(), output.size(), 0};
        decode_zstd(e, data, start, buffer, false, [&](ZSTD_outBuffer& made) {
            deliver(output.data(), made.pos);
            made.pos = 0;
        });
    } else {
        std::vector<std::uint8_t> output(work_buffer_size);
        inflate_stream z;
        // Some writers store an empty file as deflated with no data at all.
        int status = e.compressed_size == 0 && e.uncompressed_size == 0 ? Z_STREAM_END : Z_OK;
        while (status != Z_STREAM_END) {
            if (z.stream.avail_in == 0) {
                if (remaining == 0)
                    throw error("damaged archive: compressed data of " + e.name + " ends early");
                std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(remaining, work_buffer_size));
                data.read(start, input.data(), n);
                start += n;
                remaining -= n;
                z.stream.next_in = input.data();
                z.stream.avail_in = static_cast<uInt>(n);
            }
            z.stream.next_out = output.data();
            z.stream.avail_out = static_cast<uInt>(output.size());
            status = inflate(&z.stream, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END &&
                !(status == Z_BUF_ERROR && z.stream.avail_in == 0))
                throw error("damaged archive: compressed data of " + e.name + " is invalid");
            deliver(output.data(), output.size() - z.stream.avail_out);
        }
    }
    if (produced != e.uncompressed_size)
        throw error("damaged archive: " + e.name + " is shorter than recorded");
    if (crc != e.crc) throw error("CRC error in " + e.name);
}

void archive::extract_into(std::uint32_t index, std::uint8_t* out) const {
    const entry& e = at(index);
    const std::size_t size = static_cast<std::size_t>(e.uncompressed_size);
    if (e.method == method_zstd && e.uncompressed_size <= std::numeric_limits<std::size_t>::max()) {
        // The output is the window: no window buffer, whatever the size.
        bool whole = true;
        try {
            ZSTD_outBuffer buffer{out, size, 0};
            decode_zstd(e, data, data_offset(e), buffer, true, [](ZSTD_outBuffer&) {});
            whole = buffer.pos == size;
        } catch (const error&) {
            whole = false;
        }
        if (whole) {
            if (libdeflate_crc32(0, out, size) != e.crc) throw error("CRC error in " + e.name);
            return;
        }
    } else if (e.compressed_size <= whole_limit &&
               e.uncompressed_size <= std::numeric_limits<std::size_t>::max()) {
        std::uint64_t start = data_offset(e);
        const std::size_t compressed = static_cast<std::size_t>(e.compressed_size);
        bool whole = false;
        if (e.method == method_stored && compressed == size) {
            data.read(start, out, size);
            whole = true;
        } else if (e.method == method_deflated && compressed != 0) {
            std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[compressed]);
            data.read(start, input.get(), compressed);
            struct decompressor {
                libdeflate_decompressor* d = libdeflate_alloc_decompressor();
                ~decompressor() { libdeflate_free_decompressor(d); }
            } inflater;
            if (inflater.d == nullptr) throw std::bad_alloc();
            std::size_t produced = 0;
            whole = libdeflate_deflate_decompress(inflater.d, input.get(), compressed, out, size,
                                                  &produced) == LIBDEFLATE_SUCCESS &&
                    produced == size;
        }
        if (whole) {
            if (libdeflate_crc32(0, out, size) != e.crc) throw error("CRC error in " + e.name);
            return;
        }
    }
    // Too large to hold, or damaged: streamed, which also gives the
    // damage its precise description.
    buffer_sink sink(out, size);
    extract(index, sink);
}

std::uint64_t declared_size(const archive& zip, std::uint64_t extra) {
    const std::uint64_t most = ~std::uint64_t{0};
    std::uint64_t sum = extra;
    for (std::uint32_t i = 0; i < zip.count(); ++i) {
        const entry& e = zip.at(i);
        if (e.is_directory()) continue;
        sum = e.uncompressed_size > most - sum ? most : sum + e.uncompressed_size;
    }
    return sum;
}

int compare_names(const std::string& a, const std::string& b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(fold(a[i]));
        unsigned char y = static_cast<unsigned char>(fold(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool has_control_character(const std::string& name) {
    // A NUL ends the name for every system call while the check above it
    // would read on; the other control characters are no valid file names.
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
}

bool is_device_name(const std::string& base) {
    static const char* const devices[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
    std::string folded = base;
    for (char& c : folded) c = fold(c);
    for (const char* device : devices)
        if (folded == device) return true;
    if (folded.size() < 4 || (folded.compare(0, 3, "com") != 0 && folded.compare(0, 3, "lpt") != 0))
        return false;
    const std::string number = folded.substr(3);
    // COM1 to COM9, and COM¹ to COM³ (superscript digits, UTF-8), likewise LPT.
    if (number.size() == 1) return number[0] >= '1' && number[0] <= '9';
    return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

std::size_t utf16_length(const std::string& name) {
    std::size_t units = 0;
    for (char c : name) {
        unsigned char byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) ++units;  // a lead byte or ASCII
        if (byte >= 0xF0) ++units;           // beyond the BMP: a surrogate pair
    }
    return units;
}

std::string unsafe_path_reason(const std::string& name) {
    if (name.empty()) return "empty path";
    if (has_control_character(name)) return "control character";
    if (utf16_length(name) > max_path_length) return "longer than the system's path limit";
    if (name[0] == '/' || name[0] == '\\') return "absolute path";
    if (name.find(':') != std::string::npos) return "drive or stream name";
    std::size_t begin = 0;
    while (begin <= name.size()) {
        std::size_t end = name.find_first_of("/\\", begin);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(begin, end - begin);
        begin = end + 1;
        // Windows drops trailing dots and spaces: ".. " and "..." mean "..".
        std::string trimmed = part;
        while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' ')) trimmed.pop_back();
        if (trimmed.empty() && part.find("..") != std::string::npos) return "parent directory";
        // Device names count with any extension ("nul.txt").
        std::string base = trimmed.substr(0, trimmed.find('.'));
        while (!base.empty() && base.back() == ' ') base.pop_back();
        if (is_device_name(base)) return "device name";
    }
    return std::string();
}

void check_entry_path(const std::string& name) {
    std::string reason = unsafe_path_reason(name);
    if (!reason.empty()) throw error("unsafe path in archive (" + reason + "): " + name);
}

void check_unique_names(const std::vector<entry>& entries) {
    std::vector<std::u16string> keys;
    keys.reserve(entries.size());
    for (const entry& e : entries) keys.push_back(file_system_key(e.name));
    std::vector<std::uint32_t> order(entries.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&keys](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
    // Equal names lie next to each other in that order. Directory entries
    // of one name all make the same directory; a file among them is
    // ambiguous.
    for (std::size_t i = 1; i < order.size(); ++i) {
        const entry& first = entries[order[i - 1]];
        const entry& second = entries[order[i]];
        if (keys[order[i - 1]] == keys[order[i]] && !(first.is_directory() && second.is_directory()))
            throw error("damaged archive: the entries " + first.name + " and " + second.name +
                        " name the same file");
    }
}

}  // namespace zip
}  // namespace torv
