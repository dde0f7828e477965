/*
 * Turns zero-terminated bytes of a given code page into wide text, measuring first and converting
 * second.
 */
#include "foundation/xml.h"

#include <windows.h>

namespace torv {

allocator::counted_ptr<wchar_t> to_wide(const char* bytes, unsigned code_page) {
    if (bytes == nullptr) return {};
    // Length -1 makes the count include the terminator: "abc" gives 4, so 5 elements are
    // allocated.
    int n = MultiByteToWideChar(code_page, 0, bytes, -1, nullptr, 0);
    if (n < 0) n = 0;
    auto buffer = allocator::make_array<wchar_t>(static_cast<size_t>(n) + 1);
    if (buffer) MultiByteToWideChar(code_page, 0, bytes, -1, buffer.get(), n + 1);
    return buffer;
}

namespace xml {

// The DOM-backed implementation comes with the meta description.
node_ptr load_text(const wchar_t*) { return {}; }

node_ptr load_file(const wchar_t*) { return {}; }

}  // namespace xml
}  // namespace torv
