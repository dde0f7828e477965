#include "primitives/handle.h"

#include <utility>

namespace torv {

Handle::~Handle() { close(); }

Handle::Handle(Handle&& other) noexcept : handle(other.handle), borrowed(other.borrowed) {
    other.handle = nullptr;
    other.borrowed = false;
}

Handle& Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        close();
        handle = std::exchange(other.handle, nullptr);
        borrowed = std::exchange(other.borrowed, false);
    }
    return *this;
}

void Handle::reset(HANDLE h, bool borrow) {
    close();
    handle = h;
    borrowed = borrow;
}

HANDLE Handle::release() {
    borrowed = false;
    return std::exchange(handle, nullptr);
}

void Handle::close() {
    if (valid() && !borrowed) {
        // The caller may still want the error of the call that failed before.
        DWORD error = GetLastError();
        CloseHandle(handle);
        SetLastError(error);
    }
    handle = nullptr;
    borrowed = false;
}

}  // namespace torv
