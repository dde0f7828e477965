/*
 * Runs a table of texts through parse_content_pin and, for those it must accept, turns the digest
 * back into text with to_hex.
 */
#include "package/content_pin_format.h"

#include <gtest/gtest.h>

namespace {

const char abc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(content_pin, names_a_digest_only_as_64_hexadecimal_digits) {
    const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    // The texts ending in "g" (63 + 1) and in C3 A9 (62 + 2) are still 64 bytes, so a length check
    // alone cannot reject them.
    struct {
        std::string text;
        bool valid;
    } cases[] = {
        {abc, true},
        {upper, true},
        {"\n    " + std::string(abc) + "\n  ", true},
        {"", false},
        {std::string(abc).substr(0, 63), false},
        {std::string(abc) + "0", false},
        {std::string(abc).substr(0, 63) + "g", false},
        {std::string(abc).substr(0, 32) + " " + std::string(abc).substr(32), false},
        {"sha256:" + std::string(abc), false},
        {std::string(abc).substr(0, 62) + "\xC3\xA9", false},
    };
    for (const auto& c : cases) {
        torv::sha256_digest digest{};
        EXPECT_EQ(torv::parse_content_pin(c.text, digest), c.valid) << c.text;
        if (c.valid) {
            // Compared with abc, not c.text, because uppercase or padded input must come back as
            // bare lowercase digits.
            EXPECT_EQ(torv::to_hex(digest), abc) << c.text;
        }
    }
}

}  // namespace
