#include "bus/log/trace.h"

namespace torv {

void write_trace(const wchar_t*) {}

void open_trace(const wchar_t*) {}

}  // namespace torv
