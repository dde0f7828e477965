#include "package/storage.h"

#include <cstring>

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

allocator::counted_ptr<std::uint8_t> meta_file::read(std::uint32_t offset, std::int32_t count) const {
    std::uint32_t n = count <= 0 ? length : static_cast<std::uint32_t>(count);
    if (parent && parent->is_valid()) return parent->read(base + offset, static_cast<std::int32_t>(n));
    if (!buffer) return {};
    auto result = allocator::make_array<std::uint8_t>(static_cast<std::size_t>(n) + 1);
    if (!result) return {};
    std::memcpy(result.get(), buffer.get() + offset, n);
    result.get()[n] = 0;
    return result;
}

}  // namespace torv
