#!/usr/bin/env python3
"""Draws the demo picture (colour gradients, flat areas, a soft-edged disc in
the alpha) and stores it as pix with its ".m" matte, no library needed."""
import math
import struct
import sys

W, H = 128, 96


def pixel(x, y):
    r = int(255 * x / (W - 1))
    g = int(255 * y / (H - 1))
    b = 200 if (x // 16 + y // 16) % 2 else 40
    d = math.hypot(x - W * 0.55, y - H * 0.5)
    a = max(0, min(255, int(255 * (40 - d) / 6 + 128)))
    if y < 12:
        a = 255
    return r, g, b, a


def runs(values):
    out, run, count = [], None, 0
    for v in values:
        if v == run and count < 255:
            count += 1
        else:
            if run is not None:
                out.append((count, run))
            run, count = v, 1
    out.append((count, run))
    return out


def write(path, bits, rows):
    with open(path, "wb") as f:
        f.write(struct.pack(">5h", W, H, 0, H - 1, bits))
        for row in rows:
            for count, v in runs(row):
                if bits == 24:
                    r, g, b = v
                    f.write(bytes([count, b, g, r]))
                else:
                    f.write(bytes([count, v]))


def main(stem):
    top_first = [[pixel(x, y) for x in range(W)] for y in range(H)]
    write(stem + ".pix", 24, [[p[:3] for p in row] for row in top_first])
    write(stem + ".m", 8, [[p[3] for p in row] for row in top_first])


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "tests/fixtures/demo/demo")
