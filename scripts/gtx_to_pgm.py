#!/usr/bin/env python3
"""Rewrites a global geoid grid in GTX form (as Debian's proj-data ships EGM96)
as the 16-bit PGM that GeographicLib's Geoid class reads.

GTX: big-endian doubles lat0, lon0, dlat, dlon; int32 rows, cols; then
rows*cols float32 heights in metres, rows from the south.
PGM: rows from 90N southwards, columns from 0E eastwards, value v stands for
Offset + Scale*v metres."""
import struct
import sys

OFFSET = -108.0
SCALE = 0.003


def main(src, dst):
    with open(src, "rb") as f:
        data = f.read()
    lat0, lon0, dlat, dlon = struct.unpack(">4d", data[:32])
    rows, cols = struct.unpack(">2i", data[32:40])
    if len(data) < 40 + 4 * rows * cols:
        sys.exit("gtx_to_pgm: truncated grid " + src)
    grid = struct.unpack(">%df" % (rows * cols), data[40:40 + 4 * rows * cols])
    width = int(round(360.0 / dlon))
    height = int(round(180.0 / dlat)) + 1
    out = bytearray()
    for i in range(height):
        lat = 90.0 - i * dlat
        r = int(round((lat - lat0) / dlat))
        r = min(max(r, 0), rows - 1)
        for j in range(width):
            lon = j * dlon
            c = int(round((lon - lon0) / dlon)) % width
            c = min(c, cols - 1)
            h = grid[r * cols + c]
            v = int(round((h - OFFSET) / SCALE))
            out += struct.pack(">H", min(max(v, 0), 65535))
    header = ("P5\n# Description EGM96 15' geoid converted from a GTX grid\n"
              "# Offset %g\n# Scale %g\n%d %d\n65535\n" % (OFFSET, SCALE, width, height))
    with open(dst, "wb") as f:
        f.write(header.encode("ascii"))
        f.write(out)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: gtx_to_pgm.py IN.gtx OUT.pgm")
    main(sys.argv[1], sys.argv[2])
