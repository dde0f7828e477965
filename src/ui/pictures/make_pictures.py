#!/usr/bin/env python3
"""Draws the window's pictures: the close and settings buttons (RGBA, 10 x 10
for 100 %, 15 x 15 for 150 % and 20 x 20 for 200 %, each drawn from the same
shapes at its own size), the program icon (16, 32 and 48 pixels) and the demo
package's splash (600 x 400). Plain Python: shapes are sampled 4 x 4 per
pixel and written with zlib.

    make_pictures.py OUT_DIR [SPLASH.png]
"""
import math
import struct
import sys
import zlib


def png(width, height, pixels):
    """pixels: rows of (r, g, b, a) tuples, 0..255."""
    raw = b"".join(b"\0" + bytes(c for p in row for c in p) for row in pixels)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    """images: list of (size, pixels); 32-bit DIB entries with an AND mask."""
    entries, blobs = [], []
    offset = 6 + 16 * len(images)
    for size, pixels in images:
        header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
        xor = b"".join(bytes((b, g, r, a)) for row in reversed(pixels) for (r, g, b, a) in row)
        stride = ((size + 31) // 32) * 4
        mask = bytearray()
        for row in reversed(pixels):
            bits = bytearray(stride)
            for x, p in enumerate(row):
                if p[3] == 0:
                    bits[x // 8] |= 0x80 >> (x % 8)
            mask += bits
        blob = header + xor + bytes(mask)
        entries.append(struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(blob), offset))
        blobs.append(blob)
        offset += len(blob)
    return struct.pack("<HHH", 0, 1, len(images)) + b"".join(entries) + b"".join(blobs)


def render(width, height, shade, samples=4):
    """shade(x, y) -> (r, g, b, a) with a in 0..1, in picture coordinates;
    averaged over samples x samples points per pixel (premultiplied)."""
    rows = []
    n = samples * samples
    for py in range(height):
        row = []
        for px in range(width):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(samples):
                for sx in range(samples):
                    r, g, b, a = shade(px + (sx + 0.5) / samples, py + (sy + 0.5) / samples)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            a = acc[3] / n
            if a <= 0:
                row.append((0, 0, 0, 0))
            else:
                row.append(tuple(min(255, round(c / acc[3])) for c in acc[:3]) + (round(a * 255),))
        rows.append(row)
    return rows


def rounded_box(x, y, x0, y0, x1, y1, radius):
    """Signed distance to a rounded rectangle (negative inside)."""
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - radius, (y1 - y0) / 2 - radius
    dx, dy = abs(x - cx) - hx, abs(y - cy) - hy
    outside = math.hypot(max(dx, 0), max(dy, 0))
    return outside + min(max(dx, dy), 0) - radius


def segment(x, y, ax, ay, bx, by):
    """Distance to the segment from a to b."""
    vx, vy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy)))
    return math.hypot(x - ax - t * vx, y - ay - t * vy)


def over(top, bottom):
    """top over bottom, both (r, g, b, a) with a in 0..1."""
    ta, ba = top[3], bottom[3]
    a = ta + ba * (1 - ta)
    if a == 0:
        return (0, 0, 0, 0)
    mix = [(top[i] * ta + bottom[i] * ba * (1 - ta)) / a for i in range(3)]
    return (mix[0], mix[1], mix[2], a)


DARK = (40, 44, 52)
WHITE = (255, 255, 255)
BLUE = (38, 110, 190)
AMBER = (245, 170, 40)


def close_button(x, y):
    # A white rounded square with a dark cross.
    colour = (0, 0, 0, 0)
    if rounded_box(x, y, 0, 0, 10, 10, 2.5) <= 0:
        colour = WHITE + (1.0,)
    if min(segment(x, y, 2.7, 2.7, 7.3, 7.3), segment(x, y, 7.3, 2.7, 2.7, 7.3)) <= 0.8:
        colour = DARK + (1.0,)
    return colour


def settings_button(x, y):
    # A dark diagonal tool stroke (a screwdriver's shaft and grip) with a
    # white outline.
    shaft = segment(x, y, 1.6, 8.4, 8.4, 1.6)
    grip = segment(x, y, 1.6, 8.4, 4.2, 5.8)
    if shaft <= 0.75 or grip <= 1.3:
        return DARK + (1.0,)
    if shaft <= 1.75 or grip <= 2.3:
        return WHITE + (1.0,)
    return (0, 0, 0, 0)


