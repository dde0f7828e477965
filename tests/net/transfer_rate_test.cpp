// The least rate of a download, judged over the last window as curl's
// --speed-limit and --speed-time do: a trickle fails however often its bytes
// come, a steady body never does.
#include "net/transfer_rate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

namespace {

constexpr std::uint32_t window_ms = 1000;
constexpr std::uint64_t least = 10;  // bytes per window
constexpr std::uint32_t poll_ms = 50;
constexpr std::uint32_t horizon_ms = 20000;

// The time after start at which a transfer that has received bytes(t) by
// time t is first found too slow, polled as the downloader polls; -1 when
// it never is within the horizon.
long long first_too_slow(std::uint32_t start, const std::function<std::uint64_t(std::uint32_t)>& bytes) {
    torv::rate_watch watch(start, window_ms, least);
    for (std::uint32_t t = poll_ms; t <= horizon_ms; t += poll_ms)
        if (watch.too_slow(start + t, bytes(t))) return t;
    return -1;
}

struct pace_case {
    const char* name;
    std::function<std::uint64_t(std::uint32_t)> bytes;
    // Found too slow within [earliest, latest] ms, or never when earliest < 0.
    long long earliest;
    long long latest;
};

TEST(transfer_rate, a_trickle_fails_within_about_a_window_and_a_steady_body_never) {
    // The window judged may be a sixteenth (and a poll) longer.
    const long long slack = window_ms / 16 + 1 + poll_ms;
    const pace_case cases[] = {
        {"nothing at all", [](std::uint32_t) { return 0; }, window_ms, window_ms},
        {"a byte every 200 ms, half the least", [](std::uint32_t t) { return t / 200; }, window_ms,
         window_ms + slack},
        {"a byte every 50 ms, twice the least", [](std::uint32_t t) { return t / 50; }, -1, -1},
        {"a fast body that stops at 2 s", [](std::uint32_t t) { return 100ull * (t < 2000 ? t : 2000) / 50; },
         2000 + window_ms, 2000 + window_ms + slack},
        {"a burst at 100 ms, then silence", [](std::uint32_t t) { return t >= 100 ? 1000 : 0; },
         100 + window_ms, 100 + window_ms + slack},
        {"one byte a second after a fast start",
         [](std::uint32_t t) { return t < 500 ? t * 10 : 5000 + (t - 500) / 1000; }, 500 + window_ms,
         500 + window_ms + slack},
    };
    for (const pace_case& c : cases) {
        for (std::uint32_t start : {0u, 0xFFFFFF00u}) {  // the tick count wraps meanwhile
            long long found = first_too_slow(start, c.bytes);
            if (c.earliest < 0) {
                EXPECT_EQ(found, -1) << c.name;
            } else {
                EXPECT_GE(found, c.earliest) << c.name << " from " << start;
                EXPECT_LE(found, c.latest) << c.name << " from " << start;
            }
        }
    }
}

TEST(transfer_rate, the_least_bytes_of_a_window_round_up_and_are_at_least_one) {
    EXPECT_EQ(torv::least_bytes_per_window(1, 60000), 60u);  // the build's default
    EXPECT_EQ(torv::least_bytes_per_window(1, 1500), 2u);
    EXPECT_EQ(torv::least_bytes_per_window(0, 60000), 1u);
    EXPECT_EQ(torv::least_bytes_per_window(1, 1), 1u);
    EXPECT_EQ(torv::least_bytes_per_window(0xFFFFFFFFu, 0xFFFFFFFFu), 18446744065119618ull);
}

// A window shorter than the poll: each poll is judged alone.
TEST(transfer_rate, a_window_shorter_than_a_poll_still_judges) {
    torv::rate_watch watch(0, 1, 1);
    EXPECT_FALSE(watch.too_slow(50, 1));
    EXPECT_TRUE(watch.too_slow(100, 1));
    EXPECT_FALSE(watch.too_slow(150, 2));
}

}  // namespace
