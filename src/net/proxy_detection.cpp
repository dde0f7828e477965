/*
 * Chooses a proxy for an open WinHTTP session and reports the named one, if there is one.
 * detect_proxy reads the user's Internet settings and takes one of three paths: automatic
 * detection with the user's named proxy as fallback, the named proxy alone, or the system default.
 * Each path that settles on something ends in set_proxy, which writes the session option and fills
 * the proxy_choice together. The strings WinHTTP allocates live in global_strings guards, so they
 * must be used or copied before the guard's scope ends.
 */
#include "net/proxy_detection.h"

#include "trace/trace.h"

namespace torv {
namespace wex {
namespace {

// The strings WinHTTP hands over are the caller's to free.
class global_strings {
public:
    // Takes over up to three strings; null entries are allowed and skipped when freeing.
    global_strings(wchar_t* a, wchar_t* b, wchar_t* c = nullptr) : strings{a, b, c} {}
    ~global_strings() {
        for (wchar_t* s : strings)
            if (s != nullptr) GlobalFree(s);
    }
    // A copy would free the same strings a second time.
    global_strings(const global_strings&) = delete;
    global_strings& operator=(const global_strings&) = delete;

private:
    wchar_t* strings[3];
};

void trace_value(const wchar_t* label, const wchar_t* value) {
    write_trace(label);
    write_trace(value);
}

// The strings are copied into choice, so it stays valid after the caller's guard frees info's. A
// named type with proxy "p:8080" and a null bypass gives named = true, proxy "p:8080" and an empty
// bypass; another access type leaves both texts empty.
void set_proxy(HINTERNET internet, WINHTTP_PROXY_INFO& info, proxy_choice& choice) {
    WinHttpSetOption(internet, WINHTTP_OPTION_PROXY, &info, sizeof(info));
    choice.named = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr;
    choice.proxy = choice.named ? info.lpszProxy : L"";
    choice.bypass = choice.named && info.lpszProxyBypass != nullptr ? info.lpszProxyBypass : L"";
}

// Needs a non-null user.lpszProxy, which both calls in detect_proxy test first. The strings are
// only borrowed from user.
void use_named_proxy(HINTERNET internet, const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& user,
                     proxy_choice& choice) {
    trace_value(L"Setting named proxy", user.lpszProxy);
    WINHTTP_PROXY_INFO named{WINHTTP_ACCESS_TYPE_NAMED_PROXY, user.lpszProxy, user.lpszProxyBypass};
    set_proxy(internet, named, choice);
}

// True when the detection found a proxy and set it.
bool use_automatic_proxy(HINTERNET internet, const wchar_t* service_url,
                         const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& user, proxy_choice& choice) {
    write_trace(L"Auto detect proxy settings");
    if (user.lpszAutoConfigUrl != nullptr) write_trace(user.lpszAutoConfigUrl);

    WINHTTP_AUTOPROXY_OPTIONS options{};
    // A script named by the user wins over detection.
    options.dwFlags =
        user.lpszAutoConfigUrl != nullptr ? WINHTTP_AUTOPROXY_CONFIG_URL : WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    options.lpszAutoConfigUrl = user.lpszAutoConfigUrl;
    // Lets WinHTTP answer an authentication challenge of the script's
    // server with the user's own logon.
    options.fAutoLogonIfChallenged = TRUE;

    WINHTTP_PROXY_INFO found{};
    bool ok = WinHttpGetProxyForUrl(internet, service_url, &options, &found) != FALSE;
    // Taken before the result is looked at, so that every return below frees whatever was handed
    // over.
    global_strings owned(found.lpszProxy, found.lpszProxyBypass);
    write_trace(ok ? L"WinHttpGetProxyForUrl success" : L"WinHttpGetProxyForUrl failed");
    // A successful call may still name no proxy, meaning direct access. That counts as nothing
    // found, so the caller can fall back to the user's named proxy.
    if (found.lpszProxy == nullptr) return false;
    trace_value(L"Proxy:", found.lpszProxy);
    if (!ok) return false;
    trace_value(L"Proxy found:", found.lpszProxy);
    set_proxy(internet, found, choice);
    return true;
}

// Reached only when the user's settings have no detection, no script and no named proxy.
void use_default_proxy(HINTERNET internet, proxy_choice& choice) {
    write_trace(L"Ok, no data found... trying default proxy settings...");
    WINHTTP_PROXY_INFO info{};
    if (WinHttpGetDefaultProxyConfiguration(&info)) {
        global_strings owned(info.lpszProxy, info.lpszProxyBypass);
        write_trace(L"Got info");
        switch (info.dwAccessType) {
            case WINHTTP_ACCESS_TYPE_DEFAULT_PROXY:
                write_trace(L"Default proxy");
                break;
            case WINHTTP_ACCESS_TYPE_NO_PROXY:
                write_trace(L"No proxy");
                break;
            case WINHTTP_ACCESS_TYPE_NAMED_PROXY:
                write_trace(L"Named proxy");
                break;
            default:
                write_trace(L"Unknown access type");
                break;
        }
        if (info.lpszProxy != nullptr) trace_value(L"Proxy:", info.lpszProxy);
        if (info.lpszProxyBypass != nullptr) trace_value(L"Bypass:", info.lpszProxyBypass);
        // The type is overwritten after tracing, so set_proxy sees no named proxy and choice comes
        // back empty, even when a proxy name was traced above.
        info.dwAccessType = WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
        set_proxy(internet, info, choice);
    }
    write_trace(L"Using direct connections");
}

}  // namespace

proxy_choice detect_proxy(HINTERNET internet, const wchar_t* service_url) {
    // Starts as "no named proxy" and is returned like that when the settings can't be read or no
    // path sets anything.
    proxy_choice choice;
    write_trace(L"Detecting proxy settings for current user...");
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&user)) {
        write_trace(L"  Failed to detect proxy settings");
        return choice;
    }
    // Owns the strings for the rest of the function; the helpers below read them through user and
    // must not free them.
    global_strings owned(user.lpszAutoConfigUrl, user.lpszProxy, user.lpszProxyBypass);

    if (user.fAutoDetect) write_trace(L"AutoDetect == true");
    if (user.lpszAutoConfigUrl != nullptr) trace_value(L"AutoProxy URL:", user.lpszAutoConfigUrl);
    if (user.lpszProxy != nullptr) trace_value(L"Proxy:", user.lpszProxy);
    if (user.lpszProxyBypass != nullptr) trace_value(L"Proxy bypass:", user.lpszProxyBypass);

    // With detection on, no script and no named proxy, a failed detection leaves the session as it
    // was opened: the system default is not tried on this branch.
    if (user.fAutoDetect || user.lpszAutoConfigUrl != nullptr) {
        // Detection is on by default; where it finds nothing, the proxy the
        // user named comes before a direct connection, as in browsers.
        if (!use_automatic_proxy(internet, service_url, user, choice) && user.lpszProxy != nullptr)
            use_named_proxy(internet, user, choice);
    } else if (user.lpszProxy != nullptr) {
        use_named_proxy(internet, user, choice);
    } else {
        use_default_proxy(internet, choice);
    }
    return choice;
}

}  // namespace wex
}  // namespace torv
