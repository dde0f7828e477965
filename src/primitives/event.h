#pragma once

#include "primitives/handle.h"

namespace torv {

// Unnamed auto-reset event, created not signaled.
class event {
public:
    event();
    virtual ~event() = default;
    event(const event&) = delete;
    event& operator=(const event&) = delete;

    HANDLE get() const { return handle.get(); }
    void signal() { SetEvent(handle.get()); }
    // Waits for the event; true when it was signaled within the time.
    bool wait(DWORD milliseconds = INFINITE) {
        return WaitForSingleObject(handle.get(), milliseconds) == WAIT_OBJECT_0;
    }

private:
    Handle handle;
};

}  // namespace torv
