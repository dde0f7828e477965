#pragma once

// A progress double: records what it is told, cancels and answers prompts
// as the test says, and owns a restart event the test may signal.

#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "interfaces/progress.h"
#include "l10n/catalog.h"
#include "primitives/event.h"

namespace torv_test {

struct prompt_record {
    std::wstring text;
    bool has_caption;
    std::wstring caption;
    unsigned flags;
};

// Calls may come from worker threads: every record is taken under a lock.
class recording_progress final : public torv::progress {
public:
    std::vector<int> positions;
    std::vector<int> ranges;
    std::vector<std::wstring> messages;
    std::vector<prompt_record> prompts;
    std::atomic<bool> canceled{false};
    // What is_stopped answers: true is the silent mode of the downloads.
    bool stopped = false;
    int connection_dialogs = 0;
    // Runs on every set_position (from the thread that moves the bar).
    std::function<void(int)> on_position;
    // Runs on every is_canceled, before it answers, with how many were asked
    // before it: the extraction asks once before each entry, so this is the
    // entry's position in the name order.
    std::function<void(int)> on_cancel_check;
    // Answers prompts in order; IDCANCEL when they run out.
    std::vector<int> answers;

    void start(torv::meta_data*) override {}
    void hide() override {}
    void stop() override {}
    bool is_stopped() override { return stopped; }
    void pulse() override {}
    void set_range(int count) override {
        std::lock_guard<std::mutex> hold(lock);
        ranges.push_back(count);
    }
    void set_position(int position) override {
        {
            std::lock_guard<std::mutex> hold(lock);
            positions.push_back(position);
        }
        if (on_position) on_position(position);
    }
    void set_message(const wchar_t* text) override {
        std::lock_guard<std::mutex> hold(lock);
        messages.push_back(text != nullptr ? text : L"(null)");
    }
    void set_message_by_name(const wchar_t* key) override { set_message(torv::message_by_name(key)); }
    bool is_canceled() override {
        const int asked = cancel_checks++;
        if (on_cancel_check) on_cancel_check(asked);
        return canceled;
    }
    int prompt(const wchar_t* text, const wchar_t* caption, unsigned flags) override {
        std::lock_guard<std::mutex> hold(lock);
        prompts.push_back({text != nullptr ? text : L"(null)", caption != nullptr,
                           caption != nullptr ? caption : L"", flags});
        return prompts.size() <= answers.size() ? answers[prompts.size() - 1] : IDCANCEL;
    }
    void get_centre(int* x, int* y) override { *x = *y = 0; }
    HWND window() override { return nullptr; }
    HANDLE restart_event() override { return restart.get(); }
    bool connection_settings() override {
        ++connection_dialogs;
        return false;
    }

    torv::event restart;

private:
    std::atomic<int> cancel_checks{0};
    std::mutex lock;
};

}  // namespace torv_test
