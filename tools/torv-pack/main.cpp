// torv-pack: writes the embedded storage (meta.xml and an optional content
// archive) into the certificate table of a signed torv stub, and lists or
// extracts the entries of a packed file.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "package/storage_writer.h"

namespace {

using torv::storage::entry;

const char usage[] =
    "usage:\n"
    "  torv-pack pack --stub STUB.exe --meta META.xml [--content CONTENT.zip] -o OUT.exe\n"
    "  torv-pack list PACKED.exe\n"
    "  torv-pack extract PACKED.exe INDEX FILE\n"
    "  torv-pack --help\n"
    "\n"
    "pack     writes meta.xml (entry 0) and the content archive (entry 1) into the\n"
    "         certificate table of the signed stub; the signature stays valid.\n"
    "         A storage already in the stub is replaced.\n"
    "list     prints one line per entry: index, size, name.\n"
    "extract  writes the data of entry INDEX to FILE.\n";

int fail(const std::string& message) {
    std::fprintf(stderr, "torv-pack: %s\n", message.c_str());
    return 1;
}

int usage_error(const std::string& message) {
    std::fprintf(stderr, "torv-pack: %s\n\n%s", message.c_str(), usage);
    return 2;
}

bool read_file(const std::string& path, std::vector<std::uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    return static_cast<bool>(out);
}

// A file read in pieces: a content archive may be larger than memory.
class file_reader final : public torv::byte_source {
public:
    explicit file_reader(const std::string& path) : in(path, std::ios::binary) {
        if (!in || !in.seekg(0, std::ios::end)) throw torv::byte_error("cannot read " + path);
        length = static_cast<std::uint64_t>(in.tellg());
    }
    std::uint64_t size() const override { return length; }
    void read(std::uint64_t offset, void* buffer, std::size_t n) override {
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(static_cast<char*>(buffer), static_cast<std::streamsize>(n));
        if (!in || static_cast<std::size_t>(in.gcount()) != n) throw torv::byte_error("cannot read the input");
    }

private:
    std::ifstream in;
    std::uint64_t length = 0;
};

class file_writer final : public torv::storage::byte_writer {
public:
    explicit file_writer(const std::string& path) : path(path), out(path, std::ios::binary | std::ios::trunc) {
        if (!out) throw torv::byte_error("cannot write " + path);
    }
    void write(const std::uint8_t* data, std::size_t n) override {
        if (!out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n)))
            throw torv::byte_error("cannot write " + path);
    }
    void write_at(std::uint64_t offset, const std::uint8_t* data, std::size_t n) override {
        std::streampos end = out.tellp();
        out.seekp(static_cast<std::streamoff>(offset));
        write(data, n);
        out.seekp(end);
    }
    void close() {
        out.close();
        if (!out) throw torv::byte_error("cannot write " + path);
    }

private:
    std::string path;
    std::ofstream out;
};

