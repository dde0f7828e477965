// libFuzzer target: the central directory, the local headers, inflate and zstd
// (streamed and in one piece, which must agree), archives inside entries, and
// the path check, over arbitrary bytes; read once from memory and once as a
// scrambled range inside a larger source (as a nested archive inside the
// package), which must give the same entries and the same outcomes. The path
// check's verdict is held against an oracle: a name it accepts, joined to a
// target and resolved as Windows resolves paths, stays below the target and
// names no device.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "archive/solid_stream.h"
#include "archive/zip_reader.h"

namespace {

// Drops the data, so that large entries cost no memory.
class null_sink final : public torv::zip::sink {
public:
    void write(const std::uint8_t*, std::size_t) override {}
};

std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A component as Windows keeps it: trailing dots and blanks dropped.
std::string as_kept(std::string part) {
    while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
    return part;
}

bool oracle_device(const std::string& kept) {
    std::string base = lower_ascii(kept.substr(0, kept.find('.')));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    if (base == "con" || base == "prn" || base == "aux" || base == "nul" || base == "conin$" ||
        base == "conout$")
        return true;
    if (base.rfind("com", 0) != 0 && base.rfind("lpt", 0) != 0) return false;
    const std::string rest = base.substr(3);
    return (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') || rest == "\xC2\xB9" ||
           rest == "\xC2\xB2" || rest == "\xC2\xB3";
}

// True when the name, below a target directory, stays below it.
bool oracle_stays_inside(const std::string& name) {
    if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
    for (char c : name) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == ':') return false;
    }
    long depth = 0;
    std::size_t begin = 0;
    while (begin <= name.size()) {
        std::size_t end = name.find_first_of("/\\", begin);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(begin, end - begin);
        begin = end + 1;
        const std::string kept = as_kept(part);
        if (kept.empty()) {
            // "." stays, ".." (also ". ." or "...") climbs one level.
            if (part.find("..") != std::string::npos && --depth < 0) return false;
            continue;
        }
        if (oracle_device(kept)) return false;
        ++depth;
    }
    return true;
}

void check_path_rule(const std::string& name) {
    if (torv::zip::unsafe_path_reason(name).empty() && !oracle_stays_inside(name)) std::abort();
}

// Takes the pieces of a solid archive and keeps nothing.
class null_receiver final : public torv::zip::solid_receiver {
public:
    std::vector<std::uint8_t> buffer(std::size_t n) override { return std::vector<std::uint8_t>(n); }
    void piece(std::size_t, std::vector<std::uint8_t>&&, bool) override {}
};

// A solid archive's one pass (its blocks in reverse order, as lanes may
// finish them): when it succeeds, the archive that the entry's data decodes
// to reads cleanly the ordinary way too, entry for entry.
std::string solid_outcome(torv::zip::source& source, const torv::zip::archive& archive, std::uint32_t index) {
    const torv::zip::entry& e = archive.at(index);
    std::uint64_t start = 0;
    try {
        start = archive.data_start(index);
    } catch (const torv::zip::error&) {
        return std::string();
    }
    if (e.method != torv::zip::method_zstd || !torv::zip::solid_archive::starts_solid(source, start, e.compressed_size))
        return std::string();
    try {
        torv::zip::solid_archive solid(source, start, e.compressed_size);
        null_receiver out;
        for (std::size_t b = solid.blocks(); b-- > 0;) solid.decode(out, b);
        if (e.uncompressed_size <= (1u << 20)) {
            torv::zip::memory_sink whole;
            archive.extract(index, whole);
            torv::zip::memory_source inner(whole.bytes().data(), whole.bytes().size());
            torv::zip::archive plain(inner);
            if (plain.count() != solid.directory().count()) std::abort();
            torv::zip::memory_sink ignored;
            for (std::uint32_t i = 0; i < plain.count(); ++i) plain.extract(i, ignored);
        }
        return "solid ok\n";
    } catch (const torv::zip::error& failure) {
        return "solid: " + failure.description() + '\n';
    }
}

// What reading every entry gives: the names, the CRCs computed, and the
// errors, in order; an entry that is itself an archive (a nested one, or a
// solid one: stored files inside one zstd entry) is read the same way, once,
// and a solid one in one pass as well.
std::string outcome(torv::zip::source& source, bool nested = false) {
    std::string result;
    try {
        torv::zip::archive archive(source);
        std::uint32_t found = 0;
        if (archive.count() > 0) archive.find(archive.at(archive.count() - 1).name, found);
        const std::uint32_t count = archive.count();
        // An archive that opened has no two files of one name.
        for (std::uint32_t a = 0; a < count && a < 64; ++a)
            for (std::uint32_t b = a + 1; b < count && b < 64; ++b)
                if (torv::zip::compare_names(archive.at(a).name, archive.at(b).name) == 0 &&
                    !(archive.at(a).is_directory() && archive.at(b).is_directory()))
                    std::abort();
        for (std::uint32_t index : archive.sorted_index()) {
            check_path_rule(archive.at(index).name);
            archive.at(index).dos_attributes();
            result += archive.at(index).name + '\n';
            const torv::zip::entry& e = archive.at(index);
            result += solid_outcome(source, archive, index);
            if (e.uncompressed_size > (1u << 20)) {
                null_sink out;
                try {
                    archive.extract(index, out);
                    result += "ok\n";
                } catch (const torv::zip::error& failure) {
                    result += failure.description() + '\n';
                }
                continue;
            }
            // Streamed and in one piece: the same bytes, or the same error.
            torv::zip::memory_sink streamed;
            std::string first, second;
            try {
                archive.extract(index, streamed);
                first = "ok\n";
            } catch (const torv::zip::error& failure) {
                first = failure.description() + '\n';
            }
            std::vector<std::uint8_t> whole(static_cast<std::size_t>(e.uncompressed_size));
            try {
                archive.extract_into(index, whole.data());
                second = "ok\n";
            } catch (const torv::zip::error& failure) {
                second = failure.description() + '\n';
            }
            if (first != second || (first == "ok\n" && whole != streamed.bytes())) std::abort();
            result += first;
            if (!nested && first == "ok\n" && whole.size() >= 22 && whole[0] == 'P' && whole[1] == 'K') {
                torv::zip::memory_source inner(whole.data(), whole.size());
                result += "[" + outcome(inner, true) + "]\n";
            }
        }
    } catch (const torv::zip::error& failure) {
        result += failure.description();
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The bytes as one name, too: the rule sees far more names that way.
    check_path_rule(std::string(reinterpret_cast<const char*>(data), size < 512 ? size : 512));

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
