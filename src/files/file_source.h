#pragma once

// A file as a byte source (byte_source.h), read through the Win32 file API.

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "bytes/byte_source.h"
#include "primitives/handle.h"

namespace torv {

// A file opened read-only. Reads name their offset, so that
// several threads may read at once.
class file_source final : public byte_source {
public:
    // Throws byte_error when the file cannot be opened (a directory cannot).
    explicit file_source(const wchar_t* path);
    // Over a file already open for reading; it is closed with the source.
    file_source(Handle opened, const wchar_t* path);
    std::uint64_t size() const override { return length; }
    void read(std::uint64_t offset, void* buffer, std::size_t n) override;
    HANDLE handle() const { return file.get(); }

private:
    Handle file;
    std::uint64_t length = 0;
};

}  // namespace torv
