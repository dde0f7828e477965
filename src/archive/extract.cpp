/*
 * Turns one unpacking request into true or false: it traces the request, opens the archive by path
 * or held handle, checks the space and extracts. Exceptions thrown on the way are traced and
 * become false.
 */
#include "archive/extract.h"

#include <windows.h>

#include "archive/zip_disk.h"
#include "trace/trace.h"

namespace torv {

bool extract_archive(const wchar_t* archive, const wchar_t* target, progress* progress_window,
                     std::wstring* shortage, Handle* opened) {
    write_trace(L"extract archive");
    write_trace(archive != nullptr ? archive : L"empty archive path...");
    write_trace(target != nullptr ? target : L"empty target directory...");
    // An archive given by its open handle is not looked up by its path.
    const bool held = opened != nullptr && opened->valid();
    // A null path is refused even with a valid handle, since the source is given both.
    if (archive == nullptr || (!held && GetFileAttributesW(archive) == INVALID_FILE_ATTRIBUTES)) {
        write_trace(L"archive file doesn't exist");
        return false;
    }
    if (target == nullptr) return false;
    try {
        zip::file_source source =
            held ? zip::file_source(std::move(*opened), archive) : zip::file_source(archive);
        zip::archive zip_archive(source);
        // Must stay before the extraction: its space_error leaves the try block before any entry
        // is written.
        zip::require_free_space(zip_archive, target);
        // A cancel returns false here without an exception, so shortage stays unchanged.
        return zip::extract_entries(zip_archive, target, progress_window);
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
    return false;
}

}  // namespace torv
