/*
 * Turns a list of files and directories into one ZIP archive. Worker threads read and compress
 * small files ahead into memory, while the calling thread alone writes the archive and takes their
 * results in sorted order; large files and solid archives it handles itself when their turn comes.
 * The sizes, CRC and offset of an entry are gathered in one record, which fills the local header
 * and later the central directory. The position in the sorted list ties item, worker result and
 * record together, so the list must not change once the pool exists.
 */
#include "folder_zip.h"

#include <zlib.h>
#ifdef TORV_ZSTD_COMPRESSION
#include <zstd.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "archive/zip_reader.h"
#include "compressors.h"
#include "files.h"

namespace torv_pack {
namespace fs = std::filesystem;
namespace {

// Bits 9 and up hold the years since 1980, bits 5 to 8 the month, the low five the day: 0, 1 and 1
// give 33. A constant in place of the files' own times lets the same files give the same headers
// again.
constexpr std::uint16_t fixed_date = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr std::uint16_t fixed_time = 0;
constexpr std::uint16_t version = 20;
constexpr std::uint16_t zstd_version = 63;  // version needed to extract method 93
constexpr std::uint16_t flag_utf8 = 0x0800;
// The checks against it use >=, since ZIP reserves 0xFFFFFFFF in a 32-bit size or offset for
// ZIP64, which is not written here.
constexpr std::uint32_t limit = std::numeric_limits<std::uint32_t>::max();

// Formats that deflate cannot shrink: stored, which also lets the stub
// read a nested archive in place.
bool already_compressed(const std::string& name) {
    static const char* const extensions[] = {".zip",  ".png", ".jpg",  ".jpeg", ".gif",  ".gz",  ".tgz",
                                             ".bz2",  ".xz",  ".7z",   ".cab",  ".rar",  ".mp3", ".mp4",
                                             ".webp", ".jar", ".docx", ".xlsx", ".pptx", ".msi", ".torv.zip"};
    std::string lower = name;
    // Only A to Z are folded, by hand: the result does not hang on the locale, and the bytes of
    // multi-byte UTF-8 characters stay as they are.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const char* e : extensions) {
        std::size_t n = std::strlen(e);
        // The name must be longer than the extension, so a file called just ".zip" does not count.
        // "a/B.ZIP", lowered and 7 bytes long, is compared from position 3 and matches.
        if (lower.size() > n && lower.compare(lower.size() - n, n, e) == 0) return true;
    }
    return false;
}

// Low byte first, as ZIP wants it whatever the machine's own byte order. Bits above the 16th are
// dropped silently, so the range is the caller's concern.
void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Low half first: 0x04034b50 becomes the bytes 50 4b 03 04.
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

bool is_ascii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// What the headers say about one entry. The defaults already describe a directory (method 0, no
// bytes, CRC 0), which then needs only its offset.
struct written {
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
};

// The archive file being written. at follows every write and seek, so it is both the offset of the
// next entry and the length to which finish cuts the file.
class zip_output {
public:
    explicit zip_output(const std::string& path)
        : path(path), out(native_path(path), std::ios::binary | std::ios::trunc) {
        if (!out) throw torv::byte_error("cannot write " + path);
    }
    void write(const void* data, std::size_t n) {
        if (!out.write(static_cast<const char*>(data), static_cast<std::streamsize>(n)))
            throw torv::byte_error("cannot write " + path + " (is the disk full?)");
        at += n;
    }
    void write(const std::string& s) { write(s.data(), s.size()); }
    // Later writes overwrite what is there. Before finish the position must be back at the
    // archive's end, or the cut would remove entries.
    void seek(std::uint64_t offset) {
        out.seekp(static_cast<std::streamoff>(offset));
        at = offset;
    }
    std::uint64_t position() const { return at; }
    // Closes and cuts what a rewritten entry left behind.
    void finish() {
        // Closing flushes the buffer, so a full disk may show only here. The cut comes after it,
        // as a later flush could make the file longer again.
        out.close();
        if (!out) throw torv::byte_error("cannot write " + path + " (is the disk full?)");
        std::error_code ec;
        fs::resize_file(native_path(path), at, ec);
        if (ec) throw torv::byte_error("cannot write " + path + ": " + ec.message());
    }

private:
    std::string path;
    std::ofstream out;
    std::uint64_t at = 0;
};

// The fields that the local header and the directory entry share, from
// "version needed" to the extra field's length.
void put_entry_fields(std::string& h, const zip_item& item, const written& w) {
    put16(h, w.method == torv::zip::method_zstd ? zstd_version : version);
    // The flag tells readers that the name is UTF-8; an ASCII name reads the same either way and
    // goes without it.
    put16(h, is_ascii(item.name) ? 0 : flag_utf8);
    put16(h, w.method);
    put16(h, fixed_time);
    put16(h, fixed_date);
    put32(h, w.crc);
    put32(h, static_cast<std::uint32_t>(w.compressed));
    put32(h, static_cast<std::uint32_t>(w.size));
    put16(h, static_cast<std::uint32_t>(item.name.size()));
    put16(h, 0);
}

// The length is 30 bytes plus the name, whatever w holds, as there is no extra field. write_zip
// relies on this when it writes the final header over a provisional one.
std::string local_header(const zip_item& item, const written& w) {
    std::string h;
    put32(h, 0x04034b50);
    put_entry_fields(h, item, w);
    h += item.name;
    return h;
}

// zlib takes the length as a uInt, which can be narrower than size_t, so 2.5 GiB go through as 1,
// 1 and 0.5 GiB. The result can be passed in again for the next block; with n of 0 it is crc
// unchanged.
std::uint32_t crc_of(std::uint32_t crc, const unsigned char* data, std::size_t n) {
    while (n > 0) {
        uInt piece = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
        crc = static_cast<std::uint32_t>(crc32(crc, data, piece));
        data += piece;
        n -= piece;
    }
    return crc;
}

// Copies the file as it is; its CRC and size into w.
void copy_stored(const zip_item& item, zip_output& out, written& w) {
    std::ifstream in(native_path(item.file), std::ios::binary);
    if (!in) throw torv::byte_error("cannot read " + item.file);
    std::vector<char> buffer(1 << 16);
    // All fields are set afresh, since a failed attempt by copy_compressed may have left its own
    // method, CRC and sizes in w.
    w.method = 0;
    w.crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    w.size = 0;
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        std::size_t n = static_cast<std::size_t>(in.gcount());
        if (n == 0) break;
        w.crc = crc_of(w.crc, reinterpret_cast<const unsigned char*>(buffer.data()), n);
        w.size += n;
        out.write(buffer.data(), n);
        if (w.size >= limit) throw torv::byte_error("the content passes the 4 GB of a package: " + item.file);
    }
    // Reaching the end sets other bits of the stream and ends the loop normally; the bad bit means
    // that reading itself failed.
    if (in.bad()) throw torv::byte_error("cannot read " + item.file);
    w.compressed = w.size;
}

