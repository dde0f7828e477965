#pragma once

#include <windows.h>
#include <winhttp.h>

namespace torv {
namespace wex {

// Sets the proxy of an open WinHTTP session from the user's Internet
// settings (automatic detection, a script, a named proxy) or the system's
// default configuration, tracing each finding. service_url is what the
// automatic detection is asked about.
void detect_proxy(HINTERNET internet, const wchar_t* service_url);

}  // namespace wex
}  // namespace torv
