#include "compressors.h"

#include <zlib.h>
#ifdef TORV_ZSTD_COMPRESSION
#define ZSTD_STATIC_LINKING_ONLY  // frame headers, to check the window of what was written
#include <zstd.h>
#endif

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "archive/solid_stream.h"
#include "archive/zip_reader.h"
#include "foundation/byte_source.h"

namespace torv_pack {
namespace {

// Raw deflate with zlib.
class deflate_compressor final : public compressor {
public:
    explicit deflate_compressor(int level) {
        if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw torv::byte_error("cannot start deflating");
    }
    ~deflate_compressor() override { deflateEnd(&z); }
    void start(std::uint64_t, const zip_item&) override { deflateReset(&z); }
    void feed(const unsigned char* data, std::size_t n, bool last, const emit_function& emit) override {
        z.next_in = const_cast<unsigned char*>(data);
        z.avail_in = static_cast<uInt>(n);
        do {
            z.next_out = output;
            z.avail_out = sizeof output;
            deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            emit(output, sizeof output - z.avail_out);
        } while (z.avail_out == 0);
    }
    std::uint16_t method() const override { return torv::zip::method_deflated; }

private:
    z_stream z = {};
    unsigned char output[1 << 16];
};

#ifdef TORV_ZSTD_COMPRESSION
// One zstd frame per file, its window within what the stub reads, with the
// content size and without zstd's own checksum (the entry has its CRC-32).
class zstd_compressor final : public compressor {
public:
    explicit zstd_compressor(int level) : level(level), z(ZSTD_createCCtx()) {
        if (z == nullptr) throw torv::byte_error("cannot start compressing with zstd");
    }
    ~zstd_compressor() override { ZSTD_freeCCtx(z); }
    void start(std::uint64_t size, const zip_item& item) override {
        const bool solid = item.solid;
        ZSTD_CCtx_reset(z, ZSTD_reset_session_and_parameters);
        check(ZSTD_CCtx_setParameter(z, ZSTD_c_compressionLevel, level));
        // The level's tables as for a window of the stub's limit at most.
        const int most = torv::zip::zstd_window_log_max;
        ZSTD_compressionParameters p = ZSTD_getCParams(level, size, 0);
        if (static_cast<int>(p.windowLog) > most) check(ZSTD_CCtx_setParameter(z, ZSTD_c_windowLog, most));
        if (static_cast<int>(p.chainLog) > most + 1)
            check(ZSTD_CCtx_setParameter(z, ZSTD_c_chainLog, most + 1));
        if (static_cast<int>(p.hashLog) > most + 1)
            check(ZSTD_CCtx_setParameter(z, ZSTD_c_hashLog, most + 1));
        check(ZSTD_CCtx_setParameter(z, ZSTD_c_checksumFlag, 0));
        if (solid) {
            // Frames made by all processors (the same bytes for any count of
            // workers); long matches reach across files within the window.
            check(ZSTD_CCtx_setParameter(z, ZSTD_c_windowLog, std::min<int>(most, p.windowLog)));
            check(ZSTD_CCtx_setParameter(z, ZSTD_c_enableLongDistanceMatching, 1));
            ZSTD_CCtx_setParameter(z, ZSTD_c_nbWorkers,
                                   static_cast<int>(std::thread::hardware_concurrency()));
        }
        first = true;
        ends.clear();
        blocks.clear();
        held.clear();
        position = 0;
        directory = solid ? item.solid_directory : std::string();
        if (solid) {
            // Blocks of whole files, each its own frame, that the stub decodes
            // on several processors at once.
            for (std::uint64_t at : torv::zip::solid_block_starts(item.solid_directory))
                if (at != 0) ends.push_back(at);
            ends.push_back(size);
            check(ZSTD_CCtx_setPledgedSrcSize(z, ends[0]));
        } else {
            check(ZSTD_CCtx_setPledgedSrcSize(z, size));
        }
    }
    void feed(const unsigned char* data, std::size_t n, bool last, const emit_function& emit) override {
        if (ends.empty()) {
            compress(data, n, last, emit);
            return;
        }
        // The blocks are held until the last: the directory frame before
        // them gives their compressed sizes.
        const emit_function hold = [this](const unsigned char* p, std::size_t k) {
            held.append(reinterpret_cast<const char*>(p), k);
        };
        while (n > 0 && blocks.size() < ends.size()) {
            const std::uint64_t end = ends[blocks.size()];
            const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(n, end - position));
            const bool ends_block = position + m == end;
            compress(data, m, ends_block, hold);
            data += m;
            n -= m;
            position += m;
            if (!ends_block) continue;
            const std::uint64_t begin = blocks.empty() ? 0 : ends[blocks.size() - 1];
            const std::size_t before = blocks_size();
            blocks.push_back(
                {static_cast<std::uint32_t>(held.size() - before), static_cast<std::uint32_t>(end - begin)});
            if (blocks.size() < ends.size()) {
                ZSTD_CCtx_reset(z, ZSTD_reset_session_only);
                check(ZSTD_CCtx_setPledgedSrcSize(z, ends[blocks.size()] - end));
                first = true;
            }
        }
        if (n > 0) throw torv::byte_error("the solid archive is longer than its directory says");
        if (!last) return;
        if (blocks.size() != ends.size())
            throw torv::byte_error("the solid archive is shorter than its directory says");
        const std::string frame = torv::zip::solid_directory_frame(directory, blocks);
        emit(reinterpret_cast<const unsigned char*>(frame.data()), frame.size());
        emit(reinterpret_cast<const unsigned char*>(held.data()), held.size());
        std::string().swap(held);
    }
    std::uint16_t method() const override { return torv::zip::method_zstd; }

private:
    // Compresses n bytes into the current frame, ending it with end.
    void compress(const unsigned char* data, std::size_t n, bool end, const emit_function& emit) {
        ZSTD_inBuffer in{data, n, 0};
        for (;;) {
            ZSTD_outBuffer out{output, sizeof output, 0};
            std::size_t left = ZSTD_compressStream2(z, &out, &in, end ? ZSTD_e_end : ZSTD_e_continue);
            check(left);
            if (first && out.pos > 0) check_window(out);
            emit(output, out.pos);
            if (end ? left == 0 : in.pos == in.size) break;
        }
    }
    // The compressed bytes of the finished blocks.
    std::size_t blocks_size() const {
        std::size_t sum = 0;
        for (const torv::zip::solid_block& b : blocks) sum += b.compressed;
        return sum;
    }
    static void check(std::size_t status) {
        if (ZSTD_isError(status))
            throw torv::byte_error(std::string("zstd cannot compress: ") + ZSTD_getErrorName(status));
    }
    // What is written must be what the stub reads.
    void check_window(const ZSTD_outBuffer& out) {
        first = false;
        ZSTD_frameHeader header;
        if (ZSTD_getFrameHeader(&header, out.dst, out.pos) != 0 ||
            header.windowSize > (1ull << torv::zip::zstd_window_log_max))
            throw torv::byte_error("zstd wrote a frame whose window the stub does not read");
    }

    int level;
    ZSTD_CCtx* z;
    bool first = true;
    // A solid archive's: where its blocks end, those compressed, their bytes,
    // how far it is read, and its directory.
    std::vector<std::uint64_t> ends;
    std::vector<torv::zip::solid_block> blocks;
    std::string held;
    std::uint64_t position = 0;
    std::string directory;
    unsigned char output[1 << 16];
};
#endif

}  // namespace

std::unique_ptr<compressor> make_compressor(const zip_options& options) {
    switch (options.method) {
        case zip_method::deflate:
            return std::unique_ptr<compressor>(
                new deflate_compressor(options.level != 0 ? options.level : Z_DEFAULT_COMPRESSION));
#ifdef TORV_ZSTD_COMPRESSION
        case zip_method::zstd:
            return std::unique_ptr<compressor>(new zstd_compressor(options.level != 0 ? options.level : 19));
#endif
        default:
            return nullptr;
    }
}

}  // namespace torv_pack
