#pragma once

#include <windows.h>

#include <string>

namespace torv {

// A text of the first string table of module's version resource (for
// example "ProductName", which torv-pack brand sets); empty when there is
// none. Read from the resource itself: version.dll is not needed for it.
std::wstring module_version_text(HMODULE module, const wchar_t* name);

}  // namespace torv
