#include "net/wex_client.h"

#include <windows.h>
#include <winhttp.h>

#include <cwchar>
#include <string>

#include "archive/zip_disk.h"
#include "interfaces/progress.h"
#include "l10n/catalog.h"
#include "net/download.h"
#include "net/http_handle.h"
#include "net/proxy_detection.h"
#include "options/options.h"
#include "trace/trace.h"

// The maker's service: TORV_WEX_HOST and TORV_WEX_NAMESPACE are settings of
// the build (CMake cache variables; see the README's packaging section).
#if !defined(TORV_WEX_HOST) || !defined(TORV_WEX_NAMESPACE)
#error "TORV_WEX_HOST and TORV_WEX_NAMESPACE come from the build settings"
#endif
#define TORV_WIDEN_(text) L##text
#define TORV_WIDEN(text) TORV_WIDEN_(text)

namespace torv {
namespace wex {
namespace {

constexpr INTERNET_PORT service_port = 443;
// A longer answer is not the one-element response the service gives.
constexpr size_t response_limit = 1024 * 1024;

// Reads the whole response body; false when a read fails or it is too long.
bool read_response(HINTERNET request, std::string& body) {
    for (;;) {
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request, &available)) return false;
        if (available == 0) return true;
        if (available > response_limit - body.size()) return false;
        size_t at = body.size();
        body.resize(at + available);
        DWORD got = 0;
        if (!WinHttpReadData(request, &body[at], available, &got)) return false;
        body.resize(at + got);
        if (got == 0) return true;
    }
}

// The text of the result element from its fifth character, or null.
allocator::counted_ptr<wchar_t> result_of(const std::string& body) {
    auto text = to_wide(body.c_str(), CP_UTF8);
    xml::node_ptr root = xml::load_text(text.get());
    if (!root) {
        write_trace(L"  Failed to parse response from server");
        return {};
    }
    xml::node_ptr result = xml::select_first(root, L"//GetOnlinePackageRootURLResult");
    const wchar_t* value = result ? result->text() : nullptr;
    size_t length = value != nullptr ? std::wcslen(value) : 0;
    if (length <= 4) {
        write_trace(L"  Incorrect response from server");
        return {};
    }
    // The service's first four characters are not part of the URL.
    auto url = allocator::make_array<wchar_t>(length - 4 + 1);
    if (url) std::wmemcpy(url.get(), value + 4, length - 4 + 1);
    return url;
}

enum class outcome { answered, connection_failed, failed };

struct exchange {
    std::wstring host;
    std::wstring path;
    std::wstring service_url;
    std::wstring host_header;
    std::wstring action_header;
    std::wstring length_header;
    // The request's markup in UTF-8.
    std::string body;
};

// One round from a new session to the parsed answer; every handle is closed
// when it returns.
outcome ask_once(const exchange& x, allocator::counted_ptr<wchar_t>& url) {
    write_trace(L"Opening internet connection");
    HttpHandle internet(WinHttpOpen(L"application", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0));
    if (!internet.valid()) {
        write_trace(L"  Failed");
        return outcome::failed;
    }
    // A service that accepts and then says nothing fails like one that
    // cannot be reached, after the downloads' idle limit.
    const int limit = static_cast<int>(download_idle_limit_ms());
    WinHttpSetTimeouts(internet.get(), limit, limit, limit, limit);
    proxy_choice proxy = detect_proxy(internet.get(), x.service_url.c_str());
    if (proxy.named) {
        // The named proxy also given when the session opens: some WinHTTP
        // versions (Wine's) ignore the proxy option on an open session.
        HINTERNET named =
            WinHttpOpen(L"application", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.proxy.c_str(),
                        proxy.bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : proxy.bypass.c_str(), 0);
        if (named != nullptr) {
            WinHttpSetTimeouts(named, limit, limit, limit, limit);
            internet.reset(named);
        }
    }

    write_trace(L"Opening session");
    HttpHandle connection(WinHttpConnect(internet.get(), x.host.c_str(), service_port, 0));
    if (!connection.valid()) {
        write_trace(L"  Failed");
        return outcome::connection_failed;
    }

    write_trace(L"Creating connection");
    HttpHandle request(WinHttpOpenRequest(connection.get(), L"POST", x.path.c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          WINHTTP_FLAG_SECURE));
    if (!request.valid()) {
        write_trace(L"  Failed");
        return outcome::connection_failed;
    }

    const DWORD modifiers = WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE;
    for (const wchar_t* header : {L"Content-Type: text/xml; charset=utf-8", x.host_header.c_str(),
                                  x.action_header.c_str(), x.length_header.c_str()})
        WinHttpAddRequestHeaders(request.get(), header, static_cast<DWORD>(-1), modifiers);

    // A service that cannot be reached (refused, no TLS, untrusted) shows
    // here; the user may try again, as for a connection that did not open.
    const DWORD length = static_cast<DWORD>(x.body.size());
    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, const_cast<char*>(x.body.data()),
                            length, length, 0) ||
        !WinHttpReceiveResponse(request.get(), nullptr)) {
        DWORD error = GetLastError();
        write_trace(L"  Failed to send request");
        write_trace(std::to_wstring(error).c_str());
        return outcome::connection_failed;
    }

    std::string body;
    bool read = read_response(request.get(), body);
    request.close();
    if (!read) {
        write_trace(L"  Failed to process configuration");
        return outcome::failed;
    }
    url = result_of(body);
    return url ? outcome::answered : outcome::failed;
}

bool user_wants_retry() {
    std::wstring text = message_by_name(L"failed_to_connect_to_wex");
    text += L" ";
    text += message_by_name(L"press_retry");
    return get_progress()->prompt(text.c_str(), nullptr, MB_RETRYCANCEL | MB_ICONERROR) == IDRETRY;
}

allocator::counted_ptr<wchar_t> give_up() {
    get_progress()->prompt(message_by_name(L"failed_to_connect_to_wex_final"), nullptr, MB_OK | MB_ICONERROR);
    return {};
}

}  // namespace

allocator::counted_ptr<wchar_t> get_online_package_root_url(xml::node_ptr request) {
    if (!request) {
        write_trace(L"No request node");
        return give_up();
    }
    exchange x;
    const wchar_t* markup = request->xml();
    if (markup == nullptr) {
        write_trace(L"No request text");
        return give_up();
    }
    x.body = zip::to_utf8(markup);
    if (x.body.empty()) {
        write_trace(L"Zero request length");
        return give_up();
    }
    x.length_header = L"Content-Length:" + std::to_wstring(x.body.size());

    // A defined option counts even when empty.
    x.host = option_value_or(L"wex-host", TORV_WIDEN(TORV_WEX_HOST));
    x.path = option_value_or(L"wex-path", L"wsvexhubtools/wsvexhub.asmx");
    std::wstring proto = option_value_or(L"wex-proto", L"https://");
    x.service_url = proto + x.host + L"/" + x.path;
    x.host_header = L"Host: " + x.host;
    x.action_header = L"SOAPAction: \"" TORV_WIDEN(TORV_WEX_NAMESPACE) L"GetOnlinePackageRootURL\"";

    for (;;) {
        allocator::counted_ptr<wchar_t> url;
        switch (ask_once(x, url)) {
            case outcome::answered:
                return url;
            case outcome::connection_failed:
                if (user_wants_retry()) continue;
                return give_up();
            case outcome::failed:
                return give_up();
        }
    }
}

}  // namespace wex
}  // namespace torv
