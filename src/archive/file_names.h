#pragma once

// Names as the Windows file system compares them: two stored paths that it
// takes for one file must be caught before anything is written. Bytes and
// strings only, so that torv-pack applies the same rule natively.

#include <string>

namespace torv {
namespace zip {

// The upper case of one UTF-16 code unit as the system's case table gives
// it (CompareStringOrdinal with ignore-case, and NTFS names, use it). Code
// units without an upper case, surrogates included, stay as they are.
char16_t system_upper_case(char16_t c);

// The name under which the file system finds a stored path: UTF-16 with
// '/' for '\', trailing dots and blanks dropped from every component, empty
// and "." components left out, every code unit upper-cased. A trailing
// separator (a directory entry) is kept. Throws error when the name is not
// valid UTF-8: the system would turn its bad bytes into U+FFFD, and two
// such names could be one file.
std::u16string file_system_key(const std::string& name);

}  // namespace zip
}  // namespace torv
