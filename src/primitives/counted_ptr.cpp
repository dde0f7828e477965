#include "primitives/counted_ptr.h"

namespace torv {
namespace allocator {

void counter_t::destroy() { delete this; }

void counter_t::add_ref(bool weak_ref) {
    mutex_helper<mutex> scoped(&lock);
    if (weak_ref)
        ++weak;
    else
        ++strong;
}

// The thread whose decrement leaves both counts at zero is the only one that
// can see that state (new references are only taken from held ones), so it
// alone destroys the block, after every other thread has left its locked
// section (busy back to 0). Deciding this from the counts re-read after the
// lock was left would let two threads both destroy, or neither.
bool counter_t::release(bool weak_ref) {
    bool alive;
    {
        mutex_helper<counter_t> scoped(this);
        if (weak_ref) {
            if (weak > 0) --weak;
        } else if (strong > 0) {
            --strong;
            if (strong == 0 && object != nullptr) {
                if (deleter != nullptr) deleter(object);
                object = nullptr;
            }
        }
        alive = strong != 0 || weak != 0;
    }
    if (alive) return true;
    while (InterlockedCompareExchange(&busy, 0, 0) != 0) Sleep(0);
    destroy();
    return false;
}

std::uint32_t counter_t::count(bool weak_ref) { return weak_ref ? weak : strong; }

void counter_t::set(void* new_object) { object = new_object; }

void* counter_t::get() { return object; }

}  // namespace allocator
}  // namespace torv
