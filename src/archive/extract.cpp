#include "archive/extract.h"

namespace torv {

bool extract_archive(const wchar_t*, const wchar_t*, progress*) { return false; }

}  // namespace torv
