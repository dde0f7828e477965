#pragma once

#include <windows.h>

namespace torv {

// The dots per inch that a window is laid out for: its monitor's under
// per-monitor awareness (Windows 10 1607 on), else the system's; 96 when
// nothing answers.
int window_dpi(HWND window);

// A length given in pixels at 96 DPI, at dpi.
inline int scale_to_dpi(int pixels, int dpi) { return MulDiv(pixels, dpi, 96); }

}  // namespace torv
