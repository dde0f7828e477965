#pragma once

// The bar as a count of bytes: what an unpacking has to write (one archive,
// or every nested archive of a run) against what it has written so far.

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "primitives/mutex.h"

namespace torv {

class progress;

// Drives the bar over a fixed range, whatever the sizes (more than 2 GB do
// not fit the bar's int). The writers report the bytes they have written,
// from any thread and as often as they like (after every block): that
// costs one atomic addition; the bar is moved only when its position has
// grown by a step, and never back.
//
// Calling convention: the owner of the run calls start(), expect() with the
// bytes it foresees (the files' uncompressed sizes), and finish() when the
// last file is whole; while the files are written, written(n) after each n
// bytes of a file's data. expect() and revise() are called by the owner
// while no writer runs.
class progress_meter {
public:
    // The bar's range.
    static constexpr int range = 1 << 16;
    // The bar moves in steps of at least this many units (a 512th, about a
    // pixel of a wide bar), and at most once in pause_ms: a window thread
    // that is asked to repaint more often falls behind the disk.
    static constexpr int step = range / 512;
    static constexpr unsigned pause_ms = 15;

    // window may be null: then the meter only counts.
    explicit progress_meter(progress* window) : window(window) {}
    // Sets the least time between two moves of the bar (pause_ms unless
    // set; a test that looks at every step sets 0).
    void set_pause(unsigned ms) { pause = ms; }
    progress_meter(const progress_meter&) = delete;
    progress_meter& operator=(const progress_meter&) = delete;

    // The bar at 0 of range, nothing expected or written yet.
    void start();
    bool started() const { return is_started; }
    // Adds bytes to what the bar's end stands for.
    void expect(std::uint64_t bytes);
    // Replaces bytes expected earlier (an estimate) by the exact figure.
    void revise(std::uint64_t expected, std::uint64_t exact);
    // n bytes of a file's data are written.
    void written(std::uint64_t n) {
        const std::uint64_t now = done.fetch_add(n, std::memory_order_relaxed) + n;
        const std::uint64_t whole = total.load(std::memory_order_relaxed);
        if (window == nullptr) return;
        // Short of the end until finish(): the last file is not yet closed.
        const int position = whole == 0 ? 0
                             : now >= whole
                                 ? range - 1
                                 : static_cast<int>(now * static_cast<std::uint64_t>(range) / whole);
        const int last = shown.load(std::memory_order_relaxed);
        // Every byte foreseen is written: shown at once.
        if (position == range - 1 && position > last) {
            show(position, true);
        } else if (position >= last + step &&
                   GetTickCount() - posted_at.load(std::memory_order_relaxed) >= pause) {
            show(position, false);
        }
    }
    // The bar at its end: the unpacking is over.
    void finish();

    std::uint64_t written_so_far() const { return done.load(); }
    std::uint64_t expected() const { return total.load(); }

private:
    // Posts position when it passes the last one posted, unless that was
    // less than the pause ago; always with at_end.
    void show(int position, bool at_end);

    progress* const window;
    bool is_started = false;
    std::atomic<std::uint64_t> total{0};
    std::atomic<std::uint64_t> done{0};
    // The position last posted: written under lock, read by the writers to
    // compare with.
    std::atomic<int> shown{0};
    // The tick count of the last post: written under lock, read by writers.
    std::atomic<unsigned long> posted_at{0};
    unsigned pause = pause_ms;
    mutex lock;
};

}  // namespace torv
