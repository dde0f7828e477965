#include "archive/zip_disk.h"

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "bus/log/trace.h"
#include "foundation/file_system.h"
#include "l10n/catalog.h"
#include "ui/progress.h"

namespace torv {
namespace zip {
namespace {

std::string system_text(DWORD code) {
    std::string text = to_utf8(system_message_text(code).c_str());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text + " (" + std::to_string(code) + ")";
}

// Makes path and its missing parents.
void make_directories(const std::wstring& path) {
    if (path.empty() || is_directory(path)) return;
    make_directories(parent_directory(path));
    if (!CreateDirectoryW(path.c_str(), nullptr)) {
        DWORD code = GetLastError();
        if (!is_directory(path))
            throw error("cannot create directory " + to_utf8(path.c_str()) + ": " + system_text(code));
    }
}

const DWORD kept_attributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

// Where an entry goes under target; refuses a path that would leave it.
std::wstring entry_path(const entry& e, const std::wstring& target) {
    std::string reason = unsafe_path_reason(e.name);
    if (!reason.empty()) throw error("unsafe path in archive (" + reason + "): " + e.name);
    std::wstring relative = to_utf16(e.name);
    for (wchar_t& c : relative)
        if (c == L'/') c = L'\\';
    std::wstring path = target;
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
    path += relative;
    while (!path.empty() && path.back() == L'\\') path.pop_back();
    return path;
}

// Makes the directories above a file entry's path and clears the
// attributes of a file already there: a read-only (or hidden, or system)
// file cannot be overwritten as it is.
void prepare_file_path(const std::wstring& path) {
    make_directories(parent_directory(path));
    DWORD existing = GetFileAttributesW(path.c_str());
    if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY) == 0)
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_ARCHIVE);
}

void apply_attributes(const entry& e, const std::wstring& path) {
    DWORD attributes = e.dos_attributes() & kept_attributes;
    SetFileAttributesW(path.c_str(), attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL);
}

// Writes the data of a file entry into a new file at path, with the stored
// modification time; a failure leaves no file behind.
void write_entry_file(const archive& zip, std::uint32_t index, const std::wstring& path) {
    const entry& e = zip.at(index);
    Handle file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) throw error("cannot create file " + e.name + ": " + system_text(GetLastError()));
    try {
        file_sink out(file.get());
        zip.extract(index, out);
    } catch (...) {
        // Only whole entries stay on disk.
        file.reset();
        DeleteFileW(path.c_str());
        throw;
    }
    FILETIME local, utc;
    if (DosDateTimeToFileTime(e.dos_date, e.dos_time, &local) && LocalFileTimeToFileTime(&local, &utc))
        SetFileTime(file.get(), nullptr, nullptr, &utc);
}

// A new directory beside target (so on the same volume, but outside the
// tree being extracted) for the files that workers write ahead; empty when
// none can be made.
std::wstring make_staging_directory(const std::wstring& target) {
    static volatile LONG made = 0;
    std::wstring base = target;
    while (!base.empty() && (base.back() == L'\\' || base.back() == L'/')) base.pop_back();
    if (base.empty() || base.back() == L':') return std::wstring();
    std::wstring path = base + L".part-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(InterlockedIncrement(&made));
    return CreateDirectoryW(path.c_str(), nullptr) ? path : std::wstring();
}

// Extracts the entries of an archive one position (of the name order) at a
// time, as extract_to_directory does, while worker threads inflate the
// files of the next few positions into a staging directory beside the
// target. A file moves to its place only when its turn comes, so the target
// changes exactly as with one entry after another: a cancel or a failure at
// some position leaves only the entries before it.
class extraction_pool {
public:
    extraction_pool(const archive& zip, const std::vector<std::uint32_t>& order, const std::wstring& target,
                    unsigned workers)
        : zip(zip), order(order), target(target) {
        // Too few entries to share out, or one worker: the caller's thread does it all.
        if (workers <= 1 || order.size() <= 1) return;
        staging = make_staging_directory(target);
        if (staging.empty()) return;
        jobs.resize(order.size());
        ahead = 2 * static_cast<std::size_t>(workers);
        for (unsigned w = 0; w < workers; ++w) threads.emplace_back([this] { work(); });
    }

