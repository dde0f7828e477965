#pragma once

#include <string>

namespace torv {

class progress;

// One URL, fetched into the URL cache on the calling thread; the cache file
// path, or empty on failure.
std::wstring download_to_cache(const wchar_t* link, progress* progress);

}  // namespace torv
