/*
 * Finds the DPI for a window and turns off automatic dialog rescaling, using user32 functions
 * looked up at run time. A missing function is no error: the DPI query falls back and the dialog
 * call does nothing.
 */
#include "ui/dpi.h"

namespace torv {
namespace {

using dpi_for_window = UINT(WINAPI*)(HWND);
using dpi_for_system = UINT(WINAPI*)();
using dialog_dpi_behaviour = BOOL(WINAPI*)(HWND, int, int);
// DDC_DISABLE_ALL of the DIALOG_DPI_CHANGE_BEHAVIORS.
const int dialog_dpi_disable_all = 1;

// Looked up, not imported: older systems lack them, and an import would stop
// the program from starting there.
FARPROC user32_function(const char* name) {
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    return user32 != nullptr ? GetProcAddress(user32, name) : nullptr;
}

}  // namespace

int window_dpi(HWND window) {
    // Looked up on the first call only; a null result is kept too.
    static const auto for_window =
        reinterpret_cast<dpi_for_window>(reinterpret_cast<void*>(user32_function("GetDpiForWindow")));
    static const auto for_system =
        reinterpret_cast<dpi_for_system>(reinterpret_cast<void*>(user32_function("GetDpiForSystem")));
    UINT dpi = 0;
    if (for_window != nullptr && window != nullptr) dpi = for_window(window);
    // Zero means no answer yet: try the system DPI, then the screen's, and finally 96.
    if (dpi == 0 && for_system != nullptr) dpi = for_system();
    if (dpi == 0) {
        HDC screen = GetDC(nullptr);
        if (screen != nullptr) {
            dpi = static_cast<UINT>(GetDeviceCaps(screen, LOGPIXELSX));
            ReleaseDC(nullptr, screen);
        }
    }
    return dpi > 0 ? static_cast<int>(dpi) : 96;
}

void keep_dialog_layout_own(HWND dialog) {
    static const auto set_behaviour = reinterpret_cast<dialog_dpi_behaviour>(
        reinterpret_cast<void*>(user32_function("SetDialogDpiChangeBehavior")));
    // Mask and value are the same flag, so that bit is set and the others stay as they are.
    if (set_behaviour != nullptr && dialog != nullptr)
        set_behaviour(dialog, dialog_dpi_disable_all, dialog_dpi_disable_all);
}

}  // namespace torv
