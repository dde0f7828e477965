/*
 * Turns the directory at the end of a ZIP archive into a list of entries in memory, and holds the
 * rules for their names. Construction does all the parsing: it finds the end record, takes the
 * ZIP64 values when there are any, reads the central directory in one piece and refuses names that
 * clash. Lookup, sorting and size totals then work on that list without reading the archive again.
 * Entry data stays untouched, and the test for paths that must not be extracted is a separate
 * call, check_entry_path.
 */
#include "archive/zip_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "archive/file_names.h"
#include "archive/zip_records.h"

namespace torv {
namespace zip {
namespace {

// The upper half of code page 437, the encoding of names without the UTF-8 flag.
const std::uint16_t cp437_high[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Bytes below 0x80 are kept, control characters included, so the later name checks still see them.
// The table's values fit 16 bits, so three bytes are the longest form: 0x81 becomes U+00FC and is
// written C3 BC, 0xB0 becomes U+2591 and is written E2 96 91.
std::string cp437_to_utf8(const std::uint8_t* text, std::size_t n) {
    std::string result;
    result.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t c = text[i] < 0x80 ? text[i] : cp437_high[text[i] - 0x80];
        if (c < 0x80) {
            result += static_cast<char>(c);
        } else if (c < 0x800) {
            result += static_cast<char>(0xC0 | (c >> 6));
            result += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            result += static_cast<char>(0xE0 | (c >> 12));
            result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return result;
}

// Folds ASCII letters and the separator only. Bytes of multi-byte UTF-8 characters are 0x80 or
// above and pass unchanged, so accented letters still differ by case.
char fold(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    if (c == '\\') return '/';
    return c;
}

// Reads the 64-bit values of a ZIP64 extra field for the fields that are saturated.
void apply_zip64_extra(reader& extra, entry& e, bool size_saturated, bool compressed_saturated,
                       bool offset_saturated) {
    // The field holds values just for the saturated header fields, packed in this fixed order.
    // When the offset alone is saturated, the first 8 bytes are the offset, so reading a value
    // that was not saturated would shift the rest.
    if (size_saturated) e.uncompressed_size = extra.u64();
    if (compressed_saturated) e.compressed_size = extra.u64();
    if (offset_saturated) e.local_header_offset = extra.u64();
}

}  // namespace

// Names flagged as UTF-8 are copied byte for byte, without a check that they are valid UTF-8.
std::string stored_name(const std::uint8_t* raw, std::size_t n, std::uint16_t flags) {
    return (flags & flag_utf8) != 0 ? std::string(reinterpret_cast<const char*>(raw), n)
                                    : cp437_to_utf8(raw, n);
}

// The name alone decides, by a trailing separator of either kind; the attributes are not
// consulted.
bool entry::is_directory() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

std::uint32_t entry::dos_attributes() const {
    constexpr std::uint32_t read_only = 0x01, directory = 0x10;
    // Keeps read-only, hidden, system, directory and archive, and drops the volume label bit 0x08.
    std::uint32_t attributes = external_attributes & 0x37;
    // Unix: permission bits in the upper half; no owner write bit means read-only.
    if ((version_made_by >> 8) == 3) {
        std::uint32_t mode = external_attributes >> 16;
        // A zero mode means that no permissions were recorded, not that none were granted. Mode
        // 0100444 lacks 0200 and yields read-only; 0040755 yields the directory bit from the next
        // test.
        if (mode != 0 && (mode & 0200) == 0) attributes |= read_only;
        if ((mode & 0170000) == 0040000) attributes |= directory;
    }
    if (is_directory()) attributes |= directory;
    return attributes;
}

// An archive object exists only once its whole directory has been read and checked; anything wrong
// throws from here.
archive::archive(source& data) : data(data) { read_directory(); }

// Works from the end of the archive towards its directory. Each position and size is checked
// against the space before the record that gave it, before anything is read or allocated by it.
void archive::read_directory() {
    const std::uint64_t total = data.size();
    if (total < end_size) throw error("not a ZIP archive: no end of central directory");

    // The end record lies within the last 64 KiB + 22 bytes (its comment).
    const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(total, 0xFFFF + end_size));
    std::vector<std::uint8_t> tail(tail_size);
    const std::uint64_t tail_start = total - tail_size;
    data.read(tail_start, tail.data(), tail_size);
    std::size_t end_at = tail_size;
    // Searches backwards, starting at the last place where a whole record fits: in a 100-byte
    // archive that is 78. The comment length must fit too, which passes over most chance
    // signatures inside a comment; bytes after the comment are tolerated. end_at keeps the value
    // tail_size when nothing is found.
    for (std::size_t i = tail_size - end_size + 1; i-- > 0;) {
        if (read_u32(&tail[i]) != end_signature) continue;
        std::size_t comment = tail[i + 20] | (tail[i + 21] << 8);
        if (i + end_size + comment <= tail_size) {
            end_at = i;
            break;
        }
    }
    if (end_at == tail_size) throw error("not a ZIP archive: no end of central directory");

    reader end(&tail[end_at], end_size);
    end.skip(4);
    std::uint32_t disk = end.u16();
    std::uint32_t directory_disk = end.u16();
    std::uint64_t count_on_disk = end.u16();
    std::uint64_t count = end.u16();
    std::uint64_t directory_size = end.u32();
    std::uint64_t directory_offset = end.u32();
    const std::uint64_t end_position = tail_start + end_at;

    // A ZIP64 locator right before the end record points to the ZIP64 end record.
    if (end_position >= zip64_locator_size) {
        std::uint8_t locator_bytes[zip64_locator_size];
        data.read(end_position - zip64_locator_size, locator_bytes, zip64_locator_size);
        reader locator(locator_bytes, zip64_locator_size);
        // Without this signature the archive is taken as plain ZIP, and the values of the end
        // record stand.
        if (locator.u32() == zip64_locator_signature) {
            locator.skip(4);
            std::uint64_t zip64_end_position = locator.u64();
            // The ZIP64 record must lie wholly before the locator. The first test keeps the
            // subtraction in the second from wrapping: with the end record at 1000 and the 20-byte
            // locator at 980, the 56-byte record may start at 924 at the latest.
            if (zip64_end_position > end_position - zip64_locator_size ||
                end_position - zip64_locator_size - zip64_end_position < zip64_end_size)
                throw error("damaged archive: bad ZIP64 end of central directory locator");
            std::uint8_t zip64_bytes[zip64_end_size];
            data.read(zip64_end_position, zip64_bytes, zip64_end_size);
            reader zip64(zip64_bytes, zip64_end_size);
            if (zip64.u32() != zip64_end_signature)
                throw error("damaged archive: no ZIP64 end of central directory");
            zip64.skip(8 + 2 + 2);
            // From here on the ZIP64 values replace those of the end record altogether, not just
            // the saturated ones.
            disk = zip64.u32();
            directory_disk = zip64.u32();
            count_on_disk = zip64.u64();
            count = zip64.u64();
            directory_size = zip64.u64();
            directory_offset = zip64.u64();
        }
    }

    if (disk != 0 || directory_disk != 0 || count_on_disk != count)
        throw error("unsupported archive: spans more than one disk");
    // Compared by subtraction, since offset + size could wrap with 64-bit values from the archive.
    if (directory_offset > end_position || directory_size > end_position - directory_offset)
        throw error("damaged archive: central directory outside the archive");
    // Entries are indexed with 32 bits, and the directory has to fit one buffer.
    if (count > std::numeric_limits<std::uint32_t>::max() ||
        directory_size > std::numeric_limits<std::size_t>::max())
        throw error("unsupported archive: central directory too large");
    // A record takes at least 46 bytes, so a directory of 460 bytes can hold 10 entries at most.
    // This also bounds the reserve below by the directory's real size, and dividing avoids an
    // overflow of count times size.
    if (count > directory_size / central_header_size)
        throw error("damaged archive: central directory too small for its entry count");

    std::vector<std::uint8_t> directory(static_cast<std::size_t>(directory_size));
    data.read(directory_offset, directory.data(), directory.size());
    reader records(directory.data(), directory.size());
    entries.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!records.has(central_header_size) || records.u32() != central_header_signature)
            throw error("damaged archive: bad central directory record " + std::to_string(i));
        entry e;
        e.version_made_by = records.u16();
        records.skip(2);
        e.flags = records.u16();
        e.method = records.u16();
        e.dos_time = records.u16();
        e.dos_date = records.u16();
        e.crc = records.u32();
        e.compressed_size = records.u32();
        e.uncompressed_size = records.u32();
        std::size_t name_size = records.u16();
        std::size_t extra_size = records.u16();
        std::size_t comment_size = records.u16();
        std::uint16_t start_disk = records.u16();
        records.skip(2);
        e.external_attributes = records.u32();
        e.local_header_offset = records.u32();
        // Points into the directory buffer, which outlives the loop. Name, extra field and comment
        // follow the fixed part in this order, so all three must be consumed to reach the next
        // record.
        const std::uint8_t* raw_name = records.bytes(name_size);
        reader extra(records.bytes(extra_size), extra_size);
        records.skip(comment_size);