// Whether the file's first bytes deflate to less than 97 %: random or
// already compressed data is stored at once instead of compressed in vain.
bool worth_compressing(const unsigned char* sample, std::size_t n) {
    if (n == 0) return false;
    n = std::min<std::size_t>(n, 1 << 18);
    // compressBound gives the most that n bytes can take, so the call below does not run out of
    // room.
    std::vector<unsigned char> packed(compressBound(static_cast<uLong>(n)));
    uLongf size = static_cast<uLongf>(packed.size());
    // When the trial itself fails, the answer is yes: the callers compare the real sizes
    // afterwards anyway.
    if (compress2(packed.data(), &size, sample, static_cast<uLong>(n), Z_DEFAULT_COMPRESSION) != Z_OK)
        return true;
    // For a full sample of 262144 bytes the bar is 253952. Below 32 bytes n / 32 is 0, and a
    // single byte saved is enough.
    return size < n - n / 32;
}

// A file that cannot be opened gives 0 bytes and so false; copy_stored then opens it again and
// throws the error.
bool worth_compressing(const zip_item& item) {
    std::ifstream in(native_path(item.file), std::ios::binary);
    std::vector<unsigned char> sample(1 << 18);
    in.read(reinterpret_cast<char*>(sample.data()), static_cast<std::streamsize>(sample.size()));
    return worth_compressing(sample.data(), static_cast<std::size_t>(in.gcount()));
}

