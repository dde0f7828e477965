#pragma once

// The progress window as the work below the window sees it: extraction,
// downloads and the plug-in run report progress and ask their prompts
// through this interface, which ui/ implements (ui/progress_window.h).

#include <windows.h>

namespace torv {

class meta_data;

// The splash and progress window, run on a thread of its own; every
// operation may be called from any thread.
class progress {
public:
    virtual ~progress() = default;
    // Opens the window (splash and rectangles from meta, bar only when null).
    virtual void start(meta_data* meta) = 0;
    virtual void hide() = 0;
    virtual void stop() = 0;
    // True when no window is running.
    virtual bool is_stopped() = 0;
    virtual void pulse() = 0;
    virtual void set_range(int count) = 0;
    virtual void set_position(int position) = 0;
    virtual void set_message(const wchar_t* text) = 0;
    // set_message with the catalog text for key (l10n/catalog.h,
    // message_by_name).
    virtual void set_message_by_name(const wchar_t* key) = 0;
    virtual bool is_canceled() = 0;
    // A message box owned by the window (or by nobody); the pressed button.
    virtual int prompt(const wchar_t* text, const wchar_t* caption, unsigned flags) = 0;
    virtual void get_centre(int* x, int* y) = 0;
    virtual HWND window() = 0;
    // The auto-reset event signaled after the user confirmed changed
    // connection settings from the window.
    virtual HANDLE restart_event() = 0;
    // The system's connection-settings dialog; true when it was confirmed.
    virtual bool connection_settings() = 0;
};

// The process-wide progress object; it always exists. Defined with the
// window, in ui/progress.cpp.
progress* get_progress();

}  // namespace torv
