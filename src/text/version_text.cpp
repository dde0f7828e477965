#include "text/version_text.h"

#include <cstdint>
#include <cstring>

namespace torv {
namespace {

// One node of a version block (VS_VERSIONINFO and what it holds): its key,
// its value and the span of its children, all inside [begin, end).
struct version_node {
    const std::uint8_t* begin = nullptr;
    const std::uint8_t* end = nullptr;
    std::wstring key;
    const std::uint8_t* value = nullptr;
    std::size_t value_bytes = 0;
    const std::uint8_t* children = nullptr;
};

std::size_t align4(std::size_t offset) { return (offset + 3) & ~std::size_t{3}; }

std::uint16_t word_at(const std::uint8_t* p) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    return w;
}

// The node at p, within limit; false when it does not fit there.
bool read_node(const std::uint8_t* p, const std::uint8_t* limit, version_node& node) {
    if (limit - p < 6) return false;
    const std::size_t length = word_at(p);
    const std::size_t value_length = word_at(p + 2);
    const bool is_text = word_at(p + 4) == 1;
    if (length < 6 || static_cast<std::size_t>(limit - p) < length) return false;
    node.begin = p;
    node.end = p + length;
    std::size_t at = 6;
    node.key.clear();
    for (;; at += 2) {
        if (at + 2 > length) return false;
        std::uint16_t c = word_at(p + at);
        if (c == 0) break;
        node.key += static_cast<wchar_t>(c);
    }
    at = align4(at + 2);
    node.value_bytes = is_text ? value_length * 2 : value_length;
    if (at > length || node.value_bytes > length - at) node.value_bytes = at > length ? 0 : length - at;
    node.value = p + (at < length ? at : length);
    node.children = p + (align4(at + node.value_bytes) < length ? align4(at + node.value_bytes) : length);
    return true;
}

// The child of parent whose key is key; false when there is none.
bool find_child(const version_node& parent, const wchar_t* key, version_node& out) {
    for (const std::uint8_t* p = parent.children; p < parent.end;) {
        version_node child;
        if (!read_node(p, parent.end, child)) return false;
        if (key == nullptr || child.key == key) {
            out = child;
            return true;
        }
        p = parent.begin + align4(static_cast<std::size_t>(child.end - parent.begin));
    }
    return false;
}

}  // namespace

std::wstring module_version_text(HMODULE module, const wchar_t* name) {
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));  // RT_VERSION
    if (found == nullptr) return std::wstring();
    const DWORD size = SizeofResource(module, found);
    HGLOBAL loaded = LoadResource(module, found);
    const auto* bytes = loaded != nullptr ? static_cast<const std::uint8_t*>(LockResource(loaded)) : nullptr;
    if (bytes == nullptr || size == 0) return std::wstring();
    version_node root, strings, table, entry;
    if (!read_node(bytes, bytes + size, root) || !find_child(root, L"StringFileInfo", strings) ||
        !find_child(strings, nullptr, table) || !find_child(table, name, entry))
        return std::wstring();
    std::wstring text(reinterpret_cast<const wchar_t*>(entry.value), entry.value_bytes / 2);
    // The length counts the closing NUL, and some writers pad more.
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
}

}  // namespace torv
