/*
 * Builds and reads the leading frame of a solid archive and decodes the blocks behind it,
 * comparing what comes out with the directory copy in that frame. The solid_archive constructor
 * turns the frame into three things that decoding shares: the checked entries, their order by
 * local header, and a table of block positions. Decoding a block then walks its run of that order,
 * pulling bytes through a stream_decoder while a running position must match the offset of the
 * next entry. Data goes to a solid_receiver piece by piece, so a receiver may already hold pieces
 * when later damage throws. The two builder functions use the same directory parsing and checks or
 * write the same layout.
 */
#include "archive/solid_stream.h"

#include <libdeflate.h>
#define ZSTD_STATIC_LINKING_ONLY  // frame headers
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "archive/zip_records.h"

namespace torv {
namespace zip {
namespace {

constexpr std::size_t frame_header_size = 8;  // magic and content size

// The decoded ZIP as far as the copy tells it: the copy at its place, zeros
// before it. The directory reader finds the end record and the directory
// there as in any archive.
class copy_source final : public source {
public:
    copy_source(const std::vector<std::uint8_t>& copy, std::uint64_t at) : copy(copy), at(at) {}
    std::uint64_t size() const override { return at + copy.size(); }
    void read(std::uint64_t offset, void* buffer, std::size_t n) override {
        // The first test keeps size() - offset from wrapping below zero, and comparing n with that
        // difference avoids an overflow in offset + n.
        if (offset > size() || n > size() - offset) throw error("damaged archive: read beyond its end");
        auto* out = static_cast<std::uint8_t*>(buffer);
        // The part of the read that lies before the copy. With the copy at 100, reading 20 bytes
        // from 90 gives 10 zeros and then the first 10 bytes of the copy.
        const std::size_t zeros =
            offset >= at ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(n, at - offset));
        std::memset(out, 0, zeros);
        // A read that ends before the copy is all zeros and must skip this, since offset + zeros -
        // at would wrap.
        if (n > zeros) std::memcpy(out + zeros, copy.data() + (offset + zeros - at), n - zeros);
    }

private:
    // A reference, so the vector must outlive this source and already hold its bytes when the
    // first read comes.
    const std::vector<std::uint8_t>& copy;
    std::uint64_t at;
};

// Pulls the decoded bytes of the zstd frames in [start, start + size) of
// data, each frame's window checked against the stub's limit before its
// data is decoded.
class stream_decoder {
public:
    stream_decoder(source& data, std::uint64_t start, std::uint64_t size)
        : data(data), at(start), remaining(size), input(work_buffer_size) {
        // The context is made by its member initializer, before this body runs. A throw here skips
        // the destructor, but then there is no context to free.
        if (z == nullptr) throw std::bad_alloc();
        ZSTD_DCtx_setParameter(z, ZSTD_d_windowLogMax, zstd_window_log_max);
    }
    ~stream_decoder() { ZSTD_freeDCtx(z); }
    stream_decoder(const stream_decoder&) = delete;
    stream_decoder& operator=(const stream_decoder&) = delete;

    // Exactly n decoded bytes into out.
    void read(std::uint8_t* out, std::size_t n) {
        // The loop may cross from one frame into the next, and it ends by an exception from step
        // when the input runs out first. With n of 0 it touches no input.
        ZSTD_outBuffer output{out, n, 0};
        while (output.pos < output.size) step(output);
    }

    // Throws unless the stream ends here: its frame complete, nothing after.
    void finish() {
        std::uint8_t extra = 0;
        ZSTD_outBuffer output{&extra, 1, 0};
        // The last wanted byte can be out before zstd has reported the end of the frame, for
        // instance with a checksum still unread. One byte of room lets the decoder go on to that
        // end and shows surplus data as soon as it yields a byte.
        while (!frame_start) {
            step(output);
            if (output.pos != 0)
                throw error("damaged archive: the solid archive is longer than its directory");
        }
        // At a frame boundary this loads what is left of the range, so leftover bytes show up
        // whether they were already buffered or not.
        fill();
        if (in.pos != in.size) throw error("damaged archive: data after the end of the solid archive");
    }

private:
    void fill() {
        // Bytes loaded but not yet decoded. They move to the front of the buffer before the
        // refill: with 5 bytes left at a frame start, the new data goes in from index 5.
        std::size_t available = in.size - in.pos;
        // A frame header is read whole, never split across two reads.
        if ((available == 0 || (frame_start && available < ZSTD_FRAMEHEADERSIZE_MAX)) && remaining > 0) {
            std::memmove(input.data(), input.data() + in.pos, available);
            std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining, input.size() - available));
            data.read(at, input.data() + available, n);
            at += n;
            remaining -= n;
            in.src = input.data();
            in.pos = 0;
            in.size = available + n;
        }
    }

