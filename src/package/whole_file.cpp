#include <windows.h>

#include "files/file_source.h"
#include "files/file_system.h"
#include "package/storage.h"
#include "package/storage_format.h"
#include "primitives/handle.h"

namespace torv {

allocator::counted_ptr<std::uint8_t> read_whole_file(const wchar_t* path, std::uint32_t* size_out) {
    if (size_out != nullptr) *size_out = 0;
    if (path == nullptr) return {};
    Handle file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return {};
    // The whole size, not its low 32 bits: a larger file is refused rather
    // than read in part.
    std::uint32_t size = 0;
    if (!file_size_within(file.get(), 0xFFFFFFFFu, size)) return {};
    // The file is read with one call; a short read counts as a failure.
    auto buffer = allocator::make_array<std::uint8_t>(size);
    DWORD got = 0;
    if (!buffer || !ReadFile(file.get(), buffer.get(), size, &got, nullptr) || got != size) return {};
    if (size_out != nullptr) *size_out = size;
    return buffer;
}

allocator::counted_ptr<meta_file> open_embedded_storage(Handle file, const wchar_t* path,
                                                        std::uint32_t* length_out, bool* damaged) {
    if (damaged != nullptr) *damaged = false;
    if (!file.valid() || path == nullptr) return {};
    try {
        auto source = std::make_shared<file_source>(std::move(file), path);
        storage::location where;
        storage::presence found = storage::locate_storage(*source, where);
        if (damaged != nullptr) *damaged = found == storage::presence::damaged;
        if (found != storage::presence::found) return {};
        if (length_out != nullptr) *length_out = where.payload_length;
        return allocator::make_object<meta_file>(storage::payload_source(source, where));
    } catch (const byte_error&) {
        // Reading the headers or the trailer failed.
    } catch (const std::bad_alloc&) {
    }
    return {};
}

allocator::counted_ptr<meta_file> open_embedded_storage(const wchar_t* path, std::uint32_t* length_out,
                                                        bool* damaged) {
    if (damaged != nullptr) *damaged = false;
    if (path == nullptr) return {};
    // Held against writing, renaming and deleting while its entries are in
    // use: what is read later is what was found now. A file that cannot be
    // opened has no storage to speak of.
    Handle file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    return open_embedded_storage(std::move(file), path, length_out, damaged);
}

}  // namespace torv
