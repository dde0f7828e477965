// Fuzzes the storage reader: the input is taken both as a whole PE file
// (trailer, certificate table, payload, directory) and as an unscrambled
// payload; the builder's pack must give a file that reads back. The file
// is also read through byte sources, as the program reads its package: the
// storage must be found the same way, and reads of the scrambled payload
// and of entry views (at offsets and lengths taken from the input, so that
// they cross entry boundaries) must give the bytes of the whole-buffer
// reader.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bytes/byte_source.h"
#include "package/storage_format.h"
#include "package/storage_writer.h"

namespace storage = torv::storage;

namespace {

// Reads [offset, offset + n) from source and compares it with expected,
// or (when the range is not inside) checks that the read fails.
void check_read(torv::byte_source& source, std::uint64_t offset, std::size_t n, bool inside,
                const std::uint8_t* expected) {
    std::vector<std::uint8_t> got(n);
    try {
        source.read(offset, got.data(), n);
    } catch (const torv::byte_error&) {
        if (inside) std::abort();
        return;
    }
    if (!inside || (n > 0 && std::memcmp(got.data(), expected, n) != 0)) std::abort();
}

// Windows of the payload and of each entry view, placed by input bytes.
void check_sources(const std::vector<std::uint8_t>& file, const storage::location& where,
                   const std::vector<std::uint8_t>& plain, const std::vector<storage::entry>& entries) {
    auto whole = std::make_shared<torv::memory_source>(file.data(), file.size());
    std::shared_ptr<torv::byte_source> payload = storage::payload_source(whole, where);
    if (payload->size() != plain.size()) std::abort();
    const std::size_t size = plain.size();
    for (std::size_t k = 0; k + 4 <= file.size() && k < 64; k += 4) {
        std::size_t offset = (file[k] | (file[k + 1] << 8)) % (size + 2);
        std::size_t n = (file[k + 2] | (file[k + 3] << 8)) % (size + 2);
        bool inside = offset <= size && n <= size - offset;
        check_read(*payload, offset, n, inside, plain.data() + (inside ? offset : 0));
    }
    for (const storage::entry& e : entries) {
        std::uint64_t length = e.size == 0 ? size - e.offset : e.size;
        torv::range_source view(payload, e.offset, length);
        // Each view read whole, and one byte past its end must fail.
        check_read(view, 0, static_cast<std::size_t>(length), true, plain.data() + e.offset);
        check_read(view, length, 1, false, nullptr);
    }
}

void check_entries(const std::vector<storage::entry>& entries, std::uint64_t payload_size) {
    for (const storage::entry& e : entries) {
        if (e.offset > payload_size || e.offset + static_cast<std::uint64_t>(e.size) > payload_size)
            std::abort();
        if (e.name.size() >= storage::name_units) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> file(data, data + size);  // exact-size copy: ASan sees any overread

    storage::location where;
    if (storage::find_storage(file.data(), file.size(), where)) {
        if (static_cast<std::uint64_t>(where.payload_offset) + where.payload_length > file.size())
            std::abort();
        std::vector<std::uint8_t> plain(where.payload_length);
        storage::unscramble(file.data() + where.payload_offset, plain.size(), plain.data());
        std::uint32_t count = 0;
        if (storage::read_directory_header(plain.data(), plain.size(), count) &&
            storage::directory_fits(count, plain.size())) {
            std::vector<std::uint8_t> directory(
                plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(storage::directory_size(count)));
            std::vector<storage::entry> entries;
            if (storage::parse_directory(directory.data(), directory.size(), plain.size(), entries)) {
                check_entries(entries, plain.size());
                check_sources(file, where, plain, entries);
            }
        }
        check_sources(file, where, plain, {});
    }
    torv::memory_source as_source(file.data(), file.size());
    storage::location through_source;
    bool found = false;
    try {
        found = storage::find_storage(as_source, through_source);
    } catch (const torv::byte_error&) {
        std::abort();  // the checks come before every read
    }
    if (found != storage::find_storage(file.data(), file.size(), where)) std::abort();
    if (found && (through_source.payload_offset != where.payload_offset ||
                  through_source.payload_length != where.payload_length))
        std::abort();

    std::vector<storage::entry> entries;
    if (storage::parse_directory(file.data(), file.size(), file.size(), entries))
        check_entries(entries, file.size());

    std::string error;
    static const std::vector<std::uint8_t> small =
        storage::compose_payload({{u"meta.xml", {'<', 'm', '/', '>'}}}, error);
    std::vector<std::uint8_t> packed = storage::pack(file, small, error);
    if (!packed.empty()) {
        std::vector<std::uint8_t> plain;
        if (!storage::read_entries(packed, plain, entries, error) || entries.size() != 1 || plain != small)
            std::abort();
    }
    return 0;
}
