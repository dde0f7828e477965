#include "primitives/event.h"

namespace torv {

event::event() : handle(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

}  // namespace torv
