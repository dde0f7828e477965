#pragma once

#include <windows.h>

namespace torv {

// Critical-section lock; re-entrant for the thread that holds it.
class mutex {
public:
    mutex();
    virtual ~mutex();
    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;

    // Enters the section, waiting without time limit.
    virtual void lock();
    // Leaves the section.
    virtual void unlock();
    // Enters the section if it is free; true on success.
    virtual bool try_lock();

private:
    CRITICAL_SECTION section;
};

// Scoped lock: constructing it locks the T, destroying it unlocks it.
template <typename T>
class mutex_helper {
public:
    explicit mutex_helper(T* target);
    virtual ~mutex_helper();
    mutex_helper(const mutex_helper&) = delete;
    mutex_helper& operator=(const mutex_helper&) = delete;

private:
    T* target;
};

template <>
inline mutex_helper<mutex>::mutex_helper(mutex* m) : target(m) { target->lock(); }

template <>
inline mutex_helper<mutex>::~mutex_helper() { target->unlock(); }

}  // namespace torv
