// Thinning of 8-bit RGB pictures for the tile textures.

#include <algorithm>
#include <cstring>

#include "builders.h"

namespace qvb {

void decimateImage(const uint8_t *src, int width, int height, int step, int *out_width, int *out_height,
                   uint8_t **out, bool flip)
{
    *out_width = 0;
    *out_height = 0;
    *out = nullptr;
    if (src == nullptr || width <= 0 || height <= 0 || step <= 0) return;
    const int w = static_cast<int>((static_cast<long long>(width) + step - 1) / step);
    const int h = static_cast<int>((static_cast<long long>(height) + step - 1) / step);
    auto *buf = static_cast<uint8_t *>(safe_malloc(static_cast<uint64_t>(w) * h * 3));
    if (buf == nullptr) return;
    for (int j = 0; j < h; ++j) {
        int r = static_cast<int>(std::min<long long>(height - 1, static_cast<long long>(j) * step));
        if (flip) r = height - 1 - r;
        const uint8_t *row = src + static_cast<size_t>(r) * width * 3;
        uint8_t *dst = buf + static_cast<size_t>(j) * w * 3;
        for (int i = 0; i < w; ++i) {
            const int c = static_cast<int>(std::min<long long>(width - 1, static_cast<long long>(i) * step));
            std::memcpy(dst + static_cast<size_t>(i) * 3, row + static_cast<size_t>(c) * 3, 3);
        }
    }
    *out_width = w;
    *out_height = h;
    *out = buf;
}

}  // namespace qvb
