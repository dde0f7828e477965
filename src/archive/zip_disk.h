#pragma once

// The Windows side of the ZIP reader: entries written into directories,
// and the extraction loop shared by the file and the in-memory archive
// (archive files are read through files/file_source.h).

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive/zip_reader.h"
#include "files/file_source.h"
#include "primitives/handle.h"
#include "primitives/processors.h"
#include "text/utf8_text.h"

namespace torv {

class progress;
class progress_meter;

namespace zip {

// The file source, the text conversions and the processor count, as the
// archive code has always named them.
using torv::file_source;
using torv::processor_count;
using torv::to_utf16;
using torv::to_utf8;

// Writes an entry's data at the file's current position, telling meter
// (when given) every block written.
class file_sink final : public sink {
public:
    explicit file_sink(HANDLE file, progress_meter* meter = nullptr) : file(file), meter(meter) {}
    void write(const std::uint8_t* data, std::size_t n) override;

private:
    HANDLE file;
    progress_meter* meter;
};

// Writes entry index under target: its stored relative path recreated, an
// existing file replaced even when read-only, the stored modification time
// and attributes applied; directory entries become directories. A path that
// would leave target is refused with an error naming the entry.
void extract_to_directory(const archive& zip, std::uint32_t index, const std::wstring& target);

// How many entries extract_entries inflates at once by default: one per
// processor the process may run on, at most 8, unless the environment
// variable TORV_EXTRACTION_WORKERS holds a number from 1 to 8.
unsigned extraction_workers();

// An archive's part of a bar that spans more than the archive: the run's
// meter, and the bytes the run expected of this archive before it was
// opened (replaced by its files' declared sizes when it is).
struct meter_share {
    progress_meter* meter = nullptr;
    std::uint64_t expected = 0;
};

// Extracts every entry in name order with progress; false (after the trace
// line "canceled") when the user canceled before an entry. The bar counts
// the bytes written, also inside large files: from 0 to its end over this
// archive alone, or, with share, over the run's range, which the run ends. Up to workers
// files are inflated at once, ahead of their turn, but each appears in
// target only in its turn: a cancel or a failing entry (whose error is
// thrown) leaves the entries before it, as extracting one after another
// would. With more than one worker a file's bytes are written behind, by a
// thread of their own, while the next entries are created; every file is
// whole when this returns or throws. Progress and cancel stay on the
// calling thread.
bool extract_entries(const archive& zip, const wchar_t* target, progress* progress_window,
                     unsigned workers = extraction_workers(), const meter_share* share = nullptr);

class solid_archive;

// Extracts every entry of a solid archive (archive/solid_stream.h) in the
// order of its stream, decoding the stream once, with progress; false
// (after the trace line "canceled") when the user canceled before an entry.
// With more than one worker the stream is decoded on a thread of its own
// while the calling thread creates the files and a finisher writes them.
// A damaged entry throws its error; the entries before it stay, the file
// of the damaged one does not.
bool extract_solid_entries(const solid_archive& solid, const wchar_t* target, progress* progress_window,
                           unsigned workers = extraction_workers(), const meter_share* share = nullptr);

// "needs N MB, M MB free": what is needed rounded up, what is free down.
std::wstring space_text(std::uint64_t needed, std::uint64_t available);

// The archive's files (and extra bytes) do not fit the free space.
class space_error : public error {
public:
    space_error(std::uint64_t needed, std::uint64_t available);
    std::uint64_t needed;
    std::uint64_t available;
};

// Throws space_error, before anything is written, when the declared sizes of
// the archive's files and extra bytes pass the free space of the volume that
// holds target (an existing directory).
void require_free_space(const archive& zip, const wchar_t* target, std::uint64_t extra = 0);

// The trace lines of a reader error, where the archive work is caught.
void trace_error(const error& failure);

}  // namespace zip
}  // namespace torv
