// torv-pack catalog --template: a message catalog with every key that the
// stub shows and its built-in English text, for a translator to start from.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "checks.h"
#include "cli.h"
#include "files.h"
#include "l10n/builtin_texts.h"
#include "package/branding.h"
#include "package/storage_writer.h"

namespace torv_pack {
namespace {

// The table's texts are ASCII and Latin: UTF-16 code units each.
std::string utf8(const wchar_t* text) {
    // Each wchar_t becomes one UTF-16 unit, so where wchar_t has 32 bits a character above U+FFFF
    // would lose its upper bits. New texts in the table have to stay below that.
    std::u16string units;
    for (; *text != L'\0'; ++text) units += static_cast<char16_t>(*text);
    return torv::storage::utf8_from_utf16(units);
}

}  // namespace

// Builds the whole document as one string, one msg line for each table entry, in table order. Only
// the English text is escaped; the key goes into the attribute as it stands, so keys must hold no
// quote, ampersand or angle bracket.
std::string catalog_template(unsigned long locale) {
    std::size_t count = 0;
    const torv::builtin_text_entry* texts = torv::builtin_texts(&count);
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<catalogs>\n  <catalog locale=\"" +
                      std::to_string(locale) + "\">\n";
    for (std::size_t i = 0; i < count; ++i)
        out += "    <msg name=\"" + utf8(texts[i].key) + "\">" +
               torv::brand::xml_escaped(utf8(texts[i].english)) + "</msg>\n";
    out += "  </catalog>\n</catalogs>\n";
    return out;
}

// Gives one warning for each locale that lacks keys, with all of them in one list. Names are
// compared exactly, so a key in another case counts as lacking.
void check_catalog_keys(const package_facts& facts, report& out) {
    std::size_t count = 0;
    const torv::builtin_text_entry* texts = torv::builtin_texts(&count);
    for (const auto& [locale, names] : facts.catalog_names) {
        std::string missing;
        std::size_t lacking = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string key = utf8(texts[i].key);
            if (names.count(key) != 0) continue;
            // The test sees the count from before the increment, so the first key gets no comma in
            // front of it.
            missing += (lacking++ != 0 ? ", " : "") + key;
        }
        if (lacking == 0) continue;
        // The place is the catalog file recorded for the locale; a locale found in several files
        // is recorded with the first.
        const auto where = facts.catalog_where.find(locale);
        out.warning(where != facts.catalog_where.end() ? where->second : "the catalogs",
                    "locale " + std::to_string(locale) + " lacks " + std::to_string(lacking) +
                        " of the stub's keys, shown in English there (torv-pack catalog --template lists "
                        "them all): " +
                        missing);
    }
}

// Warns when the window would bear the stub's own default name. A <title>, a product name or a
// description of the maker's own is each enough to keep it quiet.
void check_title(const package_facts& facts, const std::vector<std::uint8_t>& stub, const std::string& where,
                 report& out) {
    if (facts.titled) return;
    torv::brand::values values;
    std::string error;
    // Without readable branding values there is nothing to judge, so no finding is made here.
    if (!torv::brand::read(stub, values, error)) return;
    // What the unbranded stub carries (src/ui/torv.rc).
    const bool named = !values.product_name.empty() && values.product_name != "torv";
    const bool described = !values.description.empty() && values.description != "torv setup bootstrapper";
    if (named || described) return;
    // The product name comes first, then the description, then "Setup". A stub with the product
    // name "torv" is thus quoted as "torv".
    const std::string shown = !values.product_name.empty()  ? values.product_name
                              : !values.description.empty() ? values.description
                                                            : "Setup";
    out.warning(where,
                "no <title>, and the stub carries no product name of yours: the window and its boxes "
                "are called \"" +
                    shown + "\"; add <title> or brand the stub (torv-pack brand --product-name)");
}

int catalog(const args_t& args) {
    parsed p;
    std::string error;
    if (!parse(args, {"--locale", "-o"}, {"--template", "--quiet", "--verbose"}, p, error))
        return usage_error(error);
    bool template_asked = false;
    std::string locale_text, output;
    // A later value replaces an earlier one, so of two --locale options the last counts.
    for (const auto& [name, value] : p.options) {
        if (name == "--template") template_asked = true;
        if (name == "--locale") locale_text = value;
        if (name == "-o") output = value;
    }
    if (!template_asked) return usage_error("catalog needs --template");
    if (!p.positional.empty()) return usage_error("catalog takes no file; name the output with -o");
    unsigned long locale = 1033;
    if (!locale_text.empty()) {
        char* end = nullptr;
        locale = std::strtoul(locale_text.c_str(), &end, 10);
        // "1031x" leaves end at the x, and text without digits leaves it at the start. The upper
        // bound matters where unsigned long has 64 bits, as a locale must fit in 32.
        if (*end != '\0' || locale == 0 || locale > 0xFFFFFFFFul)
            return usage_error("--locale takes a locale number such as 1031");
    }
    const std::string text = catalog_template(locale);
    if (output.empty()) {
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    // The text is complete before the output file is opened, so only opening, writing and
    // committing can fail here.
    try {
        output_file out(output);
        out.write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        out.commit();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return 0;
}

}  // namespace torv_pack
