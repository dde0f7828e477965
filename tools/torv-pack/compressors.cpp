/*
 * Compresses file data for ZIP entries in two ways. For ordinary entries, make_compressor picks a
 * deflate or zstd object, which takes start once per file and then feed until a piece comes with
 * last set, passing output on through emit. compress_solid instead reads the file itself,
 * compresses its blocks on several threads and joins the frames behind a directory frame. Both
 * zstd ways go through set_parameters and check_window, so that no frame leaves with a window
 * above zstd_window_log_max. Without TORV_ZSTD_COMPRESSION only deflate is built and
 * compress_solid throws.
 */
#include "compressors.h"

#include <zlib.h>
#ifdef TORV_ZSTD_COMPRESSION
#define ZSTD_STATIC_LINKING_ONLY  // frame headers, to check the window of what was written
#include <zstd.h>
#endif

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/solid_stream.h"
#include "archive/zip_reader.h"
#include "bytes/byte_source.h"
#include "files.h"

namespace torv_pack {
namespace {

// Raw deflate with zlib.
class deflate_compressor final : public compressor {
public:
    explicit deflate_compressor(int level) {
        // Negative window bits make zlib write raw deflate, without its own header and trailer, as
        // a ZIP entry needs it.
        if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw torv::byte_error("cannot start deflating");
    }
    ~deflate_compressor() override { deflateEnd(&z); }
    // The reset keeps the level and the allocated tables, so one object serves many files. Deflate
    // has no use for the size.
    void start(std::uint64_t) override { deflateReset(&z); }
    void feed(const unsigned char* data, std::size_t n, bool last, const emit_function& emit) override {
        z.next_in = const_cast<unsigned char*>(data);
        // zlib counts input in a uInt, so a single piece must fit in 32 bits.
        z.avail_in = static_cast<uInt>(n);
        // A full output buffer may mean that zlib holds more, so the loop ends only when a round
        // leaves room. A result of exactly 65536 bytes takes a second round that emits nothing;
        // emit must therefore accept zero bytes.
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
// zstd returns sizes and errors in the same size_t, so each result passes through here before it
// is used as a size.
void check(std::size_t status) {
    if (ZSTD_isError(status))
        throw torv::byte_error(std::string("zstd cannot compress: ") + ZSTD_getErrorName(status));
}

// What is written must be what the stub reads.
void check_window(const void* frame, std::size_t n) {
    ZSTD_frameHeader header;
    // A result of 0 means a header read in full; a positive one asks for more bytes and counts as
    // a failure here too. The caller must pass the start of the frame.
    if (ZSTD_getFrameHeader(&header, frame, n) != 0 ||
        header.windowSize > (1ull << torv::zip::zstd_window_log_max))
        throw torv::byte_error("zstd wrote a frame whose window the stub does not read");
}

// The level, and its tables as for a window of the stub's limit at most,
// without zstd's own checksum (the entry has its CRC-32).
void set_parameters(ZSTD_CCtx* z, int level, std::uint64_t size) {
    check(ZSTD_CCtx_setParameter(z, ZSTD_c_compressionLevel, level));
    const int most = torv::zip::zstd_window_log_max;
    // The values that zstd would choose for this level and size. They serve only to find those
    // above the limit: with a limit of 23, a window log of 25 is lowered to 23, while one of 21 is
    // left to the level.
    ZSTD_compressionParameters p = ZSTD_getCParams(level, size, 0);
    if (static_cast<int>(p.windowLog) > most) check(ZSTD_CCtx_setParameter(z, ZSTD_c_windowLog, most));
    if (static_cast<int>(p.chainLog) > most + 1) check(ZSTD_CCtx_setParameter(z, ZSTD_c_chainLog, most + 1));
    if (static_cast<int>(p.hashLog) > most + 1) check(ZSTD_CCtx_setParameter(z, ZSTD_c_hashLog, most + 1));
    check(ZSTD_CCtx_setParameter(z, ZSTD_c_checksumFlag, 0));
}

// Frees the context on every path.
struct compression_context {
    ZSTD_CCtx* z = ZSTD_createCCtx();
    compression_context() {
        // The member initializer has already run here, so a failed allocation is seen before
        // anyone uses z.
        if (z == nullptr) throw torv::byte_error("cannot start compressing with zstd");
    }
    ~compression_context() { ZSTD_freeCCtx(z); }
};

// One zstd frame per file, its window within what the stub reads, with the
// content size.
class zstd_compressor final : public compressor {
public:
    explicit zstd_compressor(int level) : level(level) {}
    void start(std::uint64_t size) override {
        // Ends whatever an earlier file left in the context and drops its parameters, which depend
        // on the size and are set anew below. It must come first, because it would also clear the
        // pledged size.
        ZSTD_CCtx_reset(context.z, ZSTD_reset_session_and_parameters);
        set_parameters(context.z, level, size);
        // Puts the content size into the frame header; the pieces fed afterwards must add up to
        // exactly this size.
        check(ZSTD_CCtx_setPledgedSrcSize(context.z, size));
        first = true;
    }
    void feed(const unsigned char* data, std::size_t n, bool last, const emit_function& emit) override {
        ZSTD_inBuffer in{data, n, 0};
        for (;;) {
            ZSTD_outBuffer out{output, sizeof output, 0};
            // With ZSTD_e_end the result is what is still to be flushed, and 0 means the frame is
            // complete. With ZSTD_e_continue it is only a hint about the next input, so the end of
            // the loop looks at in.pos instead.
            std::size_t left = ZSTD_compressStream2(context.z, &out, &in, last ? ZSTD_e_end : ZSTD_e_continue);
            check(left);
            // zstd may take input and give nothing yet, so the header is checked at the first
            // output that has bytes, and before emit gets them.
            if (first && out.pos > 0) {
                first = false;
                check_window(out.dst, out.pos);
            }
            emit(output, out.pos);
            if (last ? left == 0 : in.pos == in.size) break;
        }
    }
    std::uint16_t method() const override { return torv::zip::method_zstd; }

private:
    int level;
    compression_context context;
    // True until the header of the current frame has been checked; start sets it again for each
    // file.
    bool first = true;
    unsigned char output[1 << 16];
};

// Compresses the bytes [begin, end) of the file at path as one frame: the
// level's tables within the stub's window, long matches on. One thread, so
// that the bytes are the same on every machine.
std::string compress_block(const std::string& path, std::uint64_t begin, std::uint64_t end, int level,
                           std::uint32_t& crc) {
    // Each call opens its own stream, since the threads of compress_solid would otherwise move
    // each other's read position.
    std::ifstream in(native_path(path), std::ios::binary);
    std::string input(static_cast<std::size_t>(end - begin), '\0');
    in.seekg(static_cast<std::streamoff>(begin));
    if (!in.read(&input[0], static_cast<std::streamsize>(input.size()))) throw torv::byte_error("cannot read " + path);
    // The CRC-32 of this block alone, begun at 0; compress_solid combines them into that of the
    // file.
    crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(input.size())));
    compression_context context;
    set_parameters(context.z, level, input.size());
    // Long matches would widen the window past the stub's limit unless it is set.
    const ZSTD_compressionParameters p = ZSTD_getCParams(level, input.size(), 0);
    check(ZSTD_CCtx_setParameter(context.z, ZSTD_c_windowLog,
                                 std::min<int>(torv::zip::zstd_window_log_max, static_cast<int>(p.windowLog))));
    check(ZSTD_CCtx_setParameter(context.z, ZSTD_c_enableLongDistanceMatching, 1));
    // The bound is the worst case for this input size, so the single call below cannot run out of
    // room.
    std::string output(ZSTD_compressBound(input.size()), '\0');
    const std::size_t n = ZSTD_compress2(context.z, &output[0], output.size(), input.data(), input.size());
    check(n);
    output.resize(n);
    check_window(output.data(), output.size());
    return output;
}
#endif

}  // namespace

std::unique_ptr<compressor> make_compressor(const zip_options& options) {
    switch (options.method) {
        case zip_method::deflate:
            // Level 0 stands for the default: zlib's own for deflate, 19 for zstd below. Deflate's
            // level 0, which only stores, can therefore not be chosen.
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

std::string compress_solid(const zip_item& item, std::uint64_t size, int level, std::uint32_t& crc) {
#ifdef TORV_ZSTD_COMPRESSION
    // Turns block starts into block ends: starts 0, 100, 250 with size 400 become ends 100, 250,
    // 400, and each block begins where the one before ends. There must be at least one start.
    std::vector<std::uint64_t> ends = torv::zip::solid_block_starts(item.solid_directory);
    ends.erase(ends.begin());
    ends.push_back(size);
    const std::size_t count = ends.size();
    std::vector<std::string> frames(count);
    std::vector<std::uint32_t> crcs(count);
    // Each block has its own slot in these vectors, and they keep their size while the threads
    // run, so the threads need no lock.
    std::vector<std::exception_ptr> failures(count);
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        // fetch_add hands each index to one thread only; a thread stops when the index reaches
        // count.
        for (std::size_t b; (b = next.fetch_add(1)) < count;) {
            try {
                frames[b] = compress_block(item.file, b == 0 ? 0 : ends[b - 1], ends[b], level != 0 ? level : 19, crcs[b]);
            } catch (...) {
                // An exception that left the thread function would end the program, so it is kept
                // until all threads are joined.
                failures[b] = std::current_exception();
            }
        }
    };
    std::vector<std::thread> threads;
    // hardware_concurrency may return 0 when the number is unknown; one thread is then used.
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < std::min<std::size_t>(processors, count); ++i) threads.emplace_back(work);
    for (std::thread& t : threads) t.join();
    std::vector<torv::zip::solid_block> blocks;
    crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    for (std::size_t b = 0; b < count; ++b) {
        // Looked at in block order, so with several failures the one of the earliest block is
        // reported.
        if (failures[b]) std::rethrow_exception(failures[b]);
        const std::uint64_t begin = b == 0 ? 0 : ends[b - 1];
        blocks.push_back({static_cast<std::uint32_t>(frames[b].size()), static_cast<std::uint32_t>(ends[b] - begin)});
        // Gives the CRC-32 of the joined data from both parts' values and the length of the
        // second, without reading the file again. The blocks must come in file order.
        crc = static_cast<std::uint32_t>(crc32_combine(crc, crcs[b], static_cast<z_off_t>(ends[b] - begin)));
    }
    // The directory frame stands before the data but is made from the blocks' compressed sizes, so
    // it can only be built now.
    std::string data = torv::zip::solid_directory_frame(item.solid_directory, blocks);
    for (std::string& frame : frames) {
        data += frame;
        // Frees each frame once it is copied, so that the frames and the joined data are not both
        // held in full.
        std::string().swap(frame);
    }
    return data;
#else
    (void)item;
    (void)size;
    (void)level;
    (void)crc;
    throw torv::byte_error("this build of torv-pack cannot write zstd entries");
#endif
}

}  // namespace torv_pack
