// Fuzzes the builder's reading of a PE image for its Authenticode check:
// the ranges that the digest covers lie inside the file, in order, and
// leave out exactly the checksum, the certificate-table entry and the
// table; the PKCS#7 object found in a table lies inside it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "signatures.h"

namespace {

void check_table(const std::uint8_t* table, std::size_t n) {
    std::size_t offset = 0, length = 0;
    if (!torv_pack::pkcs7_in_table(table, n, offset, length)) return;
    if (offset > n || length > n - offset || length < 2) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_table(data, size);
    torv_pack::authenticode_layout layout;
    std::string problem;
    if (!torv_pack::authenticode_ranges(data, size, layout, problem)) {
        if (problem.empty()) std::abort();
        return 0;
    }
    if (layout.table_size == 0) {
        if (!layout.ranges.empty()) std::abort();
        return 0;
    }
    if (layout.table_at > size || layout.table_size > size - layout.table_at) std::abort();
    std::size_t covered = 0, end = 0;
    for (const auto& range : layout.ranges) {
        if (range.first < end || range.first > size || range.second > size - range.first) std::abort();
        end = range.first + range.second;
        covered += range.second;
    }
    if (covered != size - 4 - 8 - layout.table_size) std::abort();
    check_table(data + layout.table_at, layout.table_size);
    return 0;
}
