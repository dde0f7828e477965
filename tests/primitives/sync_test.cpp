/*
 * Checks a mutex, a handle owner and an event against the running system. A thread that holds the
 * mutex can take it again, so the mutex tests probe it from a second thread and join that thread
 * before reading its result. The handle tests ask the system whether a handle is still open and
 * use the last error to see what closing did.
 */
#include <gtest/gtest.h>

#include <thread>

#include "primitives/event.h"
#include "primitives/handle.h"
#include "primitives/mutex.h"

TEST(mutex, try_lock_from_another_thread_fails_at_once_and_owner_reenters) {
    torv::mutex m;
    m.lock();
    EXPECT_TRUE(m.try_lock());  // re-entrant for the holder
    // Undoes only the try_lock; the first lock still holds the mutex while the other thread tries.
    m.unlock();

    // Starts as true, so that false afterwards can only come from the failed try_lock.
    bool other_got_it = true;
    DWORD took = 0;
    std::thread other([&] {
        DWORD start = GetTickCount();
        other_got_it = m.try_lock();
        took = GetTickCount() - start;
    });
    other.join();
    EXPECT_FALSE(other_got_it);
    EXPECT_LT(took, 500u);
    m.unlock();

    std::thread after([&] {
        other_got_it = m.try_lock();
        if (other_got_it) m.unlock();
    });
    after.join();
    EXPECT_TRUE(other_got_it);
}

TEST(mutex, scoped_lock_holds_for_its_lifetime) {
    torv::mutex m;
    bool locked_meanwhile = false;
    {
        torv::mutex_helper<torv::mutex> scoped(&m);
        std::thread other([&] { locked_meanwhile = m.try_lock(); });
        other.join();
    }
    EXPECT_FALSE(locked_meanwhile);
    std::thread other([&] {
        locked_meanwhile = m.try_lock();
        if (locked_meanwhile) m.unlock();
    });
    other.join();
    EXPECT_TRUE(locked_meanwhile);
}

namespace {
HANDLE new_event() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }
bool still_open(HANDLE h) {
    DWORD flags = 0;
    // The query fails for a closed handle. Ask soon after closing, as the system may give the same
    // value to a new handle.
    return GetHandleInformation(h, &flags) != FALSE;
}
}  // namespace

TEST(handle, closes_owned_handles_only) {
    HANDLE owned = new_event();
    { torv::Handle h(owned); }
    EXPECT_FALSE(still_open(owned));

    HANDLE lent = new_event();
    { torv::Handle h(lent, true); }
    EXPECT_TRUE(still_open(lent));
    CloseHandle(lent);

    // Neither null nor INVALID_HANDLE_VALUE reaches CloseHandle: the last
    // error stays as it was set.
    SetLastError(1234);
    { torv::Handle h(nullptr); }
    { torv::Handle h(INVALID_HANDLE_VALUE); }
    EXPECT_EQ(GetLastError(), 1234u);
}

TEST(handle, reset_keeps_last_error_of_the_failed_call) {
    torv::Handle h(new_event());
    SetLastError(ERROR_FILE_NOT_FOUND);
    h.reset();
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(h.valid());
}

TEST(event, is_auto_reset_and_starts_not_signaled) {
    torv::event e;
    ASSERT_NE(e.get(), nullptr);
    // A timeout of 0 polls the state without blocking.
    EXPECT_FALSE(e.wait(0));
    e.signal();
    EXPECT_TRUE(e.wait(0));
    EXPECT_FALSE(e.wait(0));  // the wait reset it
}
