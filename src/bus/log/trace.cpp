#include "bus/log/trace.h"

#include <windows.h>

#include <atomic>
#include <string>

#include "bus/options/options.h"
#include "foundation/file_system.h"
#include "foundation/mutex.h"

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

}  // namespace

void write_trace(const wchar_t* text) {
    if (text == nullptr) return;
    trace_state& trace = state();
    if (!trace.initialised.load()) {
        // Outside the lock: the first query parses the command line.
        const wchar_t* path = option_value(L"trace");
        if (path != nullptr) open_trace(path);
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

void open_trace(const wchar_t* path) {
    trace_state& trace = state();
    mutex_helper<mutex> guard(&trace.lock);
    if (trace.enabled.load()) return;
    trace.initialised = true;
    trace.enabled = true;
    if (path == nullptr || *path == L'\0') return;

    allocator::counted_ptr<wchar_t> expanded = expand_environment(path);
    if (!expanded) return;
    // Append-only access: an old trace is kept whole, and a second process
    // writing the same file (the launched copy inherits the option) adds its
    // lines at the end instead of overwriting ours.
    HANDLE file = CreateFileW(expanded.get(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    trace.file = file;
}

}  // namespace torv
