// Decoding of stored tile blobs with the exact size the reader expects: a
// blob that decodes to any other size is refused, so that no tile is ever
// presented with bytes that were not stored.
#pragma once

#include <cstdint>
#include <span>

namespace varelto::dem {

// An elevation tile blob of a file of format `version` into nx * ny heights
// (`out` may be partly written when this fails):
//   below 50   raw little-endian floats, exactly nx * ny * 4 bytes;
//   50 to 53   an LZW stream of those bytes;
//   54 on      an LZ4 block of them;
//   from 50 on an empty blob means every cell is without data;
//   below 59   heights below the no-data value are raised to it.
bool decode_heights(int version, std::span<const unsigned char> blob, int nx, int ny, float *out);

// The same, leaving `dst` untouched unless the whole tile was decoded.
bool decode_heights_into(int version, std::span<const unsigned char> blob, int nx, int ny, float *dst);

// An LZ4 block that must decode to exactly `expected` bytes into `dst`;
// `dst` is untouched unless it does. An empty blob decodes to nothing.
bool decode_lz4_exact(std::span<const unsigned char> blob, int64_t expected, void *dst);

// The byte size of nx * ny cells of `cell_bytes` each, or -1 for negative
// or zero sizes and sizes beyond an int (the codecs' limit).
int64_t tile_bytes(int64_t nx, int64_t ny, int64_t cell_bytes);

}  // namespace varelto::dem
