/*
 * Checks on real WinHTTP sessions that the wrapper closes a handle it owns, leaves a borrowed one
 * open, and can be closed early without disturbing the thread's last error.
 */
#include "net/http_handle.h"

#include <gtest/gtest.h>

namespace {

using torv::wex::HttpHandle;

HINTERNET open_session() { return WinHttpOpen(L"test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0); }

// True while WinHTTP still knows the handle.
bool is_open(HINTERNET h) {
    DWORD flags = 0, size = sizeof(flags);
    return WinHttpQueryOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &flags, &size) != FALSE;
}

}  // namespace

TEST(http_handle, owned_handle_is_closed_and_borrowed_one_is_not) {
    HINTERNET owned = open_session();
    HINTERNET borrowed = open_session();
    ASSERT_NE(owned, nullptr);
    ASSERT_NE(borrowed, nullptr);
    {
        HttpHandle a(owned);
        // The second argument marks the handle as borrowed; the end of this block destroys both
        // wrappers, and only a's session goes with it.
        HttpHandle b(borrowed, true);
        EXPECT_TRUE(a.valid());
        EXPECT_TRUE(b.valid());
    }
    EXPECT_FALSE(is_open(owned));
    EXPECT_TRUE(is_open(borrowed));
    // The wrapper left this session open, so the test has to end it.
    WinHttpCloseHandle(borrowed);
}

TEST(http_handle, close_empties_it_and_keeps_the_last_error) {
    HttpHandle h(open_session());
    ASSERT_TRUE(h.valid());
    // Set only after the session is open, since opening may itself change the last error; it is
    // read back straight after close() for the same reason.
    SetLastError(ERROR_WINHTTP_CANNOT_CONNECT);
    h.close();
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_CANNOT_CONNECT));
    EXPECT_FALSE(h.valid());
    EXPECT_EQ(h.get(), nullptr);
    h.close();  // a second close does nothing
    HttpHandle empty;
    EXPECT_FALSE(empty.valid());
}
