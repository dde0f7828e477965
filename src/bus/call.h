#pragma once

#include <torv/plugin.h>

#include "interfaces/bus_sender.h"

// The program's only export: delivers a message envelope on the bus.
extern "C" __declspec(dllexport) int32_t __cdecl call(void* message);