// Compresses the file as it is read, straight into the archive; false
// when that did not make it smaller.
bool copy_compressed(const zip_item& item, compressor& packer, zip_output& out, written& w) {
    std::ifstream in(native_path(item.file), std::ios::binary);
    if (!in) throw torv::byte_error("cannot read " + item.file);
    std::error_code ec;
    packer.start(fs::file_size(native_path(item.file), ec));
    std::vector<unsigned char> input(1 << 16);
    w.method = packer.method();
    w.crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    w.size = 0;
    w.compressed = 0;
    // Receives the compressed bytes as the packer makes them, so the file is never held whole in
    // memory.
    const emit_function emit = [&](const unsigned char* data, std::size_t n) {
        out.write(data, n);
        w.compressed += n;
    };
    bool last = false;
    do {
        in.read(reinterpret_cast<char*>(input.data()), static_cast<std::streamsize>(input.size()));
        std::size_t n = static_cast<std::size_t>(in.gcount());
        if (in.bad()) throw torv::byte_error("cannot read " + item.file);
        w.crc = crc_of(w.crc, input.data(), n);
        w.size += n;
        // A short read marks the end. A file of exactly 65536 bytes takes a second round that
        // reads nothing and feeds an empty last block, which lets the packer end its stream.
        last = n < input.size();
        packer.feed(input.data(), n, last, emit);
        if (w.size >= limit || w.compressed >= limit)
            throw torv::byte_error("the content passes the 4 GB of a package: " + item.file);
    } while (!last);
    // The bytes are in the archive even when this is false; the caller must go back over them and
    // store the file.
    return w.compressed < w.size;
}

// Files up to this size are read and compressed whole by the workers, ahead
// of their turn; larger ones are compressed as they are read, in their turn.
constexpr std::uint64_t whole_file_limit = 16u << 20;

// A file read and compressed whole: its entry's fields, and the bytes to
// write (compressed, or the file itself when that is not smaller).
struct packed_file {
    // Also true for a failure and for an item left to the writer, as take waits for nothing else.
    bool ready = false;
    bool whole = false;  // false: the writer does the file in its turn
    written w;
    std::vector<unsigned char> bytes;
    std::exception_ptr failure;
};

