#pragma once

// The pictures and fonts that the progress window draws with: GDI+ images
// decoded from bytes or the executable's resources, scaled and drawn, and
// the status text's font at a DPI.

// clang-format off
#include <windows.h>
#include <commctrl.h>
#include <objidl.h>
#include <gdiplus.h>
#include <shlobj.h>
// clang-format on

#include <cstddef>
#include <memory>
#include <type_traits>

#include "primitives/counted_ptr.h"

namespace torv {

using image_ptr = allocator::counted_ptr<Gdiplus::Image>;

struct font_deleter {
    void operator()(HFONT font) const { DeleteObject(font); }
};
using font_ptr = std::unique_ptr<std::remove_pointer_t<HFONT>, font_deleter>;

// GDI+ is started once, on first need, and never shut down: pictures may
// be drawn until the process ends.
void start_gdiplus();
// Decodes a picture from bytes; empty when they are no picture GDI+ knows.
image_ptr decode_image(const void* bytes, std::size_t size);
// A "PNG" resource of the executable, decoded; empty when missing.
image_ptr load_png_resource(int id);
// Draws a picture into (x, y, w, h); a picture of another size is scaled
// with the smoothest filter GDI+ has, its edges not blended with the
// opposite ones.
void draw_image(Gdiplus::Graphics& graphics, Gdiplus::Image* picture, int x, int y, int w, int h);
void draw_image(HDC dc, Gdiplus::Image* picture, int x, int y, int w, int h);
// The picture scaled to w x h once, so that each erase only copies it;
// empty when it is already that size or cannot be made.
image_ptr scaled_image(Gdiplus::Image* picture, int w, int h);
// Draws the part (x, y, w, h) of a picture, in its own pixels, at (0, 0).
void draw_image_part(HDC dc, Gdiplus::Image* picture, int x, int y, int w, int h);
// Black or white, whichever contrasts more with the part (x, y, w, h) of
// the picture (black when the part is empty).
COLORREF contrasting_text_colour(Gdiplus::Image* picture, int x, int y, int w, int h);
// The dialog's font face at the given DPI; null when it cannot be made.
font_ptr status_font(HFONT dialog_font, int dpi);

}  // namespace torv