    void step(ZSTD_outBuffer& output) {
        fill();
        const std::size_t available = in.size - in.pos;
        if (frame_start) {
            // Empty input is an end only at a frame start. Inside a frame zstd may still hold
            // decoded bytes to hand out, so that case is left to the progress test below.
            if (available == 0) throw error("damaged archive: the solid archive ends early");
            ZSTD_frameHeader header;
            std::size_t status = ZSTD_getFrameHeader(&header, input.data() + in.pos, available);
            // A positive status asks for more header bytes. As fill has loaded a whole header's
            // worth or everything that remains, more cannot come and the header is cut short.
            if (ZSTD_isError(status) || status > 0) throw invalid();
            // Skippable frames have no window and pass this test.
            if (header.frameType == ZSTD_frame && header.windowSize > (1ull << zstd_window_log_max))
                throw error("unsupported archive: the solid archive needs a zstd window of " +
                            std::to_string(header.windowSize) + " bytes, more than " +
                            std::to_string(1ull << zstd_window_log_max));
            frame_start = false;
        }
        const std::size_t in_before = in.pos, out_before = output.pos;
        std::size_t status = ZSTD_decompressStream(z, &output, &in);
        if (ZSTD_isError(status)) throw invalid();
        // Zero means that the frame is decoded and its output handed over, so the next input byte
        // must begin a new frame header.
        if (status == 0) {
            // Makes the next step parse and check a header again.
            frame_start = true;
        } else if (in.pos == in_before && output.pos == out_before) {
            // No byte was taken or given, so repeating the call would loop forever. Input used up
            // to the end of the range means a cut stream; otherwise the data itself is bad.
            if (in.pos == in.size && remaining == 0)
                throw error("damaged archive: the solid archive ends early");
            throw invalid();
        }
    }

    static error invalid() {
        return error("damaged archive: the compressed data of the solid archive is invalid");
    }

    source& data;
    // Where the next read from data begins; at and remaining together describe the compressed
    // bytes not yet loaded into input.
    std::uint64_t at;
    std::uint64_t remaining;
    std::vector<std::uint8_t> input;
    ZSTD_inBuffer in{nullptr, 0, 0};
    ZSTD_DCtx* z = ZSTD_createDCtx();
    bool frame_start = true;
};

std::uint32_t read_u16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }

