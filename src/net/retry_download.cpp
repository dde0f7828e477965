#include "net/retry_download.h"

namespace torv {

std::wstring download_to_cache_with_retry(const wchar_t*) { return std::wstring(); }

void wait_for_abandoned_downloads() {}

}  // namespace torv
