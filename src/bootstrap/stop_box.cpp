/*
 * Builds the text of the error boxes shown when a run stops and hands it to the progress window's
 * prompt. show_not_started picks message and caption for a failed launch and goes through
 * show_stop_box, so option "no-progress" silences both.
 */
#include "bootstrap/stop_box.h"

#include <windows.h>

#include "files/file_system.h"
#include "interfaces/progress.h"
#include "l10n/catalog.h"
#include "options/options.h"
#include "package/meta_data.h"
#include "text/utf8_text.h"

namespace torv {

void show_stop_box(const wchar_t* key, const std::wstring& detail, const wchar_t* caption) {
    if (is_option_defined(L"no-progress")) return;
    std::wstring text = message_by_name(key);
    // The system's texts end in a line break.
    std::wstring tail = detail;
    // A detail made up of line breaks and blanks shrinks to nothing, and then no space is added
    // either.
    while (!tail.empty() && (tail.back() == L'\n' || tail.back() == L'\r' || tail.back() == L' '))
        tail.pop_back();
    if (!tail.empty()) text += L" " + tail;
    get_progress()->prompt(text.c_str(), caption, MB_ICONERROR);
}

void show_not_started(meta_data* meta, bool refused, unsigned long error) {
    const std::wstring title = meta != nullptr ? meta->localized_title() : std::wstring();
    // Points into title, which therefore has to live until the box is closed.
    const wchar_t* caption = title.empty() ? nullptr : title.c_str();
    if (refused) {
        show_stop_box(L"setup_signature_invalid", std::wstring(), caption);
        return;
    }
    show_stop_box(L"setup_not_started",
                  error != 0 ? system_message_text(error) : std::wstring(message_by_name(L"unknown_error")),
                  caption);
}

}  // namespace torv
