#include "ui/progress_pictures.h"

#include <cmath>
#include <cstring>

#include "ui/dpi.h"

namespace torv {
namespace {

// The dialog template's font size; the status text is drawn in it at every DPI.
const int status_font_points = 8;

}  // namespace

// GDI+ is started once, on first need, and never shut down: pictures may
// be drawn until the process ends.
void start_gdiplus() {
    static bool started = false;
    if (started) return;
    Gdiplus::GdiplusStartupInput input;
    ULONG_PTR token = 0;
    started = Gdiplus::GdiplusStartup(&token, &input, nullptr) == Gdiplus::Ok;
}

// Decodes a picture (a Gdiplus::Bitmap) from bytes; empty when they are no
// picture GDI+ knows.
image_ptr decode_image(const void* bytes, std::size_t size) {
    if (bytes == nullptr || size == 0) return {};
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
    if (block == nullptr) return {};
    void* target = GlobalLock(block);
    if (target == nullptr) {
        GlobalFree(block);
        return {};
    }
    std::memcpy(target, bytes, size);
    GlobalUnlock(block);
    IStream* stream = nullptr;
    // The stream owns the block from here on.
    if (FAILED(CreateStreamOnHGlobal(block, TRUE, &stream))) {
        GlobalFree(block);
        return {};
    }
    // A Bitmap, which frame_bitmap copies from at its own size.
    Gdiplus::Image* picture = Gdiplus::Bitmap::FromStream(stream);
    stream->Release();
    if (picture == nullptr) return {};
    if (picture->GetLastStatus() != Gdiplus::Ok || picture->GetWidth() == 0 || picture->GetHeight() == 0) {
        delete picture;
        return {};
    }
    return image_ptr(picture, &allocator::delete_object<Gdiplus::Image>);
}

// A "PNG" resource of the executable, decoded; empty when missing.
image_ptr load_png_resource(int id) {
    HMODULE module = GetModuleHandleW(nullptr);
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), L"PNG");
    if (found == nullptr) return {};
    HGLOBAL loaded = LoadResource(module, found);
    DWORD size = SizeofResource(module, found);
    if (loaded == nullptr || size == 0) return {};
    return decode_image(LockResource(loaded), size);
}

// Draws a picture into (x, y, w, h); a picture of another size is scaled
// with the smoothest filter GDI+ has, its edges not blended with the
// opposite ones.
void draw_image(Gdiplus::Graphics& graphics, Gdiplus::Image* picture, int x, int y, int w, int h) {
    const INT pw = static_cast<INT>(picture->GetWidth()), ph = static_cast<INT>(picture->GetHeight());
    if (w == pw && h == ph) {
        graphics.DrawImage(picture, x, y, pw, ph);
        return;
    }
    graphics.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
    graphics.SetPixelOffsetMode(Gdiplus::PixelOffsetModeHighQuality);
    Gdiplus::ImageAttributes edges;
    edges.SetWrapMode(Gdiplus::WrapModeTileFlipXY);
    graphics.DrawImage(picture, Gdiplus::Rect(x, y, w, h), 0, 0, pw, ph, Gdiplus::UnitPixel, &edges);
}

void draw_image(HDC dc, Gdiplus::Image* picture, int x, int y, int w, int h) {
    if (dc == nullptr || picture == nullptr) return;
    Gdiplus::Graphics graphics(dc);
    draw_image(graphics, picture, x, y, w, h);
}

// The picture scaled to w x h once; empty when it is already that size or
// cannot be made.
image_ptr scaled_image(Gdiplus::Image* picture, int w, int h) {
    if (picture == nullptr || w <= 0 || h <= 0) return {};
    if (static_cast<int>(picture->GetWidth()) == w && static_cast<int>(picture->GetHeight()) == h) return {};
    // GDI+'s own allocation: null when it fails.
    auto* scaled = new Gdiplus::Bitmap(w, h, PixelFormat32bppPARGB);
    if (scaled == nullptr) return {};
    if (scaled->GetLastStatus() != Gdiplus::Ok) {
        delete scaled;
        return {};
    }
    {
        Gdiplus::Graphics graphics(scaled);
        draw_image(graphics, picture, 0, 0, w, h);
    }
    return image_ptr(scaled, &allocator::delete_object<Gdiplus::Image>);
}

