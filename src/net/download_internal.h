#pragma once

// What the parts of the downloader share (download.cpp, download_binding.cpp,
// download_body.cpp, download_outputs.cpp, download_failures.cpp); not for
// other callers.

#include <atomic>
#include <string>

#include "net/download.h"
#include "primitives/mutex.h"

namespace torv {
namespace download_parts {

// The time window and the least rate over it below which a transfer fails
// as timed out (build settings, changed by tests through download.h).
extern std::atomic<DWORD> idle_limit_ms;
extern std::atomic<DWORD> minimum_rate;

// Makes the check of the cancel flag and the rename one step, so that after
// cancel() returns an attempt renames nothing any more.
mutex& rename_lock();

// The code that a stop for why ends a transfer with (S_OK for none).
HRESULT cause_code(download_imp::cause why);

}  // namespace download_parts
}  // namespace torv