void put_u32(std::string& out, std::uint32_t value) {
    // Lowest byte first whatever the machine: 0x184D2A5B becomes 5B 2A 4D 18.
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// The entries of a directory copy whose directory starts at offset, with
// the checks every solid archive's entries pass.
std::unique_ptr<archive> copied_entries(source& copy) {
    std::unique_ptr<archive> entries(new archive(copy));
    for (std::uint32_t i = 0; i < entries->count(); ++i) {
        const entry& e = entries->at(i);
        check_entry_path(e.name);
        if ((e.flags & (flag_encrypted | flag_strong_encryption)) != 0)
            throw error("unsupported entry: " + e.name + " is encrypted");
        // Decoding passes the bytes of the stream on as file contents, so an entry with a
        // compression of its own cannot be unpacked here.
        if (e.method != method_stored)
            throw error("unsupported entry: " + e.name + " is compressed inside a solid archive");
        // Decoding counts an entry's data by compressed_size alone and relies on this equality.
        if (e.compressed_size != e.uncompressed_size)
            throw error("damaged archive: sizes of stored " + e.name + " disagree");
        // 0xFFFFFFFF in these fields marks a value kept in a ZIP64 record.
        if (e.uncompressed_size >= 0xFFFFFFFF || e.local_header_offset >= 0xFFFFFFFF)
            throw error("unsupported archive: a solid archive with ZIP64 records");
    }
    return entries;
}

// Where the directory of a copy (its end record at the end, without a
// comment) starts in the decoded ZIP.
std::uint64_t directory_start(const std::vector<std::uint8_t>& copy) {
    // A solid archive never needs ZIP64 (a package stays within 4 GB and
    // 65535 entries).
    if (copy.size() < end_size) throw error("damaged archive: the directory of the solid archive ends early");
    const std::uint8_t* end = copy.data() + copy.size() - end_size;
    // The comment length at 20 must be zero, and the directory size at 12 must cover everything
    // before the end record: a copy of 322 bytes with its 22-byte end record has to declare 300.
    if (read_u32(end) != end_signature || read_u16(end + 20) != 0 ||
        read_u32(end + 12) != copy.size() - end_size)
        throw error("damaged archive: bad end record in the directory of the solid archive");
    if (read_u16(end + 10) == 0xFFFF || read_u32(end + 16) == 0xFFFFFFFF)
        throw error("unsupported archive: a solid archive with ZIP64 records");
    return read_u32(end + 16);
}

// Archive indexes in the order of their local headers.
std::vector<std::uint32_t> offset_order(const archive& entries) {
    std::vector<std::uint32_t> order(entries.count());
    for (std::uint32_t i = 0; i < entries.count(); ++i) order[i] = i;
    // Entries that claim the same offset keep their directory order here; decoding rejects the
    // second one, because the position has moved past the first one's header by then.
    std::stable_sort(order.begin(), order.end(), [&entries](std::uint32_t a, std::uint32_t b) {
        return entries.at(a).local_header_offset < entries.at(b).local_header_offset;
    });
    return order;
}

}  // namespace

std::string solid_directory_frame(const std::string& directory_and_end,
                                  const std::vector<solid_block>& blocks) {
    std::string frame;
    put_u32(frame, solid_frame_magic);
    // The length leaves out the magic and itself. With the 16-byte tag, two blocks and a copy of
    // 322 bytes it is 16 + 4 + 16 + 322 = 358, and the whole frame takes 366 bytes.
    put_u32(frame, static_cast<std::uint32_t>(solid_frame_tag_size + 4 + 8 * blocks.size() +
                                              directory_and_end.size()));
    frame.append(solid_frame_tag, solid_frame_tag_size);
    put_u32(frame, static_cast<std::uint32_t>(blocks.size()));
    for (const solid_block& b : blocks) {
        put_u32(frame, b.compressed);
        put_u32(frame, b.decoded);
    }
    frame += directory_and_end;
    return frame;
}

std::vector<std::uint64_t> solid_block_starts(const std::string& directory_and_end,
                                              std::uint64_t block_size) {
    const std::vector<std::uint8_t> copy(directory_and_end.begin(), directory_and_end.end());
    zip::copy_source source(copy, directory_start(copy));
    std::unique_ptr<archive> entries = copied_entries(source);
    std::vector<std::uint64_t> starts{0};
    for (std::uint32_t index : offset_order(*entries)) {
        const std::uint64_t at = entries->at(index).local_header_offset;
        // Measured from the last start, not in multiples of block_size, and files are not split,
        // so blocks can grow larger than that. With 64 MB blocks and headers at 0, 40, 70, 100 and
        // 140 MB, the starts are 0, 70 and 140 MB.
        if (at >= starts.back() + block_size) starts.push_back(at);
    }
    return starts;
}

void add_piece_crc(const entry& e, std::uint32_t& crc, const std::uint8_t* bytes, std::size_t n, bool last) {
    // Continues from the previous value, so the pieces of an entry must come in order with the
    // same crc. An empty entry leaves it at 0, which the directory must then state too.
    crc = libdeflate_crc32(crc, bytes, n);
    if (last && crc != e.crc) throw error("CRC error in " + e.name);
}

bool solid_archive::starts_solid(source& data, std::uint64_t start, std::uint64_t size) {
    std::uint8_t head[frame_header_size + solid_frame_tag_size];
    // Data too short for the frame's head gives false, not an exception. Testing start first keeps
    // the subtraction from wrapping.
    if (size < sizeof head || start > data.size() || data.size() - start < sizeof head) return false;
    data.read(start, head, sizeof head);
    return read_u32(head) == solid_frame_magic &&
           std::memcmp(head + frame_header_size, solid_frame_tag, solid_frame_tag_size) == 0;
}