    // Stops the workers after their current file; the files staged for
    // positions that were not reached go.
    ~extraction_pool() {
        {
            std::lock_guard<std::mutex> hold(lock);
            closing = true;
        }
        changed.notify_all();
        for (std::thread& t : threads) t.join();
        if (staging.empty()) return;
        for (std::size_t p = 0; p < handed_out; ++p)
            if (jobs[p].done && !jobs[p].placed) DeleteFileW(staged_path(p).c_str());
        RemoveDirectoryW(staging.c_str());
    }

    // Puts the entry at position (positions come in ascending order) in
    // place; throws its error.
    void extract(std::size_t position) {
        const std::uint32_t index = order[position];
        if (threads.empty() || zip.at(index).is_directory()) {
            hand_out(position);
            extract_to_directory(zip, index, target);
            return;
        }
        std::exception_ptr failure;
        {
            std::unique_lock<std::mutex> hold(lock);
            hand_out_locked(position);
            changed.wait(hold, [&] { return jobs[position].done; });
            failure = jobs[position].failure;
        }
        if (failure) std::rethrow_exception(failure);
        const entry& e = zip.at(index);
        std::wstring path = entry_path(e, target);
        prepare_file_path(path);
        if (!MoveFileExW(staged_path(position).c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING))
            throw error("cannot create file " + e.name + ": " + system_text(GetLastError()));
        jobs[position].placed = true;
        apply_attributes(e, path);
    }

private:
    struct job {
        bool done = false;    // the worker has ended (under lock)
        bool placed = false;  // moved to its place (extracting thread only)
        std::exception_ptr failure;
    };

    std::wstring staged_path(std::size_t position) const {
        return staging + L"\\" + std::to_wstring(position);
    }

    void hand_out(std::size_t position) {
        if (threads.empty()) return;
        std::lock_guard<std::mutex> hold(lock);
        hand_out_locked(position);
    }

    // Queues the files of the positions up to a few ahead of position.
    void hand_out_locked(std::size_t position) {
        for (; handed_out < order.size() && handed_out <= position + ahead; ++handed_out) {
            if (zip.at(order[handed_out]).is_directory()) continue;
            waiting.push_back(handed_out);
        }
        changed.notify_all();
    }

    void work() {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            changed.wait(hold, [this] { return !waiting.empty() || closing; });
            if (closing) return;
            std::size_t position = waiting.front();
            waiting.pop_front();
            hold.unlock();
            std::exception_ptr failure;
            try {
                write_entry_file(zip, order[position], staged_path(position));
            } catch (...) {
                failure = std::current_exception();
            }
            hold.lock();
            jobs[position].failure = failure;
            jobs[position].done = true;
            changed.notify_all();
        }
    }

    const archive& zip;
    const std::vector<std::uint32_t>& order;
    const std::wstring target;
    std::wstring staging;
    std::size_t ahead = 0;
    std::vector<std::thread> threads;
    std::vector<job> jobs;
    // Under lock: written by the extracting thread and the workers.
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::size_t> waiting;
    std::size_t handed_out = 0;
    bool closing = false;
};

}  // namespace

file_source::file_source(const wchar_t* path)
    : file_source(Handle(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)),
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
    if (!WriteFile(file, data, static_cast<DWORD>(n), &written, nullptr) || written != n)
        throw error("cannot write: " + system_text(GetLastError()));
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
    const entry& e = zip.at(index);
    std::wstring path = entry_path(e, target);
    if (e.is_directory()) {
        make_directories(path);
        if ((e.dos_attributes() & kept_attributes) != 0)
            SetFileAttributesW(path.c_str(), e.dos_attributes() & kept_attributes);
        return;
    }
    prepare_file_path(path);
    write_entry_file(zip, index, path);
    apply_attributes(e, path);
}

unsigned extraction_workers() {
    DWORD_PTR process = 0, system = 0;
    unsigned processors = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
        for (; process != 0; process &= process - 1) ++processors;
    return std::max(1u, std::min(processors, 8u));
}

bool extract_entries(const archive& zip, const wchar_t* target, progress* progress_window, unsigned workers) {
    std::vector<std::uint32_t> order = zip.sorted_index();
    const std::uint32_t n = zip.count();
    if (progress_window != nullptr) {
        progress_window->set_position(0);
        progress_window->set_range(static_cast<int>(n));
        progress_window->set_message(message_by_name(L"extracting_configuration_files"));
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
    return true;
}

void trace_error(const error& failure) {
    write_trace(L"CZipException handled: ");
    write_trace(to_utf16(failure.description()).c_str());
}

}  // namespace zip
}  // namespace torv
