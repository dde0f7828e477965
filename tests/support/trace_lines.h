/*
 * Cuts a trace text into lines and checks that given lines occur among them in order, printing the
 * whole trace on failure.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torv_test {

// The lines of a UTF-16 trace text.
inline std::vector<std::wstring> split_lines(const std::wstring& text) {
    std::vector<std::wstring> lines;
    std::wstring line;
    for (wchar_t c : text) {
        if (c == L'\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    // Keeps a last line that has no LF yet; "a\nb" and "a\nb\n" both give a and b.
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// True when expected appears in lines in this order (other lines between).
inline ::testing::AssertionResult in_order(const std::vector<std::wstring>& lines,
                                           const std::vector<std::wstring>& expected) {
    size_t at = 0;
    for (const std::wstring& line : lines)
        if (at < expected.size() && line == expected[at]) ++at;
    if (at == expected.size()) return ::testing::AssertionSuccess();
    std::string all;
    for (const std::wstring& l : lines) all += std::string(l.begin(), l.end()) + "\n";
    return ::testing::AssertionFailure()
           << "missing \"" << std::string(expected[at].begin(), expected[at].end()) << "\" in order; trace:\n"
           << all;
}

}  // namespace torv_test
