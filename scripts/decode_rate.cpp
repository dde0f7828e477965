// The decoding floor of a package, natively on one processor: every entry
// of a ZIP archive written by torv-pack (no data descriptors) decoded from
// memory into memory, deflate with the vendored libdeflate as the stub
// does, zstd with libzstd, CRC-32 checked. Prints, per method, the bytes
// made per second of the best of three passes. Built and run by
// scripts/bench.
//   decode-rate ARCHIVE.zip
#include <libdeflate.h>
#include <zstd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct packed {
    std::uint16_t method;
    std::uint32_t crc;
    const std::uint8_t* data;
    std::size_t size, unpacked;
};

std::uint32_t u32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: decode-rate ARCHIVE.zip\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<std::uint8_t> zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<packed> entries;
    for (std::size_t at = 0; at + 30 <= zip.size() && u32(&zip[at]) == 0x04034b50;) {
        const std::uint8_t* h = &zip[at];
        packed e{u16(h + 8), u32(h + 14), nullptr, u32(h + 18), u32(h + 22)};
        std::size_t start = at + 30 + u16(h + 26) + u16(h + 28);
        if (start + e.size > zip.size()) return 1;
        e.data = &zip[start];
        entries.push_back(e);
        at = start + e.size;
    }
    libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
    ZSTD_DCtx* zstd = ZSTD_createDCtx();
    struct {
        std::uint16_t method;
        const char* name;
    } methods[] = {{8, "deflate (libdeflate)"}, {93, "zstd (libzstd)"}};
    for (const auto& m : methods) {
        double best = 0;
        std::uint64_t made = 0, compressed = 0;
        std::vector<std::uint8_t> out;
        for (int pass = 0; pass < 4; ++pass) {
            made = compressed = 0;
            auto start = std::chrono::steady_clock::now();
            for (const packed& e : entries) {
                if (e.method != m.method) continue;
                out.resize(e.unpacked);
                std::size_t n = 0;
                if (e.method == 8) {
                    if (libdeflate_deflate_decompress(inflater, e.data, e.size, out.data(), out.size(), &n) !=
                        LIBDEFLATE_SUCCESS)
                        return 1;
                } else {
                    n = ZSTD_decompressDCtx(zstd, out.data(), out.size(), e.data, e.size);
                    if (ZSTD_isError(n)) return 1;
                }
                if (n != e.unpacked || libdeflate_crc32(0, out.data(), n) != e.crc) return 1;
                made += n;
                compressed += e.size;
            }
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // The first pass brings the pages in; the best of the others counts.
            if (pass > 0 && made > 0 && (best == 0 || seconds < best)) best = seconds;
        }
        if (made == 0) continue;
        std::printf("%s: %llu bytes from %llu in %.3f s, %.0f MB/s (CRC-32 included)\n", m.name,
                    static_cast<unsigned long long>(made), static_cast<unsigned long long>(compressed), best,
                    made / best / 1e6);
    }
    ZSTD_freeDCtx(zstd);
    libdeflate_free_decompressor(inflater);
    return 0;
}
