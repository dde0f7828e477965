#include "bootstrap/launch.h"

namespace torv {

bool verify_file_signature(const wchar_t*) { return false; }

std::uint32_t launch_setup(meta_data*) { return 3; }

}  // namespace torv
