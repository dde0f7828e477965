#pragma once

#include <string>

#include "net/download.h"

namespace torv {

// Downloads url to local_path on worker threads, with the prompts and the
// restart after changed connection settings; true when the file is there (or
// the server did not have it and ignore_not_found is set).
bool download_file_with_retry(const wchar_t* url, const wchar_t* local_path, bool ignore_not_found);
// As download_file_with_retry, to a new file in directory; the file's path,
// or empty when it gave up. held (when given) then gets the file, open for
// reading and held against writes and deletion by others; the file goes when
// that handle is closed (at once when held is not given).
std::wstring download_to_directory_with_retry(const wchar_t* url, const wchar_t* directory,
                                              Handle* held = nullptr);
// Waits for every download thread that was given up while still running.
void wait_for_abandoned_downloads();
// Whether the user may retry after a failure with this code.
bool is_retryable_download_error(HRESULT code);

}  // namespace torv
