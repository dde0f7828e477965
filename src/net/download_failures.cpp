#include <cwchar>
#include <string>

#include "files/file_system.h"
#include "l10n/catalog.h"
#include "net/download.h"
#include "net/download_internal.h"
#include "text/utf8_text.h"
#include "trace/trace.h"

// How a failed transfer is told: its code and the text the user reads.

namespace torv {
namespace {

constexpr HRESULT not_found = static_cast<HRESULT>(0x800C0006);         // INET_E_OBJECT_NOT_FOUND
constexpr HRESULT download_failure = static_cast<HRESULT>(0x800C0008);  // INET_E_DOWNLOAD_FAILURE
constexpr HRESULT timed_out = static_cast<HRESULT>(0x800C000B);         // INET_E_CONNECTION_TIMEOUT
// Not among the codes the retry prompt offers to repeat: the server would
// only redirect again.
constexpr HRESULT redirect_failed = static_cast<HRESULT>(0x800C0014);  // INET_E_REDIRECT_FAILED
constexpr HRESULT too_large = HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
constexpr HRESULT disk_full = HRESULT_FROM_WIN32(ERROR_DISK_FULL);

// The catalog key that names a cause to the user, for codes that urlmon's
// and the system's tables leave without text.
const wchar_t* cause_key(download_imp::cause why) {
    switch (why) {
        case download_imp::cause::timed_out:
            return L"download_timed_out";
        case download_imp::cause::cut_short:
            return L"download_cut_short";
        case download_imp::cause::too_large:
            return L"download_too_large";
        case download_imp::cause::disk_full:
            return L"download_disk_full";
        case download_imp::cause::insecure_redirect:
            return L"download_insecure_redirect";
        default:
            return nullptr;
    }
}

std::wstring cause_text(download_imp::cause why) { return message_by_name(cause_key(why)); }

}  // namespace

HRESULT download_parts::cause_code(download_imp::cause why) {
    switch (why) {
        case download_imp::cause::timed_out:
            return timed_out;
        case download_imp::cause::cut_short:
            return download_failure;
        case download_imp::cause::too_large:
            return too_large;
        case download_imp::cause::disk_full:
            return disk_full;
        case download_imp::cause::insecure_redirect:
            return redirect_failed;
        default:
            return S_OK;
    }
}

namespace {

bool is_http_url(const std::wstring& url) {
    return _wcsnicmp(url.c_str(), L"http://", 7) == 0 || is_secure_link(url);
}

}  // namespace

bool is_secure_link(const std::wstring& url) { return _wcsnicmp(url.c_str(), L"https://", 8) == 0; }

using namespace download_parts;

HRESULT download_imp::stop_code() { return cause_code(stopped_for); }

namespace {

// The key that names a code the network gives without a cause of this
// downloader's; null for codes not named here.
const wchar_t* network_key(HRESULT code) {
    switch (static_cast<std::uint32_t>(code)) {
        case 0x800C0004:  // INET_E_CANNOT_CONNECT
        case 0x80072EFD:  // ERROR_INTERNET_CANNOT_CONNECT
            return L"download_connection_refused";
        case 0x800C0005:  // INET_E_RESOURCE_NOT_FOUND: the server or proxy
        case 0x80072EE7:  // ERROR_INTERNET_NAME_NOT_RESOLVED
            return L"download_host_not_found";
        case 0x800C0006:  // INET_E_OBJECT_NOT_FOUND
            return L"download_not_found";
        case 0x800C0009:  // INET_E_AUTHENTICATION_REQUIRED
            return L"download_proxy_authentication";
        case 0x800C000E:  // INET_E_SECURITY_PROBLEM
        case 0x800C0019:  // INET_E_INVALID_CERTIFICATE
        case 0x80072F06:  // ERROR_INTERNET_SEC_CERT_CN_INVALID
        case 0x80072F05:  // ERROR_INTERNET_SEC_CERT_DATE_INVALID
        case 0x80072F0D:  // ERROR_INTERNET_INVALID_CA
        case 0x80072F7D:  // ERROR_INTERNET_SECURITY_CHANNEL_ERROR
        case 0x80072F8F:  // ERROR_WINHTTP_SECURE_FAILURE
            return L"download_secure_connection_failed";
        case 0x80072EE2:  // ERROR_INTERNET_TIMEOUT
            return L"download_timed_out";
        default:
            return nullptr;
    }
}

// The text for a code with no cause of its own: the system's, else the code
// itself, so that the user never reads a bare "Unknown".
std::wstring code_text(HRESULT code) {
    std::wstring text = system_message_text(static_cast<std::uint32_t>(code));
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    if (!text.empty() && text != L"Unknown") return text;
    wchar_t number[16];
    swprintf(number, 16, L"0x%08lX.", static_cast<unsigned long>(code));
    return std::wstring(message_by_name(L"download_error_code")) + L" " + number;
}

// The text for an HTTP error status: not found, a proxy that wants a
// password, or the status's number.
std::wstring status_text(DWORD status) {
    if (status == 404 || status == 410) return message_by_name(L"download_not_found");
    if (status == 407) return message_by_name(L"download_proxy_authentication");
    return std::wstring(message_by_name(L"download_http_status")) + L" " + std::to_wstring(status) + L".";
}

}  // namespace

std::wstring download_failure_text(HRESULT code) {
    if (const wchar_t* text = message_by_code(static_cast<unsigned>(code))) return text;
    for (download_imp::cause why : {download_imp::cause::timed_out, download_imp::cause::too_large,
                                    download_imp::cause::disk_full, download_imp::cause::insecure_redirect})
        if (cause_code(why) == code) return cause_text(why);
    if (const wchar_t* key = network_key(code)) return message_by_name(key);
    return code_text(code);
}

HRESULT download_imp::checked_result(HRESULT hr) const {
    cause why = stopped_for;
    if (why != cause::none) return cause_code(why);
    if (FAILED(io_failure)) return io_failure;
    DWORD status = http_status;
    if (status >= 400) return status == 404 || status == 410 ? not_found : download_failure;
    if (hr < 0) return hr;
    // A connection that ended early: with no answer at all, or with fewer
    // bytes than the length announced.
    if (status == 0 && written == 0 && is_http_url(url)) return download_failure;
    if (announced != 0 && written < announced) return download_failure;
    return hr;
}

std::wstring download_imp::failure_text(HRESULT hr) const {
    if (const wchar_t* text = message_by_code(static_cast<unsigned>(hr))) return text;
    // urlmon's codes have no text in the system's tables ("Unknown"): the
    // causes are named by catalog keys of their own.
    cause why = stopped_for;
    const DWORD status = http_status;
    // A failure after a good answer began: the body ended early.
    if (why == cause::none && hr == download_failure && (written != 0 || (status >= 200 && status < 300)))
        why = cause::cut_short;
    if (why == cause::none && hr == timed_out) why = cause::timed_out;
    if (cause_key(why) != nullptr) return cause_text(why);
    if (status >= 400) return status_text(status);
    if (hr == download_failure && status == 0 && written == 0) {
        // Wine's urlmon gives this one code both for a refused connection
        // and for a server that closed it without a word: only whether the
        // request went out tells them apart.
        if (!request_sent && FAILED(end_code)) return message_by_name(L"download_connection_refused");
        return message_by_name(L"download_no_answer");
    }
    if (const wchar_t* key = network_key(hr)) return message_by_name(key);
    if (FAILED(end_code) && end_code != hr)
        if (const wchar_t* key = network_key(end_code)) return message_by_name(key);
    return code_text(hr);
}

void download_imp::store_failure(HRESULT hr) {
    write_trace(L"Failed...");
    error_text = failure_text(hr);
    write_trace(L"Error message: ");
    write_trace(error_text.c_str());
}

}  // namespace torv
