#include "package/storage.h"

namespace torv {

meta_file::meta_file(allocator::counted_ptr<std::uint8_t> data, std::uint32_t size) : length(size) {
    if (size != 0) buffer = data;
}

meta_file::meta_file(allocator::counted_ptr<meta_file> from, std::uint32_t offset, std::uint32_t size)
    : parent(from), base(offset), length(size) {
    if (size == 0 && parent && parent->is_valid()) length = parent->size() - offset;
}

meta_file::~meta_file() = default;

bool meta_file::is_valid() const { return parent ? parent->is_valid() : static_cast<bool>(buffer); }

allocator::counted_ptr<std::uint8_t> meta_file::read(std::uint32_t, std::int32_t) const { return {}; }

}  // namespace torv