// Returning with whole still false is no error but hands the file to the writer; a file that
// cannot be opened throws. A null packer means that the file is stored.
void pack_whole(const zip_item& item, compressor* packer, packed_file& result) {
    std::ifstream in(native_path(item.file), std::ios::binary);
    if (!in) throw torv::byte_error("cannot read " + item.file);
    std::error_code ec;
    std::uintmax_t size = fs::file_size(native_path(item.file), ec);
    // A solid archive is compressed in its turn, on all processors.
    if (ec || size > whole_file_limit || item.solid) return;
    std::vector<unsigned char> data(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // Fewer bytes than the size asked for, or one more seen by peek, mean that the file changed in
    // between. The writer then streams it, which needs no size in advance.
    if (in.bad() || static_cast<std::uintmax_t>(in.gcount()) != size || in.peek() != EOF) return;
    result.whole = true;
    written& w = result.w;
    w.size = size;
    w.crc = crc_of(static_cast<std::uint32_t>(crc32(0, nullptr, 0)), data.data(), data.size());
    if (packer != nullptr && !already_compressed(item.name) && worth_compressing(data.data(), data.size())) {
        std::vector<unsigned char> made;
        made.reserve(data.size() / 2);
        packer->start(size);
        packer->feed(data.data(), data.size(), true,
                     [&](const unsigned char* p, std::size_t n) { made.insert(made.end(), p, p + n); });
        if (made.size() < data.size()) {
            w.method = packer->method();
            w.compressed = made.size();
            result.bytes.swap(made);
            return;
        }
    }
    w.method = 0;
    w.compressed = size;
    result.bytes.swap(data);
}

// Compresses the files of the items on every processor, each file by one
// worker, a bounded number of positions ahead of the writer.
class packing_pool {
public:
    // items is kept by reference and must outlive the pool unchanged. results gets its full length
    // before the threads start, so the references that take returns stay valid.
    packing_pool(const std::vector<zip_item>& items, const zip_options& options)
        : items(items), options(options), results(items.size()) {
        unsigned workers = std::max(1u, std::thread::hardware_concurrency());
        // With 8 workers ahead is 16: while the writer is at position 0, positions 0 to 16 may be
        // taken. This bounds the finished files waiting in memory, each of at most 16 MiB.
        ahead = 2 * static_cast<std::size_t>(workers);
        for (unsigned i = 0; i < workers; ++i) threads.emplace_back([this] { work(); });
    }
    ~packing_pool() {
        {
            // Without the mutex, a worker that has just tested the condition but does not sleep
            // yet would miss the wake-up, and join would wait forever. This also runs when
            // write_zip throws; files in work are finished first.
            std::lock_guard<std::mutex> lock(mutex);
            closing = true;
        }
        changed.notify_all();
        for (std::thread& t : threads) t.join();
    }
    // The result for position (asked in ascending order), once a worker
    // has it; its failure is thrown.
    packed_file& take(std::size_t position) {
        std::unique_lock<std::mutex> lock(mutex);
        // Moving turn opens further positions, so the workers waiting at the bound are woken
        // before this thread goes to sleep.
        turn = position;
        changed.notify_all();
        changed.wait(lock, [&] { return results[position].ready; });
        if (results[position].failure) std::rethrow_exception(results[position].failure);
        // Used by the caller without the mutex: a worker fills a position once, before setting
        // ready in it.
        return results[position];
    }
    // Drops what position held, once written.
    void release(std::size_t position) {
        std::lock_guard<std::mutex> lock(mutex);
        // The swap gives the memory back, which clear() need not do.
        std::vector<unsigned char>().swap(results[position].bytes);
    }

private:
    void work() {
        // One compressor per worker, since a start and the feeds after it belong to one file.
        std::unique_ptr<compressor> packer = make_compressor(options);
        for (;;) {
            std::size_t position;
            {
                std::unique_lock<std::mutex> lock(mutex);
                // When no position is left, a worker does not end but sleeps here until closing is
                // set.
                changed.wait(lock, [&] { return closing || (next < items.size() && next <= turn + ahead); });
                if (closing || next >= items.size()) return;
                position = next++;
            }
            packed_file result;
            try {
                // A directory keeps the default result: ready, not whole, and no file is opened.
                if (!items[position].file.empty()) pack_whole(items[position], packer.get(), result);
            } catch (...) {
                // An exception that left the thread would end the program. Kept here, it is thrown
                // by take in the writer's thread, when the writer reaches this position.
                result.failure = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(mutex);
            result.ready = true;
            results[position] = std::move(result);
            changed.notify_all();
        }
    }

    const std::vector<zip_item>& items;
    const zip_options options;
    std::vector<packed_file> results;
    std::size_t ahead = 0;
    // Guards next, turn, closing and the filling of results. Workers and writer wait on the same
    // condition variable, hence notify_all: waking a single thread could pick the wrong one.
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0;  // the next position a worker takes
    std::size_t turn = 0;  // the position the writer waits for
    bool closing = false;
    std::vector<std::thread> threads;
};

// Names that compare_names holds equal are ordered by their bytes, so their order does not depend
// on how the file system lists them.
int order(const zip_item& a, const zip_item& b) {
    int c = torv::zip::compare_names(a.name, b.name);
    return c != 0 ? c : a.name.compare(b.name);
}

}  // namespace

std::vector<zip_item> folder_items(const std::string& folder) {
    std::vector<zip_item> items;
    std::error_code ec;
    fs::path root = native_path(folder);
    fs::recursive_directory_iterator it(root, ec), end;
    if (ec) throw torv::byte_error("cannot read the folder " + folder + ": " + ec.message());
    // A failed increment makes the iterator the end one, which leaves the loop without an
    // exception; the check after the loop reports it.
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        // Names start below the folder: with "data" as root, "data/a/b.txt" is stored as
        // "a/b.txt".
        fs::path relative = it->path().lexically_relative(root);
        std::string name = utf8_path(relative);
        std::replace(name.begin(), name.end(), '\\', '/');
        if (it->is_directory(ec)) {
            items.push_back({name + "/", std::string()});
        } else if (it->is_regular_file(ec)) {
            items.push_back({name, utf8_path(it->path())});
        } else {
            throw torv::byte_error(utf8_path(it->path()) + " is neither a file nor a folder");
        }
    }
    if (ec) throw torv::byte_error("cannot read the folder " + folder + ": " + ec.message());
    std::sort(items.begin(), items.end(),
              [](const zip_item& a, const zip_item& b) { return order(a, b) < 0; });
    return items;
}

std::uint64_t listed_size(const std::vector<zip_item>& items) {
    std::uint64_t total = 0;
    for (const zip_item& item : items) {
        std::error_code ec;
        if (!item.file.empty()) {
            std::uintmax_t size = fs::file_size(native_path(item.file), ec);
            // A file whose size cannot be had counts as nothing, so the sum may be too low.
            if (!ec) total += size;
        }
    }
    return total;
}

// Words match exactly, in lower case; method stays as it was when the result is false.
bool parse_method(const std::string& word, zip_method& method) {
    if (word == "store")
        method = zip_method::store;
    else if (word == "deflate")
        method = zip_method::deflate;
    else if (word == "zstd")
        method = zip_method::zstd;
    else
        return false;
    return true;
}

