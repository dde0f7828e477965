#pragma once

// The package's message catalogs: the files that the meta description's
// "localization" elements name, read from the content archive into the
// program's catalog set (l10n/catalog.h).

#include "xml/xml.h"

namespace torv {

class meta_data;

// Reads the catalog file that one "localization" element names from the
// content archive and loads its catalogs; a missing or empty file is skipped.
void load_localization(xml::node_ptr element, meta_data* meta);
// select() callback for each "localization" element: loads one catalog.
// context: the meta description object.
bool localization_callback(xml::node_ptr node, void* context);

}  // namespace torv
