// After the shutdown has destroyed the manager, "call" answers -1 from any
// thread, and a delivery that was running meanwhile still finds its manager.

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "bus_fixture.h"

using namespace torv_test;

namespace {

// The one allocation whose release the tests watch (the manager).
std::atomic<void*> watched{nullptr};
std::atomic<bool> watched_freed{false};

}  // namespace

// Replacements of the global release functions: they note when the watched
// block goes, then free as the library would.
void operator delete(void* block) noexcept {
    if (block != nullptr && block == watched.load()) watched_freed = true;
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept { ::operator delete(block); }

namespace {

// A plug-in whose command "wait" blocks until released.
struct blocker {
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~blocker() {
        CloseHandle(entered);
        CloseHandle(release);
    }
};

int32_t __cdecl blocking_handler(void* envelope, void* context) {
    auto* header = static_cast<torv::message_header*>(envelope);
    auto* self = static_cast<blocker*>(context);
    if (std::wstring(header->command) != L"wait") return 0;
    SetEvent(self->entered);
    WaitForSingleObject(self->release, 20000);
    return 7;
}

class call_after_cleanup : public bus_test {};

}  // namespace

TEST_F(call_after_cleanup, a_running_delivery_keeps_the_manager_and_later_calls_answer_minus_one) {
    blocker plugin;
    auto registration =
        torv::make_message<torv::plugin::core::core::register_data>(L"core/core", L"register");
    registration.data.handler = &blocking_handler;
    registration.data.name = L"blocker";
    registration.data.context = &plugin;
    ASSERT_EQ(torv::send(registration), 0);

    std::atomic<int32_t> blocked_result{0};
    std::thread sender([&] { blocked_result = send_void(L"blocker", L"wait"); });
    ASSERT_EQ(WaitForSingleObject(plugin.entered, 20000), WAIT_OBJECT_0);

    torv::message_processor* old = manager();
    watched_freed = false;
    watched = old;
    torv::destroy_message_processor(old);
    EXPECT_EQ(manager(), nullptr);
    EXPECT_FALSE(watched_freed.load()) << "freed while a delivery still runs in it";

    // Every thread now gets -1, without reaching the old manager.
    std::vector<std::thread> late;
    std::atomic<int> minus_one{0};
    for (int i = 0; i < 4; ++i)
        late.emplace_back([&] {
            for (int k = 0; k < 200; ++k)
                if (send_void(L"core/core", L"get plugin manager") == -1) ++minus_one;
        });
    for (std::thread& t : late) t.join();
    EXPECT_EQ(minus_one.load(), 800);

    SetEvent(plugin.release);
    sender.join();
    EXPECT_EQ(blocked_result.load(), 7);
    EXPECT_TRUE(watched_freed.load()) << "freed once the last delivery ended";
    watched = nullptr;
}

// Many threads deliver while the manager goes: each answer is one of the two
// the table allows, and nothing crashes.
TEST_F(call_after_cleanup, deliveries_racing_the_cleanup_get_0_or_minus_one) {
    std::atomic<bool> go{false};
    std::atomic<int> other{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i)
        senders.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            for (int k = 0; k < 2000; ++k) {
                auto request = torv::make_message<torv::plugin::core::core::plugin_manager*>(
                    L"core/core", L"get plugin manager");
                int32_t result = torv::send(request);
                if (result != 0 && result != -1) ++other;
            }
        });
    go = true;
    Sleep(1);
    torv::destroy_message_processor(manager());
    for (std::thread& t : senders) t.join();
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(send_void(L"core/core", L"get plugin manager"), -1);
}
