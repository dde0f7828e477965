// torv-pack extract: the data of one entry to a file.

#include <cstdio>
#include <string>
#include <vector>

#include "brand.h"
#include "checks.h"
#include "cli.h"
#include "files.h"
#include "package/storage_writer.h"

namespace torv_pack {

// The positional arguments are the package, the index and the output file, in that order.
// Everything that can be refused from them is refused before a file is made.
int extract(const args_t& args) {
    parsed p;
    std::string error;
    if (!parse(args, {}, {"--quiet", "--verbose"}, p, error)) return usage_error(error);
    if (p.positional.size() != 3) return usage_error("extract needs a file, an index and an output file");
    const std::string& index_text = p.positional[1];
    char* end = nullptr;
    unsigned long index = std::strtoul(index_text.c_str(), &end, 10);
    // strtoul by itself would take leading blanks and a sign, and would turn "-1" into a huge
    // number, so the first character must be a digit. The end check refuses "12x". A number too
    // large becomes ULONG_MAX and fails the range check below.
    if (index_text[0] < '0' || index_text[0] > '9' || *end != '\0')
        return usage_error("not an index: " + index_text);
    if (same_file(p.positional[0], p.positional[2]))
        return fail(p.positional[2] + " is the same file as " + p.positional[0] +
                    ": the entry would replace the package it comes from");
    opened_package package;
    if (!open_package(p.positional[0], package, error)) return fail(error);
    if (index >= package.entries.size())
        return fail("no entry " + index_text + " (the storage has " + std::to_string(package.entries.size()) +
                    ")");
    try {
        std::shared_ptr<torv::byte_source> source = package.entry_source(index);
        output_file out(p.positional[2]);
        std::vector<std::uint8_t> buffer(1 << 20);
        // An entry of size 0 skips the loop and still gives an empty output file.
        for (std::uint64_t at = 0; at < source->size();) {
            std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), source->size() - at));
            source->read(at, buffer.data(), n);
            out.write(buffer.data(), n);
            at += n;
        }
        // Reached only when all bytes were written; after an exception the destructor of out
        // removes the temporary file instead.
        out.commit();
    } catch (const torv::byte_error& failure) {
        return fail(failure.description());
    }
    return 0;
}

}  // namespace torv_pack
