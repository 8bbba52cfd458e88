#!/usr/bin/python3
"""Checks that a file is a complete, valid PNG image.

Usage: check_png.py FILE [--size WxH] [--dpi N]

Verifies the signature, every chunk's CRC, the chunk order (IHDR first, IEND
last, IDAT present), that the image data inflates to exactly one filter byte
plus one row of samples per line with valid filter types, and optionally the
image size and the resolution stored in the pHYs chunk. Prints a one-line
summary and exits 0 when the file is sound, 1 otherwise.
"""
import struct
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}  # samples per pixel by colour type
METRES_PER_INCH = 0.0254


def fail(message):
    print(f"not a valid PNG: {message}", file=sys.stderr)
    sys.exit(1)


def read_chunks(data):
    if data[:8] != SIGNATURE:
        fail("no PNG signature")
    pos = 8
    while pos < len(data):
        if pos + 12 > len(data):
            fail(f"truncated chunk header at byte {pos}")
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        end = pos + 8 + length
        if end + 4 > len(data):
            fail(f"chunk {kind!r} runs past the end of the file")
        body = data[pos + 8:end]
        (crc,) = struct.unpack(">I", data[end:end + 4])
        if zlib.crc32(kind + body) != crc:
            fail(f"bad CRC in chunk {kind!r}")
        yield kind, body
        pos = end + 4


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    path, options = argv[1], argv[2:]
    want_size = want_dpi = None
    while options:
        flag, value, options = options[0], options[1], options[2:]
        if flag == "--size":
            want_size = tuple(int(v) for v in value.split("x"))
        elif flag == "--dpi":
            want_dpi = float(value)
        else:
            print(f"unknown option {flag}", file=sys.stderr)
            return 2

    with open(path, "rb") as f:
        data = f.read()
    chunks = list(read_chunks(data))
    if not chunks or chunks[0][0] != b"IHDR":
        fail("IHDR is not the first chunk")
    if chunks[-1][0] != b"IEND":
        fail("IEND is not the last chunk")
    width, height, depth, colour, compression, filtering, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    if width == 0 or height == 0 or colour not in CHANNELS or compression or filtering or interlace:
        fail(f"unsupported header {width}x{height} depth {depth} colour {colour} interlace {interlace}")
    idat = b"".join(body for kind, body in chunks if kind == b"IDAT")
    if not idat:
        fail("no image data")
    try:
        pixels = zlib.decompress(idat)
    except zlib.error as e:
        fail(f"image data does not inflate: {e}")
    row = (width * CHANNELS[colour] * depth + 7) // 8
    if len(pixels) != height * (row + 1):
        fail(f"image data holds {len(pixels)} bytes, {height * (row + 1)} expected")
    if any(pixels[y * (row + 1)] > 4 for y in range(height)):
        fail("invalid row filter type")

    dpi = None
    for kind, body in chunks:
        if kind == b"pHYs":
            x, y, unit = struct.unpack(">IIB", body)
            if unit == 1 and x == y:
                dpi = x * METRES_PER_INCH
    summary = f"{path}: {width} x {height}, {depth}-bit colour type {colour}"
    summary += f", {dpi:.1f} dpi" if dpi is not None else ", no resolution"
    print(summary)
    if want_size and want_size != (width, height):
        fail(f"size {width}x{height}, {want_size[0]}x{want_size[1]} expected")
    if want_dpi is not None and (dpi is None or abs(dpi - want_dpi) > 0.5):
        fail(f"resolution {dpi} dpi, {want_dpi} expected")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
