// The length a download holds its body to, read from urlmon's raw response
// headers: a packed body's length is not the length that arrives.
#include "net/response_headers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

TEST(response_headers, the_announced_length_is_that_of_the_body_as_it_arrives) {
    const std::uint64_t most = ~std::uint64_t{0};
    struct {
        const wchar_t* headers;
        std::uint64_t length;
    } cases[] = {
        {L"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", 1234},
        {L"HTTP/1.1 200 OK\r\ncontent-LENGTH:77\r\n", 77},
        {L"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", 0},
        {L"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n", most},
        {L"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n", most},
        // A packed body is unpacked on the way: its length says nothing.
        {L"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 1234\r\n", 0},
        {L"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\ncontent-encoding: deflate\r\n", 0},
        {L"HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\nContent-Length: 1234\r\n", 1234},
        {L"HTTP/1.1 200 OK\r\nContent-Encoding: IDENTITY \r\nContent-Length: 5\r\n", 5},
        // A header whose name only begins like one.
        {L"HTTP/1.1 200 OK\r\nContent-Length-Extra: 9\r\nContent-Length: 3\r\n", 3},
        {L"Content-Length: 12", 12},
        {L"", 0},
        {nullptr, 0},
    };
    for (const auto& c : cases) {
        std::string name = c.headers != nullptr ? narrow(c.headers) : "null";
        EXPECT_EQ(torv::announced_length(c.headers), c.length) << name;
    }
}

TEST(response_headers, a_value_is_found_by_its_name_without_its_blanks) {
    std::wstring value;
    EXPECT_TRUE(torv::response_header(L"A: 1\r\nContent-Type:  text/html \r\n", L"content-type", value));
    EXPECT_EQ(value, L"text/html");
    EXPECT_TRUE(torv::response_header(L"X:\r\n", L"x", value));
    EXPECT_EQ(value, L"");
    EXPECT_FALSE(torv::response_header(L"HTTP/1.1 200 OK\r\nA: 1\r\n", L"B", value));
    EXPECT_FALSE(torv::response_header(L"AB: 1\r\n", L"A", value));
}

}  // namespace
