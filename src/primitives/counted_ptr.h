#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "primitives/mutex.h"

namespace torv {
namespace allocator {

// How a control block destroys its object; may be null (nothing destroyed).
using deleter_t = void (*)(void* object);

// Deleter for objects of classes with a virtual destructor.
template <typename T>
void delete_object(void* object) {
    delete static_cast<T*>(object);
}

// Deleter for byte and wide-character buffers made with new[].
template <typename T>
void delete_array(void* object) {
    delete[] static_cast<T*>(object);
}

// Reference-counting control block. Counts change under the block's own
// lock; the busy count keeps the block alive while another thread is still
// inside one of its locked sections.
class counter_t {
public:
    counter_t(void* object, deleter_t deleter) : object(object), deleter(deleter) {}
    virtual ~counter_t() = default;
    counter_t(const counter_t&) = delete;
    counter_t& operator=(const counter_t&) = delete;

    virtual void destroy();
    virtual void add_ref(bool weak);
    // False when this release left the block without references (the block
    // is then gone).
    virtual bool release(bool weak);
    virtual std::uint32_t count(bool weak);
    virtual void set(void* object);
    virtual void* get();

private:
    friend class torv::mutex_helper<counter_t>;

    torv::mutex lock;
    std::uint32_t strong = 0;
    std::uint32_t weak = 0;
    // Written with interlocked operations: it is decremented right after the
    // lock is left, when another thread may already hold the lock.
    volatile LONG busy = 0;
    void* object;
    deleter_t deleter;
};

struct weak_tag {};

// Reference-counted pointer over counter_t. The weak flag belongs to the
// variable: every block it takes is referenced as weak or strong by it.
template <typename T>
class counted_ptr {
public:
    counted_ptr() = default;
    explicit counted_ptr(weak_tag) : weak(true) {}
    counted_ptr(T* raw, deleter_t deleter) {
        if (raw == nullptr) return;
        block = new counter_t(raw, deleter);
        block->add_ref(false);
        cached = raw;
    }
    counted_ptr(const counted_ptr& other) { assign(other.block); }
    template <typename U>
    counted_ptr(const counted_ptr<U>& other) {
        assign(other.control_block());
    }
    counted_ptr& operator=(const counted_ptr& other) {
        assign(other.block);
        return *this;
    }
    template <typename U>
    counted_ptr& operator=(const counted_ptr<U>& other) {
        assign(other.control_block());
        return *this;
    }
    ~counted_ptr() { reset(); }

    void reset() {
        if (block != nullptr) block->release(weak);
        block = nullptr;
        cached = nullptr;
    }

    // The object; for a weak pointer, null once the last strong reference went.
    T* get() const {
        if (weak && block != nullptr) return static_cast<T*>(block->get());
        return cached;
    }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }
    explicit operator bool() const { return get() != nullptr; }
    bool empty() const { return block == nullptr; }
    bool is_weak() const { return weak; }
    counter_t* control_block() const { return block; }

private:
    // Reference first, then drop the old block: assigning a pointer to itself
    // is harmless.
    void assign(counter_t* source) {
        if (source != nullptr) source->add_ref(weak);
        reset();
        block = source;
        cached = source != nullptr ? static_cast<T*>(source->get()) : nullptr;
    }

    counter_t* block = nullptr;
    T* cached = nullptr;
    bool weak = false;
};

// A new object owned by a strong counted pointer (virtual-destructor delete).
template <typename T, typename... Args>
counted_ptr<T> make_object(Args&&... args) {
    return counted_ptr<T>(new (std::nothrow) T(std::forward<Args>(args)...), &delete_object<T>);
}

// A zero-filled buffer of n elements owned by a counted pointer (array delete).
template <typename T>
counted_ptr<T> make_array(std::size_t n) {
    return counted_ptr<T>(new (std::nothrow) T[n == 0 ? 1 : n](), &delete_array<T>);
}

}  // namespace allocator

template <>
inline mutex_helper<allocator::counter_t>::mutex_helper(allocator::counter_t* block) : target(block) {
    target->lock.lock();
    InterlockedIncrement(&target->busy);
}

template <>
inline mutex_helper<allocator::counter_t>::~mutex_helper() {
    target->lock.unlock();
    InterlockedDecrement(&target->busy);
}

}  // namespace torv
