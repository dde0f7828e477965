#include <windows.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "archive/file_finisher.h"
#include "archive/solid_stream.h"
#include "archive/zip_disk.h"
#include "archive/zip_disk_parts.h"
#include "interfaces/progress.h"
#include "interfaces/progress_meter.h"
#include "primitives/mutex.h"
#include "trace/trace.h"

namespace torv {
namespace zip {
namespace {

// Thrown through a decoder when the extraction stops it.
struct stopped {};

// What the lanes of one extraction share with the extracting thread.
struct solid_run {
    // Set on a cancel or a failure: every lane stops before its next entry.
    std::atomic<bool> stop{false};
    // The next block a lane takes.
    std::atomic<std::size_t> next_block{0};
    // Lanes that have ended.
    std::atomic<unsigned> ended{0};

    // Keeps the failure of the earliest block and stops the others.
    void fail(std::size_t block, std::exception_ptr what) {
        mutex_helper<mutex> guard(&lock);
        if (block < failed_block) {
            failed_block = block;
            failure = what;
        }
        stop.store(true);
    }
    // Throws the failure kept, if there is one.
    void rethrow() {
        mutex_helper<mutex> guard(&lock);
        if (failure) std::rethrow_exception(failure);
    }

private:
    mutex lock;  // guards failed_block and failure
    std::size_t failed_block = std::numeric_limits<std::size_t>::max();
    std::exception_ptr failure;
};

// Puts the pieces of a solid archive's entries in place, in stream order:
// each file is created in its turn through the entry writer and its bytes
// are written behind by the finisher, so that the decoding goes on
// meanwhile; the finisher tells meter the bytes it writes. With a progress
// window (one lane on the extracting thread) it takes the cancel itself.
class solid_writer {
public:
    solid_writer(const solid_archive& solid, const std::wstring& target, solid_run& run,
                 std::atomic<std::uint64_t>& in_flight, progress_meter* meter,
                 progress* progress_window = nullptr)
        : zip(solid.directory()),
          order(solid.stream_order()),
          target(target),
          run(run),
          progress_window(progress_window),
          finisher(in_flight, meter) {}

    // A file that was created but not finished is deleted.
    ~solid_writer() { abandon(); }

    // False when the extraction stopped (or, with the window, the user
    // canceled: after the trace line "canceled") before the entry's first
    // piece. Throws when the entry cannot be written or its CRC disagrees,
    // before it is finished.
    bool piece(std::size_t position, std::vector<std::uint8_t>&& bytes, bool last) {
        const std::uint32_t index = order[position];
        const entry& e = zip.at(index);
        const bool first = open == nullptr;
        if (first) {
            if (progress_window != nullptr && progress_window->is_canceled()) {
                write_trace(L"canceled");
                return false;
            }
            if (run.stop.load()) return false;
            // A write that failed behind ends the extraction here.
            finisher.check();
            crc = 0;
        }
        add_piece_crc(e, crc, bytes.data(), bytes.size(), last);
        if (!first) {
            if (last) {
                finisher.finish(open, std::move(bytes), basic_info_of(e), path, false);
                open = nullptr;
            } else {
                finisher.write_part(open, std::move(bytes));
            }
            return true;
        }
        if (e.is_directory()) {
            extract_entry(zip, index, target, &finisher, &known_directory, nullptr, nullptr);
            return true;
        }
        path = entry_path(e, target);
        prepare_file_path(path, &known_directory);
        if (last) {
            write_entry_file(zip, index, path, &bytes, &finisher, nullptr, nullptr);
        } else {
            open = open_entry_file(e, path, &finisher);
            finisher.write_part(open, std::move(bytes));
        }
        return true;
    }

    // Waits until every file is written; throws the failure of a write.
    void finish() {
        finisher.flush();
        finisher.check();
    }

    // Moves buffers that the finisher is done with into spare.
    void take_buffers(std::vector<std::vector<std::uint8_t>>& spare, std::size_t most) {
        finisher.take_buffers(spare, most, solid_archive::piece_size);
    }

    // Drops the file in progress, if there is one.
    void abandon() {
        if (open == nullptr) return;
        finisher.discard(open, path);
        open = nullptr;
    }

private:
    const archive& zip;
    const std::vector<std::uint32_t>& order;
    const std::wstring target;
    solid_run& run;
    progress* progress_window;
    file_finisher finisher;
    HANDLE open = nullptr;  // the file whose pieces are coming, owned by the finisher's jobs
    std::wstring path;      // its path
    std::uint32_t crc = 0;  // of its pieces so far
    std::wstring known_directory;
};

// One block decoded on a thread of its own, its pieces queued for a writer
// within a memory budget.
class solid_queue final : public solid_receiver {
public:
    // Decoded bytes of a lane that wait to be written, at most; the
    // finisher takes them off in_flight as it writes them.
    static constexpr std::uint64_t memory_budget = 2u << 20;

    solid_queue(const solid_archive& solid, std::size_t block, std::atomic<std::uint64_t>& in_flight)
        : in_flight(in_flight), thread([this, &solid, block] { run(solid, block); }) {}
    ~solid_queue() {
        closing.store(true);
        thread.join();
    }

    // Hands the block's pieces to writer in order; false when the writer
    // stopped. Throws the decoder's error after the pieces before it.
    bool drain(solid_writer& writer) {
        std::vector<item> batch;
        for (;;) {
            spin_until([&] { return queued.load() != 0 || ended.load(); });
            const bool end = ended.load();
            {
                mutex_helper<mutex> guard(&lock);
                batch.swap(items);
                queued.store(0);
            }
            for (item& i : batch)
                if (!writer.piece(i.position, std::move(i.bytes), i.last)) return false;
            batch.clear();
            {
                mutex_helper<mutex> guard(&lock);
                writer.take_buffers(spare, spare_most);
            }
            if (end && queued.load() == 0) break;
        }
        if (failure) std::rethrow_exception(failure);
        return true;
    }

