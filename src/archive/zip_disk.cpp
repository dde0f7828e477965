#include "archive/zip_disk.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "bus/log/trace.h"
#include "foundation/created_files.h"
#include "foundation/file_system.h"
#include "foundation/mutex.h"
#include "foundation/progress.h"

namespace torv {
namespace zip {
namespace {

std::string system_text(DWORD code) {
    std::string text = to_utf8(system_message_text(code).c_str());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text + " (" + std::to_string(code) + ")";
}

// Why a write stopped: a full disk may let WriteFile succeed with fewer
// bytes and leave the last error as it was, so a short write that reported
// success is a full disk.
DWORD write_failure(BOOL succeeded) { return succeeded ? ERROR_DISK_FULL : GetLastError(); }

// Makes path and its missing parents, from the top down, in a loop (a name
// with thousands of components must not cost a stack frame each).
void make_directories(const std::wstring& path) {
    if (path.empty() || is_directory(path)) return;
    std::size_t start = 0;
    // A drive ("C:\") or a share ("\\server\share\") is not created.
    if (path.size() >= 2 && path[1] == L':')
        start = 2;
    else if (path.compare(0, 2, L"\\\\") == 0) {
        std::size_t server = path.find_first_of(L"\\/", 2);
        start = server == std::wstring::npos ? path.size() : path.find_first_of(L"\\/", server + 1);
        if (start == std::wstring::npos) start = path.size();
    }
    while (start < path.size()) {
        std::size_t end = path.find_first_of(L"\\/", start + 1);
        if (end == std::wstring::npos) end = path.size();
        const std::wstring prefix = path.substr(0, end);
        start = end;
        if (prefix.empty() || prefix.back() == L'\\' || prefix.back() == L'/' || is_directory(prefix))
            continue;
        if (!CreateDirectoryW(prefix.c_str(), nullptr)) {
            DWORD code = GetLastError();
            if (!is_directory(prefix))
                throw error("cannot create directory " + to_utf8(prefix.c_str()) + ": " + system_text(code));
        }
    }
}

const DWORD kept_attributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

// Where an entry goes under target; refuses a path that would leave it.
std::wstring entry_path(const entry& e, const std::wstring& target) {
    check_entry_path(e.name);
    std::wstring relative = to_utf16(e.name);
    for (wchar_t& c : relative)
        if (c == L'/') c = L'\\';
    std::wstring path = target;
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
    path += relative;
    while (!path.empty() && path.back() == L'\\') path.pop_back();
    return path;
}

// Makes the directories above a file entry's path. The entries of one
// directory come one after another: with known (the directory that the
// last call made or found), its existence is asked once for all of them.
void prepare_file_path(const std::wstring& path, std::wstring* known = nullptr) {
    std::wstring parent = parent_directory(path);
    if (known != nullptr && parent == *known) return;
    make_directories(parent);
    if (known != nullptr) known->swap(parent);
}

// Creates the file at path, replacing one that is there. A new name is
// made as new: replacing truncates, and a file truncated on Linux's ext4
// has its blocks allocated and flushed when it is closed (which Wine's
// replacing does even to a file it has just made), slowing both its writing
// and its later deletion. A read-only (or hidden, or system) file cannot be
// overwritten as it is: its attributes are cleared first. Asked only when
// the creation is refused, which spares every new file a second look-up.
HANDLE create_entry_file(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
    file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED) return file;
    DWORD existing = GetFileAttributesW(path.c_str());
    if (existing == INVALID_FILE_ATTRIBUTES || (existing & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return file;
    }
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_ARCHIVE);
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Waits for flag without a kernel object: signaling one per file through
// the system costs more than the work it would save.
template <typename Ready>
void spin_until(Ready ready) {
    for (unsigned spins = 0; !ready(); ++spins) {
        if (spins < 64)
            SwitchToThread();
        else
            Sleep(1);
    }
}

// The stored modification time and attributes of an entry.
FILE_BASIC_INFO basic_info_of(const entry& e) {
    FILE_BASIC_INFO basic = {};
    FILETIME local, utc;
    if (DosDateTimeToFileTime(e.dos_date, e.dos_time, &local) && LocalFileTimeToFileTime(&local, &utc)) {
        basic.LastWriteTime.LowPart = utc.dwLowDateTime;
        basic.LastWriteTime.HighPart = static_cast<LONG>(utc.dwHighDateTime);
    }
    DWORD attributes = e.dos_attributes() & kept_attributes;
    basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    return basic;
}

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

