#include "net/online_mode.h"

namespace torv {

int run_online_mode(meta_data*) { return 0; }

}  // namespace torv