    std::vector<std::uint8_t> buffer(std::size_t n) override {
        mutex_helper<mutex> guard(&lock);
        for (std::size_t i = spare.size(); i-- > 0;) {
            if (spare[i].capacity() < n) continue;
            std::vector<std::uint8_t> reused;
            reused.swap(spare[i]);
            spare.erase(spare.begin() + static_cast<std::ptrdiff_t>(i));
            return reused;
        }
        return std::vector<std::uint8_t>();
    }

    void piece(std::size_t position, std::vector<std::uint8_t>&& bytes, bool last) override {
        const std::uint64_t size = bytes.size();
        spin_until([&] {
            return closing.load() || in_flight.load() == 0 || in_flight.load() + size <= memory_budget;
        });
        if (closing.load()) throw stopped();
        in_flight += size;
        mutex_helper<mutex> guard(&lock);
        items.push_back(item{position, std::move(bytes), last});
        queued.fetch_add(1);
    }

    // The writer checks the CRCs, off the decoding thread.
    bool checks_crc() const override { return true; }

private:
    struct item {
        std::size_t position;
        std::vector<std::uint8_t> bytes;
        bool last;
    };
    static constexpr std::size_t spare_most = 2;

    void run(const solid_archive& solid, std::size_t block) {
        try {
            solid.decode(*this, block);
        } catch (const stopped&) {
        } catch (...) {
            failure = std::current_exception();
        }
        ended.store(true);
    }

    std::atomic<std::uint64_t>& in_flight;
    mutex lock;  // guards items and spare
    std::vector<item> items;
    std::vector<std::vector<std::uint8_t>> spare;
    std::atomic<std::size_t> queued{0};
    std::atomic<bool> closing{false};
    std::atomic<bool> ended{false};
    std::exception_ptr failure;  // written by the decoder before ended
    std::thread thread;
};

// A lane: takes the next block that no lane has taken, decodes it on a
// thread of its own and writes its files in order, until no block is left.
void run_lane(const solid_archive& solid, const std::wstring& target, solid_run& run, progress_meter* meter) {
    std::atomic<std::uint64_t> in_flight{0};
    std::size_t block = 0;
    try {
        solid_writer writer(solid, target, run, in_flight, meter);
        try {
            for (;;) {
                block = run.next_block.fetch_add(1);
                if (block >= solid.blocks() || run.stop.load()) break;
                solid_queue queue(solid, block, in_flight);
                if (!queue.drain(writer)) break;
            }
            writer.finish();
        } catch (...) {
            writer.abandon();
            throw;
        }
    } catch (...) {
        run.fail(block, std::current_exception());
    }
    ++run.ended;
}

// How many lanes decode the blocks at once.
unsigned solid_lanes(unsigned workers, std::size_t blocks) {
    // A lane keeps two processors busy (decoding, writing) and holds a
    // window of 8 MiB: two keep the run within 64 MiB.
    const unsigned lanes = std::max(1u, std::min(workers / 2, 2u));
    return static_cast<unsigned>(std::min<std::size_t>(lanes, std::max<std::size_t>(blocks, 1)));
}

// The stream decoded on the extracting thread itself (one worker).
class solid_direct final : public solid_receiver {
public:
    explicit solid_direct(solid_writer& writer) : writer(writer) {}
    std::vector<std::uint8_t> buffer(std::size_t) override { return std::vector<std::uint8_t>(); }
    void piece(std::size_t position, std::vector<std::uint8_t>&& bytes, bool last) override {
        if (!writer.piece(position, std::move(bytes), last)) throw stopped();
    }
    bool checks_crc() const override { return true; }

private:
    solid_writer& writer;
};

}  // namespace

bool extract_solid_entries(const solid_archive& solid, const wchar_t* target, progress* progress_window,
                           unsigned workers, const meter_share* share) {
    progress_meter own(progress_window);
    progress_meter* const chosen =
        choose_meter(own, share, progress_window, declared_size(solid.directory()));
    progress_meter* const meter = counting(chosen, progress_window);
    solid_run run;
    bool whole = true;
    if (workers <= 1) {
        std::atomic<std::uint64_t> in_flight{0};
        solid_writer writer(solid, target, run, in_flight, meter, progress_window);
        solid_direct direct(writer);
        try {
            solid.decode(direct);
        } catch (const stopped&) {
            whole = false;
        }
        if (whole) writer.finish();
    } else {
        // The files of the blocks appear in the order of each block, the
        // blocks side by side. The cancel stays on this thread; the bar moves
        // with the bytes the lanes' finishers write.
        const unsigned lanes = solid_lanes(workers, solid.blocks());
        std::vector<std::thread> threads;
        const std::wstring into(target);
        for (unsigned i = 0; i < lanes; ++i) threads.emplace_back([&] { run_lane(solid, into, run, meter); });
        while (run.ended.load() < lanes) {
            Sleep(5);
            if (progress_window == nullptr || run.stop.load()) continue;
            if (progress_window->is_canceled()) {
                write_trace(L"canceled");
                run.stop.store(true);
                whole = false;
            }
        }
        for (std::thread& t : threads) t.join();
        run.rethrow();
    }
    // The bar's end once every file is written.
    if (whole && chosen == &own) own.finish();
    return whole;
}

}  // namespace zip
}  // namespace torv
