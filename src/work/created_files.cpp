#include "work/created_files.h"

#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "files/file_handles.h"
#include "primitives/mutex.h"

namespace torv {
namespace {

// The file's number on its volume (FileInternalInformation). The volume is
// not asked for: that costs Wine a look-up of the volume's serial for every
// file, more than all the rest of a file's removal. Opened without
// following links, relative to a directory that is held and checked, the
// entry is on the volume of what was made there; where the system follows
// a link all the same (Wine), what the link reaches would still need the
// very number of the file that was made here.
using file_identity = LARGE_INTEGER;

struct created_file {
    std::wstring relative;  // below the recorded directory, backslashes
    file_identity id;
};

// Process-wide and never freed: files are noted from the extraction's
// threads, and nothing may vanish under them at the process's end.
struct record {
    mutex lock;
    std::wstring root;  // with a trailing backslash; empty: nothing is recorded
    std::vector<created_file> files;
};

record& state() {
    static record* instance = new record();
    return *instance;
}

bool id_of(HANDLE file, file_identity& id) {
    IO_STATUS_BLOCK io{};
    id.QuadPart = 0;
    constexpr auto internal_information = static_cast<FILE_INFORMATION_CLASS>(6);
    return NtQueryInformationFile(file, &io, &id, sizeof id, internal_information) >= 0;
}

bool same_id(const file_identity& a, const file_identity& b) { return a.QuadPart == b.QuadPart; }

bool starts_with_folded(const std::wstring& text, const std::wstring& start) {
    return text.size() > start.size() &&
           CompareStringOrdinal(text.c_str(), static_cast<int>(start.size()), start.c_str(),
                                static_cast<int>(start.size()), TRUE) == CSTR_EQUAL;
}

std::wstring folded(std::wstring text) {
    if (!text.empty()) CharUpperBuffW(&text[0], static_cast<DWORD>(text.size()));
    return text;
}

// A directory of the tree, opened relative to its held parent and checked
// to be that entry itself (not a link the system followed, not a swap).
struct opened_directory {
    Handle handle;
    std::wstring real;      // its final path
    std::wstring relative;  // below the top, as recorded
};

// The files of one directory, to be deleted together.
struct directory_group {
    HANDLE directory;
    std::vector<const created_file*> files;
};

// Opens the directory relative (backslashes, empty for the top) below top,
// one level at a time, each level checked; null when a level fails.
HANDLE open_checked(HANDLE top, const std::wstring& top_real, const std::wstring& relative,
                    std::map<std::wstring, opened_directory>& opened) {
    if (relative.empty()) return top;
    auto known = opened.find(folded(relative));
    if (known != opened.end()) return known->second.handle.get();
    std::size_t cut = relative.rfind(L'\\');
    std::wstring parent = cut == std::wstring::npos ? std::wstring() : relative.substr(0, cut);
    std::wstring name = cut == std::wstring::npos ? relative : relative.substr(cut + 1);
    HANDLE above = open_checked(top, top_real, parent, opened);
    const std::wstring above_real = parent.empty() ? top_real : opened[folded(parent)].real;
    opened_directory entry;
    if (above != nullptr && !above_real.empty()) {
        // With the right to delete it: it goes after its files when nothing
        // else is left in it.
        entry.handle =
            open_below(above, name, held_directory_access | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, 1);
        DWORD attributes = entry.handle.valid() ? attributes_of(entry.handle.get()) : INVALID_FILE_ATTRIBUTES;
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            entry.handle.reset();
        } else {
            entry.real = final_path_of(entry.handle.get());
            if (!same_path(entry.real, above_real + L"\\" + name)) entry.handle.reset();
        }
    }
    if (!entry.handle.valid()) entry.real.clear();
    entry.relative = relative;
    HANDLE result = entry.handle.get();
    opened[folded(relative)] = std::move(entry);
    return result;
}

// The recorded form of a directory: with one trailing backslash.
std::wstring root_of(std::wstring directory) {
    while (!directory.empty() && (directory.back() == L'\\' || directory.back() == L'/')) directory.pop_back();
    if (!directory.empty()) directory += L'\\';
    return directory;
}

// Ends the recording for directory; its files when it was the one recorded.
std::vector<created_file> take_record(const std::wstring& directory) {
    std::vector<created_file> files;
    record& r = state();
    mutex_helper<mutex> guard(&r.lock);
    if (!same_path(root_of(directory), r.root)) return files;
    r.root.clear();
    files.swap(r.files);
    return files;
}

// Two threads where there are two processors: under Wine every step of a
// file's deletion is a request to the one server process, and a third or
// fourth thread only makes them wait for each other (measured: 2 000 files
// took 155 ms on one thread, 85 ms on two, 125 ms on four).
unsigned removal_workers(std::size_t groups) {
    DWORD_PTR process = 0, system = 0;
    unsigned processors = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
        for (; process != 0; process &= process - 1) ++processors;
    return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>({processors, 2, groups})));
}

