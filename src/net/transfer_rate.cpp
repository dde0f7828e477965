/*
 * Judges a transfer by a small ring of byte counts taken at spaced ticks, comparing the current
 * count with the newest sample at least a window old.
 */
#include "net/transfer_rate.h"

namespace torv {

std::uint64_t least_bytes_per_window(std::uint32_t bytes_per_second, std::uint32_t window_ms) {
    // Widened first, so the product cannot overflow: 3 bytes per second over 500 ms give 2499 /
    // 1000 = 2.
    std::uint64_t bytes = (static_cast<std::uint64_t>(bytes_per_second) * window_ms + 999) / 1000;
    return bytes != 0 ? bytes : 1;
}

rate_watch::rate_watch(std::uint32_t now, std::uint32_t window_ms, std::uint64_t least_bytes)
    : window(window_ms), spacing(window_ms / 16 + 1), least(least_bytes) {
    samples[0] = {now, 0};
    count = 1;
}

bool rate_watch::too_slow(std::uint32_t now, std::uint64_t bytes) {
    // Unsigned subtraction keeps the elapsed time right when the tick count wraps.
    if (now - samples[(first + count - 1) % slots].tick >= spacing) {
        if (count == slots) {
            first = (first + 1) % slots;
            --count;
        }
        samples[(first + count) % slots] = {now, bytes};
        ++count;
    }
    // The newest sample that is a whole window old: what came since.
    for (unsigned i = count; i-- > 0;) {
        const sample& s = samples[(first + i) % slots];
        if (now - s.tick >= window) return bytes - s.bytes < least;
    }
    return false;
}

}  // namespace torv
