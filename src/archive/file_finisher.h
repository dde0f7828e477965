#pragma once

// The extraction's finisher (zip_disk.cpp creates the files, the extraction
// pool in extraction_pool.cpp hands their bytes over).

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive/zip_disk_parts.h"
#include "interfaces/progress_meter.h"
#include "primitives/handle.h"
#include "primitives/mutex.h"

namespace torv {
namespace zip {

// Finishes files on a thread of its own, in the order given: writes the
// inflated bytes of a file that the extracting thread has just created,
// applies its time and attributes and closes it. Under Wine each of these
// is a round trip to the server that the creation of the next file need
// not wait for. Once a write fails, every later file is closed and deleted
// unwritten, and the failure is thrown to the extracting thread at its
// next check: the target then holds the entries before the failing one.
class file_finisher {
public:
    // At most about this many bytes wait for the thread: enough to even out
    // the work, little enough to keep the memory of the whole run small.
    static constexpr std::uint64_t queued_limit = 2u << 20;

    // The bytes of each finished file are taken off in_flight, and the
    // bytes it writes told to meter (when given).
    file_finisher(std::atomic<std::uint64_t>& in_flight, progress_meter* meter)
        : in_flight(in_flight), meter(meter), thread([this] { run(); }) {}
    ~file_finisher() {
        stopping.store(true);
        thread.join();
    }
    file_finisher(const file_finisher&) = delete;
    file_finisher& operator=(const file_finisher&) = delete;

    // Takes a created file; data (which may be empty) is written unless
    // written is set, when the file is already whole; closes it.
    void finish(HANDLE file, std::vector<std::uint8_t>&& data, const FILE_BASIC_INFO& basic,
                const std::wstring& path, bool written) {
        give(job{file, std::move(data), basic, path, written, false, false});
    }

    // Takes the next piece of a created file that stays open: its bytes are
    // written, and a later finish (or discard) of the same file closes it.
    void write_part(HANDLE file, std::vector<std::uint8_t>&& data) {
        give(job{file, std::move(data), FILE_BASIC_INFO{}, std::wstring(), false, true, false});
    }

    // Closes and deletes a created file whose entry turned out damaged.
    void discard(HANDLE file, const std::wstring& path) {
        give(job{file, std::vector<std::uint8_t>(), FILE_BASIC_INFO{}, path, true, false, true});
    }

    // Returns once every file given so far is finished.
    void flush() {
        std::size_t target;
        {
            mutex_helper<mutex> guard(&lock);
            target = given;
        }
        spin_until([&] { return finished.load() >= target; });
    }

    // Throws the failure of a write, if there was one.
    void check() {
        if (!failed.load()) return;
        mutex_helper<mutex> guard(&lock);
        throw error(failure);
    }

    // Moves the buffers of finished files, up to most in all and none
    // larger than largest, into spare; frees the others.
    void take_buffers(std::vector<std::vector<std::uint8_t>>& spare, std::size_t most, std::size_t largest) {
        mutex_helper<mutex> guard(&lock);
        for (std::vector<std::uint8_t>& buffer : returned)
            if (spare.size() < most && buffer.capacity() <= largest) spare.push_back(std::move(buffer));
        returned.clear();
    }

private:
    struct job {
        HANDLE file;
        std::vector<std::uint8_t> data;
        FILE_BASIC_INFO basic;
        std::wstring path;
        bool written;
        bool part;     // stays open for the file's next piece
        bool discard;  // closed and deleted unwritten
    };

    void give(job&& j) {
        const std::uint64_t size = j.data.size();
        spin_until([&] { return queued.load() == 0 || queued.load() + size <= queued_limit; });
        queued += size;
        mutex_helper<mutex> guard(&lock);
        pending.push_back(std::move(j));
        ++given;
    }

    void run() {
        std::vector<job> batch;
        for (;;) {
            bool stop = stopping.load();
            {
                mutex_helper<mutex> guard(&lock);
                batch.swap(pending);
            }
            for (job& j : batch) complete(j);
            if (stop && batch.empty()) return;
            if (batch.empty()) Sleep(1);
            batch.clear();
        }
    }

    void complete(job& j) {
        bool whole = !failed.load();
        const std::uint8_t* bytes = j.data.data();
        std::size_t left = j.written ? 0 : j.data.size();
        while (whole && left > 0) {
            DWORD wrote = 0;
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
            BOOL wrote_any = WriteFile(j.file, bytes, chunk, &wrote, nullptr);
            if (!wrote_any || wrote == 0) {
                std::string text = "cannot write: " + system_text(write_failure(wrote_any));
                mutex_helper<mutex> guard(&lock);
                failure = text;
                failed.store(true);
                whole = false;
            }
            bytes += wrote;
            left -= wrote;
            if (meter != nullptr) meter->written(wrote);
        }
        if (whole && j.discard) whole = false;
        if (j.part) {
            // Closed (and, after a failure, deleted) with the file's last job.
        } else {
            if (whole) SetFileInformationByHandle(j.file, FileBasicInfo, &j.basic, sizeof j.basic);
            CloseHandle(j.file);
            // Only whole entries stay on disk.
            if (!whole) {
                SetFileAttributesW(j.path.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(j.path.c_str());
            }
        }
        queued -= j.data.size();
        in_flight -= j.data.size();
        if (j.data.capacity() != 0) {
            mutex_helper<mutex> guard(&lock);
            returned.push_back(std::move(j.data));
        }
        ++finished;
    }

    mutex lock;  // guards pending, given, returned and failure
    std::vector<job> pending;
    std::size_t given = 0;
    std::vector<std::vector<std::uint8_t>> returned;
    std::string failure;
    std::atomic<bool> failed{false};
    std::atomic<std::uint64_t> queued{0};
    std::atomic<std::uint64_t>& in_flight;
    progress_meter* const meter;
    std::atomic<std::size_t> finished{0};
    std::atomic<bool> stopping{false};
    std::thread thread;
};

}  // namespace zip
}  // namespace torv
