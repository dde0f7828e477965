/*
 * Keeps byte totals and, between starts, moves a progress bar forward only, at most once per pause
 * except at the end.
 */
#include "interfaces/progress_meter.h"

#include "interfaces/progress.h"

namespace torv {

void progress_meter::start() {
    is_started = true;
    total.store(0);
    done.store(0);
    shown.store(0);
    // Backdated by one pause, so that the first move is not held back.
    posted_at.store(GetTickCount() - pause);
    if (window == nullptr) return;
    window->set_position(0);
    window->set_range(range);
}

void progress_meter::expect(std::uint64_t bytes) { total.fetch_add(bytes); }

void progress_meter::revise(std::uint64_t expected, std::uint64_t exact) {
    std::uint64_t now = total.load();
    // Total 100, expected 30 and exact 50 give 120; with a total below expected the unsigned
    // subtraction would wrap.
    total.store(now >= expected ? now - expected + exact : exact);
}

// Needs a non-null window, which finish checks beforehand.
void progress_meter::show(int position, bool at_end) {
    mutex_helper<mutex> guard(&lock);
    const unsigned long now = GetTickCount();
    if (!at_end && now - posted_at.load() < pause) return;
    // Under the lock, so that positions reach the bar in ascending order
    // whichever thread moves it.
    if (position <= shown.load(std::memory_order_relaxed)) return;
    shown.store(position, std::memory_order_relaxed);
    posted_at.store(now);
    window->set_position(position);
}

void progress_meter::finish() {
    if (window == nullptr) return;
    show(range, true);
}

}  // namespace torv
