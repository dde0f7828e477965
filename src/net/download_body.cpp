#include "files/file_system.h"
#include "net/download.h"
#include "net/download_internal.h"

// The body as it arrives: every byte counted against the announced length,
// the size limit and the free space of the volume, before it is written.

namespace torv {
namespace {

// Left free on the volume that a download writes to, so that the download
// never fills it to the last byte.
constexpr unsigned long long space_reserve = 1024 * 1024;

// Free bytes of the volume that holds path (a file or a directory); false
// when it cannot be told.
bool free_space_of(const std::wstring& path, unsigned long long& bytes) {
    std::wstring dir = path;
    if (!is_directory(dir.c_str())) {
        std::size_t at = dir.find_last_of(L"\\/");
        if (at == std::wstring::npos) return false;
        dir.resize(at + 1);
    }
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(dir.c_str(), &available, nullptr, nullptr)) return false;
    bytes = available.QuadPart;
    return true;
}

}  // namespace

void download_imp::begin_transfer() {
    location = url;
    http_status = 0;
    announced = 0;
    written = 0;
    io_failure = S_OK;
    ended = false;
    end_code = S_OK;
    request_sent = false;
    stopped_for = cause::none;
    abort_sent = false;
    binding = nullptr;
    byte_limit = download_size_limit;
    byte_limit_is_space = false;
    unsigned long long space = 0;
    if (free_space_of(output_path, space)) {
        space = space > space_reserve ? space - space_reserve : 0;
        if (space < byte_limit) {
            byte_limit = space;
            byte_limit_is_space = true;
        }
    }
}

bool download_imp::within_bounds(unsigned long long bytes) {
    cause why = cause::none;
    if (announced != 0 && bytes > announced)
        why = cause::too_large;  // more than announced
    else if (bytes > byte_limit)
        why = byte_limit_is_space ? cause::disk_full : cause::too_large;
    if (why == cause::none) return true;
    stop_for(why);
    return false;
}

bool download_imp::store(const void* data, DWORD size) {
    if (!within_bounds(written + size)) return false;
    DWORD done = 0;
    if (!WriteFile(output, data, size, &done, nullptr) || done != size) {
        // A short write that reports success is a full volume.
        DWORD error = done != size && GetLastError() == ERROR_SUCCESS ? ERROR_DISK_FULL : GetLastError();
        if (error == ERROR_SUCCESS || error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) {
            stop_for(cause::disk_full);
        } else {
            io_failure = HRESULT_FROM_WIN32(error);
        }
        return false;
    }
    written += size;
    return true;
}

}  // namespace torv
