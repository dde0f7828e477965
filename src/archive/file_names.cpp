/*
 * Builds the key under which two stored paths compare equal when the file system would take them
 * for one file. A name is first decoded strictly from UTF-8 to UTF-16, so a damaged one throws
 * before any key exists. The result is then cut at both separators, each component is trimmed at
 * its end, and the rest is upper-cased one code unit at a time through a fixed table. Nothing here
 * asks the running system or keeps state between calls, so a name gives the same key on every
 * machine.
 */
#include "archive/file_names.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "archive/zip_reader.h"

namespace torv {
namespace zip {
namespace {

// Runs of code units that upper-case by the same distance: first, count,
// stride between them, distance to the upper case. Sorted by first. Read
// off the system's ignore-case comparison for every code unit of the BMP
// (tests/archive/file_names_test.cpp checks the table against it).
struct case_run {
    std::uint16_t first;
    std::uint16_t count;
    std::uint16_t stride;
    // Wider than the code units because some distances do not fit 16 signed bits: 0x025C plus
    // 42319 gives 0xA7AB, and 0xAB70 minus 38864 gives 0x13A0.
    std::int32_t delta;
};

// A run's last unit is first + (count - 1) * stride, so {0x0101, 24, 2, -1} covers the odd units
// from 0x0101 to 0x012F. The lookup tests only the last run that starts at or before a unit, so a
// new run must not start inside another one.
const case_run upper_runs[] = {
    {0x0061, 26, 1, -32},   {0x00E0, 23, 1, -32},  {0x00F8, 7, 1, -32},     {0x00FF, 1, 1, 121},
    {0x0101, 24, 2, -1},    {0x0133, 3, 2, -1},    {0x013A, 8, 2, -1},      {0x014B, 23, 2, -1},
    {0x017A, 3, 2, -1},     {0x0180, 1, 1, 195},   {0x0183, 2, 2, -1},      {0x0188, 1, 1, -1},
    {0x018C, 1, 1, -1},     {0x0192, 1, 1, -1},    {0x0195, 1, 1, 97},      {0x0199, 1, 1, -1},
    {0x019A, 1, 1, 163},    {0x019E, 1, 1, 130},   {0x01A1, 3, 2, -1},      {0x01A8, 1, 1, -1},
    {0x01AD, 1, 1, -1},     {0x01B0, 1, 1, -1},    {0x01B4, 2, 2, -1},      {0x01B9, 1, 1, -1},
    {0x01BD, 1, 1, -1},     {0x01BF, 1, 1, 56},    {0x01C6, 1, 1, -2},      {0x01C9, 1, 1, -2},
    {0x01CC, 1, 1, -2},     {0x01CE, 8, 2, -1},    {0x01DD, 1, 1, -79},     {0x01DF, 9, 2, -1},
    {0x01F3, 1, 1, -2},     {0x01F5, 1, 1, -1},    {0x01F9, 20, 2, -1},     {0x0223, 9, 2, -1},
    {0x023C, 1, 1, -1},     {0x023F, 2, 1, 10815}, {0x0242, 1, 1, -1},      {0x0247, 5, 2, -1},
    {0x0250, 1, 1, 10783},  {0x0251, 1, 1, 10780}, {0x0252, 1, 1, 10782},   {0x0253, 1, 1, -210},
    {0x0254, 1, 1, -206},   {0x0256, 2, 1, -205},  {0x0259, 1, 1, -202},    {0x025B, 1, 1, -203},
    {0x025C, 1, 1, 42319},  {0x0260, 1, 1, -205},  {0x0261, 1, 1, 42315},   {0x0263, 1, 1, -207},
    {0x0265, 1, 1, 42280},  {0x0266, 1, 1, 42308}, {0x0268, 1, 1, -209},    {0x0269, 1, 1, -211},
    {0x026A, 1, 1, 42308},  {0x026B, 1, 1, 10743}, {0x026C, 1, 1, 42305},   {0x026F, 1, 1, -211},
    {0x0271, 1, 1, 10749},  {0x0272, 1, 1, -213},  {0x0275, 1, 1, -214},    {0x027D, 1, 1, 10727},
    {0x0280, 1, 1, -218},   {0x0282, 1, 1, 42307}, {0x0283, 1, 1, -218},    {0x0287, 1, 1, 42282},
    {0x0288, 1, 1, -218},   {0x0289, 1, 1, -69},   {0x028A, 2, 1, -217},    {0x028C, 1, 1, -71},
    {0x0292, 1, 1, -219},   {0x029D, 1, 1, 42261}, {0x029E, 1, 1, 42258},   {0x0371, 2, 2, -1},
    {0x0377, 1, 1, -1},     {0x037B, 3, 1, 130},   {0x03AC, 1, 1, -38},     {0x03AD, 3, 1, -37},
    {0x03B1, 17, 1, -32},   {0x03C3, 9, 1, -32},   {0x03CC, 1, 1, -64},     {0x03CD, 2, 1, -63},
    {0x03D7, 1, 1, -8},     {0x03D9, 12, 2, -1},   {0x03F2, 1, 1, 7},       {0x03F3, 1, 1, -116},
    {0x03F8, 1, 1, -1},     {0x03FB, 1, 1, -1},    {0x0430, 32, 1, -32},    {0x0450, 16, 1, -80},
    {0x0461, 17, 2, -1},    {0x048B, 27, 2, -1},   {0x04C2, 7, 2, -1},      {0x04CF, 1, 1, -15},
    {0x04D1, 48, 2, -1},    {0x0561, 38, 1, -48},  {0x10D0, 43, 1, 3008},   {0x10FD, 3, 1, 3008},
    {0x13F8, 6, 1, -8},     {0x1D79, 1, 1, 35332}, {0x1D7D, 1, 1, 3814},    {0x1D8E, 1, 1, 35384},
    {0x1E01, 75, 2, -1},    {0x1EA1, 48, 2, -1},   {0x1F00, 8, 1, 8},       {0x1F10, 6, 1, 8},
    {0x1F20, 8, 1, 8},      {0x1F30, 8, 1, 8},     {0x1F40, 6, 1, 8},       {0x1F51, 4, 2, 8},
    {0x1F60, 8, 1, 8},      {0x1F70, 2, 1, 74},    {0x1F72, 4, 1, 86},      {0x1F76, 2, 1, 100},
    {0x1F78, 2, 1, 128},    {0x1F7A, 2, 1, 112},   {0x1F7C, 2, 1, 126},     {0x1F80, 8, 1, 8},
    {0x1F90, 8, 1, 8},      {0x1FA0, 8, 1, 8},     {0x1FB0, 2, 1, 8},       {0x1FB3, 1, 1, 9},
    {0x1FC3, 1, 1, 9},      {0x1FD0, 2, 1, 8},     {0x1FE0, 2, 1, 8},       {0x1FE5, 1, 1, 7},
    {0x1FF3, 1, 1, 9},      {0x214E, 1, 1, -28},   {0x2170, 16, 1, -16},    {0x2184, 1, 1, -1},
    {0x24D0, 26, 1, -26},   {0x2C30, 48, 1, -48},  {0x2C61, 1, 1, -1},      {0x2C65, 1, 1, -10795},
    {0x2C66, 1, 1, -10792}, {0x2C68, 3, 2, -1},    {0x2C73, 1, 1, -1},      {0x2C76, 1, 1, -1},
    {0x2C81, 50, 2, -1},    {0x2CEC, 2, 2, -1},    {0x2CF3, 1, 1, -1},      {0x2D00, 38, 1, -7264},
    {0x2D27, 1, 1, -7264},  {0x2D2D, 1, 1, -7264}, {0xA641, 23, 2, -1},     {0xA681, 14, 2, -1},
    {0xA723, 7, 2, -1},     {0xA733, 31, 2, -1},   {0xA77A, 2, 2, -1},      {0xA77F, 5, 2, -1},
    {0xA78C, 1, 1, -1},     {0xA791, 2, 2, -1},    {0xA794, 1, 1, 48},      {0xA797, 10, 2, -1},
    {0xA7B5, 8, 2, -1},     {0xA7C8, 2, 2, -1},    {0xA7D1, 1, 1, -1},      {0xA7D7, 2, 2, -1},
    {0xA7F6, 1, 1, -1},     {0xAB53, 1, 1, -928},  {0xAB70, 80, 1, -38864}, {0xFF41, 26, 1, -32},
};

// Appends code point c as UTF-16.
void append_utf16(std::u16string& out, std::uint32_t c) {
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
    } else {
        // The 20 bits left are split into two halves of ten, high half first: U+1F600 becomes
        // 0xF600, then 0xD83D and 0xDE00.
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
std::u16string utf16_of(const std::string& name) {
    std::u16string out;
    // No UTF-8 sequence yields more UTF-16 units than it has bytes (four bytes give two units), so
    // one reservation is enough.
    out.reserve(name.size());
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    const auto* end = p + name.size();
    while (p < end) {
        unsigned char lead = *p++;
        if (lead < 0x80) {
            out += static_cast<char16_t>(lead);
            continue;
        }
        // The number of continuation bytes that must follow; -1 marks a stray continuation byte,
        // 0x80 to 0xBF, in the lead's place.
        int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
        // The length test has to come before the loop below, which reads p[0] to p[more - 1]
        // without looking at end.
        if (more < 0 || lead > 0xF4 || end - p < more)
            throw error("damaged archive: a name is not UTF-8: " + name);
        // Keeps the payload bits of the lead: five, four or three for one, two or three more
        // bytes. E2 82 AC starts with 2, grows to 0x82 and ends as 0x20AC.
        std::uint32_t c = lead & (0x3F >> more);
        for (int i = 0; i < more; ++i) {
            if ((p[i] & 0xC0) != 0x80) throw error("damaged archive: a name is not UTF-8: " + name);
            c = (c << 6) | (p[i] & 0x3F);
        }
        p += more;
        static const std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        // The smallest value is looked up by the count of continuation bytes. C0 AF would decode
        // to 0x2F, a '/', but lies below 0x80 and is refused. The upper bound still matters after
        // the lead test, since F4 90 80 80 gives 0x110000.
        if (c < smallest[more] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000))
            throw error("damaged archive: a name is not UTF-8: " + name);
        append_utf16(out, c);
    }
    return out;
}

}  // namespace

char16_t system_upper_case(char16_t c) {
    // Finds the first run that starts after c; the candidate is the one before it, and below
    // 0x0061 there is none.
    const case_run* run = std::upper_bound(std::begin(upper_runs), std::end(upper_runs), c,
                                           [](char16_t value, const case_run& r) { return value < r.first; });
    if (run == std::begin(upper_runs)) return c;
    --run;
    const unsigned offset = c - run->first;
    // Units between the steps of a run or past its end stay as they are. In the run at 0x0101,
    // 0x0103 has offset 2 and becomes 0x0102, 0x0102 has offset 1 and stays, and 0x0131 has offset
    // 48, step 24, just past the end.
    if (offset % run->stride != 0 || offset / run->stride >= run->count) return c;
    return static_cast<char16_t>(c + run->delta);
}

std::u16string file_system_key(const std::string& name) {
    const std::u16string text = utf16_of(name);
    std::u16string key;
    key.reserve(text.size());
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find_first_of(u"/\\", begin);
        if (end == std::u16string::npos) end = text.size();
        std::size_t last = end;
        // "a.txt.", "a.txt " and "a.txt" are one file; "dir./x" lies in "dir".
        while (last > begin && (text[last - 1] == u'.' || text[last - 1] == u' ')) --last;
        // The separator goes in front of a component that is kept, never after one, so "a//./b"
        // gives "A/B" and a leading separator leaves no trace.
        if (last > begin) {
            if (!key.empty()) key += u'/';
            for (std::size_t i = begin; i < last; ++i) key += system_upper_case(text[i]);
        }
        begin = end + 1;
    }
    // Looks at the text, not the key, because the loop makes no component of a final separator:
    // "Dir\" gives "DIR/", while "Dir" gives "DIR".
    if (!text.empty() && (text.back() == u'/' || text.back() == u'\\')) key += u'/';
    return key;
}

}  // namespace zip
}  // namespace torv
