#pragma once

#include <windows.h>
#include <winhttp.h>

namespace torv {
namespace wex {

// Owner of one WinHTTP handle (session, connection or request). A null or
// borrowed handle is never closed.
class HttpHandle {
public:
    HttpHandle() = default;
    explicit HttpHandle(HINTERNET h, bool borrowed = false) : handle(h), borrowed(borrowed ? 1 : 0) {}
    virtual ~HttpHandle();
    HttpHandle(const HttpHandle&) = delete;
    HttpHandle& operator=(const HttpHandle&) = delete;

    HINTERNET get() const { return handle; }
    bool valid() const { return handle != nullptr; }
    // Closes what is owned now and takes h.
    void reset(HINTERNET h = nullptr, bool borrow = false);
    void close();

private:
    HINTERNET handle = nullptr;
    unsigned char borrowed = 0;
};

}  // namespace wex
}  // namespace torv
