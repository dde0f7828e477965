#include "package/storage.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "package/storage_format.h"

namespace torv {

meta_file::meta_file(allocator::counted_ptr<std::uint8_t> data, std::uint32_t size) : length(size) {
    if (size != 0) buffer = data;
}

meta_file::meta_file(std::shared_ptr<byte_source> source)
    : bytes(std::move(source)),
      length(bytes ? static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes->size(), UINT32_MAX)) : 0) {}

meta_file::meta_file(allocator::counted_ptr<meta_file> from, std::uint32_t offset, std::uint32_t size)
    : parent(from), base(offset), length(size) {
    // A base past the parent's end leaves an empty view rather than a
    // size that wrapped around.
    if (size == 0 && parent && parent->is_valid())
        length = offset <= parent->size() ? parent->size() - offset : 0;
}

meta_file::~meta_file() = default;

bool meta_file::is_valid() const {
    return parent ? parent->is_valid() : static_cast<bool>(buffer) || static_cast<bool>(bytes);
}

namespace {

// A root's buffer as a source; it keeps the buffer alive.
class buffer_source final : public byte_source {
public:
    buffer_source(allocator::counted_ptr<std::uint8_t> data, std::uint32_t size)
        : data(std::move(data)), view(this->data.get(), size) {}
    std::uint64_t size() const override { return view.size(); }
    void read(std::uint64_t offset, void* out, std::size_t n) override { view.read(offset, out, n); }

private:
    allocator::counted_ptr<std::uint8_t> data;
    memory_source view;
};

}  // namespace

std::shared_ptr<byte_source> meta_file::open() const {
    try {
        if (parent) {
            std::shared_ptr<byte_source> whole = parent->open();
            if (!whole) return {};
            return std::make_shared<range_source>(whole, base, length);
        }
        if (bytes) return bytes;
        if (buffer) return std::make_shared<buffer_source>(buffer, length);
    } catch (const byte_error&) {
        // A view that claims more than its parent holds has no data.
    } catch (const std::bad_alloc&) {
    }
    return {};
}

allocator::counted_ptr<std::uint8_t> meta_file::read(std::uint32_t offset, std::int32_t count) const {
    std::uint32_t n = count <= 0 ? length : static_cast<std::uint32_t>(count);
    if (offset > length || n > length - offset) return {};
    return copy_range(offset, n);
}

// Each level checks the range against its own size, so a view that claims
// more than its parent holds reads nothing instead of past the buffer.
allocator::counted_ptr<std::uint8_t> meta_file::copy_range(std::uint64_t offset, std::uint32_t count) const {
    if (offset > length || count > length - offset) return {};
    if (parent && parent->is_valid()) return parent->copy_range(base + offset, count);
    if (!buffer && !bytes) return {};
    if (count == std::numeric_limits<std::uint32_t>::max()) return {};
    auto out = allocator::make_array<std::uint8_t>(static_cast<std::size_t>(count) + 1);
    if (!out) return {};
    if (buffer) {
        std::memcpy(out.get(), buffer.get() + offset, count);
    } else {
        try {
            bytes->read(offset, out.get(), count);
        } catch (const byte_error&) {
            return {};
        }
    }
    out.get()[count] = 0;
    return out;
}

meta_storage::meta_storage(allocator::counted_ptr<meta_file> root) {
    if (!root || !root->is_valid()) return;
    auto head = root->read(0, storage::directory_header_size);
    std::uint32_t count = 0;
    if (!head || !storage::read_directory_header(head.get(), storage::directory_header_size, count)) return;
    // N too large for L: a storage without entries (the directory is bad,
    // the storage itself was found).
    if (!storage::directory_fits(count, root->size())) return;
    std::uint32_t directory_bytes = static_cast<std::uint32_t>(storage::directory_size(count));
    if (directory_bytes > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return;
    auto directory = root->read(0, static_cast<std::int32_t>(directory_bytes));
    if (!directory) return;
    // Any bad name or entry range also gives no entries at all: a partly
    // valid directory cannot be trusted to say which entry is meta.xml.
    std::vector<storage::entry> parsed;
    if (!storage::parse_directory(directory.get(), directory_bytes, root->size(), parsed)) return;
    std::vector<allocator::counted_ptr<meta_file>> views;
    for (const storage::entry& e : parsed) {
        auto view = allocator::make_object<meta_file>(root, e.offset, e.size);
        if (!view) return;
        if (!e.name.empty()) {
            auto name = allocator::make_array<wchar_t>(e.name.size() + 1);
            if (!name) return;
            for (std::size_t i = 0; i < e.name.size(); ++i) name.get()[i] = static_cast<wchar_t>(e.name[i]);
            view->set_name(name);
        }
        views.push_back(view);
    }
    entries.swap(views);
}

meta_storage::~meta_storage() = default;

allocator::counted_ptr<meta_file> meta_storage::file(std::uint32_t i) const {
    if (i >= entries.size()) return {};
    return entries[i];
}

allocator::counted_ptr<std::uint8_t> load_embedded_storage(const wchar_t* path, std::uint32_t* length_out) {
    std::uint32_t size = 0;
    allocator::counted_ptr<std::uint8_t> file = read_whole_file(path, &size);
    if (!file) return {};
    storage::location where;
    // Also treated as absent: a trailer whose block does not lie inside the
    // certificate table (checked by find_storage).
    if (!storage::find_storage(file.get(), size, where)) return {};
    if (length_out != nullptr) *length_out = where.payload_length;
    auto payload = allocator::make_array<std::uint8_t>(where.payload_length);
    if (!payload) return {};
    storage::unscramble(file.get() + where.payload_offset, where.payload_length, payload.get());
    return payload;
}

}  // namespace torv
