#!/usr/bin/env python3
"""Builds the program's icon file from icon_source.png: 16, 24, 32 and 48 px at 4, 8 and 32 bpp, 256 px at 32 bpp.

Usage: make_icon.py [--check] SOURCE.png OUT.ico
With --check, OUT.ico is compared with what would be written instead (exit status 1 when they differ).
Only the standard library is used, and the output depends on the source alone, so the committed icon can be
checked against a fresh run of this script.
"""

import struct
import sys
import zlib

SMALL_SIZES_PX = (16, 24, 32, 48)
SMALL_DEPTHS_BPP = (4, 8, 32)
LARGE_SIZE_PX = 256  # stored as PNG, the form Windows Vista and later read for 256 px entries
SOURCE_SIZE_PX = 256
ALPHA_OPAQUE_FROM = 128  # below this a palette image shows the background (AND-mask bit set)

# The 16 colours of the standard VGA palette, in its usual order, as (r, g, b).
VGA_PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
# 256 colours: the 6x6x6 colour cube plus 40 greys between its grey steps.
CUBE_LEVELS = (0, 51, 102, 153, 204, 255)
CUBE_PALETTE = [(r, g, b) for r in CUBE_LEVELS for g in CUBE_LEVELS for b in CUBE_LEVELS]
CUBE_PALETTE += [(v, v, v) for v in range(6, 256, 6) if v % 51][:256 - len(CUBE_PALETTE)]


def read_png_rgba(path):
    """Returns (width, height, rows) of an 8-bit RGBA, non-interlaced PNG; rows are bytearrays of r, g, b, a."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"{path}: not a PNG file")
    at, idat = 8, []
    while at < len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + size]
        at += size + 12
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if (depth, colour, interlace) != (8, 6, 0):
                sys.exit(f"{path}: needs 8-bit RGBA without interlacing (save it as PNG32)")
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
    raw = zlib.decompress(b"".join(idat))
    stride, bpp = width * 4, 4
    rows, prior = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        filt, row = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            a = row[i - bpp] if i >= bpp else 0
            b = prior[i]
            c = prior[i - bpp] if i >= bpp else 0
            if filt == 1:
                row[i] = (row[i] + a) & 255
            elif filt == 2:
                row[i] = (row[i] + b) & 255
            elif filt == 3:
                row[i] = (row[i] + ((a + b) >> 1)) & 255
            elif filt == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                row[i] = (row[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(row)
        prior = row
    return width, height, rows


def axis_weights(src, dst):
    """For each destination index, the (source index, weight) pairs of a box filter; weights sum to 1."""
    scale = src / dst
    out = []
    for i in range(dst):
        lo, hi = i * scale, (i + 1) * scale
        pairs = []
        j = int(lo)
        while j < hi and j < src:
            overlap = min(hi, j + 1) - max(lo, j)
            if overlap > 0:
                pairs.append((j, overlap / scale))
            j += 1
        out.append(pairs)
    return out


def resize(rows, src_px, dst_px):
    """Box-filters a square RGBA image to dst_px, averaging colour weighted by alpha. Returns rows of (r, g, b, a)."""
    if dst_px == src_px:
        return [[tuple(row[4 * x:4 * x + 4]) for x in range(src_px)] for row in rows]
    weights = axis_weights(src_px, dst_px)
    out = []
    for wy in weights:
        line = []
        for wx in weights:
            r = g = b = a = 0.0
            for sy, fy in wy:
                row = rows[sy]
                for sx, fx in wx:
                    w = fx * fy
                    pa = row[4 * sx + 3] * w
                    r += row[4 * sx] * pa
                    g += row[4 * sx + 1] * pa
                    b += row[4 * sx + 2] * pa
                    a += pa
            if a > 0:
                line.append((round(r / a), round(g / a), round(b / a), min(255, round(a))))
            else:
                line.append((0, 0, 0, 0))
        out.append(line)
    return out


def nearest(palette, r, g, b):
    return min(range(len(palette)), key=lambda i: (palette[i][0] - r) ** 2 + (palette[i][1] - g) ** 2 + (palette[i][2] - b) ** 2)


def padded(row_bytes):
    return row_bytes + b"\0" * (-len(row_bytes) % 4)


def and_mask(image):
    """The 1 bpp mask, bottom-up: a set bit shows the background."""
    out = b""
    for line in reversed(image):
        bits = bytearray((len(line) + 7) // 8)
        for x, (_, _, _, a) in enumerate(line):
            if a < ALPHA_OPAQUE_FROM:
                bits[x // 8] |= 0x80 >> (x % 8)
        out += padded(bytes(bits))
    return out


def bmp_entry(image, bpp):
    """An icon image in the DIB form: header, palette, colour bits and mask, rows bottom-up."""
    size = len(image)
    palette = {4: VGA_PALETTE, 8: CUBE_PALETTE}.get(bpp, [])
    pixels = b""
    for line in reversed(image):
        if bpp == 32:
            pixels += b"".join(bytes((b, g, r, a)) for r, g, b, a in line)
            continue
        indices = [nearest(palette, r, g, b) if a >= ALPHA_OPAQUE_FROM else 0 for r, g, b, a in line]
        if bpp == 8:
            pixels += padded(bytes(indices))
        else:
            pixels += padded(bytes((indices[x] << 4) | indices[x + 1] for x in range(0, size, 2)))
    mask = and_mask(image)
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, bpp, 0, len(pixels) + len(mask), 0, 0,
                         len(palette), 0)
    colours = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    return header + colours + pixels + mask


def png_entry(image):
    size = len(image)
    raw = b"".join(b"\0" + b"".join(bytes(px) for px in line) for line in image)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    args = sys.argv[1:]
    check = args[:1] == ["--check"]
    if check:
        args = args[1:]
    if len(args) != 2:
        sys.exit(__doc__)
    source, target = args
    width, height, rows = read_png_rgba(source)
    if (width, height) != (SOURCE_SIZE_PX, SOURCE_SIZE_PX):
        sys.exit(f"{source}: needs {SOURCE_SIZE_PX} x {SOURCE_SIZE_PX} px, has {width} x {height}")
    entries = []  # (size_px, bpp, colour_count, bytes)
    for size in SMALL_SIZES_PX:
        image = resize(rows, SOURCE_SIZE_PX, size)
        for bpp in SMALL_DEPTHS_BPP:
            entries.append((size, bpp, 16 if bpp == 4 else 0, bmp_entry(image, bpp)))
    entries.append((LARGE_SIZE_PX, 32, 0, png_entry(resize(rows, SOURCE_SIZE_PX, LARGE_SIZE_PX))))

    directory = struct.pack("<HHH", 0, 1, len(entries))
    offset = len(directory) + 16 * len(entries)
    body = b""
    for size, bpp, colours, data in entries:
        directory += struct.pack("<BBBBHHII", size % 256, size % 256, colours, 0, 1, bpp, len(data), offset)
        offset += len(data)
        body += data
    icon = directory + body
    if check:
        with open(target, "rb") as f:
            if f.read() != icon:
                sys.exit(f"{target} differs from what {source} gives: run make_icon.py {source} {target}")
        print(f"{target} matches {source}")
        return
    with open(target, "wb") as f:
        f.write(icon)


if __name__ == "__main__":
    main()
