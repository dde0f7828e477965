#pragma once

// The files of the content archive as the meta description reads them
// (meta_data::read_archive_file and open_archive_file), and the unpacking of
// the nested archives that its "extract" elements name.

#include <cstdint>
#include <string>
#include <vector>

#include "interfaces/progress_meter.h"
#include "xml/xml.h"

namespace torv {

class meta_data;
class progress;

// Deflated nested archives up to this size are inflated into memory,
// larger ones into a temporary file.
constexpr std::uint64_t nested_memory_budget = 16u << 20;

// The largest file that read_archive_file reads whole (a catalog, the
// splash picture), as for the XML files read from disk.
constexpr std::uint32_t whole_file_limit = xml::max_file_size;

// What the nested-archive callback works with, and what it found.
struct nested_archive_context {
    nested_archive_context(meta_data* meta, progress* progress_window,
                           std::uint64_t memory_budget = nested_memory_budget)
        : meta(meta),
          progress_window(progress_window),
          memory_budget(memory_budget),
          meter(progress_window) {}

    meta_data* meta;
    progress* progress_window;
    std::uint64_t memory_budget;
    // One bar over every nested archive of the run, by bytes written.
    progress_meter meter;
    // The bytes foreseen for each "extract" element, in order, and how many
    // the callback has reached.
    std::vector<std::uint64_t> foreseen;
    std::size_t reached = 0;
    // Set by the callback: an archive failed (missing, damaged, not
    // written), or the user canceled while it was unpacked.
    bool failed = false;
    bool canceled = false;
    // "needs N MB, M MB free" when an archive did not fit the disk.
    std::wstring shortage;
};

// select() callback for each "extract" element: unpacks the nested archive
// it names into the working directory. context: a nested_archive_context.
// True (stop) after the first archive that failed or was canceled.
bool nested_archive_callback(xml::node_ptr node, void* context);

// Unpacks the nested archive of every "extract" element of root in order
// (the callback above), the bar over all of them: from 0 when the first
// begins, by bytes written, at its end when the last has ended well.
void unpack_nested_archives(xml::node_ptr root, nested_archive_context& context);

}  // namespace torv
