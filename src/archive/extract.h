#pragma once

namespace torv {

class progress;

// Unpacks the ZIP archive file into target (ending in a backslash), with
// progress and cancellation; true on success.
bool extract_archive(const wchar_t* archive, const wchar_t* target, progress* progress);

}  // namespace torv
