#include "trace/trace.h"

#include <windows.h>

#include <atomic>
#include <string>

#include "files/file_system.h"
#include "files/links.h"
#include "options/options.h"
#include "primitives/handle.h"
#include "primitives/mutex.h"

namespace torv {
namespace {

// Process-wide and never reset or freed: write_trace may be called from
// any thread and from static initialisers and destructors.
struct trace_state {
    std::atomic<bool> initialised{false};
    std::atomic<bool> enabled{false};
    // Written once by open_trace under the lock; read under the lock.
    HANDLE file = INVALID_HANDLE_VALUE;
    // Serialises whole lines of several threads.
    torv::mutex lock;
};

trace_state& state() {
    static trace_state* instance = new trace_state();
    return *instance;
}

// Append-only access: an old trace is kept whole, and a second process
// writing the same file (the launched copy inherits the option) adds its
// lines at the end instead of overwriting ours.
HANDLE open_for_appending(const wchar_t* path, DWORD flags) {
    return CreateFileW(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
}

// The file in a folder that is held while it is opened and reached without
// links, the file itself no link either; invalid otherwise. A junction in the
// user's temporary directory must not send the elevated appending elsewhere.
HANDLE open_without_links(const std::wstring& path) {
    Handle folder = hold_directory(parent_directory(path));
    if (!folder.valid()) return INVALID_HANDLE_VALUE;
    Handle file(open_for_appending(path.c_str(), FILE_FLAG_OPEN_REPARSE_POINT));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.valid() || !GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        !reached_without_links(file.get(), path))
        return INVALID_HANDLE_VALUE;
    return file.release();
}

}  // namespace

void write_trace(const wchar_t* text) {
    if (text == nullptr) return;
    trace_state& trace = state();
    if (!trace.initialised.load()) {
        // Outside the lock: the first query parses the command line.
        // An elevated run opens the file its command line names as it opens
        // the meta description's: a link planted in the user's folder must
        // not send the appending elsewhere.
        const wchar_t* path = option_value(L"trace");
        if (path != nullptr) open_trace(path, process_is_elevated());
    }
    if (!trace.enabled.load()) return;

    std::wstring line(text);
    line += L'\n';
    mutex_helper<mutex> guard(&trace.lock);
    if (trace.file == INVALID_HANDLE_VALUE) {
        OutputDebugStringW(text);
        OutputDebugStringW(L"\n");
        return;
    }
    // Text and line feed in one write, so that lines of the two processes of
    // an unpack-and-launch run sharing this file stay whole.
    DWORD written = 0;
    WriteFile(trace.file, line.data(), static_cast<DWORD>(line.size() * sizeof(wchar_t)), &written, nullptr);
}

void open_trace(const wchar_t* path, bool without_links) {
    trace_state& trace = state();
    mutex_helper<mutex> guard(&trace.lock);
    if (trace.enabled.load()) return;
    trace.initialised = true;
    trace.enabled = true;
    if (path == nullptr || *path == L'\0') return;

    allocator::counted_ptr<wchar_t> expanded = expand_environment(path);
    if (!expanded) return;
    if (!without_links) {
        trace.file = open_for_appending(expanded.get(), 0);
        return;
    }
    trace.file = open_without_links(expanded.get());
    if (trace.file == INVALID_HANDLE_VALUE)
        OutputDebugStringW(L"Trace file refused: not reached without links\n");
}

}  // namespace torv