std::string base_name(const std::string& path) {
    std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int pack(int argc, char** argv) {
    std::string stub_path, meta_path, content_path, out_path;
    bool have_content = false;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        std::string* target = arg == "--stub"      ? &stub_path
                              : arg == "--meta"    ? &meta_path
                              : arg == "--content" ? &content_path
                              : arg == "-o"        ? &out_path
                                                   : nullptr;
        if (target == nullptr) return usage_error("unknown argument for pack: " + arg);
        if (i + 1 >= argc) return usage_error(arg + " needs a value");
        if (!target->empty()) return usage_error(arg + " given twice");
        *target = argv[++i];
        if (target->empty()) return usage_error(arg + " needs a non-empty value");
        if (target == &content_path) have_content = true;
    }
    if (stub_path.empty() || meta_path.empty() || out_path.empty())
        return usage_error("pack needs --stub, --meta and -o");

    std::vector<std::uint8_t> stub;
    if (!read_file(stub_path, stub)) return fail("cannot read the stub " + stub_path);
    std::vector<std::uint8_t> meta;
    if (!read_file(meta_path, meta)) return fail("cannot read the meta description " + meta_path);
    // The reader takes an entry of size 0 as reaching to the end of the
    // payload, so an empty entry would swallow the ones after it.
    if (meta.empty()) return fail("the meta description " + meta_path + " is empty");
    std::vector<std::u16string> names = {u"meta.xml"};
    std::vector<std::uint64_t> sizes = {meta.size()};
    // The content archive is read in pieces while the package is written,
    // so that a package of any size is built in little memory.
    std::unique_ptr<file_reader> content;
    if (have_content) {
        try {
            content.reset(new file_reader(content_path));
        } catch (const torv::byte_error&) {
            return fail("cannot read the content archive " + content_path);
        }
        if (content->size() == 0) return fail("the content archive " + content_path + " is empty");
        names.push_back(torv::storage::utf16_from_utf8(base_name(content_path)));
        sizes.push_back(content->size());
    }

    std::string error;
    std::vector<std::uint8_t> directory = torv::storage::compose_directory(names, sizes, error);
    if (directory.empty()) return fail(error);
    torv::memory_source directory_bytes(directory.data(), directory.size());
    torv::memory_source meta_bytes(meta.data(), meta.size());
    std::vector<torv::byte_source*> payload = {&directory_bytes, &meta_bytes};
    if (content) payload.push_back(content.get());
    try {
        file_writer out(out_path);
        if (!torv::storage::pack_to(stub, payload, out, error)) {
            std::remove(out_path.c_str());
            return fail(stub_path + ": " + error);
        }
        out.close();
    } catch (const torv::byte_error& failure) {
        std::remove(out_path.c_str());
        return fail(failure.description());
    }
    return 0;
}

bool load_entries(const std::string& path, std::vector<std::uint8_t>& payload, std::vector<entry>& entries,
                  std::string& error) {
    std::vector<std::uint8_t> file;
    if (!read_file(path, file)) {
        error = "cannot read " + path;
        return false;
    }
    if (!torv::storage::read_entries(file, payload, entries, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

int list(int argc, char** argv) {
    if (argc != 3) return usage_error("list needs exactly one file");
    std::vector<std::uint8_t> payload;
    std::vector<entry> entries;
    std::string error;
    if (!load_entries(argv[2], payload, entries, error)) return fail(error);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::uint32_t size = entries[i].size == 0
                                 ? static_cast<std::uint32_t>(payload.size() - entries[i].offset)
                                 : entries[i].size;
        std::printf("%zu %u %s\n", i, size, torv::storage::utf8_from_utf16(entries[i].name).c_str());
    }
    return 0;
}

int extract(int argc, char** argv) {
    if (argc != 5) return usage_error("extract needs a file, an index and an output file");
    char* end = nullptr;
    unsigned long index = std::strtoul(argv[3], &end, 10);
    if (argv[3][0] < '0' || argv[3][0] > '9' || *end != '\0')
        return usage_error(std::string("not an index: ") + argv[3]);
    std::vector<std::uint8_t> payload;
    std::vector<entry> entries;
    std::string error;
    if (!load_entries(argv[2], payload, entries, error)) return fail(error);
    if (index >= entries.size())
        return fail("no entry " + std::string(argv[3]) + " (the storage has " +
                    std::to_string(entries.size()) + ")");
    const entry& e = entries[index];
    std::size_t size = e.size == 0 ? payload.size() - e.offset : e.size;
    if (!write_file(argv[4], payload.data() + e.offset, size))
        return fail(std::string("cannot write ") + argv[4]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(usage, stdout);
            return 0;
        }
    }
    if (argc < 2) return usage_error("no command given");
    std::string command = argv[1];
    if (command == "pack") return pack(argc, argv);
    if (command == "list") return list(argc, argv);
    if (command == "extract") return extract(argc, argv);
    return usage_error("unknown command: " + command);
}
