#pragma once

#include <windows.h>

namespace torv {

// Owner of a Windows handle. Null, INVALID_HANDLE_VALUE and borrowed handles
// are never closed.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h, bool borrowed = false) : handle(h), borrowed(borrowed) {}
    virtual ~Handle();
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept;
    Handle& operator=(Handle&& other) noexcept;

    HANDLE get() const { return handle; }
    bool valid() const { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
    bool is_borrowed() const { return borrowed; }
    // Closes what is owned now (keeping GetLastError) and takes h.
    void reset(HANDLE h = nullptr, bool borrow = false);
    // Gives up ownership without closing.
    HANDLE release();

private:
    void close();

    HANDLE handle = nullptr;
    bool borrowed = false;
};

}  // namespace torv
