#pragma once

// A read-only ZIP reader: central directory (ZIP64 included), local headers,
// stored, deflated and Zstandard (method 93) data with CRC-32 checks. Bytes only, no
// Win32, so that it also builds natively for tests and the fuzzer.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "bytes/byte_source.h"

namespace torv {
namespace zip {

// Every failure of the reader: a damaged or unsupported archive, a CRC
// mismatch, an I/O error, an entry that cannot be written.
using error = torv::byte_error;

// The bytes of an archive, read at random offsets (from several threads at
// once while entries are extracted in parallel).
using source = torv::byte_source;

// A read-only view of a caller's buffer; it never owns or frees it.
using memory_source = torv::memory_source;

// Receives an entry's data while it is extracted.
class sink {
public:
    virtual ~sink() = default;
    virtual void write(const std::uint8_t* data, std::size_t n) = 0;
};

// Extracted data kept in memory; the buffer grows as data arrives.
class memory_sink final : public sink {
public:
    void write(const std::uint8_t* data, std::size_t n) override;
    const std::vector<std::uint8_t>& bytes() const { return buffer; }

private:
    std::vector<std::uint8_t> buffer;
};

// Extracted data written into a caller's buffer of the entry's recorded
// size (extract refuses data longer than recorded before it arrives here).
class buffer_sink final : public sink {
public:
    buffer_sink(std::uint8_t* data, std::size_t capacity) : data(data), capacity(capacity) {}
    void write(const std::uint8_t* bytes, std::size_t n) override;
    std::size_t size() const { return used; }

private:
    std::uint8_t* data;
    std::size_t capacity;
    std::size_t used = 0;
};

// One record of the central directory.
struct entry {
    std::string name;  // stored path, UTF-8
    std::uint16_t version_made_by = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint32_t crc = 0;
    std::uint32_t external_attributes = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;

    // Stored paths of directories end in a separator.
    bool is_directory() const;
    // The data is kept as it is (not compressed).
    bool is_stored() const { return method == 0; }
    // The MS-DOS attribute bits (read-only, hidden, system, directory,
    // archive), also for archives made on Unix.
    std::uint32_t dos_attributes() const;
};

// Size of the buffers used to read and inflate entry data.
constexpr std::size_t work_buffer_size = 65536;

// Compression methods the reader takes.
constexpr std::uint16_t method_stored = 0;
constexpr std::uint16_t method_deflated = 8;
constexpr std::uint16_t method_zstd = 93;

// The largest zstd window (as a power of two) an entry may ask for: a frame
// streamed to disk holds that much of its output in memory. The builder
// never writes a larger one; the reader refuses it.
constexpr int zstd_window_log_max = 23;

// An open archive. The source must outlive it.
class archive {
public:
    // Reads the central directory; throws error when it is damaged.
    explicit archive(source& data);

    std::uint32_t count() const { return static_cast<std::uint32_t>(entries.size()); }
    const entry& at(std::uint32_t index) const { return entries.at(index); }
    // The entry whose full stored path is name (UTF-8), ASCII letters
    // compared without regard to case and '/' equal to '\'.
    bool find(const std::string& name, std::uint32_t& index) const;
    // Archive indexes in stored-path order, compared as find compares.
    std::vector<std::uint32_t> sorted_index() const;
    // Streams the data of an entry into out, checking its size and CRC-32.
    // May run for several entries at once on different threads.
    void extract(std::uint32_t index, sink& out) const;
    // Puts the data of an entry into out, which holds exactly its recorded
    // size, with the checks and errors of extract. Inflates an entry of up
    // to whole_limit compressed bytes in one piece, which is much faster
    // than streaming it; larger ones are streamed. A zstd entry of any size
    // is decoded straight into out, which serves as its window. May run for
    // several entries at once on different threads.
    void extract_into(std::uint32_t index, std::uint8_t* out) const;
    static constexpr std::uint64_t whole_limit = 1u << 20;
    // Where the data of an entry starts in the source, its local header
    // checked; throws error for an entry that extract does not support.
    std::uint64_t data_start(std::uint32_t index) const { return data_offset(at(index)); }
    // Where the data of a stored, unencrypted entry starts in the source,
    // its local header checked; throws error for any other entry.
    std::uint64_t stored_data_offset(std::uint32_t index) const;

private:
    void read_directory();
    // Checks what extract supports and the local header; the data's start.
    std::uint64_t data_offset(const entry& e) const;

    source& data;
    std::vector<entry> entries;
};

// Orders two stored paths as the sorted index does (negative, 0, positive).
int compare_names(const std::string& a, const std::string& b);

// The sum of the declared sizes of an archive's files, and extra bytes. The
// sizes are the archive's own 64-bit words: a sum past 2^64 - 1 stays there
// instead of wrapping to a small number that any volume would hold.
std::uint64_t declared_size(const archive& zip, std::uint64_t extra = 0);

// The system's path limit for this program, in UTF-16 code units: it is not
// long-path aware, so a path longer than MAX_PATH cannot be made anyway.
constexpr std::size_t max_path_length = 260;

// Empty when name is a relative path that stays inside the directory it is
// extracted to; otherwise why it does not (a control character, longer than
// the system's path limit, absolute, drive or UNC prefix, "..", an
// alternate data stream, a device name).
std::string unsafe_path_reason(const std::string& name);
// Throws error "unsafe path in archive (REASON): NAME" for such a name: the
// words of the extraction, which the builder gives the maker as well.
void check_entry_path(const std::string& name);
// True for a NUL or any other control character (below 0x20, and 0x7F).
bool has_control_character(const std::string& name);
// True when a path component without its extension names a device: CON,
// PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9 and LPT1-9, and COM and LPT with a
// superscript 1, 2 or 3; ASCII letters in any case.
bool is_device_name(const std::string& base);
// Length of a UTF-8 name in UTF-16 code units.
std::size_t utf16_length(const std::string& name);
// Throws error naming both entries when two names, one of them a file's,
// are one file to the system (file_system_key); directory entries may repeat.
void check_unique_names(const std::vector<entry>& entries);

}  // namespace zip
}  // namespace torv
