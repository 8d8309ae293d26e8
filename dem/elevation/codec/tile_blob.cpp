/*
 * Turns stored tile blobs into arrays of an exactly known size, choosing raw copy, LZW or LZ4 by
 * format version. The size comes from the tile's dimensions, and a blob that does not yield
 * exactly that many bytes is refused. One height decoder writes straight to its output; the other
 * entry points decode into scratch memory and copy only on success, so their destination is
 * untouched on failure.
 */
#include "tile_blob.h"

#include <cstring>
#include <memory>
#include <new>

#include "dem.h"

namespace varelto::dem {

int64_t tile_bytes(int64_t nx, int64_t ny, int64_t cell_bytes)
{
    if (nx <= 0 || ny <= 0 || cell_bytes <= 0 || nx > INT32_MAX || ny > INT32_MAX) return -1;
    const int64_t bytes = nx * ny * cell_bytes;
    // A valid result fits in an int, as the codec capacities require.
    return bytes / cell_bytes / ny != nx || bytes > INT32_MAX ? -1 : bytes;
}

bool decode_heights(int version, std::span<const unsigned char> blob, int nx, int ny, float *out)
{
    const int64_t expected = tile_bytes(nx, ny, 4);
    if (expected < 0 || !out) return false;
    const int64_t cells = expected / 4;
    if (version < 50) {
        if (static_cast<int64_t>(blob.size()) != expected) return false;
        std::memcpy(out, blob.data(), static_cast<size_t>(expected));
    } else if (blob.empty()) {
        // From version 50 on, an empty blob stands for a tile without data, not an error.
        for (int64_t i = 0; i < cells; ++i) out[i] = DEM_NO_DATA;
        return true;
    } else if (blob.size() > INT32_MAX) {
        return false;
    } else if (version < 54) {
        // One byte of room more than the tile: a stream that goes on beyond
        // the tile is not this tile's.
        std::unique_ptr<unsigned char[]> scratch(new (std::nothrow) unsigned char[static_cast<size_t>(expected) + 1]);
        if (!scratch || vexa_lzw_decompress(blob.data(), static_cast<int>(blob.size()), scratch.get(),
                                            static_cast<int>(expected) + 1) != expected)
            return false;
        std::memcpy(out, scratch.get(), static_cast<size_t>(expected));
    } else {
        // This unpacks directly into out, so a failed call can leave it partly overwritten.
        if (vexa_lz4_decompress(blob.data(), static_cast<int>(blob.size()), out, static_cast<int>(expected)) !=
            expected)
            return false;
    }
    if (version < 59) {
        for (int64_t i = 0; i < cells; ++i) {
            // Before version 59, heights below DEM_NO_DATA are raised to it.
            if (out[i] < DEM_NO_DATA) out[i] = DEM_NO_DATA;
        }
    }
    return true;
}

bool decode_heights_into(int version, std::span<const unsigned char> blob, int nx, int ny, float *dst)
{
    const int64_t expected = tile_bytes(nx, ny, 4);
    if (expected < 0 || !dst) return false;
    std::unique_ptr<float[]> scratch(new (std::nothrow) float[static_cast<size_t>(expected / 4)]);
    if (!scratch || !decode_heights(version, blob, nx, ny, scratch.get())) return false;
    std::memcpy(dst, scratch.get(), static_cast<size_t>(expected));
    return true;
}

bool decode_lz4_exact(std::span<const unsigned char> blob, int64_t expected, void *dst)
{
    // Unlike in decode_heights, an empty blob is a failure here.
    if (!dst || blob.empty() || expected <= 0 || expected > INT32_MAX || blob.size() > INT32_MAX) return false;
    std::unique_ptr<unsigned char[]> scratch(new (std::nothrow) unsigned char[static_cast<size_t>(expected)]);
    if (!scratch) return false;
    if (vexa_lz4_decompress(blob.data(), static_cast<int>(blob.size()), scratch.get(), static_cast<int>(expected)) !=
        expected)
        return false;
    std::memcpy(dst, scratch.get(), static_cast<size_t>(expected));
    return true;
}

}  // namespace varelto::dem