        e.name = stored_name(raw_name, name_size, e.flags);
        // Noted before the extra field is applied, because that overwrites the very values tested
        // here.
        const bool size_saturated = e.uncompressed_size == 0xFFFFFFFF;
        const bool compressed_saturated = e.compressed_size == 0xFFFFFFFF;
        const bool offset_saturated = e.local_header_offset == 0xFFFFFFFF;
        bool zip64_found = false;
        while (extra.has(4)) {
            std::uint16_t id = extra.u16();
            std::size_t size = extra.u16();
            if (!extra.has(size)) break;  // trailing padding some writers leave
            reader field(extra.bytes(size), size);
            // The first ZIP64 field counts and later ones are ignored; fields with other ids are
            // stepped over by their size.
            if (id == zip64_extra_id && !zip64_found) {
                zip64_found = true;
                apply_zip64_extra(field, e, size_saturated, compressed_saturated, offset_saturated);
            }
        }
        if ((size_saturated || compressed_saturated || offset_saturated) && !zip64_found)
            throw error("damaged archive: ZIP64 sizes missing for " + e.name);
        // 0xFFFF is the saturated form of the disk number and is let through; the ZIP64 value
        // behind it is not read.
        if (start_disk != 0 && start_disk != 0xFFFF)
            throw error("unsupported archive: spans more than one disk");
        entries.push_back(std::move(e));
    }
    // Before anything is extracted: one of two such entries would silently
    // replace the other, and a lookup by name could answer with either.
    check_unique_names(entries);
}

// A linear search that ignores ASCII case and the kind of separator. The first match in directory
// order wins; without one, index keeps its old value.
bool archive::find(const std::string& name, std::uint32_t& index) const {
    for (std::uint32_t i = 0; i < count(); ++i) {
        if (compare_names(entries[i].name, name) == 0) {
            index = i;
            return true;
        }
    }
    return false;
}

// Sorts positions rather than entries, so the results work directly with at(). Being stable, it
// leaves entries whose names compare equal in directory order.
std::vector<std::uint32_t> archive::sorted_index() const {
    std::vector<std::uint32_t> order(entries.size());
    for (std::uint32_t i = 0; i < count(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
        return compare_names(entries[a].name, entries[b].name) < 0;
    });
    return order;
}

std::uint64_t declared_size(const archive& zip, std::uint64_t extra) {
    const std::uint64_t most = ~std::uint64_t{0};
    std::uint64_t sum = extra;
    for (std::uint32_t i = 0; i < zip.count(); ++i) {
        const entry& e = zip.at(i);
        if (e.is_directory()) continue;
        // Sums stop at the largest 64-bit value instead of wrapping to a small one, so absurd
        // declared sizes still look too large for a disk. The room left, most - sum, is compared
        // first, as the addition itself could overflow.
        sum = e.uncompressed_size > most - sum ? most : sum + e.uncompressed_size;
    }
    return sum;
}

// Compares folded bytes as unsigned, so UTF-8 characters beyond ASCII sort after it. "Data\B.txt"
// against "data/a.txt" gives 1, because b follows a; a name that is the beginning of another sorts
// first.
int compare_names(const std::string& a, const std::string& b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(fold(a[i]));
        unsigned char y = static_cast<unsigned char>(fold(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The cast matters: where char is signed, UTF-8 bytes from 0x80 up would be negative and count as
// control characters.
bool has_control_character(const std::string& name) {
    // A NUL ends the name for every system call while the check above it
    // would read on; the other control characters are no valid file names.
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
}

// Expects a single path part, already without extension and trailing spaces, as unsafe_path_reason
// prepares it. Only whole names match: "com1" does, while "com", "com0" and "com10" do not.
bool is_device_name(const std::string& base) {
    static const char* const devices[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
    std::string folded = base;
    for (char& c : folded) c = fold(c);
    for (const char* device : devices)
        if (folded == device) return true;
    if (folded.size() < 4 || (folded.compare(0, 3, "com") != 0 && folded.compare(0, 3, "lpt") != 0))
        return false;
    const std::string number = folded.substr(3);
    // COM1 to COM9, and COM¹ to COM³ (superscript digits, UTF-8), likewise LPT.
    if (number.size() == 1) return number[0] >= '1' && number[0] <= '9';
    return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

// Counts what the name will take in UTF-16 without converting it, assuming valid UTF-8. C3 A9
// counts 1, and the four bytes F0 9F 98 80 count 2, once as a lead byte and once for the surrogate
// pair.
std::size_t utf16_length(const std::string& name) {
    std::size_t units = 0;
    for (char c : name) {
        unsigned char byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) ++units;  // a lead byte or ASCII
        if (byte >= 0xF0) ++units;           // beyond the BMP: a surrogate pair
    }
    return units;
}

// Returns the first reason found, or an empty string when there is none. Tests of the whole name
// come first; the empty test must precede the look at name[0].
std::string unsafe_path_reason(const std::string& name) {
    if (name.empty()) return "empty path";
    if (has_control_character(name)) return "control character";
    if (utf16_length(name) > max_path_length) return "longer than the system's path limit";
    if (name[0] == '/' || name[0] == '\\') return "absolute path";
    // A colon is refused anywhere, which covers both "C:x" and "file.txt:stream".
    if (name.find(':') != std::string::npos) return "drive or stream name";
    std::size_t begin = 0;
    // With <= the empty part after a trailing separator is visited too, and begin = end + 1 then
    // ends the loop. Empty parts and "." pass.
    while (begin <= name.size()) {
        std::size_t end = name.find_first_of("/\\", begin);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(begin, end - begin);
        begin = end + 1;
        // Windows drops trailing dots and spaces: ".. " and "..." mean "..".
        std::string trimmed = part;
        while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' ')) trimmed.pop_back();
        // ".. " is trimmed to nothing and contains "..", so it is refused, while "..a" keeps its
        // letter and passes.
        if (trimmed.empty() && part.find("..") != std::string::npos) return "parent directory";
        // Device names count with any extension ("nul.txt").
        std::string base = trimmed.substr(0, trimmed.find('.'));
        while (!base.empty() && base.back() == ' ') base.pop_back();
        // Spaces before the extension are dropped as well, so "nul .txt" arrives here as "nul".
        if (is_device_name(base)) return "device name";
    }
    return std::string();
}

void check_entry_path(const std::string& name) {
    std::string reason = unsafe_path_reason(name);
    if (!reason.empty()) throw error("unsafe path in archive (" + reason + "): " + name);
}

// Compares by file_system_key rather than compare_names. Sorting the keys brings clashes together,
// so one pass replaces comparing every pair; the stable sort makes the error name the two entries
// in directory order.
void check_unique_names(const std::vector<entry>& entries) {
    std::vector<std::u16string> keys;
    keys.reserve(entries.size());
    for (const entry& e : entries) keys.push_back(file_system_key(e.name));
    std::vector<std::uint32_t> order(entries.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&keys](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
    // Equal names lie next to each other in that order. Directory entries
    // of one name all make the same directory; a file among them is
    // ambiguous.
    for (std::size_t i = 1; i < order.size(); ++i) {
        const entry& first = entries[order[i - 1]];
        const entry& second = entries[order[i]];
        // Neighbours suffice: a file in a run of equal keys has at least one neighbour in that
        // run. For directory, directory, file the first pair passes and the second throws.
        if (keys[order[i - 1]] == keys[order[i]] && !(first.is_directory() && second.is_directory()))
            throw error("damaged archive: the entries " + first.name + " and " + second.name +
                        " name the same file");
    }
}

}  // namespace zip
}  // namespace torv
