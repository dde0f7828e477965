#include "archive/memory_archive.h"

#include <windows.h>

#include <cstring>
#include <limits>
#include <memory>

#include "archive/zip_disk.h"
#include "bus/log/trace.h"

namespace torv {

unpack_result extract_source_archive(byte_source* data, const wchar_t* target, progress* progress_window,
                                     std::wstring* shortage, const zip::meter_share* share) {
    write_trace(L"extract in-memory archive");
    if (data == nullptr || data->size() == 0) {
        write_trace(L"Empty archive data");
        return unpack_result::failed;
    }
    if (target == nullptr) {
        write_trace(L"empty target directory...");
        return unpack_result::failed;
    }
    write_trace(target);
    try {
        zip::archive archive(*data);
        zip::require_free_space(archive, target);
        return zip::extract_entries(archive, target, progress_window, zip::extraction_workers(), share)
                   ? unpack_result::done
                   : unpack_result::canceled;
    } catch (const zip::space_error& failure) {
        write_trace(L"Not enough disk space to unpack:");
        std::wstring text = zip::space_text(failure.needed, failure.available);
        write_trace(text.c_str());
        if (shortage != nullptr) *shortage = text;
    } catch (const zip::error& failure) {
        zip::trace_error(failure);
    } catch (...) {
        write_trace(L"CZipException handled");
    }
    return unpack_result::failed;
}

unpack_result extract_memory_archive(const void* data, unsigned size, const wchar_t* target,
                                     progress* progress_window) {
    if (data == nullptr) return extract_source_archive(nullptr, target, progress_window);
    memory_source source(data, size);
    return extract_source_archive(&source, target, progress_window);
}

}  // namespace torv