solid_archive::solid_archive(source& data, std::uint64_t start, std::uint64_t size) : data(data) {
    if (!starts_solid(data, start, size))
        throw error("damaged archive: no directory at the start of the solid archive");
    const std::uint64_t head_size = frame_header_size + solid_frame_tag_size + 4;
    std::uint8_t head[head_size];
    if (size < head_size) throw error("damaged archive: the directory of the solid archive ends early");
    data.read(start, head, sizeof head);
    const std::uint64_t content = read_u32(head + 4);
    const std::uint64_t count = read_u32(head + head_size - 4);
    // Bounding the count here also bounds the table allocated below, to 4096 * 8 = 32768 bytes.
    if (count == 0 || count > solid_block_limit)
        throw error("damaged archive: the solid archive has " + std::to_string(count) + " blocks");
    const std::uint64_t table_size = 8 * count;
    // The lower bound on content must hold before the subtractions below, which would otherwise
    // wrap to huge sizes.
    if (content < solid_frame_tag_size + 4 + table_size || frame_header_size + content > size)
        throw error("damaged archive: the directory of the solid archive ends early");
    if (content - solid_frame_tag_size - 4 - table_size > solid_directory_limit)
        throw error("unsupported archive: the directory of the solid archive is too large");
    std::vector<std::uint8_t> sizes(static_cast<std::size_t>(table_size));
    data.read(start + head_size, sizes.data(), sizes.size());
    copy.resize(static_cast<std::size_t>(content - solid_frame_tag_size - 4 - table_size));
    data.read(start + head_size + table_size, copy.data(), copy.size());

    directory_offset = directory_start(copy);
    // Keeps a reference to copy, which therefore has its final size and bytes before this point.
    // The qualified name is needed because the member copy_source hides the class.
    copy_source.reset(new zip::copy_source(copy, directory_offset));
    entries = copied_entries(*copy_source);
    order = offset_order(*entries);

    // The blocks follow each other in the entry's data and in the decoded
    // ZIP, each starting at a local header, the last one holding the directory.
    std::uint64_t compressed_at = start + frame_header_size + content, decoded_at = 0;
    std::size_t first = 0;
    for (std::size_t b = 0; b < count; ++b) {
        const std::uint64_t compressed = read_u32(&sizes[8 * b]), decoded = read_u32(&sizes[8 * b + 4]);
        // A later block may start exactly at the directory, and then holds no entries, but not
        // beyond it.
        if (compressed == 0 || decoded == 0 || (b > 0 && decoded_at > directory_offset))
            throw error("damaged archive: bad block table in the solid archive");
        while (first < order.size() && entries->at(order[first]).local_header_offset < decoded_at) ++first;
        // first is the earliest position whose header is at or past the block's start. It only
        // moves forward, as offsets and block starts both ascend: headers at 0, 40, 70, 100 and
        // 140 MB with blocks at 0, 70 and 140 MB give 0, 2 and 4.
        table.push_back(block{compressed_at, compressed, decoded_at, decoded, first});
        compressed_at += compressed;
        decoded_at += decoded;
    }
    if (compressed_at > start + size) throw error("damaged archive: the solid archive ends early");
    if (compressed_at < start + size) throw error("damaged archive: data after the end of the solid archive");
    // The decoded sizes must add up to the whole ZIP, directory and end record included.
    if (decoded_at != directory_offset + copy.size())
        throw error("damaged archive: bad block table in the solid archive");
}

void solid_archive::decode(solid_receiver& out) const {
    for (std::size_t b = 0; b < blocks(); ++b) decode(out, b);
}

