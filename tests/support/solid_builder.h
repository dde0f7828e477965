#pragma once

// Solid nested archives for tests, made without a compressor: the ZIP's
// bytes as one zstd frame of raw (uncompressed) blocks, after the skippable
// frame with the directory copy that the builder writes. A test may hand in
// another copy than the archive's own, to show that the stub notices.

#include <cstdint>
#include <string>
#include <vector>

#include "archive/solid_stream.h"

namespace torv_test {

// Bytes that compress poorly (a deflated archive of them is larger than a
// small memory budget), the same for the same seed.
inline std::string noise(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    for (char& c : out) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

// The central directory and end record of a ZIP without a comment.
inline std::string directory_of(const std::vector<std::uint8_t>& zip) {
    const std::size_t end = zip.size() - 22;
    const std::uint32_t offset = zip[end + 16] | zip[end + 17] << 8 | zip[end + 18] << 16 |
                                 static_cast<std::uint32_t>(zip[end + 19]) << 24;
    return std::string(zip.begin() + offset, zip.end());
}

// data as one zstd frame of raw blocks (128 KiB window, no content size).
inline std::string raw_zstd_frame(const std::string& data) {
    std::string frame("\x28\xB5\x2F\xFD\x00\x38", 6);
    std::size_t at = 0;
    do {
        const std::size_t n = std::min<std::size_t>(data.size() - at, 128u << 10);
        const std::uint32_t header = (at + n == data.size() ? 1u : 0u) | static_cast<std::uint32_t>(n << 3);
        frame += static_cast<char>(header & 0xFF);
        frame += static_cast<char>((header >> 8) & 0xFF);
        frame += static_cast<char>((header >> 16) & 0xFF);
        frame.append(data, at, n);
        at += n;
    } while (at < data.size());
    return frame;
}

// The entry data of a solid archive of zip in blocks that start at starts
// (0 first; one block when empty); copy (when not empty) replaces the
// directory copy.
inline std::string solid_entry_data(const std::vector<std::uint8_t>& zip,
                                    const std::string& copy = std::string(),
                                    std::vector<std::uint64_t> starts = std::vector<std::uint64_t>()) {
    const std::string directory = directory_of(zip);
    if (starts.empty()) starts.push_back(0);
    starts.push_back(zip.size());
    std::vector<torv::zip::solid_block> blocks;
    std::string frames;
    for (std::size_t b = 0; b + 1 < starts.size(); ++b) {
        const std::string frame =
            raw_zstd_frame(std::string(zip.begin() + static_cast<std::ptrdiff_t>(starts[b]),
                                       zip.begin() + static_cast<std::ptrdiff_t>(starts[b + 1])));
        blocks.push_back({static_cast<std::uint32_t>(frame.size()),
                          static_cast<std::uint32_t>(starts[b + 1] - starts[b])});
        frames += frame;
    }
    return torv::zip::solid_directory_frame(copy.empty() ? directory : copy, blocks) + frames;
}

}  // namespace torv_test
