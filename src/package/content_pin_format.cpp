/*
 * Trims blanks from both ends of the text, then turns each pair of hex digits into one digest
 * byte.
 */
#include "package/content_pin_format.h"

namespace torv {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool parse_content_pin(const std::string& text, sha256_digest& digest) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_blank(text[begin])) ++begin;
    while (end > begin && is_blank(text[end - 1])) --end;
    // Checked before the loop, so its indexes stay inside the trimmed text; an empty text fails
    // here too.
    if (end - begin != 2 * digest.size()) return false;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        int high = hex_value(text[begin + 2 * i]), low = hex_value(text[begin + 2 * i + 1]);
        if (high < 0 || low < 0) return false;
        // The high digit comes first: "a7" gives 10 * 16 + 7 = 167.
        digest[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return true;
}

}  // namespace torv
