#include "archive/memory_archive.h"

namespace torv {

bool nested_archive_callback(xml::node_ptr, void*) { return false; }

}  // namespace torv
