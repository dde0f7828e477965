/*
 * Unpacks an archive from a buffer or byte source and turns every outcome into a result value and
 * trace lines. The entry points pass their own work as a callable to one shared routine, which
 * rejects missing input first and catches what the work throws. Opening the archive, asking the
 * free space and extracting happen in that order inside the callable.
 */
#include "archive/memory_archive.h"

#include <windows.h>

#include <cstring>
#include <limits>
#include <memory>

#include "archive/solid_stream.h"
#include "archive/zip_disk.h"
#include "trace/trace.h"

namespace torv {

namespace {

// The unpacking's common steps and trace lines around work, which opens the
// archive, asks the free space and extracts.
template <class Work>
unpack_result unpack(bool empty, const wchar_t* target, std::wstring* shortage, Work work) {
    write_trace(L"extract in-memory archive");
    if (empty) {
        write_trace(L"Empty archive data");
        return unpack_result::failed;
    }
    if (target == nullptr) {
        write_trace(L"empty target directory...");
        return unpack_result::failed;
    }
    write_trace(target);
    try {
        // False from work means that the user canceled; failures arrive as exceptions and fall
        // through to the last return.
        return work() ? unpack_result::done : unpack_result::canceled;
    } catch (const zip::space_error& failure) {
        write_trace(L"Not enough disk space to unpack:");
        std::wstring text = zip::space_text(failure.needed, failure.available);
        write_trace(text.c_str());
        // Set in this branch alone, so after any other outcome the caller's string is unchanged.
        if (shortage != nullptr) *shortage = text;
    } catch (const zip::error& failure) {
        zip::trace_error(failure);
    } catch (...) {
        write_trace(L"CZipException handled");
    }
    return unpack_result::failed;
}

}  // namespace

unpack_result extract_source_archive(byte_source* data, const wchar_t* target, progress* progress_window,
                                     std::wstring* shortage, const zip::meter_share* share) {
    // The null test must come first, as it keeps size() from being called on null; the callable
    // dereferences data only once unpack has let it run.
    return unpack(data == nullptr || data->size() == 0, target, shortage, [&] {
        zip::archive archive(*data);
        zip::require_free_space(archive, target);
        return zip::extract_entries(archive, target, progress_window, zip::extraction_workers(), share);
    });
}

unpack_result extract_solid_archive(byte_source& data, std::uint64_t start, std::uint64_t size,
                                    const wchar_t* target, progress* progress_window, std::wstring* shortage,
                                    const zip::meter_share* share) {
    return unpack(size == 0, target, shortage, [&] {
        // Built inside the callable so that an error while opening meets the handlers of unpack.
        zip::solid_archive solid(data, start, size);
        zip::require_free_space(solid.directory(), target);
        return zip::extract_solid_entries(solid, target, progress_window, zip::extraction_workers(), share);
    });
}

unpack_result extract_memory_archive(const void* data, unsigned size, const wchar_t* target,
                                     progress* progress_window) {
    // Null is passed on instead of being wrapped, so that it ends with the same trace lines and
    // result as an empty source.
    if (data == nullptr) return extract_source_archive(nullptr, target, progress_window);
    memory_source source(data, size);
    return extract_source_archive(&source, target, progress_window);
}

}  // namespace torv
