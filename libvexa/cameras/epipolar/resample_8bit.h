// Bilinear sampling of 8-bit single-channel images for epipolar and
// rectified resampling.
#pragma once

#include <cmath>
#include <cstdint>

namespace varelto::epipolar {

// Samples image (width x height bytes) at (x, y). Inside when 3 <= x <=
// width - 4 and 3 <= y <= height - 4: writes the bilinear value (each of the
// four weighted terms truncated to an integer, low 8 bits of their sum) and
// the source index floor(y) * width + floor(x); outside: 0 and -1.
inline void sample_bilinear(const uint8_t *image, int width, int height, double x, double y, uint8_t &value,
                            int &index)
{
    if (!(x >= 3 && x <= width - 4 && y >= 3 && y <= height - 4)) {
        value = 0;
        index = -1;
        return;
    }
    const int ix = static_cast<int>(std::floor(x)), iy = static_cast<int>(std::floor(y));
    const float fx = static_cast<float>(x - ix), fy = static_cast<float>(y - iy);
    const uint8_t *p = image + static_cast<long long>(iy) * width + ix;
    const int sum = static_cast<int>((1 - fx) * (1 - fy) * p[0]) + static_cast<int>(fx * (1 - fy) * p[1]) +
                    static_cast<int>((1 - fx) * fy * p[width]) + static_cast<int>(fx * fy * p[width + 1]);
    value = static_cast<uint8_t>(sum & 0xff);
    index = iy * width + ix;
}

}  // namespace varelto::epipolar
