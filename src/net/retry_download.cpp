#include "net/retry_download.h"

#include <vector>

#include "interfaces/progress.h"
#include "l10n/catalog.h"
#include "trace/trace.h"

namespace torv {
namespace {

constexpr HRESULT not_found = static_cast<HRESULT>(0x800C0006);  // INET_E_OBJECT_NOT_FOUND

// How long the process end waits for all abandoned attempts together; each
// is aborted first, so it normally ends at once.
constexpr DWORD abandoned_wait_ms = 10000;

// Attempts given up while their thread still ran. The list is never freed:
// an attempt that did not end in time keeps running over a live object until
// the process ends. Touched by the main thread only.
std::vector<download_ptr>& abandoned_downloads() {
    static std::vector<download_ptr>* list = new std::vector<download_ptr>();
    return *list;
}

// Where one attempt writes: to the file local_path, else to a new file in
// directory.
struct destination {
    const wchar_t* local_path;
    const wchar_t* directory;
};

// Starts one attempt into the caller's pointer; its thread handle (null when
// no thread was made).
HANDLE start_attempt(const wchar_t* url, const destination& to, progress* window, download_ptr& attempt) {
    if (to.local_path != nullptr) {
        attempt = make_download(url, to.local_path, window);
        return attempt ? attempt->download_async() : nullptr;
    }
    window->set_message(message_by_name(L"download_configuration_files"));
    attempt = make_download(url, nullptr, window);
    return attempt ? attempt->download_to_directory_async(to.directory) : nullptr;
}

// How long an attempt may go on after it was asked to stop (a cancel, its
// own time-out or limit) before it is given up. The attempt's own loop gives
// up a binding that does not answer its abort sooner; this bounds the wait
// from outside all the same.
constexpr DWORD stop_grace_ms = 10000;
constexpr DWORD poll_ms = 250;

enum class waited_for { ended, abandoned, given_up };

// Waits for the attempt's thread or the restart event: ended, abandoned for
// a restart before it received data, or given up because it did not stop
// when asked (it is then among the abandoned downloads). restart tells
// whether the event came at all.
waited_for wait_for_attempt(HANDLE thread, progress* window, download_ptr& attempt, bool& restart) {
    restart = false;
    if (thread == nullptr) return waited_for::ended;
    HANDLE handles[2] = {window->restart_event(), thread};
    DWORD count = handles[0] != nullptr ? 2 : 1;
    HANDLE* waits = handles[0] != nullptr ? handles : handles + 1;
    DWORD stop_asked = 0;
    bool stopping = false;
    for (;;) {
        DWORD waited = WaitForMultipleObjects(count, waits, FALSE, poll_ms);
        if (count == 1 && waited == WAIT_OBJECT_0) waited = WAIT_OBJECT_0 + 1;
        if (waited == WAIT_TIMEOUT) {
            if (!stopping && (window->is_canceled() || attempt->stop_code() != 0)) {
                stopping = true;
                stop_asked = GetTickCount();
            }
            if (stopping && GetTickCount() - stop_asked >= stop_grace_ms) {
                write_trace(L"Download did not stop in time");
                attempt->cancel();
                abandoned_downloads().push_back(attempt);
                return waited_for::given_up;
            }
        } else if (waited == WAIT_OBJECT_0) {
            restart = true;
            if (!attempt->has_data()) {
                attempt->cancel();
                abandoned_downloads().push_back(attempt);
                return waited_for::abandoned;
            }
        } else if (waited == WAIT_OBJECT_0 + 1) {
            return waited_for::ended;
        } else if (waited == WAIT_FAILED) {
            // The restart event is unusable: only the thread's end counts.
            if (count == 1) return waited_for::ended;
            count = 1;
            waits = handles + 1;
        }
    }
}

// The loop shared by the download to a file and to a directory.
bool retry_loop(const wchar_t* url, const destination& to, bool ignore_not_found, download_ptr& attempt,
                std::wstring& result_path) {
    write_trace(L"Downloading in async mode");
    progress* window = get_progress();
    result_path.clear();
    std::wstring error_text;
    HRESULT last_code = 0;
    for (;;) {
        if (window->is_canceled()) return false;
        error_text.clear();
        HANDLE thread = start_attempt(url, to, window, attempt);
        bool restart = false;
        waited_for outcome = wait_for_attempt(thread, window, attempt, restart);
        if (outcome == waited_for::abandoned) {
            result_path.clear();
        } else if (outcome == waited_for::given_up) {
            // Its thread still writes its results: only its stop code is read.
            result_path.clear();
            restart = false;
            last_code = attempt->stop_code();
            error_text = last_code != 0 ? download_failure_text(last_code) : std::wstring();
        } else if (!window->is_canceled()) {
            result_path = attempt ? attempt->result_file() : std::wstring();
            if (!result_path.empty()) return true;
            if (attempt) {
                error_text = attempt->error_message();
                last_code = attempt->result_code();
            }
        }
        if (!result_path.empty()) return true;
        if (window->is_canceled()) return false;
        if (restart) continue;
        if (ignore_not_found && last_code == not_found) {
            write_trace(L"File not found error ignored.");
            return true;
        }
        std::wstring text = message_by_name(L"failed_to_download");
        text += L" ";
        text += !error_text.empty() ? error_text : std::wstring(message_by_name(L"unknown_error"));
        if (is_retryable_download_error(last_code)) {
            text += L" ";
            text += message_by_name(L"press_retry");
            if (window->prompt(text.c_str(), nullptr, MB_RETRYCANCEL | MB_ICONERROR) != IDRETRY) return false;
            window->connection_settings();
            continue;
        }
        window->prompt(text.c_str(), nullptr, MB_OK | MB_ICONERROR);
        return false;
    }
}

}  // namespace

bool is_retryable_download_error(HRESULT code) {
    switch (static_cast<std::uint32_t>(code)) {
        case 0x800C0003:  // INET_E_NO_SESSION
        case 0x800C0004:  // INET_E_CANNOT_CONNECT
        case 0x800C0005:  // INET_E_RESOURCE_NOT_FOUND
        case 0x800C0008:  // INET_E_DOWNLOAD_FAILURE
        case 0x800C0009:  // INET_E_AUTHENTICATION_REQUIRED
        case 0x800C000B:  // INET_E_CONNECTION_TIMEOUT
        case 0x800C000D:  // INET_E_UNKNOWN_PROTOCOL
        case 0x800C000E:  // INET_E_SECURITY_PROBLEM
        case 0x800C0501:
            return true;
        default:
            return false;
    }
}

bool download_file_with_retry(const wchar_t* url, const wchar_t* local_path, bool ignore_not_found) {
    if (url == nullptr || local_path == nullptr) return false;
    download_ptr attempt;
    std::wstring result_path;
    return retry_loop(url, destination{local_path, nullptr}, ignore_not_found, attempt, result_path) &&
           static_cast<bool>(attempt);
}

std::wstring download_to_directory_with_retry(const wchar_t* url, const wchar_t* directory, Handle* held) {
    if (url == nullptr || directory == nullptr) return std::wstring();
    download_ptr attempt;
    std::wstring result_path;
    if (!retry_loop(url, destination{nullptr, directory}, false, attempt, result_path) || !attempt)
        return std::wstring();
    if (held != nullptr) held->reset(attempt->take_result_handle());
    return attempt->result_file();
}

void wait_for_abandoned_downloads() {
    for (download_ptr& entry : abandoned_downloads()) entry->cancel();
    DWORD started = GetTickCount();
    auto left = [started] {
        DWORD spent = GetTickCount() - started;
        return spent < abandoned_wait_ms ? abandoned_wait_ms - spent : 0;
    };
    for (download_ptr& entry : abandoned_downloads()) {
        HANDLE thread = entry->thread_handle();
        if (thread == nullptr) continue;
        if (WaitForSingleObject(thread, left()) == WAIT_TIMEOUT) {
            write_trace(L"Abandoned download did not end in time");
            break;
        }
    }
    // The temporary files of aborted transfers to files are let go soon
    // after they end.
    while (!remove_download_leftovers()) {
        if (left() == 0) {
            write_trace(L"Files of failed downloads could not be removed");
            return;
        }
        Sleep(100);
    }
}

}  // namespace torv
