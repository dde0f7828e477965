#pragma once

// Whether a transfer keeps up a least rate, as curl's --speed-limit and
// --speed-time judge it: fewer than a least number of bytes within the last
// window makes it too slow. A body that trickles stays too slow however
// often a byte comes. Numbers only, no Win32, so that it also builds
// natively for the fast tests.

#include <cstdint>

namespace torv {

// The bytes a window of window_ms must bring at bytes_per_second: rounded
// up, at least 1, so that a window without any byte is always too slow.
std::uint64_t least_bytes_per_window(std::uint32_t bytes_per_second, std::uint32_t window_ms);

class rate_watch {
public:
    // Watches from now (a millisecond tick count, which may wrap) with the
    // byte count 0.
    rate_watch(std::uint32_t now, std::uint32_t window_ms, std::uint64_t least_bytes);
    // Takes the byte count at now (counts only grow); true once a whole
    // window has passed within which fewer than the least bytes arrived.
    // The window judged is up to a sixteenth longer than window_ms (and
    // the time between two calls): the counts are kept at that spacing.
    bool too_slow(std::uint32_t now, std::uint64_t bytes);

private:
    struct sample {
        std::uint32_t tick;
        std::uint64_t bytes;
    };
    // Sixteen spacings (rounded up) make at least a window; one more
    // keeps a sample that is a whole window old while the next one is not.
    static constexpr unsigned slots = 18;
    sample samples[slots];
    unsigned first = 0;  // the oldest sample
    unsigned count = 0;
    std::uint32_t window;
    std::uint32_t spacing;
    std::uint64_t least;
};

}  // namespace torv
