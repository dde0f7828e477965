#include <windows.h>

#include "foundation/handle.h"
#include "package/storage.h"

namespace torv {

allocator::counted_ptr<std::uint8_t> read_whole_file(const wchar_t* path, std::uint32_t* size_out) {
    if (size_out != nullptr) *size_out = 0;
    if (path == nullptr) return {};
    Handle file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return {};
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file.get(), &info) || info.nFileSizeLow == 0) return {};
    // The file is read with one call; a short read counts as a failure.
    auto buffer = allocator::make_array<std::uint8_t>(info.nFileSizeLow);
    DWORD got = 0;
    if (!buffer || !ReadFile(file.get(), buffer.get(), info.nFileSizeLow, &got, nullptr) ||
        got != info.nFileSizeLow)
        return {};
    if (size_out != nullptr) *size_out = info.nFileSizeLow;
    return buffer;
}

}  // namespace torv
