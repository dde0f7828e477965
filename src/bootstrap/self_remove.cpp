#include "bootstrap/self_remove.h"

namespace torv {

void self_remove(const wchar_t*, const wchar_t*) {}

void remove_path(const wchar_t*) {}

void walk_tree(const std::wstring&, std::vector<std::wstring>&, std::vector<std::wstring>&) {}

}  // namespace torv
