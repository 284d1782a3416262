#!/usr/bin/env python3
"""Independent BlurHash encoder used to check the service's encoder.

Written straight from the published description of the algorithm, in plain
double-precision Python: sRGB -> linear light, factors as the mean of
pixel * basis (basis doubled for the AC components), DC as an sRGB triple in
four base-83 digits, AC components quantised against the largest absolute AC
value with square-root companding into 19 levels.

Usage: blurhash_reference.py X_COMPONENTS Y_COMPONENTS WIDTH:HEIGHT:FILE ...
Each FILE holds WIDTH * HEIGHT * 3 bytes of 8-bit RGB, rows top to bottom.
Prints one hash per file, one per line.
"""
import math
import sys

ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz#$%*+,-.:;=?@[]^_{|}~"


def base83(value, length):
    digits = []
    for _ in range(length):
        digits.append(ALPHABET[value % 83])
        value //= 83
    return "".join(reversed(digits))


def to_linear(byte):
    c = byte / 255.0
    if c <= 0.04045:
        return c / 12.92
    return ((c + 0.055) / 1.055) ** 2.4


def to_srgb(value):
    c = min(1.0, max(0.0, value))
    if c <= 0.0031308:
        return int(c * 12.92 * 255 + 0.5)
    return int((1.055 * c ** (1 / 2.4) - 0.055) * 255 + 0.5)


def signed_sqrt(v):
    return math.copysign(math.sqrt(abs(v)), v)


def encode(pixels, width, height, nx, ny):
    lin = [to_linear(b) for b in range(256)]
    factors = []
    for j in range(ny):
        for i in range(nx):
            norm = 1.0 if i == 0 and j == 0 else 2.0
            r = g = b = 0.0
            for y in range(height):
                cy = math.cos(math.pi * j * y / height)
                row = y * width * 3
                for x in range(width):
                    basis = norm * math.cos(math.pi * i * x / width) * cy
                    p = row + x * 3
                    r += basis * lin[pixels[p]]
                    g += basis * lin[pixels[p + 1]]
                    b += basis * lin[pixels[p + 2]]
            s = 1.0 / (width * height)
            factors.append((r * s, g * s, b * s))

    out = base83((nx - 1) + (ny - 1) * 9, 1)
    ac = factors[1:]
    if ac:
        largest = max(abs(v) for f in ac for v in f)
        q = int(max(0, min(82, math.floor(largest * 166 - 0.5))))
        maximum = (q + 1) / 166
        out += base83(q, 1)
    else:
        maximum = 1.0
        out += base83(0, 1)
    dc = factors[0]
    out += base83((to_srgb(dc[0]) << 16) + (to_srgb(dc[1]) << 8) + to_srgb(dc[2]), 4)
    for f in ac:
        q = [int(max(0, min(18, math.floor(signed_sqrt(v / maximum) * 9 + 9.5)))) for v in f]
        out += base83(q[0] * 19 * 19 + q[1] * 19 + q[2], 2)
    return out


def main():
    nx, ny = int(sys.argv[1]), int(sys.argv[2])
    for image in sys.argv[3:]:
        w, h, path = image.split(":", 2)
        with open(path, "rb") as f:
            data = f.read()
        print(encode(data, int(w), int(h), nx, ny))


if __name__ == "__main__":
    main()
