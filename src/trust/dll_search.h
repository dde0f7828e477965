#pragma once

// Where the process looks for libraries. Windows searches the executable's
// directory first for a DLL that is not one of the KnownDLLs; for
// "setup.exe" that is the working directory, for a package often the user's
// Downloads folder. The executable therefore imports statically only
// KnownDLLs; every other system library is delay-loaded and comes from the
// system directory (see the delay-load hook in dll_search.cpp).

#include <windows.h>

namespace torv {

// Limits the default library search to the system directory. Runs from the
// first static initialiser of the program and again from the entry
// function; true when the system supports it.
bool restrict_dll_search();

// Loads a plug-in file by its full path; the libraries it brings along are
// found in its own directory, the others in the system directory.
HMODULE load_plugin_library(const wchar_t* path);

}  // namespace torv
