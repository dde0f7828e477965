#pragma once

#include "foundation/xml.h"

namespace torv {

class meta_data;
class progress;

// What the nested-archive callback works with.
struct nested_archive_context {
    meta_data* meta;
    progress* progress_window;
};

// Unpacks the ZIP archive in the buffer (not owned) into target, in name
// order, with progress and cancellation; failures end up in the trace.
void extract_memory_archive(const void* data, unsigned size, const wchar_t* target,
                            progress* progress_window);

// select() callback for each "extract" element: unpacks the nested archive
// it names into the working directory. context: a nested_archive_context.
// Always false, so that every element is processed.
bool nested_archive_callback(xml::node_ptr node, void* context);

}  // namespace torv
