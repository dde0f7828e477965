#pragma once

// UTF-8 texts: conversions from and to UTF-16, and the system's message for
// an error code, as the byte-level errors (byte_error) carry them.

#include <windows.h>

#include <cstdint>
#include <string>

namespace torv {

std::wstring to_utf16(const std::string& utf8);
std::string to_utf8(const wchar_t* text);
// The system's message for code, without its line end, and the code in
// brackets.
std::string system_text(DWORD code);
// The system's text for an error code (with its line break), or "Unknown".
std::wstring system_message_text(std::uint32_t code);

}  // namespace torv
