#pragma once

#include <windows.h>
#include <winhttp.h>

#include <string>

namespace torv {
namespace wex {

// The proxy that the detection chose for the session; none when the
// session keeps its default access.
struct proxy_choice {
    bool named = false;
    std::wstring proxy;
    std::wstring bypass;
};

// Sets the proxy of an open WinHTTP session from the user's Internet
// settings (automatic detection or a script, then a named proxy when those
// give none) or the system's default configuration, tracing each finding,
// and returns the named proxy it set. service_url is what the automatic
// detection is asked about.
proxy_choice detect_proxy(HINTERNET internet, const wchar_t* service_url);

}  // namespace wex
}  // namespace torv
