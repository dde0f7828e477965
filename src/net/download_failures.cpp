#include "bus/log/trace.h"
#include "foundation/file_system.h"
#include "l10n/catalog.h"
#include "net/download.h"
#include "net/download_internal.h"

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

// The text of a cause's key. The refused redirect has an English text of its
// own: a catalog written before it lacks the key.
std::wstring cause_text(download_imp::cause why) {
    if (why == download_imp::cause::insecure_redirect)
        return message_or(
            cause_key(why),
            L"the secure (https://) link was redirected to an insecure address, which is refused.");
    return message_by_name(cause_key(why));
}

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

std::wstring download_failure_text(HRESULT code) {
    if (const wchar_t* text = message_by_code(static_cast<unsigned>(code))) return text;
    for (download_imp::cause why : {download_imp::cause::timed_out, download_imp::cause::too_large,
                                    download_imp::cause::disk_full, download_imp::cause::insecure_redirect})
        if (cause_code(why) == code) return cause_text(why);
    return system_message_text(static_cast<std::uint32_t>(code));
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

void download_imp::store_failure(HRESULT hr) {
    write_trace(L"Failed...");
    const wchar_t* text = message_by_code(static_cast<unsigned>(hr));
    if (text != nullptr) {
        error_text = text;
    } else {
        // urlmon's codes have no text in the system's tables ("Unknown"):
        // the causes found here are named by catalog keys of their own.
        cause why = stopped_for;
        // A failure after a good answer began: the body ended early.
        DWORD status = http_status;
        if (why == cause::none && hr == download_failure && (written != 0 || (status >= 200 && status < 300)))
            why = cause::cut_short;
        if (why == cause::none && hr == timed_out) why = cause::timed_out;
        error_text =
            cause_key(why) != nullptr ? cause_text(why) : system_message_text(static_cast<std::uint32_t>(hr));
    }
    write_trace(L"Error message: ");
    write_trace(error_text.c_str());
}

}  // namespace torv
