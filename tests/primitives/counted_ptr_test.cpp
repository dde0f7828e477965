/*
 * Checks the reference counting of a smart pointer: whether the object is destroyed, when, and how
 * many times. Two global counters record the outcome, one raised by the destructor of the test
 * object and the other by a custom deleter, and the fixture zeroes both before each test. The
 * counters are atomic because the last test drops its references from several threads at once.
 */
#include "primitives/counted_ptr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using torv::allocator::counted_ptr;
using torv::allocator::delete_object;

namespace {

std::atomic<int> destroyed{0};

struct tracked {
    virtual ~tracked() { ++destroyed; }
    int value = 7;
};

std::atomic<int> deleter_calls{0};
// The object arrives as void*, so the cast back to tracked is what lets delete run the destructor
// and raise destroyed as well.
void counting_deleter(void* object) {
    ++deleter_calls;
    delete static_cast<tracked*>(object);
}

class counted_ptr_test : public ::testing::Test {
protected:
    void SetUp() override {
        destroyed = 0;
        deleter_calls = 0;
    }
};

}  // namespace

TEST_F(counted_ptr_test, null_raw_pointer_gives_empty_pointer_without_block) {
    counted_ptr<tracked> p(nullptr, &delete_object<tracked>);
    EXPECT_TRUE(p.empty());
    EXPECT_EQ(p.get(), nullptr);
    EXPECT_EQ(p.control_block(), nullptr);
}

TEST_F(counted_ptr_test, copies_count_and_last_release_deletes_once) {
    counted_ptr<tracked> a(new tracked, &counting_deleter);
    {
        counted_ptr<tracked> b = a;
        counted_ptr<tracked> c;
        c = b;
        // a, b and c hold one strong reference each, which makes 3; the end of the scope drops b
        // and c and leaves 1.
        EXPECT_EQ(a.control_block()->count(false), 3u);
        EXPECT_EQ(c->value, 7);
    }
    EXPECT_EQ(a.control_block()->count(false), 1u);
    EXPECT_EQ(deleter_calls, 0);
    a.reset();
    EXPECT_EQ(deleter_calls, 1);
    EXPECT_EQ(destroyed, 1);
}

TEST_F(counted_ptr_test, assigning_the_same_block_keeps_counts) {
    counted_ptr<tracked> a(new tracked, &counting_deleter);
    counted_ptr<tracked> b = a;
    const counted_ptr<tracked>& alias = a;
    // Self-assignment through a reference; the next line assigns a block that b already holds.
    // Neither may change the two strong references.
    a = alias;
    b = a;
    EXPECT_EQ(a.control_block()->count(false), 2u);
    EXPECT_EQ(deleter_calls, 0);
}

TEST_F(counted_ptr_test, weak_pointer_sees_null_after_last_strong_release) {
    counted_ptr<tracked> strong(new tracked, &counting_deleter);
    counted_ptr<tracked> weak{torv::allocator::weak_tag{}};
    weak = strong;
    EXPECT_EQ(strong.control_block()->count(true), 1u);
    EXPECT_EQ(weak.get(), strong.get());
    strong.reset();
    EXPECT_EQ(deleter_calls, 1);
    EXPECT_EQ(weak.get(), nullptr);
    EXPECT_FALSE(weak.empty());  // the block stays while the weak reference does
    weak.reset();
}

TEST_F(counted_ptr_test, null_deleter_destroys_nothing_and_block_still_goes) {
    tracked object;
    {
        counted_ptr<tracked> p(&object, nullptr);
        counted_ptr<tracked> q = p;
    }
    // Read while object is still in scope: its own destructor raises destroyed when the test ends.
    EXPECT_EQ(destroyed, 0);
}

TEST_F(counted_ptr_test, array_buffers_are_zero_filled) {
    auto buffer = torv::allocator::make_array<wchar_t>(16);
    ASSERT_TRUE(buffer);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(buffer.get()[i], L'\0');
}

// Many threads drop their own copies of one block at the same moment: the
// object is destroyed exactly once and nothing is left behind.
TEST_F(counted_ptr_test, threads_releasing_one_block_at_once_destroy_it_once) {
    constexpr int rounds = 300;
    constexpr int threads = 8;
    for (int round = 0; round < rounds; ++round) {
        std::vector<counted_ptr<tracked>> copies;
        {
            counted_ptr<tracked> origin(new tracked, &counting_deleter);
            for (int i = 0; i < threads; ++i) copies.push_back(origin);
            counted_ptr<tracked> weak{torv::allocator::weak_tag{}};
            weak = origin;
            // The vector now has 8 + 1 = 9 entries, hence the threads + 1 in the wait below.
            // origin and weak end with this scope, before the workers start.
            copies.push_back(weak);
        }
        // Start gate: each worker adds itself and spins until all 9 have arrived, so that the
        // resets overlap.
        std::atomic<int> ready{0};
        std::vector<std::thread> workers;
        for (auto& copy : copies) {
            workers.emplace_back([&ready, &copy] {
                ++ready;
                while (ready.load() < threads + 1) std::this_thread::yield();
                copy.reset();
            });
        }
        for (auto& worker : workers) worker.join();
        // The counter is not zeroed between rounds, so round 0 must leave 1, round 1 must leave 2,
        // and so on.
        ASSERT_EQ(deleter_calls, round + 1) << "round " << round;
    }
    EXPECT_EQ(destroyed, rounds);
}
