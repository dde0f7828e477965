#pragma once

#include <cstdint>

#include "primitives/counted_ptr.h"

namespace torv {

// A new NUL-terminated wide string converted from bytes in code_page; empty
// pointer for null input.
allocator::counted_ptr<wchar_t> to_wide(const char* bytes, unsigned code_page);

namespace xml {

class node;
using node_ptr = allocator::counted_ptr<node>;

// Called once per result node; return true to stop.
using node_callback = bool (*)(node_ptr node, void* context);
// Called once per attribute; return true to stop.
using attribute_callback = bool (*)(const wchar_t* name, const wchar_t* value, void* context);

// Read-only XML node: copies of the node's strings, and queries on the live
// document it comes from.
class node {
public:
    virtual ~node() = default;
    virtual const wchar_t* name() = 0;
    // The value of the attribute of exactly this name, or null.
    virtual const wchar_t* attribute(const wchar_t* name) = 0;
    virtual const wchar_t* text() = 0;
    virtual const wchar_t* xml() = 0;
    virtual bool enum_attributes(attribute_callback callback, void* context) = 0;
    // Runs an XPath query ("*" when null) and calls back once per result.
    virtual bool select(const wchar_t* query, node_callback callback, void* context) = 0;
};

// The first node that query selects below root, or empty.
node_ptr select_first(const node_ptr& root, const wchar_t* query);

// The document element of a whole XML text; empty when it does not parse.
node_ptr load_text(const wchar_t* text);
// The largest XML file that load_file reads: product descriptions, remove
// lists and catalogs are small.
constexpr std::uint32_t max_file_size = 8 * 1024 * 1024;

// As load_text, for a UTF-8 file; empty when it cannot be read, is empty or
// is larger than max_file_size.
node_ptr load_file(const wchar_t* path);

}  // namespace xml
}  // namespace torv
