#include "net/http_handle.h"

namespace torv {
namespace wex {

HttpHandle::~HttpHandle() { close(); }

void HttpHandle::reset(HINTERNET h, bool borrow) {
    close();
    handle = h;
    borrowed = borrow ? 1 : 0;
}

void HttpHandle::close() {
    if (handle != nullptr && borrowed == 0) {
        // A failed call's error stays readable after the clean-up.
        DWORD error = GetLastError();
        WinHttpCloseHandle(handle);
        SetLastError(error);
    }
    handle = nullptr;
    borrowed = 0;
}

}  // namespace wex
}  // namespace torv
