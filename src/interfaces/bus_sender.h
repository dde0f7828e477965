#pragma once

// The sending side of the bus, as a plug-in reaches it: the exported "call"
// looked up once, and a typed envelope sent through it. The process-wide
// objects (options, the logger client, the meta description) send with it.

#include <torv/plugin.h>

namespace torv {

// The exported "call", found the way a plug-in finds it and looked up once.
call_function bus_call();

// Sends an envelope through the bus and gives the result code.
template <typename T>
int32_t send(message<T>& envelope) {
    call_function entry = bus_call();
    return entry != nullptr ? entry(&envelope) : result_no_manager;
}

}  // namespace torv
