#include "archive/memory_archive.h"

namespace torv {

bool nested_archive_callback(xml::node_ptr, void*) { return false; }

}  // namespace torv

#include "package/meta_data.h"

namespace torv {

allocator::counted_ptr<std::uint8_t> meta_data::read_archive_file(const wchar_t*, unsigned* size_out) {
    if (size_out != nullptr) *size_out = 0;
    return {};
}

}  // namespace torv
