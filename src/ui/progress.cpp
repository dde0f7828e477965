#include "ui/progress.h"

#include "foundation/event.h"

namespace torv {
namespace {

// Stands in for the window until it exists: nothing is shown, nothing is
// ever canceled.
class progress_imp final : public progress {
public:
    void start(meta_data*) override {}
    void hide() override {}
    void stop() override {}
    bool is_stopped() override { return true; }
    void pulse() override {}
    void set_range(int) override {}
    void set_position(int) override {}
    void set_message(const wchar_t*) override {}
    bool is_canceled() override { return false; }
    int prompt(const wchar_t* text, const wchar_t* caption, unsigned flags) override {
        return MessageBoxW(nullptr, text, caption, flags);
    }
    void get_centre(int* x, int* y) override {
        if (x != nullptr) *x = GetSystemMetrics(SM_CXSCREEN) / 2;
        if (y != nullptr) *y = GetSystemMetrics(SM_CYSCREEN) / 2;
    }
    HWND window() override { return nullptr; }
    HANDLE restart_event() override { return restart.get(); }
    bool connection_settings() override { return false; }

private:
    event restart;
};

}  // namespace

progress* get_progress() {
    static progress_imp instance;
    return &instance;
}

}  // namespace torv
