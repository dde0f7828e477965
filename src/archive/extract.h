#pragma once

#include <string>

#include "primitives/handle.h"

namespace torv {

class progress;

// Unpacks the ZIP archive file into target (ending in a backslash), with
// progress and cancellation; true on success. Nothing is written when its
// files do not fit the free space of target's volume: shortage (when given)
// then gets "needs N MB, M MB free". With opened (a handle of the archive
// file, open for reading) the archive is read through it, and it is closed
// when the unpacking ends.
bool extract_archive(const wchar_t* archive, const wchar_t* target, progress* progress,
                     std::wstring* shortage = nullptr, Handle* opened = nullptr);

}  // namespace torv
