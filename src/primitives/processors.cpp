/*
 * Counts the set bits of the process's affinity mask (0xB gives 3) and reports at least 1.
 */
#include "primitives/processors.h"

#include <windows.h>

#include <algorithm>

namespace torv {

unsigned processor_count() {
    DWORD_PTR process = 0, system = 0;
    unsigned processors = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
        for (; process != 0; process &= process - 1) ++processors;
    return std::max(1u, processors);
}

}  // namespace torv
