// The open mode of a band-map layer file: BigTIFF above a number of cells
// (2^30); tests lower the threshold to write a small BigTIFF.
#pragma once

#include <cstdint>

namespace varelto::dem {

constexpr int64_t kBigTiffCells = int64_t(1) << 30;

// "w8" when width x height exceeds the threshold, else "w".
const char *layer_tiff_mode(int64_t width, int64_t height);
// Sets the threshold (kBigTiffCells restores it); for tests.
void set_bigtiff_threshold(int64_t cells);

}  // namespace varelto::dem
