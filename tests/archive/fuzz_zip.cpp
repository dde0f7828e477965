// libFuzzer target: the central directory, the local headers, inflate and
// the path check, over arbitrary bytes; read once from memory and once as a
// scrambled range inside a larger source (as a nested archive inside the
// package), which must give the same entries and the same outcomes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "archive/zip_reader.h"

namespace {

// Drops the data, so that large entries cost no memory.
class null_sink final : public torv::zip::sink {
public:
    void write(const std::uint8_t*, std::size_t) override {}
};

// What reading every entry gives: the names, the CRCs computed, and the
// errors, in order.
std::string outcome(torv::zip::source& source) {
    std::string result;
    try {
        torv::zip::archive archive(source);
        std::uint32_t found = 0;
        if (archive.count() > 0) archive.find(archive.at(archive.count() - 1).name, found);
        for (std::uint32_t index : archive.sorted_index()) {
            torv::zip::unsafe_path_reason(archive.at(index).name);
            archive.at(index).dos_attributes();
            result += archive.at(index).name + '\n';
            null_sink out;
            try {
                archive.extract(index, out);
                result += "ok\n";
            } catch (const torv::zip::error& failure) {
                result += failure.description() + '\n';
            }
        }
    } catch (const torv::zip::error& failure) {
        result += failure.description();
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    torv::zip::memory_source plain(data, size);
    std::string direct = outcome(plain);

    // The same bytes scrambled behind a prefix and followed by a suffix.
    const std::uint8_t key = static_cast<std::uint8_t>(size * 31 + 7) | 1;
    const std::size_t prefix = size % 61;
    std::vector<std::uint8_t> stored(prefix + size + 13, 0xEE);
    torv::xor_bytes(data, size, key, stored.data() + prefix);
    auto container = std::make_shared<torv::memory_source>(stored.data(), stored.size());
    torv::range_source inside(container, prefix, size, key);
    if (outcome(inside) != direct) std::abort();
    return 0;
}
