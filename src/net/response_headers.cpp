/*
 * Looks up a header in a raw block of response lines and derives the body length from it.
 * announced_length builds on response_header, asking first for the encoding and then for the
 * length.
 */
#include "net/response_headers.h"

namespace torv {
namespace {

// Folds A to Z only, so the comparison doesn't depend on the locale.
wchar_t ascii_lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool same_ascii_text(const wchar_t* a, std::size_t length, const std::wstring& b) {
    if (length != b.size()) return false;
    for (std::size_t i = 0; i < length; ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r'; }

}  // namespace

// The first matching line wins; value is left untouched when false is returned.
bool response_header(const wchar_t* headers, const std::wstring& name, std::wstring& value) {
    if (headers == nullptr) return false;
    for (const wchar_t* line = headers; *line != L'\0';) {
        const wchar_t* end = line;
        while (*end != L'\0' && *end != L'\n') ++end;
        // A line without a colon, such as the status line, can't match and is skipped.
        const wchar_t* colon = line;
        while (colon != end && *colon != L':') ++colon;
        if (colon != end && same_ascii_text(line, static_cast<std::size_t>(colon - line), name)) {
            const wchar_t* first = colon + 1;
            // The end stops before the line feed, so the carriage return is trimmed as a blank:
            // "Content-Length: 42\r" gives "42".
            const wchar_t* last = end;
            while (first != last && is_blank(*first)) ++first;
            while (last != first && is_blank(last[-1])) --last;
            value.assign(first, last);
            return true;
        }
        if (*end == L'\0') break;
        line = end + 1;
    }
    return false;
}

std::uint64_t announced_length(const wchar_t* headers) {
    std::wstring encoding;
    // An encoded body's length is not that of its decoded data, so it counts as unknown (0).
    if (response_header(headers, L"Content-Encoding", encoding) && !encoding.empty() &&
        !same_ascii_text(encoding.c_str(), encoding.size(), L"identity"))
        return 0;
    std::wstring text;
    if (!response_header(headers, L"Content-Length", text)) return 0;
    const std::uint64_t most = ~std::uint64_t{0};
    std::uint64_t value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') break;
        const unsigned digit = static_cast<unsigned>(c - L'0');
        // Tests before multiplying, so value can't wrap: at 1844674407370955161 a further 5 still
        // fits, a 6 returns the maximum.
        if (value > (most - digit) / 10) return most;  // past any limit
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace torv
