#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "bytes/byte_source.h"
#include "primitives/counted_ptr.h"
#include "primitives/handle.h"

namespace torv {

// One entry of the embedded storage, or a whole buffer: either a root over a
// buffer or over a byte source (the payload read from the file as it is
// asked for), or a view of a range of its parent. Never changes once built.
class meta_file {
public:
    // Root over buffer; a size of 0 drops the buffer.
    meta_file(allocator::counted_ptr<std::uint8_t> buffer, std::uint32_t size);
    // Root over the bytes of a source (at most 4 GB); nothing is read yet.
    explicit meta_file(std::shared_ptr<byte_source> source);
    // View of parent from base; a size of 0 reaches to the parent's end.
    meta_file(allocator::counted_ptr<meta_file> parent, std::uint32_t base, std::uint32_t size);
    virtual ~meta_file();

    bool is_valid() const;
    // length + 1 bytes: [offset, offset + length) and a zero byte; a length of
    // 0 or less means the whole file. Empty when the file has no data or the
    // range does not lie inside the file.
    allocator::counted_ptr<std::uint8_t> read(std::uint32_t offset, std::int32_t length) const;
    std::uint32_t size() const { return length; }
    // The file's bytes as a source that reads them when asked (no copy); it
    // keeps what it reads from alive. Null when the file has no data.
    std::shared_ptr<byte_source> open() const;
    // The entry's name; null when it has none.
    const wchar_t* name() const { return entry_name.get(); }
    void set_name(allocator::counted_ptr<wchar_t> text) { entry_name = text; }

private:
    allocator::counted_ptr<std::uint8_t> copy_range(std::uint64_t offset, std::uint32_t count) const;

    allocator::counted_ptr<meta_file> parent;
    allocator::counted_ptr<std::uint8_t> buffer;
    std::shared_ptr<byte_source> bytes;
    std::uint32_t base = 0;
    std::uint32_t length = 0;
    allocator::counted_ptr<wchar_t> entry_name;
};

// The entries of the storage directory, in directory order, each a view of
// the payload's root file. Empty when the directory is not valid.
class meta_storage {
public:
    explicit meta_storage(allocator::counted_ptr<meta_file> root);
    virtual ~meta_storage();

    std::uint32_t file_count() const { return static_cast<std::uint32_t>(entries.size()); }
    // Entry i; empty when i is out of range.
    allocator::counted_ptr<meta_file> file(std::uint32_t i) const;

private:
    std::vector<allocator::counted_ptr<meta_file>> entries;
};

// The whole file in a new buffer, size_out its size; empty and 0 on any
// failure (including an empty file).
allocator::counted_ptr<std::uint8_t> read_whole_file(const wchar_t* path, std::uint32_t* size_out);

// The unscrambled payload of the storage in a PE file, length_out its length
// L; empty (length_out untouched) when the file has no storage.
allocator::counted_ptr<std::uint8_t> load_embedded_storage(const wchar_t* path, std::uint32_t* length_out);

// The same payload as a root file that reads (and unscrambles) the file only
// where it is asked to: the whole file is never in memory. The file stays
// open, with read sharing only, as long as the root or a view of it lives.
// Empty (length_out untouched) when the file has no storage; damaged (when
// given) then tells whether one is there but cannot be read (the file cut
// short, a trailer pointing outside the table).
allocator::counted_ptr<meta_file> open_embedded_storage(const wchar_t* path, std::uint32_t* length_out,
                                                        bool* damaged = nullptr);
// The same through a file already open for reading (path names it in
// messages); the root owns it from now on.
allocator::counted_ptr<meta_file> open_embedded_storage(Handle file, const wchar_t* path,
                                                        std::uint32_t* length_out, bool* damaged = nullptr);

}  // namespace torv
