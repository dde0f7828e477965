#pragma once

#include <torv/plugin.h>

// The program's only export: delivers a message envelope on the bus.
extern "C" __declspec(dllexport) int32_t __cdecl call(void* message);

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
