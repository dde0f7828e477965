#pragma once

#include <cstdint>
#include <string>

#include "bytes/byte_source.h"

namespace torv {

class progress;
namespace zip {
struct meter_share;
}

// How an unpacking ended.
enum class unpack_result { done, canceled, failed };

// Unpacks the ZIP archive in the buffer (not owned) into target, in name
// order, with progress and cancellation; failures end up in the trace.
unpack_result extract_memory_archive(const void* data, unsigned size, const wchar_t* target,
                                     progress* progress_window);

// The same over any source (not owned); null or empty: "Empty archive data".
// Nothing is written when the archive's files do not fit the free space of
// target's volume; shortage (when given) then gets "needs N MB, M MB free".
// With share, the bar spans the run's archives (zip_disk.h).
unpack_result extract_source_archive(byte_source* data, const wchar_t* target, progress* progress_window,
                                     std::wstring* shortage = nullptr,
                                     const zip::meter_share* share = nullptr);

// Unpacks a solid archive (archive/solid_stream.h) whose zstd data is
// [start, start + size) of data in one pass, with the checks, trace lines
// and result of extract_source_archive: its directory copy is read and
// checked, and the free space asked, before anything is written.
unpack_result extract_solid_archive(byte_source& data, std::uint64_t start, std::uint64_t size,
                                    const wchar_t* target, progress* progress_window,
                                    std::wstring* shortage = nullptr,
                                    const zip::meter_share* share = nullptr);

}  // namespace torv
