#!/usr/bin/env python3
"""Draws the two folder icons of the catalogue pages (www/common/folder.gif, folderup.gif)
as small GIFs with a transparent background. Run again only to change the icons."""
import struct
import sys
from pathlib import Path

SIZE = 32
PALETTE = [
    (255, 255, 255),  # 0 transparent
    (245, 185, 66),   # 1 folder body
    (217, 150, 43),   # 2 tab and back
    (183, 121, 31),   # 3 outline
    (255, 255, 255),  # 4 arrow
]


def folder(up):
    px = [[0] * SIZE for _ in range(SIZE)]
    for y in range(6, 11):            # tab
        for x in range(3, 14):
            px[y][x] = 2
    for y in range(9, 27):            # back
        for x in range(3, 29):
            px[y][x] = 2
    for y in range(12, 27):           # front
        for x in range(3, 29):
            px[y][x] = 1
    for x in range(3, 29):            # outline
        px[26][x] = 3
        px[12][x] = 3
    for y in range(12, 27):
        px[y][3] = 3
        px[y][28] = 3
    if up:                            # an arrow pointing up
        for y in range(15, 25):
            for x in range(15, 17):
                px[y][x] = 4
        for d in range(0, 5):
            for x in range(15 - d, 17 + d):
                px[14 + d][x] = 4
    return px


def lzw_uncompressed(pixels, min_code=8):
    """Codes of 9 bits with a clear code often enough that the width never grows."""
    clear, end = 1 << min_code, (1 << min_code) + 1
    codes = [clear]
    run = 0
    for p in pixels:
        codes.append(p)
        run += 1
        if run == 254:
            codes.append(clear)
            run = 0
    codes.append(end)
    out, acc, bits = bytearray(), 0, 0
    for c in codes:
        acc |= c << bits
        bits += 9
        while bits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            bits -= 8
    if bits:
        out.append(acc & 0xFF)
    return bytes(out)


def gif(px):
    table = PALETTE + [(0, 0, 0)] * (256 - len(PALETTE))
    data = bytearray(b"GIF89a")
    data += struct.pack("<HHBBB", SIZE, SIZE, 0xF7, 0, 0)
    for r, g, b in table:
        data += bytes((r, g, b))
    data += bytes((0x21, 0xF9, 4, 0x01, 0, 0, 0, 0))  # colour 0 transparent
    data += b"," + struct.pack("<HHHHB", 0, 0, SIZE, SIZE, 0)
    data.append(8)
    stream = lzw_uncompressed([p for row in px for p in row])
    for i in range(0, len(stream), 255):
        block = stream[i:i + 255]
        data.append(len(block))
        data += block
    data += b"\x00;"
    return bytes(data)


if __name__ == "__main__":
    target = Path(sys.argv[1] if len(sys.argv) > 1 else "www/common")
    (target / "folder.gif").write_bytes(gif(folder(False)))
    (target / "folderup.gif").write_bytes(gif(folder(True)))
