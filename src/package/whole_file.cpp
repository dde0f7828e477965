#include <windows.h>

#include "foundation/file_system.h"
#include "foundation/handle.h"
#include "package/storage.h"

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

}  // namespace torv