bool frame_bitmap::draw(Gdiplus::Image* picture, int w, int h) {
    reset();
    if (picture == nullptr || w <= 0 || h <= 0) return false;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;  // top-down, as GDI+ lays out its rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    dc = CreateCompatibleDC(nullptr);
    if (bitmap == nullptr || bits == nullptr || dc == nullptr) {
        reset();
        return false;
    }
    old_bitmap = SelectObject(dc, bitmap);
    // At the picture's own size its pixels are converted straight into the
    // section (premultiplied: over black where it is transparent), several
    // times quicker than a drawing.
    if (static_cast<int>(picture->GetWidth()) == w && static_cast<int>(picture->GetHeight()) == h &&
        picture->GetType() == Gdiplus::ImageTypeBitmap) {
        Gdiplus::BitmapData data{};
        data.Width = static_cast<UINT>(w);
        data.Height = static_cast<UINT>(h);
        data.Stride = w * 4;
        data.PixelFormat = PixelFormat32bppPARGB;
        data.Scan0 = bits;
        Gdiplus::Rect all(0, 0, w, h);
        auto* source = static_cast<Gdiplus::Bitmap*>(picture);
        if (source->LockBits(&all, Gdiplus::ImageLockModeRead | Gdiplus::ImageLockModeUserInputBuf,
                             PixelFormat32bppPARGB, &data) == Gdiplus::Ok) {
            source->UnlockBits(&data);
            return true;
        }
    }
    // Otherwise GDI+ draws straight into the section's pixels: premultiplied
    // over nothing is the picture over black.
    std::memset(bits, 0, static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    Gdiplus::Bitmap canvas(w, h, w * 4, PixelFormat32bppPARGB, static_cast<BYTE*>(bits));
    if (canvas.GetLastStatus() != Gdiplus::Ok) {
        reset();
        return false;
    }
    {
        Gdiplus::Graphics graphics(&canvas);
        draw_image(graphics, picture, 0, 0, w, h);
    }
    GdiFlush();
    return true;
}

void frame_bitmap::reset() {
    if (dc != nullptr && old_bitmap != nullptr) SelectObject(dc, old_bitmap);
    if (dc != nullptr) DeleteDC(dc);
    if (bitmap != nullptr) DeleteObject(bitmap);
    dc = nullptr;
    bitmap = nullptr;
    old_bitmap = nullptr;
}

void frame_bitmap::copy_part(HDC target, int x, int y, int w, int h) const {
    if (dc != nullptr && target != nullptr) BitBlt(target, 0, 0, w, h, dc, x, y, SRCCOPY);
}

image_ptr button_face(const face_picture* pictures, std::size_t count, int pixels) {
    if (count == 0 || pixels <= 0) return {};
    std::size_t chosen = 0;  // the largest, then the smallest large enough
    for (std::size_t i = 1; i < count; ++i)
        if (pictures[i].pixels > pictures[chosen].pixels) chosen = i;
    for (std::size_t i = 0; i < count; ++i)
        if (pictures[i].pixels >= pixels && pictures[i].pixels < pictures[chosen].pixels) chosen = i;
    image_ptr face = load_png_resource(pictures[chosen].id);
    if (!face) return {};
    image_ptr scaled = scaled_image(face.get(), pixels, pixels);
    return scaled ? scaled : face;
}

namespace {

// A channel of the sRGB colour space made linear, as contrast is judged.
double linear(BYTE channel) {
    const double c = channel / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

}  // namespace

COLORREF contrasting_text_colour(Gdiplus::Image* picture, int x, int y, int w, int h) {
    if (picture == nullptr || w <= 0 || h <= 0) return RGB(0, 0, 0);
    Gdiplus::Bitmap part(w, h, PixelFormat32bppARGB);
    if (part.GetLastStatus() != Gdiplus::Ok) return RGB(0, 0, 0);
    {
        Gdiplus::Graphics graphics(&part);
        graphics.DrawImage(picture, Gdiplus::Rect(0, 0, w, h), x, y, w, h, Gdiplus::UnitPixel);
    }
    // The mean relative luminance of every other pixel: enough for a line
    // of text, and quick on a wide rectangle.
    double sum = 0;
    int count = 0;
    for (int py = 0; py < h; py += 2)
        for (int px = 0; px < w; px += 2) {
            Gdiplus::Color c;
            if (part.GetPixel(px, py, &c) != Gdiplus::Ok) continue;
            sum += 0.2126 * linear(c.GetR()) + 0.7152 * linear(c.GetG()) + 0.0722 * linear(c.GetB());
            ++count;
        }
    const double luminance = count > 0 ? sum / count : 1.0;
    // The contrast ratios with black, (L + 0.05) / 0.05, and with white,
    // 1.05 / (L + 0.05), meet at L = 0.179.
    return (luminance + 0.05) / 0.05 >= 1.05 / (luminance + 0.05) ? RGB(0, 0, 0) : RGB(255, 255, 255);
}

// The dialog's font face at the given DPI; null when it cannot be made.
font_ptr status_font(HFONT dialog_font, int dpi) {
    LOGFONTW face{};
    if (dialog_font == nullptr || GetObjectW(dialog_font, sizeof(face), &face) != sizeof(face)) return {};
    face.lfHeight = -MulDiv(status_font_points, dpi, 72);
    face.lfWidth = 0;
    return font_ptr(CreateFontIndirectW(&face));
}

}  // namespace torv