// The directories that held the deleted files, deepest first (a name after
// its parent in the map's order, so the reverse order has children before
// parents), each through the handle it was checked with. A directory the
// system refuses to delete (something else is still in it) stays for the
// walk, which reports it then; only what went is reported here.
void remove_emptied_directories(std::map<std::wstring, opened_directory>& opened, const std::wstring& shown,
                                removal_report report, void* context) {
    for (auto it = opened.rbegin(); it != opened.rend(); ++it) {
        opened_directory& directory = it->second;
        if (!directory.handle.valid()) continue;
        const bool gone = delete_through(directory.handle.get());
        // Closed at once: the directory leaves its parent only with its last handle.
        directory.handle.reset();
        if (gone && report != nullptr) report(true, shown + directory.relative + L"\\", context);
    }
}

}  // namespace

void record_files_below(const std::wstring& directory) {
    record& r = state();
    mutex_helper<mutex> guard(&r.lock);
    r.files.clear();
    r.root = root_of(directory);
}

void note_created_file(const std::wstring& path, HANDLE file) {
    record& r = state();
    {
        mutex_helper<mutex> guard(&r.lock);
        if (r.root.empty() || !starts_with_folded(path, r.root)) return;
    }
    created_file made;
    if (!id_of(file, made.id)) return;
    mutex_helper<mutex> guard(&r.lock);
    if (r.root.empty() || !starts_with_folded(path, r.root)) return;
    made.relative = path.substr(r.root.size());
    std::replace(made.relative.begin(), made.relative.end(), L'/', L'\\');
    r.files.push_back(std::move(made));
}

void forget_created_files(const std::wstring& directory) { take_record(directory); }

void remove_created_files(HANDLE directory, const std::wstring& path, removal_report report, void* context) {
    std::vector<created_file> files = take_record(path);
    if (files.empty() || directory == nullptr || directory == INVALID_HANDLE_VALUE) return;
    const std::wstring top_real = final_path_of(directory);
    if (top_real.empty()) return;
    std::wstring shown = path;
    if (shown.back() != L'\\' && shown.back() != L'/') shown += L'\\';

    // The directories are opened here, before the workers start: their
    // checks share the cache, and each is opened once. A name written twice
    // is recorded twice, in one directory's group: only the record whose
    // identity the file still has deletes it.
    std::map<std::wstring, opened_directory> opened;
    std::map<std::wstring, std::size_t> group_of;
    std::vector<directory_group> groups;
    for (const created_file& made : files) {
        const created_file* file = &made;
        std::size_t cut = file->relative.rfind(L'\\');
        std::wstring parent = cut == std::wstring::npos ? std::wstring() : file->relative.substr(0, cut);
        auto found = group_of.emplace(folded(parent), groups.size());
        if (found.second) groups.push_back(directory_group{open_checked(directory, top_real, parent, opened), {}});
        groups[found.first->second].files.push_back(file);
    }

    mutex report_lock;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t g = next++; g < groups.size(); g = next++) {
            const directory_group& group = groups[g];
            if (group.directory == nullptr) continue;
            for (const created_file* file : group.files) {
                std::size_t cut = file->relative.rfind(L'\\');
                std::wstring name = cut == std::wstring::npos ? file->relative : file->relative.substr(cut + 1);
                Handle opened_file = open_below(group.directory, name, DELETE | FILE_READ_ATTRIBUTES,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 2);
                file_identity id;
                // Anything else at the name (replaced, or a link the system
                // followed) is left to the walk, which checks it by its path.
                if (!opened_file.valid() || !id_of(opened_file.get(), id) || !same_id(id, file->id)) continue;
                if (report != nullptr) {
                    mutex_helper<mutex> guard(&report_lock);
                    report(false, shown + file->relative, context);
                }
                delete_through(opened_file.get());
            }
        }
    };
    std::vector<std::thread> threads;
    const unsigned workers = removal_workers(groups.size());
    for (unsigned w = 1; w < workers; ++w) {
        // Without another thread this one does all of it.
        try {
            threads.emplace_back(work);
        } catch (...) {
            break;
        }
    }
    work();
    for (std::thread& t : threads) t.join();
    remove_emptied_directories(opened, shown, report, context);
}

}  // namespace torv
