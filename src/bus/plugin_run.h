#pragma once

#include "bus/plugin_files.h"

namespace torv {

class progress;

// The whole plug-in run, from the progress window to the exit code. progress
// is the main sequence's: taken here only when it is still null.
int run_plugins(module_list& modules, progress*& progress);

}  // namespace torv