void solid_archive::decode(solid_receiver& out, std::size_t b) const {
    // Throws std::out_of_range for a block that does not exist. The decoder, position and buffers
    // are local to the call; the table, copy and entries are only read.
    const block& at = table.at(b);
    stream_decoder stream(data, at.compressed_start, at.compressed);
    std::uint64_t position = at.decoded_start;
    std::vector<std::uint8_t> scratch;
    const bool receiver_checks = out.checks_crc();
    for (std::size_t k = at.first; k < first_position(b + 1); ++k) {
        const entry& e = entries->at(order[k]);
        const auto disagrees = [&e]() {
            return error("damaged archive: local header of " + e.name + " disagrees");
        };
        // Entries must follow each other without gaps. A 30-byte header at 0 with a 5-byte name,
        // no extra field and 100 bytes of data puts the next header at 135.
        if (e.local_header_offset != position)
            throw error("damaged archive: the local header of " + e.name +
                        " is not where the directory says");
        std::uint8_t header[local_header_size];
        stream.read(header, sizeof header);
        reader local(header, sizeof header);
        if (local.u32() != local_header_signature)
            throw error("damaged archive: bad local header of " + e.name);
        local.skip(2);
        const std::uint16_t flags = local.u16();
        // Each call takes the next field of the header, so the comparisons must stay in this
        // order. An entry whose real sizes follow in a data descriptor, with zeros here, is
        // refused.
        if (flags != e.flags || local.u16() != e.method || local.u16() != e.dos_time ||
            local.u16() != e.dos_date || local.u32() != e.crc || local.u32() != e.compressed_size ||
            local.u32() != e.uncompressed_size)
            throw disagrees();
        const std::size_t name_size = local.u16(), extra_size = local.u16();
        // The extra field is read to get past it and is not compared; its length still counts in
        // position.
        scratch.resize(name_size + extra_size);
        stream.read(scratch.data(), scratch.size());
        if (stored_name(scratch.data(), name_size, flags) != e.name) throw disagrees();
        position += local_header_size + name_size + extra_size;

        std::uint64_t left = e.compressed_size;
        std::uint32_t crc = 0;
        // Runs once even for an empty entry, so the receiver gets a last piece for it. A file of
        // 2.5 MB comes as pieces of 1, 1 and 0.5 MB.
        do {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece_size));
            std::vector<std::uint8_t> bytes = n == 0 ? std::vector<std::uint8_t>() : out.buffer(n);
            bytes.resize(n);
            stream.read(bytes.data(), n);
            left -= n;
            // Must come before the bytes are moved to the receiver. A wrong CRC thus holds back
            // the last piece, though earlier ones are already delivered.
            if (!receiver_checks) add_piece_crc(e, crc, bytes.data(), n, left == 0);
            out.piece(k, std::move(bytes), left == 0);
        } while (left > 0);
        position += e.compressed_size;
    }
    if (b + 1 < blocks()) {
        // Checks the decoded size in the table against what the entries really took up.
        if (position != at.decoded_start + at.decoded)
            throw error("damaged archive: a block of the solid archive does not end where the next begins");
    } else {
        if (position != directory_offset)
            throw error("damaged archive: the directory of the solid archive is not where its copy says");
        // The decoded directory and end record are the very bytes of the copy.
        scratch.resize(work_buffer_size);
        for (std::size_t done = 0; done < copy.size();) {
            const std::size_t n = std::min(scratch.size(), copy.size() - done);
            stream.read(scratch.data(), n);
            if (std::memcmp(scratch.data(), copy.data() + done, n) != 0)
                throw error("damaged archive: the directory of the solid archive disagrees with its copy");
            done += n;
        }
    }
    // Needed for each block: surplus decoded bytes, an unfinished frame or unused compressed bytes
    // would otherwise go unnoticed.
    stream.finish();
}

namespace {

// Takes the pieces and keeps nothing.
class discarding final : public solid_receiver {
public:
    std::vector<std::uint8_t> buffer(std::size_t n) override {
        spare.resize(n);
        // The move is needed to avoid a copy, as spare is a member. The vector returns through
        // piece, so its memory serves the next piece.
        return std::move(spare);
    }
    void piece(std::size_t, std::vector<std::uint8_t>&& bytes, bool) override { spare = std::move(bytes); }

private:
    std::vector<std::uint8_t> spare;
};

}  // namespace

void check_solid_archive(source& data, std::uint64_t start, std::uint64_t size) {
    solid_archive solid(data, start, size);
    discarding out;
    // This receiver leaves checks_crc false, so decode itself verifies the CRC of each entry.
    solid.decode(out);
}

}  // namespace zip
}  // namespace torv
