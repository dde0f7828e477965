#include "archive/extract.h"

#include <windows.h>

#include "archive/zip_disk.h"
#include "bus/log/trace.h"

namespace torv {

bool extract_archive(const wchar_t* archive, const wchar_t* target, progress* progress_window) {
    write_trace(L"extract archive");
    write_trace(archive != nullptr ? archive : L"empty archive path...");
    write_trace(target != nullptr ? target : L"empty target directory...");
    if (archive == nullptr || GetFileAttributesW(archive) == INVALID_FILE_ATTRIBUTES) {
        write_trace(L"archive file doesn't exist");
        return false;
    }
    if (target == nullptr) return false;
    try {
        zip::file_source source(archive);
        zip::archive zip_archive(source);
        return zip::extract_entries(zip_archive, target, progress_window);
    } catch (const zip::error& failure) {
        zip::trace_error(failure);
    } catch (...) {
        write_trace(L"CZipException handled");
    }
    return false;
}

}  // namespace torv