    // The bytes of each finished file are taken off in_flight.
    explicit file_finisher(std::atomic<std::uint64_t>& in_flight)
        : in_flight(in_flight), thread([this] { run(); }) {}
    ~file_finisher() {
        stopping.store(true);
        thread.join();
    }
    file_finisher(const file_finisher&) = delete;
    file_finisher& operator=(const file_finisher&) = delete;

    // Takes a created file; data (which may be empty) is written unless
    // written is set, when the file is already whole.
    void finish(HANDLE file, std::vector<std::uint8_t>&& data, const FILE_BASIC_INFO& basic,
                const std::wstring& path, bool written) {
        const std::uint64_t size = data.size();
        spin_until([&] { return queued.load() == 0 || queued.load() + size <= queued_limit; });
        queued += size;
        mutex_helper<mutex> guard(&lock);
        pending.push_back(job{file, std::move(data), basic, path, written});
        ++given;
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
    };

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
        }
        if (whole) SetFileInformationByHandle(j.file, FileBasicInfo, &j.basic, sizeof j.basic);
        CloseHandle(j.file);
        // Only whole entries stay on disk.
        if (!whole) {
            SetFileAttributesW(j.path.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileW(j.path.c_str());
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
    std::atomic<std::size_t> finished{0};
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// Files up to this size are inflated into the scratch buffer of the
// extraction when it has one.
constexpr std::uint64_t scratch_limit = 1u << 20;

// Writes a file entry into a new file at path, from its inflated bytes when
// given and else straight from the archive, with the stored modification
// time and attributes; a failure leaves no file behind. With a finisher,
// the file is only created here and the finisher does the rest.
void write_entry_file(const archive& zip, std::uint32_t index, const std::wstring& path,
                      std::vector<std::uint8_t>* inflated = nullptr, file_finisher* finisher = nullptr,
                      std::vector<std::uint8_t>* scratch = nullptr) {
    const entry& e = zip.at(index);
    Handle file(create_entry_file(path));
    if (!file.valid() && GetLastError() == ERROR_PATH_NOT_FOUND) {
        // The directory was known to be there; somebody took it away.
        make_directories(parent_directory(path));
        file.reset(create_entry_file(path));
    }
    if (!file.valid() && finisher != nullptr && GetLastError() == ERROR_SHARING_VIOLATION) {
        // Another entry's name reached the same file, still open there.
        finisher->flush();
        file.reset(create_entry_file(path));
    }
    if (!file.valid()) throw error("cannot create file " + e.name + ": " + system_text(GetLastError()));
    note_created_file(path, file.get());
    if (finisher != nullptr && inflated != nullptr) {
        finisher->finish(file.release(), std::move(*inflated), basic_info_of(e), path, false);
        return;
    }
    try {
        file_sink out(file.get());
        if (inflated != nullptr) {
            if (!inflated->empty()) out.write(inflated->data(), inflated->size());
        } else if (scratch != nullptr && e.uncompressed_size <= scratch_limit) {
            // A small file is inflated in one piece and written in one call.
            scratch->resize(static_cast<std::size_t>(e.uncompressed_size));
            zip.extract_into(index, scratch->data());
            if (!scratch->empty()) out.write(scratch->data(), scratch->size());
        } else {
            zip.extract(index, out);
        }
    } catch (...) {
        // Only whole entries stay on disk.
        file.reset();
        DeleteFileW(path.c_str());
        throw;
    }
    // Time and attributes through the open handle: one call instead of
    // opening the file again by name.
    FILE_BASIC_INFO basic = basic_info_of(e);
    if (finisher != nullptr) {
        finisher->finish(file.release(), std::vector<std::uint8_t>(), basic, path, true);
        return;
    }
    SetFileInformationByHandle(file.get(), FileBasicInfo, &basic, sizeof basic);
}

// What extract_to_directory does; a written file is closed by finisher,
// when given.
void extract_entry(const archive& zip, std::uint32_t index, const std::wstring& target,
                   file_finisher* finisher, std::wstring* known_directory = nullptr,
                   std::vector<std::uint8_t>* scratch = nullptr) {
    const entry& e = zip.at(index);
    std::wstring path = entry_path(e, target);
    if (e.is_directory()) {
        make_directories(path);
        if ((e.dos_attributes() & kept_attributes) != 0)
            SetFileAttributesW(path.c_str(), e.dos_attributes() & kept_attributes);
        return;
    }
    prepare_file_path(path, known_directory);
    write_entry_file(zip, index, path, nullptr, finisher, scratch);
}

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
                    unsigned workers)
        : zip(zip), order(order), target(target) {
        // Too few entries to share out, or one worker: the caller's thread does it all.
        if (workers <= 1 || order.size() <= 1) return;
        jobs.reset(new job[order.size()]);
        ahead = 4 * static_cast<std::size_t>(workers);
        finisher.reset(new file_finisher(in_flight));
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
            extract_entry(zip, index, target, nullptr, &known_directory, &scratch);
            return;
        }
        // A write that failed behind ends the extraction here.
        finisher->check();
        publish(position);
        job& mine = jobs[position];
        if (mine.state.load(std::memory_order_acquire) == for_caller) {
            extract_entry(zip, index, target, finisher.get(), &known_directory);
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
        write_entry_file(zip, index, path, &inflated, finisher.get());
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

file_source::file_source(const wchar_t* path)
    : file_source(Handle(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr)),
                  path) {}

file_source::file_source(Handle opened, const wchar_t* path) : file(std::move(opened)) {
    if (!file.valid())
        throw error("cannot open archive " + to_utf8(path) + ": " + system_text(GetLastError()));
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.get(), &size))
        throw error("cannot read archive " + to_utf8(path) + ": " + system_text(GetLastError()));
    length = static_cast<std::uint64_t>(size.QuadPart);
}

void file_source::read(std::uint64_t offset, void* buffer, std::size_t n) {
    if (offset > length || n > length - offset) throw error("damaged archive: read beyond its end");
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    while (n > 0) {
        // The offset travels with each read: no shared file position.
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(file.get(), bytes, chunk, &got, &at))
            throw error("cannot read archive: " + system_text(GetLastError()));
        if (got == 0) throw error("cannot read archive: it ended early");
        bytes += got;
        offset += got;
        n -= got;
    }
}

