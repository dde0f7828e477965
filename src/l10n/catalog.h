#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "xml/xml.h"

namespace torv {

// Messages by name and by code per locale, with the current and the default
// catalog chosen among them. The program has one (below); tests make their
// own.
class catalog_set {
public:
    // Merges every "catalog" element under root and chooses the default and
    // the current (locale current_locale) catalogs again.
    void load(xml::node_ptr root, std::uint32_t current_locale);
    // The text in the current, else the default catalog; name itself when
    // neither has it or nothing was loaded yet.
    const wchar_t* by_name(const wchar_t* name) const;
    // As by_name for a code; null when no catalog has it.
    const wchar_t* by_code(std::uint32_t code) const;

private:
    struct catalog {
        std::map<std::wstring, std::wstring> by_name;
        std::map<std::uint32_t, std::wstring> by_code;
    };
    const catalog* find(std::uint32_t locale) const;

    std::map<std::uint32_t, catalog> catalogs;
    const catalog* current = nullptr;
    const catalog* fallback = nullptr;
    bool loaded = false;
};

// The locale the user asked for: option "locale" (decimal), else the calling
// thread's locale.
std::uint32_t requested_locale();

// The catalog text for key in the current locale, else in the default
// catalog, else the program's built-in English for its own keys, else the
// key itself.
const wchar_t* message_by_name(const wchar_t* key);
// The catalog text for a numeric code (current, then default catalog), or
// null.
const wchar_t* message_by_code(unsigned code);
// Traces, then loads root into the program's catalog set with the requested
// locale; a missing root (a file that did not parse) changes nothing.
void load_catalogs(xml::node_ptr root);

}  // namespace torv
