#include "bus/call.h"

#include "bus/message_processor.h"

extern "C" __declspec(dllexport) int32_t __cdecl call(void* envelope) {
    // Keeps the manager alive while the message is delivered, also when the
    // shutdown destroys it meanwhile on another thread.
    torv::message_processor::use in_use;
    torv::message_processor* manager = in_use.get();
    if (manager == nullptr) return torv::result_no_manager;
    // A null envelope has no target either; refused before it is read.
    if (envelope == nullptr) return torv::result_bad_request;
    return manager->deliver(static_cast<torv::message_header*>(envelope));
}
