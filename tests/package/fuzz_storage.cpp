// Fuzzes the storage reader: the input is taken both as a whole PE file
// (trailer, certificate table, payload, directory) and as an unscrambled
// payload; the builder's pack must give a file that reads back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "package/storage_format.h"
#include "package/storage_writer.h"

namespace storage = torv::storage;

namespace {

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
            if (storage::parse_directory(directory.data(), directory.size(), plain.size(), entries))
                check_entries(entries, plain.size());
        }
    }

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
