#pragma once

#include <string>

#include "primitives/handle.h"

namespace torv {

// Waits for process pid to end, removes the remove-list's items, then the
// program's own directory. Either argument may be null.
void self_remove(const wchar_t* pid, const wchar_t* list);

// Removes the working directories that earlier runs made and left unheld
// (they were killed) and that are owned by owner (the owner of this run's
// own working directory), unless a file in one is still in use; traced.
void remove_abandoned_work_directories(const std::wstring& owner);

}  // namespace torv
