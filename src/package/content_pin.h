#pragma once

#include "primitives/handle.h"

namespace torv {

class meta_data;
class progress;

// Whether the downloaded configuration archive is refused because the
// package pins another one (<content-sha256>). Its SHA-256 is read through
// held, the handle the download made it with, which the unpacking then reads
// too. A package without a pin refuses nothing. When refused: the trace lines
// with both digests, the "archive_pin_mismatch" box (not with
// "no-progress"), the window stopped and held closed, which removes the file.
bool configuration_archive_refused(const meta_data& meta, Handle& held, progress* window);

}  // namespace torv
