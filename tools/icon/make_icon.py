#!/usr/bin/env python3
"""Draws the default window icon (32x32 RGBA, opaque) from the favicon's pixel picture.

The picture is 16x12 cells; each cell becomes a 1.5-pixel square (nearest neighbour), centred on
the window background. Output: icons/icon-32x32.rgba (4,096 bytes, rows top to bottom).
"""
import pathlib
import sys

PALETTE = {
    ".": None,
    "n": (0x0B, 0x11, 0x50),  # navy outline
    "o": (0xF5, 0x8F, 0x1F),  # box orange
    "s": (0xC0, 0x62, 0x0A),  # box shadow
    "h": (0xFF, 0xB7, 0x5A),  # flap highlight
    "l": (0xFF, 0xF5, 0xD6),  # label
    "r": (0xFF, 0x4A, 0x26),  # crab red
    "u": (0xC6, 0x2A, 0x0B),  # crab underside
    "e": (0x1A, 0x1F, 0x5C),  # eye dark
    "w": (0xFF, 0xFF, 0xFF),  # eye white
    "p": (0x94, 0x40, 0xFF),  # claw purple
}

PICTURE = [
    "....w.e..w.e....",
    "....we...we.....",
    "pp...rrrrrr..pp.",
    "pp..rrrrrrrr.pp.",
    ".r.rruuuuuurr.r.",
    "nnnnnnnnnnnnnnnn",
    "nhhhhhhhhhhhhhhn",
    "noooooooooooooon",
    "noooollllllooosn",
    "noooollllllooosn",
    "nssssssssssssssn",
    "nnnnnnnnnnnnnnnn",
]

BACKGROUND = (0x0A, 0x11, 0x50)


def render(size=32, scale=1.5):
    width, height = len(PICTURE[0]) * scale, len(PICTURE) * scale
    left, top = (size - width) / 2, (size - height) / 2
    out = bytearray()
    for y in range(size):
        for x in range(size):
            cx, cy = int((x - left) // scale), int((y - top) // scale)
            colour = BACKGROUND
            if 0 <= cy < len(PICTURE) and 0 <= cx < len(PICTURE[0]) and x >= left and y >= top:
                colour = PALETTE[PICTURE[cy][cx]] or BACKGROUND
            out += bytes(colour) + b"\xff"
    return bytes(out)


if __name__ == "__main__":
    target = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "icons/icon-32x32.rgba")
    target.write_bytes(render())
