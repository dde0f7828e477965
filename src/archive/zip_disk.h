#pragma once

// The Windows side of the ZIP reader: archive files as sources, entries
// written into directories, and the extraction loop shared by the file and
// the in-memory archive.

#include <cstdint>
#include <string>

#include "archive/zip_reader.h"
#include "foundation/handle.h"

namespace torv {

class progress;

namespace zip {

// An archive file opened read-only.
class file_source final : public source {
public:
    // Throws error when the file cannot be opened (a directory cannot).
    explicit file_source(const wchar_t* path);
    std::uint64_t size() const override { return length; }
    void read(std::uint64_t offset, void* buffer, std::size_t n) override;

private:
    Handle file;
    std::uint64_t length = 0;
};

std::wstring to_utf16(const std::string& utf8);
std::string to_utf8(const wchar_t* text);

// Writes entry index under target: its stored relative path recreated, an
// existing file replaced even when read-only, the stored modification time
// and attributes applied; directory entries become directories. A path that
// would leave target is refused with an error naming the entry.
void extract_to_directory(archive& zip, std::uint32_t index, const std::wstring& target);

// Extracts every entry in name order with progress; false (after the trace
// line "canceled") when the user canceled before an entry.
bool extract_entries(archive& zip, const wchar_t* target, progress* progress_window);

// The trace lines of a reader error, where the archive work is caught.
void trace_error(const error& failure);

}  // namespace zip
}  // namespace torv
