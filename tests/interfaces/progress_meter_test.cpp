#include "interfaces/progress_meter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/recording_progress.h"

using torv::progress_meter;
using torv_test::recording_progress;

// Sizes past what the bar's int holds are scaled to its fixed range; the
// bar moves in steps, not once per block, and ends only when told.
TEST(progress_meter, scales_any_size_to_its_range_in_steps_and_ends_when_told) {
    const struct {
        std::uint64_t total;
        std::uint64_t block;
    } cases[] = {{3, 1}, {150u << 20, 64u << 10}, {std::uint64_t{6} << 30, 1u << 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        recording_progress window;
        progress_meter meter(&window);
        meter.set_pause(0);
        meter.start();
        meter.expect(c.total);
        for (std::uint64_t done = 0; done < c.total; done += c.block)
            meter.written(std::min(c.block, c.total - done));
        EXPECT_EQ(window.ranges, (std::vector<int>{progress_meter::range}));
        ASSERT_GE(window.positions.size(), 2u);
        EXPECT_EQ(window.positions.front(), 0);
        EXPECT_TRUE(std::is_sorted(window.positions.begin(), window.positions.end()));
        // Every byte written, and still short of the end.
        EXPECT_EQ(window.positions.back(), progress_meter::range - 1);
        EXPECT_LE(window.positions.size(), 2u + progress_meter::range / progress_meter::step);
        meter.finish();
        EXPECT_EQ(window.positions.back(), progress_meter::range);
        EXPECT_EQ(meter.written_so_far(), c.total);
    }
}

// Halfway through the bytes is halfway along the bar, also past 4 GB.
TEST(progress_meter, position_is_the_share_of_the_bytes_written) {
    recording_progress window;
    progress_meter meter(&window);
    meter.set_pause(0);
    meter.start();
    meter.expect(std::uint64_t{8} << 30);
    meter.written(std::uint64_t{2} << 30);
    EXPECT_EQ(window.positions.back(), progress_meter::range / 4);
    meter.written(std::uint64_t{2} << 30);
    EXPECT_EQ(window.positions.back(), progress_meter::range / 2);
}

// A revised estimate that grows never moves the bar back: it waits until
// the bytes catch up.
TEST(progress_meter, never_moves_back_when_the_total_grows) {
    recording_progress window;
    progress_meter meter(&window);
    meter.set_pause(0);
    meter.start();
    meter.expect(1000);
    meter.expect(1000);  // a second archive, foreseen
    meter.written(1000);
    EXPECT_EQ(window.positions.back(), progress_meter::range / 2);
    meter.revise(1000, 3000);  // it holds more than foreseen
    meter.written(500);        // 1500 of 4000: less than the half shown
    EXPECT_EQ(window.positions.back(), progress_meter::range / 2);
    meter.written(1500);  // 3000 of 4000
    EXPECT_EQ(window.positions.back(), progress_meter::range * 3 / 4);
    EXPECT_TRUE(std::is_sorted(window.positions.begin(), window.positions.end()));
}

// Writers on several threads at once: the positions still reach the bar
// in ascending order.
TEST(progress_meter, writers_on_many_threads_keep_the_bar_ascending) {
    recording_progress window;
    progress_meter meter(&window);
    meter.set_pause(0);
    meter.start();
    const std::uint64_t per_thread = 4u << 20, block = 4096;
    meter.expect(4 * per_thread);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            for (std::uint64_t done = 0; done < per_thread; done += block) meter.written(block);
        });
    for (std::thread& t : writers) t.join();
    meter.finish();
    EXPECT_TRUE(std::is_sorted(window.positions.begin(), window.positions.end()));
    EXPECT_EQ(window.positions.back(), progress_meter::range);
    EXPECT_EQ(meter.written_so_far(), 4 * per_thread);
}

// However fast the bytes come, the bar moves at most once in pause_ms
// (and at the end).
TEST(progress_meter, moves_at_most_once_in_its_pause) {
    recording_progress window;
    progress_meter meter(&window);
    meter.start();
    meter.expect(1000);
    const DWORD began = GetTickCount();
    for (int i = 0; i < 999; ++i) meter.written(1);
    const DWORD took = GetTickCount() - began;
    EXPECT_LE(window.positions.size(), 2u + took / progress_meter::pause_ms);
    meter.written(1);
    EXPECT_EQ(window.positions.back(), progress_meter::range - 1);
}

// Without a window it only counts.
TEST(progress_meter, without_a_window_only_counts) {
    progress_meter meter(nullptr);
    meter.start();
    meter.expect(10);
    meter.written(4);
    meter.finish();
    EXPECT_EQ(meter.written_so_far(), 4u);
    EXPECT_EQ(meter.expected(), 10u);
}
