#include "bytes/byte_source.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using torv::byte_error;
using torv::byte_source;
using torv::memory_source;
using torv::range_source;

namespace {

const std::string digits = "0123456789abcdefghij";

std::string read_text(byte_source& source, std::uint64_t offset, std::size_t n) {
    std::string out(n, '\0');
    source.read(offset, &out[0], n);
    return out;
}

std::string xored(std::string text, char key) {
    for (char& c : text) c = static_cast<char>(c ^ key);
    return text;
}

}  // namespace

TEST(byte_source, ranges_read_their_part_of_the_source_and_nothing_beyond) {
    auto whole = std::make_shared<memory_source>(digits.data(), digits.size());
    auto inner = std::make_shared<range_source>(whole, 5, 10);  // "56789abcde"
    struct {
        const char* what;
        std::shared_ptr<byte_source> source;
        std::uint64_t offset;
        std::size_t n;
        const char* expected;  // null: throws
    } cases[] = {
        {"whole", whole, 0, 20, "0123456789abcdefghij"},
        {"range", inner, 0, 10, "56789abcde"},
        {"range middle", inner, 3, 4, "89ab"},
        {"range of a range", std::make_shared<range_source>(inner, 2, 5), 1, 4, "89ab"},
        {"empty read at the end", inner, 10, 0, ""},
        {"past the range", inner, 8, 3, nullptr},
        {"offset past the range", inner, 11, 0, nullptr},
        {"past the source", whole, 19, 2, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.expected == nullptr) {
            std::string out(c.n, '\0');
            EXPECT_THROW(c.source->read(c.offset, &out[0], c.n), byte_error);
        } else {
            EXPECT_EQ(read_text(*c.source, c.offset, c.n), c.expected);
        }
    }
    EXPECT_EQ(inner->size(), 10u);
    EXPECT_THROW(range_source(whole, 15, 6), byte_error);
    EXPECT_THROW(range_source(whole, 21, 0), byte_error);
    EXPECT_THROW(range_source(nullptr, 0, 0), byte_error);
}

TEST(byte_source, a_scrambled_range_unscrambles_every_read_wherever_it_starts) {
    const char key = static_cast<char>(0xA7);
    std::string stored = "head" + xored(digits, key) + "tail";
    auto file = std::make_shared<memory_source>(stored.data(), stored.size());
    range_source payload(file, 4, digits.size(), 0xA7);
    for (std::size_t offset = 0; offset < digits.size(); ++offset)
        for (std::size_t n = 0; offset + n <= digits.size(); ++n)
            EXPECT_EQ(read_text(payload, offset, n), digits.substr(offset, n)) << offset << " " << n;
}

TEST(byte_source, xor_bytes_handles_every_length_and_alignment) {
    std::vector<std::uint8_t> data(37);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    for (std::size_t start = 0; start < 4; ++start) {
        for (std::size_t n = 0; start + n <= data.size(); ++n) {
            std::vector<std::uint8_t> out(data.size(), 0);
            torv::xor_bytes(data.data() + start, n, 0x5C, out.data() + start);
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[start + i], data[start + i] ^ 0x5C);
        }
    }
}
