#pragma once

#include <windows.h>

namespace torv {

// The dots per inch that a window is laid out for: its monitor's under
// per-monitor awareness (Windows 10 1607 on), else the system's; 96 when
// nothing answers.
int window_dpi(HWND window);

// Tells the dialog manager (Windows 10 1703 on) that the dialog lays itself
// out on a DPI change and is neither to be resized nor re-laid out from its
// template; elsewhere there is no such scaling and nothing to do.
void keep_dialog_layout_own(HWND dialog);

// A length given in pixels at 96 DPI, at dpi.
inline int scale_to_dpi(int pixels, int dpi) { return MulDiv(pixels, dpi, 96); }

}  // namespace torv
