#pragma once

// A solid nested archive: a ZIP of stored files compressed whole as one zstd
// entry (method 93) of the content archive, whose data starts with a zstd
// skippable frame that holds a copy of that ZIP's central directory and end
// record. After it come a few large blocks, each an independent zstd frame
// of a run of whole files (the last one ends with the directory and end
// record), so that several processors can decode at once; the frame lists
// their sizes. zstd decoders skip the skippable frame and join the others,
// so any reader still finds the plain ZIP. The stub reads the copy first,
// checks every name, size and the free space before it writes anything,
// and then decodes each block once, from its first local header to its
// end, checking each local header against the copy, each file's CRC-32,
// and the decoded directory against the copy. Bytes only, no Win32, so that
// it also builds natively for the builder, the tests and the fuzzer.
//
// The skippable frame's content: the tag, the count of blocks (32 bits),
// for each block its compressed and its decoded size (32 bits each), then
// the copy; numbers little-endian.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/zip_reader.h"

namespace torv {
namespace zip {

// The skippable frame's magic number (one of zstd's sixteen) and the tag
// that starts its content.
constexpr std::uint32_t solid_frame_magic = 0x184D2A5B;
constexpr char solid_frame_tag[] = "torv solid dir 1";
constexpr std::size_t solid_frame_tag_size = sizeof solid_frame_tag - 1;
// The largest directory copy the stub reads, and the most blocks.
constexpr std::uint32_t solid_directory_limit = 16u << 20;
constexpr std::uint32_t solid_block_limit = 4096;
// The decoded size the builder aims at for each block: large enough that
// a block's cold start (no window behind it) costs little of the size.
constexpr std::uint64_t solid_block_size = 64u << 20;

// A block: its compressed and decoded sizes.
struct solid_block {
    std::uint32_t compressed = 0;
    std::uint32_t decoded = 0;
};

// The skippable frame for the central directory and end record (without a
// comment) of a ZIP archive and its blocks: what the builder puts before
// the blocks' frames.
std::string solid_directory_frame(const std::string& directory_and_end,
                                  const std::vector<solid_block>& blocks);
// Where the builder starts the blocks of the ZIP whose directory and end
// record these are: 0, then at the first local header at or past each
// further block_size bytes. Throws error for a damaged directory.
std::vector<std::uint64_t> solid_block_starts(const std::string& directory_and_end,
                                              std::uint64_t block_size = solid_block_size);

// Receives the decoded files of a solid archive, in stream order.
class solid_receiver {
public:
    virtual ~solid_receiver() = default;
    // A buffer of n bytes for the next piece (the receiver may hand back one
    // it used before).
    virtual std::vector<std::uint8_t> buffer(std::size_t n) = 0;
    // The next piece of the entry at position (of stream_order); last is set
    // on the entry's last piece, which comes after its CRC has been checked
    // unless checks_crc says that the receiver checks it (add_piece_crc).
    // A directory or an empty file comes as one empty last piece.
    virtual void piece(std::size_t position, std::vector<std::uint8_t>&& bytes, bool last) = 0;
    // True when the receiver checks the CRCs itself, off the decoding thread.
    virtual bool checks_crc() const { return false; }
};

// Adds a piece of entry e to its CRC-32 so far (0 before the first); on the
// last piece, throws error "CRC error in NAME" unless it matches.
void add_piece_crc(const entry& e, std::uint32_t& crc, const std::uint8_t* bytes, std::size_t n, bool last);

// An open solid archive. The source must outlive it.
class solid_archive {
public:
    // Pieces are at most this large.
    static constexpr std::size_t piece_size = 1u << 20;

    // Reads the directory copy at the start of the entry's data [start,
    // start + size) of source; throws error when it is damaged, or when the
    // archive is not one that can be decoded in one pass (an entry that is
    // not stored, encrypted, or that needs ZIP64).
    solid_archive(source& data, std::uint64_t start, std::uint64_t size);

    // True when the data [start, start + size) of source begins with a
    // directory copy (the tag checked, nothing else).
    static bool starts_solid(source& data, std::uint64_t start, std::uint64_t size);

    // The entries of the copy, read as any central directory is (its names
    // checked for twins); every entry's path is checked as well.
    const archive& directory() const { return *entries; }
    // Archive indexes in the order of their local headers.
    const std::vector<std::uint32_t>& stream_order() const { return order; }

    // The number of blocks, and the first position (of stream_order) of
    // block b; positions up to the next block's first are in b.
    std::size_t blocks() const { return table.size(); }
    std::size_t first_position(std::size_t b) const {
        return b < table.size() ? table[b].first : order.size();
    }

    // Decodes block b once, handing the data of its entries to out; throws
    // error at the first damage, after the pieces before it. Blocks may be
    // decoded at once on different threads.
    void decode(solid_receiver& out, std::size_t b) const;
    // Every block, one after another.
    void decode(solid_receiver& out) const;

private:
    struct block {
        std::uint64_t compressed_start;  // in source
        std::uint64_t compressed;
        std::uint64_t decoded_start;  // in the decoded ZIP
        std::uint64_t decoded;
        std::size_t first;  // its first position
    };

    source& data;
    std::vector<block> table;
    std::vector<std::uint8_t> copy;
    std::uint64_t directory_offset = 0;  // where the copy starts in the decoded ZIP
    std::unique_ptr<source> copy_source;
    std::unique_ptr<archive> entries;
    std::vector<std::uint32_t> order;
};

// Reads the solid archive whose data is [start, start + size) of data as
// the stub does, in one pass, keeping nothing; throws error as the stub's
// unpacking would.
void check_solid_archive(source& data, std::uint64_t start, std::uint64_t size);

}  // namespace zip
}  // namespace torv
