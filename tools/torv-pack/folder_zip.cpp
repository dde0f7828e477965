#include "folder_zip.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "archive/zip_reader.h"
#include "files.h"

namespace torv_pack {
namespace fs = std::filesystem;
namespace {

constexpr std::uint16_t fixed_date = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr std::uint16_t fixed_time = 0;
constexpr std::uint16_t version = 20;
constexpr std::uint16_t flag_utf8 = 0x0800;
constexpr std::uint32_t limit = std::numeric_limits<std::uint32_t>::max();

// Formats that deflate cannot shrink: stored, which also lets the stub
// read a nested archive in place.
bool already_compressed(const std::string& name) {
    static const char* const extensions[] = {".zip",  ".png", ".jpg",  ".jpeg", ".gif",  ".gz",  ".tgz",
                                             ".bz2",  ".xz",  ".7z",   ".cab",  ".rar",  ".mp3", ".mp4",
                                             ".webp", ".jar", ".docx", ".xlsx", ".pptx", ".msi", ".torv.zip"};
    std::string lower = name;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const char* e : extensions) {
        std::size_t n = std::strlen(e);
        if (lower.size() > n && lower.compare(lower.size() - n, n, e) == 0) return true;
    }
    return false;
}

void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

bool is_ascii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

struct written {
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
};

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
    void seek(std::uint64_t offset) {
        out.seekp(static_cast<std::streamoff>(offset));
        at = offset;
    }
    std::uint64_t position() const { return at; }
    // Closes and cuts what a rewritten entry left behind.
    void finish() {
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
    put16(h, version);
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

std::string local_header(const zip_item& item, const written& w) {
    std::string h;
    put32(h, 0x04034b50);
    put_entry_fields(h, item, w);
    h += item.name;
    return h;
}

// Copies the file as it is; its CRC and size into w.
void copy_stored(const zip_item& item, zip_output& out, written& w) {
    std::ifstream in(native_path(item.file), std::ios::binary);
    if (!in) throw torv::byte_error("cannot read " + item.file);
    std::vector<char> buffer(1 << 16);
    w.method = 0;
    w.crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    w.size = 0;
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        std::size_t n = static_cast<std::size_t>(in.gcount());
        if (n == 0) break;
        w.crc = static_cast<std::uint32_t>(
            crc32(w.crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n)));
        w.size += n;
        out.write(buffer.data(), n);
        if (w.size >= limit) throw torv::byte_error("the content passes the 4 GB of a package: " + item.file);
    }
    if (in.bad()) throw torv::byte_error("cannot read " + item.file);
    w.compressed = w.size;
}

// Whether the file's first bytes deflate to less than 97 %: random or
// already compressed data is stored at once instead of deflated in vain.
bool worth_deflating(const zip_item& item) {
    std::ifstream in(native_path(item.file), std::ios::binary);
    std::vector<unsigned char> sample(1 << 18);
    in.read(reinterpret_cast<char*>(sample.data()), static_cast<std::streamsize>(sample.size()));
    uLong n = static_cast<uLong>(in.gcount());
    if (n == 0) return false;
    std::vector<unsigned char> packed(compressBound(n));
    uLongf size = static_cast<uLongf>(packed.size());
    if (compress2(packed.data(), &size, sample.data(), n, Z_DEFAULT_COMPRESSION) != Z_OK) return true;
    return size < n - n / 32;
}

// Deflates the file (raw deflate, zlib's default level); false when that
// did not make it smaller.
bool copy_deflated(const zip_item& item, zip_output& out, written& w) {
    std::ifstream in(native_path(item.file), std::ios::binary);
    if (!in) throw torv::byte_error("cannot read " + item.file);
    z_stream z = {};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw torv::byte_error("cannot start deflating");
    struct ender {
        z_stream* z;
        ~ender() { deflateEnd(z); }
    } end_guard{&z};
    std::vector<unsigned char> input(1 << 16), output(1 << 16);
    w.method = 8;
    w.crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    w.size = 0;
    w.compressed = 0;
    int flush = Z_NO_FLUSH;
    do {
        in.read(reinterpret_cast<char*>(input.data()), static_cast<std::streamsize>(input.size()));
        std::size_t n = static_cast<std::size_t>(in.gcount());
        if (in.bad()) throw torv::byte_error("cannot read " + item.file);
        w.crc = static_cast<std::uint32_t>(crc32(w.crc, input.data(), static_cast<uInt>(n)));
        w.size += n;
        flush = n < input.size() ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = input.data();
        z.avail_in = static_cast<uInt>(n);
        do {
            z.next_out = output.data();
            z.avail_out = static_cast<uInt>(output.size());
            deflate(&z, flush);
            std::size_t made = output.size() - z.avail_out;
            out.write(output.data(), made);
            w.compressed += made;
        } while (z.avail_out == 0);
        if (w.size >= limit || w.compressed >= limit)
            throw torv::byte_error("the content passes the 4 GB of a package: " + item.file);
    } while (flush != Z_FINISH);
    return w.compressed < w.size;
}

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
    for (; it != end; it.increment(ec)) {
        if (ec) break;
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
            if (!ec) total += size;
        }
    }
    return total;
}

void write_zip(std::vector<zip_item> items, const std::string& path) {
    std::sort(items.begin(), items.end(),
              [](const zip_item& a, const zip_item& b) { return order(a, b) < 0; });
    if (items.size() > 0xFFFF) throw torv::byte_error("the content holds more than 65535 entries");
    zip_output out(path);
    std::vector<written> done(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const zip_item& item = items[i];
        written& w = done[i];
        w.offset = out.position();
        if (w.offset >= limit) throw torv::byte_error("the content passes the 4 GB of a package");
        out.write(local_header(item, w));
        if (item.file.empty()) continue;
        std::uint64_t data_at = out.position();
        bool deflated =
            !already_compressed(item.name) && worth_deflating(item) && copy_deflated(item, out, w);
        if (!deflated) {
            out.seek(data_at);
            copy_stored(item, out, w);
        }
        std::uint64_t after = out.position();
        out.seek(w.offset);
        out.write(local_header(item, w));
        out.seek(after);
    }
    std::uint64_t directory_at = out.position();
    std::string directory;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const zip_item& item = items[i];
        const written& w = done[i];
        put32(directory, 0x02014b50);
        put16(directory, version);  // made by MS-DOS: the attributes are DOS attributes
        put_entry_fields(directory, item, w);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put32(directory, item.file.empty() ? 0x10 : 0);  // FILE_ATTRIBUTE_DIRECTORY
        put32(directory, static_cast<std::uint32_t>(w.offset));
        directory += item.name;
    }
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
}

}  // namespace torv_pack
