#pragma once

// What the stub will do with a package, checked on the maker's machine:
// meta.xml, the message catalogs, the splash picture, the content archive
// and every nested archive, read with the stub's own ZIP reader and rules.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bytes/byte_source.h"
#include "bytes/sha256.h"

namespace pugi {
class xml_node;
}

namespace torv_pack {

struct finding {
    bool error;         // else a warning
    std::string where;  // the file, and the entry inside it
    std::string text;
};

class report {
public:
    void error(const std::string& where, const std::string& text) { list.push_back({true, where, text}); }
    void warning(const std::string& where, const std::string& text) { list.push_back({false, where, text}); }
    const std::vector<finding>& items() const { return list; }
    // Errors stop a pack; with strict, warnings do as well.
    bool failed(bool strict) const;

private:
    std::vector<finding> list;
};

// A file of a nested archive that the stub starts (setup.exe) or loads (a
// plug-in file), whose signature matches its bytes.
struct started_file {
    std::string where;  // the archive that holds it
    std::string name;   // its entry name
    bool plugin = false;
    bool signer_known = false;
    torv::sha256_digest signer{};  // the leaf certificate's SHA-256
};

// Facts the checks found that the caller needs afterwards.
struct package_facts {
    bool delivers_setup = false;  // a nested archive holds setup.exe
    bool same_signer = false;     // meta.xml has <same-signer/>
    bool titled = false;          // meta.xml has a <title> with text
    std::vector<started_file> started;
    // The message names the shipped catalogs give per locale, and where the
    // first catalog of each locale was found.
    std::map<unsigned long, std::set<std::string>> catalog_names;
    std::map<unsigned long, std::string> catalog_where;
};

// " at line N" for a node of the XML text (empty when its place is unknown).
std::string at_line(const std::vector<std::uint8_t>& text, const pugi::xml_node& node);
// Edits (a letter added, dropped or changed, case aside) between two names:
// how "did you mean" finds the name meant.
std::size_t name_distance(const std::string& a, const std::string& b);
// The keys of the stub's texts that each shipped catalog's locale lacks
// (they show in English there); warnings, one per locale.
void check_catalog_keys(const package_facts& facts, report& out);
// A package without <title> whose stub carries no product name of the
// maker's calls its window and boxes after the stub's own name.
void check_title(const package_facts& facts, const std::vector<std::uint8_t>& stub, const std::string& where,
                 report& out);

// Checks meta.xml (named meta_where in the findings) and the content
// archive (content may be null; content_where names it). Deflated nested
// archives are inflated into scratch files beside scratch_near.
package_facts check_package(const std::vector<std::uint8_t>& meta, const std::string& meta_where,
                            const std::shared_ptr<torv::byte_source>& content,
                            const std::string& content_where, const std::string& scratch_near, report& out);

// With <same-signer/> in a sealed package, every file that the stub starts
// or loads must be signed by the package's own certificate (signer_known
// false: the package's signer cannot be read, so none passes).
void check_same_signer(const package_facts& facts, bool signer_known, const torv::sha256_digest& signer,
                       const std::string& where, report& out);

// The size of the certificate table (signature and storage) beyond which
// Wine's signature check refuses the file.
constexpr std::uint64_t signature_check_limit = 64ull << 20;

// Warns when the copy of the package would be checked with a table beyond
// the limit (no nested archive delivers a setup.exe).
void check_table_size(std::uint64_t table_size, const package_facts& facts, const std::string& where,
                      report& out);

}  // namespace torv_pack
