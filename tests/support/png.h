/*
 * Builds a whole PNG in memory: the callback gives the colour of each pixel, top row first and
 * left to right, the rows are packed with zlib, and the result is framed as IHDR, one IDAT and
 * IEND.
 */
#pragma once

// Writes small RGBA PNG pictures for tests (zlib, no filter).

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace torv_test {

struct rgba {
    std::uint8_t r, g, b, a;
};

inline std::vector<std::uint8_t> make_png(int width, int height,
                                          const std::function<rgba(int x, int y)>& colour) {
    auto put32 = [](std::vector<std::uint8_t>& out, std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
    };
    auto chunk = [&](std::vector<std::uint8_t>& out, const char* kind,
                     const std::vector<std::uint8_t>& data) {
        // The length counts the data alone, but the CRC runs over kind and data together, which is
        // why both are joined in body.
        put32(out, static_cast<std::uint32_t>(data.size()));
        std::vector<std::uint8_t> body(kind, kind + 4);
        body.insert(body.end(), data.begin(), data.end());
        out.insert(out.end(), body.begin(), body.end());
        put32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
    };
    std::vector<std::uint8_t> raw;
    for (int y = 0; y < height; ++y) {
        // Each row opens with its filter byte, so a row takes 1 + 4 * width bytes: 9 for a width
        // of 2.
        raw.push_back(0);
        for (int x = 0; x < width; ++x) {
            rgba c = colour(x, y);
            raw.insert(raw.end(), {c.r, c.g, c.b, c.a});
        }
    }
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> packed(packed_size);
    compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 6);
    // compress2 has replaced the bound with the real length; without this cut, unused bytes would
    // end up in IDAT.
    packed.resize(packed_size);

    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> header;
    put32(header, static_cast<std::uint32_t>(width));
    put32(header, static_cast<std::uint32_t>(height));
    header.insert(header.end(), {8, 6, 0, 0, 0});
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", {});
    return png;
}

}  // namespace torv_test
