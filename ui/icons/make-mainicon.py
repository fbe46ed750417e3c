#!/usr/bin/env python3
"""Writes mainicon.ico: the application icon, one 32 x 32 image in 16 colours (4 bits per pixel),
and quillon-32.png, the same picture for the desktop's icon theme.

A framed picture (sky, sun, green hill) with a quill across its lower right corner.
Run it from this folder to regenerate the checked-in file: ./make-mainicon.py
"""
import struct
import zlib

# The 16 colours of the classic palette, as (red, green, blue).
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
    (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
    (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, DKGREEN, GREY, LTGREY, GREEN, YELLOW, CYAN, WHITE, DKYELLOW = 0, 2, 8, 7, 10, 11, 14, 15, 3
SIZE = 32


def draw():
    # None is transparent.
    px = [[None] * SIZE for _ in range(SIZE)]
    # The frame and the picture inside it.
    for y in range(3, 27):
        for x in range(2, 28):
            edge = x in (2, 27) or y in (3, 26)
            px[y][x] = BLACK if edge else (LTGREY if x in (3, 26) or y in (4, 25) else CYAN)
    for y in range(5, 25):
        for x in range(4, 26):
            if (x - 10) ** 2 + (y - 10) ** 2 <= 9:
                px[y][x] = YELLOW
            if y >= 18 + ((x - 14) ** 2) // 24:
                px[y][x] = GREEN if y < 22 else DKGREEN
    # The quill: a white vane along a diagonal, a dark shaft and a black nib.
    for i in range(18):
        x, y = 12 + i, 29 - i
        if not (0 <= x < SIZE and 0 <= y < SIZE):
            continue
        for d in range(1, 4 if 3 < i < 16 else 2):
            if 0 <= y - d < SIZE and x + d < SIZE:
                px[y - d][min(x + d - 1, SIZE - 1)] = WHITE if d < 3 else GREY
        px[y][x] = DKYELLOW
    px[30][11] = BLACK
    px[31][10] = BLACK
    return px


def ico(px):
    xor = b""
    mask = b""
    for y in reversed(range(SIZE)):  # bottom-up rows
        row = px[y]
        nibbles = [0 if c is None else c for c in row]
        xor += bytes((nibbles[i] << 4) | nibbles[i + 1] for i in range(0, SIZE, 2))
        bits = 0
        for c in row:
            bits = (bits << 1) | (1 if c is None else 0)
        mask += struct.pack(">I", bits)
    palette = b"".join(bytes((b, g, r, 0)) for r, g, b in PALETTE)
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 4, 0, len(xor) + len(mask), 0, 0, 16, 0)
    image = header + palette + xor + mask
    directory = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", SIZE, SIZE, 16, 0, 1, 4, len(image), 22)
    return directory + image


def png(px):
    raw = b""
    for row in px:
        raw += b"\0" + b"".join(bytes((0, 0, 0, 0)) if c is None else bytes(PALETTE[c] + (255,)) for c in row)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


if __name__ == "__main__":
    picture = draw()
    with open("mainicon.ico", "wb") as out:
        out.write(ico(picture))
    with open("quillon-32.png", "wb") as out:
        out.write(png(picture))