std::string level_problem(zip_method method, int level) {
    if (method == zip_method::store) return "--level needs --method deflate or zstd: store does not compress";
    int most = 9;
#ifdef TORV_ZSTD_COMPRESSION
    if (method == zip_method::zstd) most = ZSTD_maxCLevel();
#else
    if (method == zip_method::zstd) most = 22;
#endif
    // 0, which means the default in zip_options, is refused too, so this is to be asked only about
    // a level that was given.
    if (level < 1 || level > most)
        return "--level " + std::to_string(level) + " is outside 1 to " + std::to_string(most) + " for " +
               (method == zip_method::zstd ? "zstd" : "deflate");
    return std::string();
}

bool zstd_available() {
#ifdef TORV_ZSTD_COMPRESSION
    return true;
#else
    return false;
#endif
}

std::string write_zip(std::vector<zip_item> items, const std::string& path, const zip_options& options) {
    std::sort(items.begin(), items.end(),
              [](const zip_item& a, const zip_item& b) { return order(a, b) < 0; });
    if (items.size() > 0xFFFF) throw torv::byte_error("the content holds more than 65535 entries");
    if (options.method == zip_method::zstd && !zstd_available())
        throw torv::byte_error("this build of torv-pack cannot write zstd entries");
    // Opening empties a file already at path, so the checks that need no reading come before it.
    zip_output out(path);
    std::vector<written> done(items.size());
    // Declared after items and so destroyed before it, on an exception too: the workers are joined
    // while the list they read still exists.
    packing_pool pool(items, options);
    // The writer's own, for large files; null means that they are stored.
    std::unique_ptr<compressor> packer = make_compressor(options);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const zip_item& item = items[i];
        written& w = done[i];
        packed_file& packed = pool.take(i);
        const std::uint64_t offset = out.position();
        if (offset >= limit) throw torv::byte_error("the content passes the 4 GB of a package");
        if (packed.whole) {
            w = packed.w;
            // The worker could not know the offset, which depends on the size of all entries
            // before it.
            w.offset = offset;
            out.write(local_header(item, w));
            out.write(packed.bytes.data(), packed.bytes.size());
            pool.release(i);
            continue;
        }
        w.offset = offset;
        if (item.solid) {
            std::error_code ec;
            w.size = fs::file_size(native_path(item.file), ec);
            if (ec) throw torv::byte_error("cannot read " + item.file);
            // The data is complete in memory before the header is written, so this header is final
            // at once.
            const std::string data = compress_solid(item, w.size, options.level, w.crc);
            w.method = torv::zip::method_zstd;
            w.compressed = data.size();
            if (w.size >= limit || w.compressed >= limit)
                throw torv::byte_error("the content passes the 4 GB of a package: " + item.file);
            out.write(local_header(item, w));
            out.write(data);
            continue;
        }
        // Final for a directory. For a large file it only holds the place, with sizes and CRC
        // still 0.
        out.write(local_header(item, w));
        if (item.file.empty()) continue;
        // A large file, compressed as it is read.
        std::uint64_t data_at = out.position();
        // Cheapest test first: the name, then a sample, then the whole file.
        bool compressed = packer && !already_compressed(item.name) && worth_compressing(item) &&
                          copy_compressed(item, *packer, out, w);
        if (!compressed) {
            // Goes back over a failed attempt. What that left beyond the stored bytes is
            // overwritten by later entries or cut by finish.
            out.seek(data_at);
            copy_stored(item, out, w);
        }
        std::uint64_t after = out.position();
        out.seek(w.offset);
        out.write(local_header(item, w));
        // Without this the next entry would be written over this one's data.
        out.seek(after);
    }
    std::uint64_t directory_at = out.position();
    std::string directory;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const zip_item& item = items[i];
        const written& w = done[i];
        put32(directory, 0x02014b50);
        put16(directory, version);  // made by MS-DOS: the attributes are DOS attributes
        // The same record as in the local header, so the two agree.
        put_entry_fields(directory, item, w);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put32(directory, item.file.empty() ? 0x10 : 0);  // FILE_ATTRIBUTE_DIRECTORY
        put32(directory, static_cast<std::uint32_t>(w.offset));
        directory += item.name;
    }
    // The directory's own offset and size must fit 32 bits as well.
    if (directory_at + directory.size() >= limit)
        throw torv::byte_error("the content passes the 4 GB of a package");
    std::string end;
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, static_cast<std::uint32_t>(items.size()));
    put16(end, static_cast<std::uint32_t>(items.size()));
    put32(end, static_cast<std::uint32_t>(directory.size()));
    put32(end, static_cast<std::uint32_t>(directory_at));
    put16(end, 0);
    out.write(directory);
    out.write(end);
    out.finish();
    return directory + end;
}

}  // namespace torv_pack
