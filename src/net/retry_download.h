#pragma once

#include <string>

namespace torv {

// Downloads link into the URL cache on worker threads, with the prompts and
// the restart after changed connection settings; empty when it gave up.
std::wstring download_to_cache_with_retry(const wchar_t* link);
// Waits for every download thread that was given up while still running.
void wait_for_abandoned_downloads();

}  // namespace torv
