/*
 * Forwards each lock operation to one Win32 critical section, which lives exactly as long as the
 * mutex object.
 */
#include "primitives/mutex.h"

namespace torv {

mutex::mutex() { InitializeCriticalSection(&section); }

mutex::~mutex() { DeleteCriticalSection(&section); }

void mutex::lock() { EnterCriticalSection(&section); }

void mutex::unlock() { LeaveCriticalSection(&section); }

bool mutex::try_lock() { return TryEnterCriticalSection(&section) != FALSE; }

}  // namespace torv
