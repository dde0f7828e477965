/*
 * Turns message names and numeric codes into text. Loading files the catalog elements of an XML
 * tree in one map per locale and then points at two of them; a lookup searches the current one
 * first, then the fallback. The free functions at the end share one set for the program, and
 * before it is loaded a name yields built-in English or itself, a code null. Texts found in a
 * catalog are pointers into the maps, so a later load that replaces a text can invalidate them.
 */
#include "l10n/catalog.h"

#include <cwchar>
#include <utility>
#include <vector>

#include "l10n/builtin_texts.h"
#include "options/options.h"
#include "trace/trace.h"

namespace torv {
namespace {

// Filled on the main thread while the meta description is processed; only
// read afterwards (also by the window thread), so no lock.
catalog_set& program_catalogs() {
    // Built on the first call, so it does not depend on the order in which static objects are set
    // up.
    static catalog_set set;
    return set;
}

// The digits from the first character up to the first other one (base 16
// also takes a 0x prefix); 0 without digits. No blanks or sign are skipped,
// so " 1033" and "-1" give 0; a number past 32 bits keeps its low 32 bits.
std::uint32_t parse_number(const wchar_t* text, int base) {
    if (text == nullptr) return 0;
    // Only base 16 skips the prefix: in base 10, "0x10" stops at the x and gives 0.
    if (base == 16 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) text += 2;
    std::uint32_t value = 0;
    for (; *text != L'\0'; ++text) {
        wchar_t c = *text;
        std::uint32_t digit;
        if (c >= L'0' && c <= L'9')
            digit = static_cast<std::uint32_t>(c - L'0');
        else if (base == 16 && c >= L'a' && c <= L'f')
            digit = static_cast<std::uint32_t>(c - L'a' + 10);
        else if (base == 16 && c >= L'A' && c <= L'F')
            digit = static_cast<std::uint32_t>(c - L'A' + 10);
        else
            break;
        // "1F" in base 16 gives 1, then 1 * 16 + 15 = 31; in base 10 it stops at F with 1.
        value = value * static_cast<std::uint32_t>(base) + digit;
    }
    return value;
}

using name_map = std::map<std::wstring, std::wstring>;
using code_map = std::map<std::uint32_t, std::wstring>;

// A wstring cannot be assigned from null, so a message without text is stored as empty. It still
// counts as found: the lookup returns the empty text and does not go on to the fallback.
const wchar_t* text_of(xml::node_ptr& msg) {
    const wchar_t* text = msg->text();
    return text != nullptr ? text : L"";
}

// The [@name] filter in load ensures that the attribute exists before it becomes a map key. A
// repeated name keeps the later text.
bool add_named(xml::node_ptr msg, void* context) {
    (*static_cast<name_map*>(context))[msg->attribute(L"name")] = text_of(msg);
    return false;
}

// Only the exact value "true" selects base 16: code "10" is then filed under 16, otherwise under
// 10.
bool add_coded(xml::node_ptr msg, void* context) {
    const wchar_t* hex = msg->attribute(L"hex");
    bool is_hex = hex != nullptr && std::wcscmp(hex, L"true") == 0;
    (*static_cast<code_map*>(context))[parse_number(msg->attribute(L"code"), is_hex ? 16 : 10)] =
        text_of(msg);
    return false;
}

// Overwrites the preset default even when the attribute has no digits; the resulting 0 matches no
// stored catalog, which leaves no fallback.
bool take_first_locale(xml::node_ptr element, void* context) {
    *static_cast<std::uint32_t*>(context) = parse_number(element->attribute(L"locale"), 10);
    return true;
}

struct collected {
    std::vector<std::pair<std::uint32_t, xml::node_ptr>> elements;
};

bool collect_catalog(xml::node_ptr element, void* context) {
    std::uint32_t locale = parse_number(element->attribute(L"locale"), 10);
    // 0 means that no usable number was read, so such a catalog is left out.
    if (locale != 0) static_cast<collected*>(context)->elements.emplace_back(locale, element);
    return false;
}

}  // namespace

// A std::map does not move its entries when others are added, so the pointers kept in current and
// fallback stay valid.
const catalog_set::catalog* catalog_set::find(std::uint32_t locale) const {
    auto it = catalogs.find(locale);
    return it == catalogs.end() ? nullptr : &it->second;
}

void catalog_set::load(xml::node_ptr root, std::uint32_t current_locale) {
    if (!root) return;
    collected found;
    root->select(L"//catalog[@locale]", &collect_catalog, &found);
    for (auto& [locale, element] : found.elements) {
        // Elements with the same locale, also from an earlier load, share one entry and add to
        // each other.
        catalog& c = catalogs[locale];
        element->select(L"msg[@name]", &add_named, &c.by_name);
        element->select(L"msg[@code]", &add_coded, &c.by_code);
    }
    // Stands when no catalog is marked as the default.
    std::uint32_t default_locale = 1033;
    root->select(L"//catalog[@locale and @default='true']", &take_first_locale, &default_locale);
    // Chosen only after the maps are filled, as find does not create entries. Either pointer may
    // be null, which the lookups skip.
    fallback = find(default_locale);
    current = find(current_locale);
    loaded = true;
}

const wchar_t* catalog_set::by_name(const wchar_t* name) const {
    // A miss returns the very pointer passed in; message_by_name relies on that to recognise it.
    if (!loaded || name == nullptr) return name;
    for (const catalog* c : {current, fallback}) {
        if (c == nullptr) continue;
        auto it = c->by_name.find(name);
        if (it != c->by_name.end()) return it->second.c_str();
    }
    return name;
}

const wchar_t* catalog_set::by_code(std::uint32_t code) const {
    if (!loaded) return nullptr;
    for (const catalog* c : {current, fallback}) {
        if (c == nullptr) continue;
        auto it = c->by_code.find(code);
        if (it != c->by_code.end()) return it->second.c_str();
    }
    return nullptr;
}

std::uint32_t requested_locale() {
    // A defined option wins even without digits: it then gives 0, no current catalog is found and
    // the fallback answers.
    if (is_option_defined(L"locale")) return parse_number(option_value(L"locale"), 10);
    return static_cast<std::uint32_t>(GetThreadLocale());
}

void load_catalogs(xml::node_ptr root) {
    write_trace(L"Loading localization strings");
    if (!root) {
        write_trace(L"failed: no input data");
        return;
    }
    program_catalogs().load(root, requested_locale());
}

const wchar_t* message_by_name(const wchar_t* key) {
    const wchar_t* text = program_catalogs().by_name(key);
    // Compares addresses, not characters: a catalog text that happens to equal its key is still a
    // hit.
    if (text != key) return text;
    // The program's own keys read as English where the package's catalogs
    // lack them (or could not be read); meta.xml's literal texts stay as
    // they are.
    const wchar_t* english = builtin_text(key);
    return english != nullptr ? english : key;
}

const wchar_t* message_by_code(unsigned code) { return program_catalogs().by_code(code); }

}  // namespace torv
