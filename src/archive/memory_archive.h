#pragma once

#include <cstdint>

#include "foundation/byte_source.h"
#include "foundation/xml.h"

namespace torv {

class meta_data;
class progress;

// Deflated nested archives up to this size are inflated into memory,
// larger ones into a temporary file.
constexpr std::uint64_t nested_memory_budget = 16u << 20;

// The largest file that read_archive_file reads whole (a catalog, the
// splash picture), as for the XML files read from disk.
constexpr std::uint32_t whole_file_limit = xml::max_file_size;

// What the nested-archive callback works with.
struct nested_archive_context {
    meta_data* meta;
    progress* progress_window;
    std::uint64_t memory_budget = nested_memory_budget;
};

// Unpacks the ZIP archive in the buffer (not owned) into target, in name
// order, with progress and cancellation; failures end up in the trace.
void extract_memory_archive(const void* data, unsigned size, const wchar_t* target,
                            progress* progress_window);

// The same over any source (not owned); null or empty: "Empty archive data".
void extract_source_archive(byte_source* data, const wchar_t* target, progress* progress_window);

// select() callback for each "extract" element: unpacks the nested archive
// it names into the working directory. context: a nested_archive_context.
// Always false, so that every element is processed.
bool nested_archive_callback(xml::node_ptr node, void* context);

}  // namespace torv
