#include "l10n/catalog.h"

namespace torv {

const wchar_t* message_by_name(const wchar_t* key) { return key; }

const wchar_t* message_by_code(unsigned) { return nullptr; }

bool localization_callback(xml::node_ptr, void*) { return false; }

}  // namespace torv
