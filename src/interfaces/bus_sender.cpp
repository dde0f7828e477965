#include "interfaces/bus_sender.h"

namespace torv {

call_function bus_call() {
    // Thread-safe once-only initialisation: every sender shares this lookup.
    static const call_function entry = find_call();
    return entry;
}

}  // namespace torv
