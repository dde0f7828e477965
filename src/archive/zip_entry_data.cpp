/*
 * Gets one entry's data out of the archive, either streamed to a sink or decoded into a caller's
 * buffer of the recorded size. Both ways rely on data_offset, which checks the entry against its
 * local header and returns where its data begins. extract works in blocks and passes each through
 * one check of length and CRC. extract_into tries to decode in one piece and falls back to
 * extract, so the precise message about damage comes from the streaming path. Failures are thrown
 * as error, and part of the output may have been written by then.
 */
#include <libdeflate.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // frame headers, and decoding into a stable output buffer
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "archive/zip_reader.h"
#include "archive/zip_records.h"

namespace torv {
namespace zip {
namespace {

// Ends inflate on every path.
struct inflate_stream {
    z_stream stream{};
    inflate_stream() {
        // Negative window bits select raw deflate, the form ZIP stores, without a zlib header or
        // trailer. When this throws, the destructor does not run, so inflateEnd sees no stream
        // that failed to start.
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw error("cannot start inflating");
    }
    ~inflate_stream() { inflateEnd(&stream); }
};

// Frees the decoder on every path.
struct zstd_decoder {
    ZSTD_DCtx* d = ZSTD_createDCtx();
    zstd_decoder() {
        // The member initializer has already run, so a null context ends construction here, before
        // decode_zstd can use it.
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
    // In this mode the decoder refers back to earlier output in place: the buffer must stay at one
    // address, and flush must leave its position alone.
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
            // The unread tail moves to the front so that new bytes follow it: 5 bytes left at
            // position 1000 go to 0, and the read fills from 5.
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
            // Nothing left at a frame boundary is the regular end; data that stops inside a frame
            // ends in a throw further down.
            if (available == 0) return;
            ZSTD_frameHeader header;
            std::size_t status = ZSTD_getFrameHeader(&header, input.data() + in.pos, available);
            if (ZSTD_isError(status)) throw invalid();
            // The refill above left either enough bytes for the longest header or all that remain,
            // so a request for more means that the data has run out.
            if (status > 0) throw early();
            // Skippable frames have no window, hence the test of the type.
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
        // Zero means that the frame is complete and its output handed over in full. Another frame
        // may follow, so the header check comes next.
        if (status == 0) {
            frame_start = true;
        } else if (!progress) {
            // A step that neither reads nor writes would repeat forever, so it ends here, with an
            // error that depends on which side is exhausted.
            if (whole && output.pos == output.size)
                throw error("damaged archive: " + e.name + " is longer than recorded");
            if (in.pos == in.size && remaining == 0) throw early();
            throw invalid();
        }
    }
}

}  // namespace

void buffer_sink::write(const std::uint8_t* bytes, std::size_t n) {
    // used stays at or below capacity, so this subtraction cannot wrap, as used + n could. With
    // capacity 10 and 8 used, a write of 3 throws and leaves the 8 bytes as they were.
    if (n > capacity - used) throw error("damaged archive: an entry is longer than recorded");
    // memcpy must not be given a null pointer even for zero bytes, and the buffer of an empty
    // entry may be null.
    if (n > 0) std::memcpy(data + used, bytes, n);
    used += n;
}

// Sets no limit of its own; extract stops an entry that passes its recorded size before the bytes
// get here.
void memory_sink::write(const std::uint8_t* data, std::size_t n) {
    buffer.insert(buffer.end(), data, data + n);
}

// Returns the absolute position of the entry's first data byte, having checked that
// compressed_size bytes from there lie inside the archive. Encryption and method are tested before
// any read, so they get their own messages.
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
    // Skips time, date, CRC and both sizes. A writer may leave the local copies zero and store
    // them after the data, so the central directory's values are used.
    local.skip(2 + 2 + 4 + 4 + 4);
    // The local lengths count here, because the local extra field may differ from the central one.
    // A header at 100 with an 8-byte name and no extra field gives 100 + 30 + 8 = 138.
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

// Length and CRC are settled after the last block, so out has already received the data when a
// short entry or a CRC error is thrown; the caller must not keep it as good.
void archive::extract(std::uint32_t index, sink& out) const {
    const entry& e = at(index);
    std::uint64_t start = data_offset(e);

    std::vector<std::uint8_t> input(work_buffer_size);
    std::uint32_t crc = 0;
    std::uint64_t produced = 0;
    std::uint64_t remaining = e.compressed_size;
    auto deliver = [&](const std::uint8_t* bytes, std::size_t n) {
        produced += n;
        // Tested before out is called: with 10 bytes recorded and 8 delivered, a block of 4 throws
        // at 12 and the sink keeps its 8.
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
            // One input block can expand to many output buffers, so input is refilled once inflate
            // has used it up.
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
    // The cast may truncate where size_t has 32 bits, so both shortcuts compare the full value
    // first.
    const std::size_t size = static_cast<std::size_t>(e.uncompressed_size);
    if (e.method == method_zstd && e.uncompressed_size <= std::numeric_limits<std::size_t>::max()) {
        // The output is the window: no window buffer, whatever the size.
        bool whole = true;
        // An error only turns the shortcut down: extract then decodes again from the start of out.
        // Other exceptions, such as bad_alloc, pass through.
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
        // Stays false when neither shortcut applies, as for a deflated entry with no data, which
        // extract accepts when its recorded size is zero.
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
            // Given a place for the produced count, libdeflate reports success for output shorter
            // than the buffer too, so the count is compared as well.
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

}  // namespace zip
}  // namespace torv
