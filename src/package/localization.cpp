/*
 * Takes an element's text as an archive file name and passes that file's bytes, decoded from UTF-8
 * and parsed as XML, to load_catalogs.
 */
#include "package/localization.h"

#include <windows.h>

#include "l10n/catalog.h"
#include "package/meta_data.h"

namespace torv {

void load_localization(xml::node_ptr element, meta_data* meta) {
    if (!element || meta == nullptr) return;
    unsigned size = 0;
    auto bytes = meta->read_archive_file(element->text(), &size);
    if (!bytes || size == 0) return;
    auto text = to_wide(reinterpret_cast<const char*>(bytes.get()), CP_UTF8);
    bytes.reset();
    load_catalogs(text ? xml::load_text(text.get()) : xml::node_ptr());
}

bool localization_callback(xml::node_ptr node, void* context) {
    load_localization(node, static_cast<meta_data*>(context));
    // False lets select() go on to the next element, so several catalogs can load.
    return false;
}

}  // namespace torv
