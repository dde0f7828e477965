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
// Decodes a picture (a Gdiplus::Bitmap) from bytes; empty when they are no
// picture GDI+ knows.
image_ptr decode_image(const void* bytes, std::size_t size);
// A "PNG" resource of the executable, decoded; empty when missing.
image_ptr load_png_resource(int id);
// Draws a picture into (x, y, w, h); a picture of another size is scaled
// with the smoothest filter GDI+ has, its edges not blended with the
// opposite ones.
void draw_image(Gdiplus::Graphics& graphics, Gdiplus::Image* picture, int x, int y, int w, int h);
void draw_image(HDC dc, Gdiplus::Image* picture, int x, int y, int w, int h);
// The picture scaled to w x h once; empty when it is already that size or
// cannot be made.
image_ptr scaled_image(Gdiplus::Image* picture, int w, int h);

// A picture drawn once, at the window's size, into a GDI bitmap from which
// the window and its children copy their parts: at every DPI a paint is
// then a copy, quick enough to follow the window's showing at once.
class frame_bitmap {
public:
    frame_bitmap() = default;
    ~frame_bitmap() { reset(); }
    frame_bitmap(const frame_bitmap&) = delete;
    frame_bitmap& operator=(const frame_bitmap&) = delete;

    // Draws the picture scaled to w x h (over black where it is
    // transparent); false, and the frame empty, when it cannot be made.
    bool draw(Gdiplus::Image* picture, int w, int h);
    void reset();
    bool valid() const { return dc != nullptr; }
    // Copies the part (x, y, w, h) of the frame to (0, 0) of target.
    void copy_part(HDC target, int x, int y, int w, int h) const;

private:
    HDC dc = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ old_bitmap = nullptr;
};

// A button picture made for a scale: its width and height in pixels and
// its "PNG" resource.
struct face_picture {
    int pixels;
    int id;
};
// The button's face, pixels x pixels: the smallest of its pictures made at
// least that large (else the largest), scaled once when it is of another
// size, so that each scale gets strokes drawn for it and not enlarged
// pixels. Empty when no picture loads.
image_ptr button_face(const face_picture* pictures, std::size_t count, int pixels);
// Black or white, whichever contrasts more with the part (x, y, w, h) of
// the picture (black when the part is empty).
COLORREF contrasting_text_colour(Gdiplus::Image* picture, int x, int y, int w, int h);
// The dialog's font face at the given DPI; null when it cannot be made.
font_ptr status_font(HFONT dialog_font, int dpi);

}  // namespace torv
