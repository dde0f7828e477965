#include "files/file_source.h"

#include <algorithm>

#include "files/file_handles.h"
#include "text/utf8_text.h"

namespace torv {
namespace {

using error = byte_error;

}  // namespace

file_source::file_source(const wchar_t* path)
    : file_source(Handle(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr)),
                  path) {}

file_source::file_source(Handle opened, const wchar_t* path) : file(std::move(opened)) {
    if (!file.valid())
        throw error("cannot open archive " + to_utf8(path) + ": " + system_text(GetLastError()));
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.get(), &size))
        throw error("cannot read archive " + to_utf8(path) + ": " + system_text(GetLastError()));
    length = static_cast<std::uint64_t>(size.QuadPart);
}

void file_source::read(std::uint64_t offset, void* buffer, std::size_t n) {
    if (offset > length || n > length - offset) throw error("damaged archive: read beyond its end");
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    while (n > 0) {
        // The offset travels with each read: no shared file position.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
        DWORD got = 0;
        if (!read_at(file.get(), offset, bytes, chunk, got))
            throw error("cannot read archive: " + system_text(GetLastError()));
        if (got == 0) throw error("cannot read archive: it ended early");
        bytes += got;
        offset += got;
        n -= got;
    }
}

}  // namespace torv
