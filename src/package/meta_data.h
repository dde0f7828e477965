#pragma once

#include <cstdint>
#include <string>

#include "foundation/xml.h"
#include "package/storage.h"

namespace torv {

// The meta description (meta.xml) that steers the run, offered to plug-ins
// as the built-in plug-in "meta-data".
class meta_data {
public:
    virtual ~meta_data() = default;

    // Reads the storage (or the "meta-file" option's file) and meta.xml.
    bool read_config();
    // The document element of meta.xml; empty until read.
    xml::node_ptr root() const { return root_node; }
    // The marker path, resolved; empty when none is specified.
    std::wstring marker() const { return marker_path; }
    // The configuration archive's link ("config-link" wins).
    std::wstring content_link() const;
    // Made once per process: the temporary directory and a braced GUID.
    std::wstring working_directory();
    std::wstring localized_title() const { return title; }
    // Afterwards "meta-data" answers "get" with null.
    void drop_markup();
    // One file of the content archive: size + 1 bytes ending in 0, its size
    // in size_out; empty when it cannot be read.
    allocator::counted_ptr<std::uint8_t> read_archive_file(const wchar_t* name, unsigned* size_out);

    bool is_alien = false;
    // Entry 1 of the storage; empty when the storage has none.
    allocator::counted_ptr<meta_file> content_archive;

private:
    xml::node_ptr root_node;
    std::wstring marker_path;
    std::wstring link;
    std::wstring title;
    std::wstring work_dir;
};

// The process-wide meta description object, created and registered as
// "meta-data" on first use; null when it cannot be created.
meta_data* get_meta_data();

}  // namespace torv
