#include "net/download.h"

namespace torv {

std::wstring download_to_cache(const wchar_t*, progress*) { return std::wstring(); }

}  // namespace torv