void file_sink::write(const std::uint8_t* data, std::size_t n) {
    DWORD written = 0;
    BOOL succeeded = WriteFile(file, data, static_cast<DWORD>(n), &written, nullptr);
    if (!succeeded || written != n) throw error("cannot write: " + system_text(write_failure(succeeded)));
}

space_error::space_error(std::uint64_t needed, std::uint64_t available)
    : error("not enough disk space: " + to_utf8(space_text(needed, available).c_str())),
      needed(needed),
      available(available) {}

std::wstring space_text(std::uint64_t needed, std::uint64_t available) {
    const std::uint64_t mb = 1u << 20;
    // Rounded against the user: what is needed up, what is free down.
    return L"needs " + std::to_wstring(needed / mb + (needed % mb != 0)) + L" MB, " +
           std::to_wstring(available / mb) + L" MB free";
}

void require_free_space(const archive& zip, const wchar_t* target, std::uint64_t extra) {
    ULARGE_INTEGER available;
    // Unknown free space (a volume that does not say) lets the writes decide.
    if (target == nullptr || !GetDiskFreeSpaceExW(target, &available, nullptr, nullptr)) return;
    const std::uint64_t needed = declared_size(zip, extra);
    if (needed > available.QuadPart) throw space_error(needed, available.QuadPart);
}

std::wstring to_utf16(const std::string& utf8) {
    if (utf8.empty()) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &result[0], n);
    return result;
}

std::string to_utf8(const wchar_t* text) {
    if (text == nullptr || *text == 0) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &result[0], n, nullptr, nullptr);
    result.resize(static_cast<std::size_t>(n) - 1);
    return result;
}

void extract_to_directory(const archive& zip, std::uint32_t index, const std::wstring& target) {
    extract_entry(zip, index, target, nullptr);
}

unsigned processor_count() {
    DWORD_PTR process = 0, system = 0;
    unsigned processors = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
        for (; process != 0; process &= process - 1) ++processors;
    return std::max(1u, processors);
}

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
bool extract_entries(const archive& zip, const wchar_t* target, progress* progress_window, unsigned workers) {
    std::vector<std::uint32_t> order = zip.sorted_index();
    const std::uint32_t n = zip.count();
    if (progress_window != nullptr) {
        progress_window->set_position(0);
        progress_window->set_range(static_cast<int>(n));
        progress_window->set_message_by_name(L"extracting_configuration_files");
    }
    extraction_pool pool(zip, order, std::wstring(target), workers);
    for (std::uint32_t i = 0; i < n; ++i) {
        if (progress_window != nullptr) {
            progress_window->set_position(static_cast<int>(i));
            if (progress_window->is_canceled()) {
                write_trace(L"canceled");
                return false;
            }
        }
        pool.extract(i);
    }
    pool.finish();
    return true;
}

void trace_error(const error& failure) {
    write_trace(L"CZipException handled: ");
    write_trace(to_utf16(failure.description()).c_str());
}

}  // namespace zip
}  // namespace torv
