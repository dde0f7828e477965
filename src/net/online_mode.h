#pragma once

namespace torv {

class meta_data;

// The online installation; its result is the process exit code.
int run_online_mode(meta_data* meta);

}  // namespace torv
