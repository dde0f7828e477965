// libFuzzer target: the central directory, the local headers, inflate and
// the path check, over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "archive/zip_reader.h"

namespace {

// Drops the data, so that large entries cost no memory.
class null_sink final : public torv::zip::sink {
public:
    void write(const std::uint8_t*, std::size_t) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        torv::zip::memory_source source(data, size);
        torv::zip::archive archive(source);
        std::uint32_t found = 0;
        if (archive.count() > 0) archive.find(archive.at(archive.count() - 1).name, found);
        for (std::uint32_t index : archive.sorted_index()) {
            torv::zip::unsafe_path_reason(archive.at(index).name);
            archive.at(index).dos_attributes();
            null_sink out;
            try {
                archive.extract(index, out);
            } catch (const torv::zip::error&) {
            }
        }
    } catch (const torv::zip::error&) {
    }
    return 0;
}
