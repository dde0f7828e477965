#pragma once

// Answers message boxes on the screen the way a user would: finds a box of
// any process in the prefix, reads its caption and text, and presses one of
// its buttons. Tests start a message_box_answerer before the code that shows
// the prompt and read what was seen afterwards.

#include <windows.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace torv_test {

// The message text's control in a system message box.
constexpr int message_box_text_id = 0xFFFF;
// Not a button: closes the box with its close box (the title bar's X).
constexpr int close_box = 0;

struct message_box_seen {
    std::wstring caption;
    std::wstring text;
    HWND owner = nullptr;
    DWORD process_id = 0;
    // The button that was pressed (or close_box).
    int answer = -1;
};

namespace detail {

struct box_search {
    const std::vector<HWND>* ignore;
    HWND found;
};

inline BOOL CALLBACK find_box(HWND window, LPARAM context) {
    auto* search = reinterpret_cast<box_search*>(context);
    wchar_t class_name[16] = {};
    GetClassNameW(window, class_name, 16);
    if (wcscmp(class_name, L"#32770") != 0 || !IsWindowVisible(window)) return TRUE;
    // Dialogs of the program itself (the progress window) have no message text.
    if (GetDlgItem(window, message_box_text_id) == nullptr) return TRUE;
    if (std::find(search->ignore->begin(), search->ignore->end(), window) != search->ignore->end()) return TRUE;
    search->found = window;
    return FALSE;
}

inline std::wstring window_text(HWND window) {
    wchar_t text[4096] = {};
    GetWindowTextW(window, text, 4096);
    return text;
}

}  // namespace detail

// A visible message box that is not in ignore, or null.
inline HWND find_message_box(const std::vector<HWND>& ignore = {}) {
    detail::box_search search{&ignore, nullptr};
    EnumWindows(&detail::find_box, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Waits up to timeout_ms for a message box not in answered, reads it into
// seen and presses button (IDOK, IDCANCEL, IDRETRY, ... or close_box). The
// box is added to answered, so that a box still closing is not taken twice.
inline bool answer_message_box(int button, DWORD timeout_ms, message_box_seen* seen,
                               std::vector<HWND>* answered = nullptr) {
    std::vector<HWND> none;
    std::vector<HWND>& ignore = answered != nullptr ? *answered : none;
    DWORD start = GetTickCount();
    HWND box = nullptr;
    while ((box = find_message_box(ignore)) == nullptr) {
        if (GetTickCount() - start > timeout_ms) return false;
        Sleep(50);
    }
    // Let the box finish drawing its text before it is read.
    Sleep(100);
    if (seen != nullptr) {
        seen->caption = detail::window_text(box);
        seen->text = detail::window_text(GetDlgItem(box, message_box_text_id));
        seen->owner = GetWindow(box, GW_OWNER);
        GetWindowThreadProcessId(box, &seen->process_id);
        seen->answer = button;
    }
    ignore.push_back(box);
    if (button == close_box) return PostMessageW(box, WM_SYSCOMMAND, SC_CLOSE, 0) != FALSE;
    HWND control = GetDlgItem(box, button);
    if (control == nullptr) return false;
    return PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), reinterpret_cast<LPARAM>(control)) != FALSE;
}

// Answers the next boxes that appear, one button each in the given order, on
// a thread of its own.
class message_box_answerer {
public:
    explicit message_box_answerer(std::vector<int> buttons, DWORD timeout_ms = 30000)
        : worker([this, buttons, timeout_ms] {
              std::vector<HWND> answered;
              for (int button : buttons) {
                  message_box_seen box;
                  if (!answer_message_box(button, timeout_ms, &box, &answered)) return;
                  boxes.push_back(box);
              }
          }) {}
    ~message_box_answerer() { wait(); }
    message_box_answerer(const message_box_answerer&) = delete;
    message_box_answerer& operator=(const message_box_answerer&) = delete;

    // Waits until every button was pressed or a box did not come in time;
    // the boxes that were answered, in order.
    const std::vector<message_box_seen>& wait() {
        if (worker.joinable()) worker.join();
        return boxes;
    }

private:
    std::vector<message_box_seen> boxes;
    std::thread worker;
};

}  // namespace torv_test
