#include "bootstrap/stop_box.h"

#include <windows.h>

#include "bus/options/options.h"
#include "foundation/file_system.h"
#include "foundation/progress.h"
#include "l10n/catalog.h"
#include "package/meta_data.h"

namespace torv {

void show_stop_box(const wchar_t* key, const wchar_t* english, const std::wstring& detail,
                   const wchar_t* caption) {
    if (is_option_defined(L"no-progress")) return;
    std::wstring text = message_or(key, english);
    // The system's texts end in a line break.
    std::wstring tail = detail;
    while (!tail.empty() && (tail.back() == L'\n' || tail.back() == L'\r' || tail.back() == L' '))
        tail.pop_back();
    if (!tail.empty()) text += L" " + tail;
    get_progress()->prompt(text.c_str(), caption, MB_ICONERROR);
}

void show_not_started(meta_data* meta, bool refused, unsigned long error) {
    const std::wstring title = meta != nullptr ? meta->localized_title() : std::wstring();
    const wchar_t* caption = title.empty() ? nullptr : title.c_str();
    if (refused) {
        show_stop_box(L"setup_signature_invalid",
                      L"The setup program in this package does not carry its publisher's valid signature, so "
                      L"it was not started. Please download the package again from its publisher.",
                      std::wstring(), caption);
        return;
    }
    show_stop_box(L"setup_not_started",
                  L"The setup program could not be started. Please try again; if it fails again, download "
                  L"the package again from its publisher. The system reports:",
                  error != 0 ? system_message_text(error) : message_or(L"unknown_error", L"unknown error."),
                  caption);
}

}  // namespace torv
