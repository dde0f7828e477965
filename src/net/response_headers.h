#pragma once

// Raw HTTP response headers as urlmon reports them ("Name: value" lines).
// Text only, no Win32, so that it also builds natively for the fast tests.

#include <cstdint>
#include <string>

namespace torv {

// The value of the first header called name (compared without regard to
// ASCII case), without the blanks around it; false when there is none.
bool response_header(const wchar_t* headers, const std::wstring& name, std::wstring& value);

// The length of the body as it will be received: Content-Length, 0 when
// there is none. Also 0 under a Content-Encoding other than identity: the
// network library unpacks such a body on the way, and the length is the
// packed one. A length past 2^64 - 1 stays there.
std::uint64_t announced_length(const wchar_t* headers);

}  // namespace torv
