#pragma once

#include "foundation/xml.h"

namespace torv {

// The catalog text for key in the current locale, or the key itself.
const wchar_t* message_by_name(const wchar_t* key);
// The catalog text for a numeric code, or null.
const wchar_t* message_by_code(unsigned code);
// select() callback for each "localization" element: loads one catalog.
// context: the meta description object.
bool localization_callback(xml::node_ptr node, void* context);

}  // namespace torv