def icon(size):
    # A blue rounded tile with a white arrow going down into an amber tray:
    # something is being unpacked.
    def shade(x, y):
        u, v = x / size * 48, y / size * 48
        colour = (0, 0, 0, 0)
        if rounded_box(u, v, 1, 1, 47, 47, 9) <= 0:
            light = 1 - v / 48 * 0.35
            colour = (BLUE[0] * light + 30, BLUE[1] * light + 20, BLUE[2] * light + 10, 1.0)
        tray = min(segment(u, v, 11, 30, 11, 38), segment(u, v, 11, 38, 37, 38), segment(u, v, 37, 38, 37, 30))
        if tray <= 2.6:
            colour = AMBER + (1.0,)
        arrow = min(segment(u, v, 24, 8, 24, 29), segment(u, v, 24, 30, 16, 22), segment(u, v, 24, 30, 32, 22))
        if arrow <= 3.0:
            colour = WHITE + (1.0,)
        return colour

    return render(size, size, shade, 4 if size > 16 else 6)


# Letters of the splash's word "torv" as strokes: (segments, arcs) in a
# box of 100 x 140 units, baseline at 140.
LETTERS = {
    "t": ([(40, 20, 40, 118), (12, 52, 78, 52)], [(62, 118, 22, 90, 180)]),
    "o": ([], [(50, 96, 40, 0, 360)]),
    "r": ([(14, 56, 14, 140)], [(52, 96, 38, 180, 270)]),
    "v": ([(8, 56, 50, 140), (50, 140, 92, 56)], []),
}


def arc_distance(x, y, cx, cy, r, start, end):
    angle = math.degrees(math.atan2(y - cy, x - cx)) % 360
    span = (end - start) % 360 or 360
    if (angle - start) % 360 <= span:
        return abs(math.hypot(x - cx, y - cy) - r)
    ends = [(cx + r * math.cos(math.radians(a)), cy + r * math.sin(math.radians(a))) for a in (start, end)]
    return min(math.hypot(x - ex, y - ey) for ex, ey in ends)


# Where each letter starts, in the same units.
ADVANCE = {"t": 0, "o": 104, "r": 222, "v": 290}


def word_distance(x, y, left, top, scale):
    best = 1e9
    for letter in "torv":
        u = (x - left) / scale - ADVANCE[letter]
        v = (y - top) / scale
        if u < -30 or u > 130:
            continue
        segments, arcs = LETTERS[letter]
        for s in segments:
            best = min(best, segment(u, v, *s) * scale)
        for a in arcs:
            best = min(best, arc_distance(u, v, *a) * scale)
    return best


def splash(x, y):
    # A night-blue gradient with soft rings, the word "torv" and a light
    # panel at the bottom where the status text and the bar go.
    t = y / 400
    colour = (18 + 30 * t, 40 + 50 * t, 78 + 70 * t, 1.0)
    for cx, cy, r, alpha in ((470, 120, 150, 0.10), (520, 90, 80, 0.14), (90, 330, 190, 0.07)):
        if abs(math.hypot(x - cx, y - cy) - r) <= 14:
            colour = over((255, 255, 255, alpha), colour)
    if word_distance(x, y, 96, 70, 1.1) <= 11:
        colour = over(WHITE + (1.0,), colour)
    elif abs(x - 300) <= 210 and abs(y - 252) <= 2.5:
        colour = over(AMBER + (1.0,), colour)
    if rounded_box(x, y, 16, 328, 584, 386, 8) <= 0:
        colour = over((250, 250, 252, 0.92), colour)
    return colour


# The buttons' sizes in pixels and the suffix of their files: the shapes are
# drawn in a box of 10 x 10 units, one unit a pixel at 100 %.
BUTTON_SIZES = ((10, ""), (15, "-150"), (20, "-200"))


def at_size(shade, size):
    """shade, drawn in 10 x 10 units, for a picture of size x size pixels."""
    if size == 10:
        return shade
    return lambda x, y: shade(x * 10 / size, y * 10 / size)


def main():
    out = sys.argv[1]
    for size, suffix in BUTTON_SIZES:
        for name, shade in (("close", close_button), ("settings", settings_button)):
            with open(f"{out}/{name}{suffix}.png", "wb") as f:
                f.write(png(size, size, render(size, size, at_size(shade, size), 8)))
    with open(f"{out}/torv.ico", "wb") as f:
        f.write(ico([(s, icon(s)) for s in (16, 32, 48)]))
    if len(sys.argv) > 2:
        with open(sys.argv[2], "wb") as f:
            f.write(png(600, 400, render(600, 400, splash, 2)))


if __name__ == "__main__":
    main()
