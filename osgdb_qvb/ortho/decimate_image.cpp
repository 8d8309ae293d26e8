// Thinning of pictures for the tile textures.

#include <algorithm>
#include <cstring>

#include "builders.h"

namespace qvb {

// Keeps the first pixel of each step x step block, without averaging. step must be positive, and
// dst must hold the rounded-up width times the rounded-up height times pixelBytes.
void decimatePixels(const uint8_t *src, int width, int height, int pixelBytes, int step, bool flip, uint8_t *dst)
{
    // Rounds up so a partial block still gives a pixel: 100 with step 8 gives 13. The wider type
    // keeps the sum from overflowing.
    const int w = static_cast<int>((static_cast<long long>(width) + step - 1) / step);
    const int h = static_cast<int>((static_cast<long long>(height) + step - 1) / step);
    const size_t px = static_cast<size_t>(pixelBytes);
    for (int j = 0; j < h; ++j) {
        int r = static_cast<int>(std::min<long long>(height - 1, static_cast<long long>(j) * step));
        // Mirroring comes after sampling, so rows are counted from the bottom: height 4 with step
        // 2 reads rows 3 and 1.
        if (flip) r = height - 1 - r;
        const uint8_t *row = src + static_cast<size_t>(r) * width * px;
        uint8_t *out = dst + static_cast<size_t>(j) * w * px;
        // At step 1 the widths are equal and a whole row can be copied at once.
        if (step == 1) {
            std::memcpy(out, row, static_cast<size_t>(width) * px);
            continue;
        }
        for (int i = 0; i < w; ++i) {
            const int c = static_cast<int>(std::min<long long>(width - 1, static_cast<long long>(i) * step));
            std::memcpy(out + static_cast<size_t>(i) * px, row + static_cast<size_t>(c) * px, px);
        }
    }
}

void decimateImage(const uint8_t *src, int width, int height, int step, int *out_width, int *out_height,
                   uint8_t **out, bool flip)
{
    *out_width = 0;
    *out_height = 0;
    *out = nullptr;
    // The outputs are already cleared, so bad input or a failed allocation leaves a null buffer
    // and zero sizes.
    if (src == nullptr || width <= 0 || height <= 0 || step <= 0) return;
    const int w = static_cast<int>((static_cast<long long>(width) + step - 1) / step);
    const int h = static_cast<int>((static_cast<long long>(height) + step - 1) / step);
    // Three bytes per pixel, computed in 64 bits. The buffer passes to the caller.
    auto *buf = static_cast<uint8_t *>(safe_malloc(static_cast<uint64_t>(w) * h * 3));
    if (buf == nullptr) return;
    decimatePixels(src, width, height, 3, step, flip, buf);
    *out_width = w;
    *out_height = h;
    *out = buf;
}

}  // namespace qvb
