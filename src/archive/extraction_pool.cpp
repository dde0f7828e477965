#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "archive/file_finisher.h"
#include "archive/zip_disk.h"
#include "archive/zip_disk_parts.h"
#include "interfaces/progress.h"
#include "interfaces/progress_meter.h"
#include "trace/trace.h"

namespace torv {
namespace zip {
namespace {

// Extracts the entries of an archive one position (of the name order) at a
// time, as extract_to_directory does, while worker threads inflate the
// files of the next few positions into memory. Each file is written only
// in its turn, so the target changes exactly as with one entry after
// another: a cancel or a failure at some position leaves only the entries
// before it. Directories, and files too large to hold, are done in their
// turn on the calling thread.
class extraction_pool {
public:
    // At most this much inflated data waits at a time, and no file larger
    // than a quarter of it is inflated ahead.
    static constexpr std::uint64_t memory_budget = 16u << 20;

    extraction_pool(const archive& zip, const std::vector<std::uint32_t>& order, const std::wstring& target,
                    unsigned workers, progress_meter* meter)
        : zip(zip), order(order), target(target), meter(meter) {
        // Too few entries to share out, or one worker: the caller's thread does it all.
        if (workers <= 1 || order.size() <= 1) return;
        jobs.reset(new job[order.size()]);
        ahead = 4 * static_cast<std::size_t>(workers);
        finisher.reset(new file_finisher(in_flight, meter));
        for (unsigned w = 0; w < workers; ++w) threads.emplace_back([this] { work(); });
    }

    // Stops the workers after their current file; what they inflated for
    // positions not reached is dropped.
    ~extraction_pool() {
        closing.store(true);
        for (std::thread& t : threads) t.join();
        // Every file created is finished before the extraction returns.
        finisher.reset();
    }

    // Waits until every file is finished; throws the failure of a write.
    void finish() {
        if (!finisher) return;
        finisher->flush();
        finisher->check();
    }

    // Puts the entry at position (positions come in ascending order) in
    // place; throws its error.
    void extract(std::size_t position) {
        const std::uint32_t index = order[position];
        if (threads.empty()) {
            extract_entry(zip, index, target, nullptr, &known_directory, &scratch, meter);
            return;
        }
        // A write that failed behind ends the extraction here.
        finisher->check();
        publish(position);
        job& mine = jobs[position];
        if (mine.state.load(std::memory_order_acquire) == for_caller) {
            extract_entry(zip, index, target, finisher.get(), &known_directory, nullptr, meter);
            return;
        }
        spin_until([&] { return mine.state.load(std::memory_order_acquire) == done; });
        std::vector<std::uint8_t> inflated;
        inflated.swap(mine.data);
        // The bytes stay counted until the finisher has written them.
        in_flight -= zip.at(index).uncompressed_size - inflated.size();
        // The path is checked first, as when the entry is extracted directly.
        std::wstring path = entry_path(zip.at(index), target);
        if (mine.failure) std::rethrow_exception(mine.failure);
        prepare_file_path(path, &known_directory);
        write_entry_file(zip, index, path, &inflated, finisher.get(), nullptr, meter);
        // Buffers of small files are used again: fresh pages for every file
        // cost more than inflating into them.
        finisher->take_buffers(spare, ahead, reuse_limit);
    }

private:
    enum : int { unpublished, for_caller, for_workers, done };

    // Written by the worker that claims it until done is stored; read by the
    // extracting thread afterwards.
    struct job {
        std::atomic<int> state{unpublished};
        std::vector<std::uint8_t> data;
        std::exception_ptr failure;
    };

    // Decides for the next positions, as far as the budget allows, whether
    // the workers inflate them (extracting thread only).
    void publish(std::size_t position) {
        std::size_t next = published.load(std::memory_order_relaxed);
        for (; next < order.size() && next <= position + ahead; ++next) {
            const entry& e = zip.at(order[next]);
            bool ahead_of_turn = !e.is_directory() && e.uncompressed_size <= memory_budget / 4;
            if (ahead_of_turn && next != position && in_flight + e.uncompressed_size > memory_budget) break;
            if (ahead_of_turn) {
                in_flight += e.uncompressed_size;
                if (!spare.empty()) {
                    jobs[next].data.swap(spare.back());
                    spare.pop_back();
                }
            }
            jobs[next].state.store(ahead_of_turn ? for_workers : for_caller, std::memory_order_relaxed);
            published.store(next + 1, std::memory_order_release);
        }
    }

