#pragma once

namespace torv {

// The processors the process may run on.
unsigned processor_count();

}  // namespace torv
