#include "archive/file_names.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

int system_order(char16_t a, char16_t b) {
    const wchar_t x = static_cast<wchar_t>(a), y = static_cast<wchar_t>(b);
    return CompareStringOrdinal(&x, 1, &y, 1, TRUE) - CSTR_EQUAL;
}

std::string hex(char16_t c) {
    char text[8];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
    return text;
}

}  // namespace

// The portable case table is the system's: sorted by the system's
// comparison, every code unit of the BMP falls into runs that the system
// takes for one letter, and each run must have one upper case in the table.
TEST(file_names, the_case_table_is_the_systems) {
    std::vector<char16_t> units(0x10000);
    for (unsigned i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(i);
    std::stable_sort(units.begin(), units.end(),
                     [](char16_t a, char16_t b) { return system_order(a, b) < 0; });
    int differences = 0;
    for (std::size_t i = 1; i < units.size() && differences < 20; ++i) {
        const char16_t a = units[i - 1], b = units[i];
        const bool system_same = system_order(a, b) == 0;
        const bool table_same = torv::zip::system_upper_case(a) == torv::zip::system_upper_case(b);
        if (system_same != table_same) {
            ++differences;
            ADD_FAILURE() << hex(a) << " and " << hex(b) << (system_same ? " are" : " are not")
                          << " one letter to the system; the table says otherwise";
        }
    }
    // And each upper case is a member of its letter's run.
    for (unsigned i = 0; i < 0x10000 && differences < 40; ++i) {
        const char16_t c = static_cast<char16_t>(i);
        if (system_order(c, torv::zip::system_upper_case(c)) != 0) {
            ++differences;
            ADD_FAILURE() << hex(c)
                          << " upper-cases to another letter: " << hex(torv::zip::system_upper_case(c));
        }
    }
}