    void work() {
        for (;;) {
            std::size_t position = claimed.fetch_add(1);
            if (position >= order.size()) return;
            spin_until(
                [&] { return closing.load() || published.load(std::memory_order_acquire) > position; });
            if (closing.load()) return;
            job& mine = jobs[position];
            if (mine.state.load(std::memory_order_relaxed) != for_workers) continue;
            try {
                mine.data.resize(static_cast<std::size_t>(zip.at(order[position]).uncompressed_size));
                zip.extract_into(order[position], mine.data.data());
            } catch (...) {
                mine.failure = std::current_exception();
                std::vector<std::uint8_t>().swap(mine.data);
            }
            mine.state.store(done, std::memory_order_release);
        }
    }

    const archive& zip;
    const std::vector<std::uint32_t>& order;
    const std::wstring target;
    progress_meter* const meter;  // told the bytes written, by whichever thread writes them
    std::size_t ahead = 0;
    // Inflated bytes not yet written: added by the extracting thread, taken
    // off by it or the finisher.
    std::atomic<std::uint64_t> in_flight{0};
    static constexpr std::size_t reuse_limit = 1u << 20;
    std::vector<std::vector<std::uint8_t>> spare;  // extracting thread only
    std::unique_ptr<job[]> jobs;
    std::atomic<std::size_t> published{0};  // positions below are decided
    std::atomic<std::size_t> claimed{0};    // the next position a worker looks at
    std::atomic<bool> closing{false};
    std::vector<std::thread> threads;
    std::unique_ptr<file_finisher> finisher;
    std::wstring known_directory;       // made or found by this extraction (extracting thread only)
    std::vector<std::uint8_t> scratch;  // small files of the one-worker extraction
};

}  // namespace

unsigned extraction_workers() {
    // A number from 1 to 8 in TORV_EXTRACTION_WORKERS sets it (to compare
    // runs, or to leave a busy machine's processors to others).
    wchar_t text[8];
    DWORD n = GetEnvironmentVariableW(L"TORV_EXTRACTION_WORKERS", text, 8);
    if (n > 0 && n < 8) {
        wchar_t* end = nullptr;
        unsigned long chosen = std::wcstoul(text, &end, 10);
        if (end != text && *end == L'\0' && chosen >= 1 && chosen <= 8) return static_cast<unsigned>(chosen);
    }
    return std::min(processor_count(), 8u);
}
progress_meter* choose_meter(progress_meter& own, const meter_share* share, progress* progress_window,
                             std::uint64_t declared) {
    if (progress_window == nullptr) return nullptr;
    // The bar counts bytes: one file of 150 MB next to a small one is most
    // of the way, and moves while it is written.
    progress_meter* meter = share != nullptr && share->meter != nullptr ? share->meter : &own;
    if (meter == &own) {
        own.start();
        own.expect(declared);
    } else {
        meter->revise(share->expected, declared);
    }
    progress_window->set_message_by_name(L"extracting_configuration_files");
    return meter;
}

progress_meter* counting(progress_meter* meter, progress* progress_window) {
    // Without a window (a silent run) no writer counts its bytes.
    return progress_window != nullptr && !progress_window->is_stopped() ? meter : nullptr;
}

bool extract_entries(const archive& zip, const wchar_t* target, progress* progress_window, unsigned workers,
                     const meter_share* share) {
    std::vector<std::uint32_t> order = zip.sorted_index();
    const std::uint32_t n = zip.count();
    progress_meter own(progress_window);
    progress_meter* meter = choose_meter(own, share, progress_window, declared_size(zip));
    extraction_pool pool(zip, order, std::wstring(target), workers, counting(meter, progress_window));
    for (std::uint32_t i = 0; i < n; ++i) {
        if (progress_window != nullptr && progress_window->is_canceled()) {
            write_trace(L"canceled");
            return false;
        }
        pool.extract(i);
    }
    pool.finish();
    // The bar's end once every file is written: a user who sees it stop
    // short of it thinks the setup hangs. A run over several archives ends
    // it after the last.
    if (meter == &own) own.finish();
    return true;
}

}  // namespace zip
}  // namespace torv
