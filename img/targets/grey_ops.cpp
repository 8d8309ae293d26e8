// Smoothing, gradients and the normalised histogram of 8-bit grey images.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <memory>

#include "img.h"
#include "img_internal.h"
#include "targets/thresholds.h"

namespace varelto::img {

// Central differences without halving, so each lies between -255 and 255. At the border the pixel
// itself stands in for the missing neighbour, which leaves a one-sided difference. Either signed
// output may be null; magnitude may not.
void gradient_magnitude(const uint8_t *image, int width, int height, uint16_t *magnitude, int16_t *horizontal,
                        int16_t *vertical)
{
    const size_t w = static_cast<size_t>(width);
    for (int y = 0; y < height; ++y) {
        const uint8_t *row = image + y * w;
        const uint8_t *up = y > 0 ? row - w : row;
        const uint8_t *down = y < height - 1 ? row + w : row;
        for (int x = 0; x < width; ++x) {
            const int h = row[x < width - 1 ? x + 1 : x] - row[x > 0 ? x - 1 : x];
            const int v = down[x] - up[x];
            const size_t p = y * w + x;
            // The root is cut to an integer: h = 3, v = 5 gives 5.83, stored as 5. The largest
            // possible value is stored as 360.
            magnitude[p] = static_cast<uint16_t>(std::sqrt(double(h * h + v * v)));
            if (horizontal) horizontal[p] = static_cast<int16_t>(h);
            if (vertical) vertical[p] = static_cast<int16_t>(v);
        }
    }
}

}  // namespace varelto::img

using namespace varelto::img;

extern "C" int smooth_image(const uint8_t *src, int width, int height, uint8_t *dst)
{
    if (!src || !dst || width < 1 || height < 1) return 0;
    const size_t n = static_cast<size_t>(width) * height;
    CBuffer<uint8_t> copy;
    // The filter reads neighbours that an in-place pass would already have overwritten, so it
    // works from a copy. Only equal pointers are detected; partly overlapping buffers must not be
    // passed.
    if (src == dst) {
        copy = c_alloc<uint8_t>(n);
        if (!copy) return 0;
        std::memcpy(copy.get(), src, n);
        src = copy.get();
    } else {
        // The filter loop skips a frame two pixels wide, which keeps the source values through
        // this copy. An image with a side under 5 comes out unchanged.
        std::memcpy(dst, src, n);
    }
    double kernel[25];
    GetGaussianKernel(kernel, 5, 1.0);
    const size_t w = static_cast<size_t>(width);
    for (int y = 2; y < height - 2; ++y) {
        for (int x = 2; x < width - 2; ++x) {
            double sum = 0;
            for (int j = -2; j <= 2; ++j) {
                const uint8_t *row = src + (y + j) * w + x;
                for (int i = -2; i <= 2; ++i) sum += kernel[(j + 2) * 5 + (i + 2)] * row[i];
            }
            dst[y * w + x] = static_cast<uint8_t>(std::floor(sum));
        }
    }
    return 1;
}

extern "C" int gradient_image(const uint8_t *image, int width, int height, int16_t *horizontal,
                              int16_t *vertical, uint16_t *magnitude)
{
    if (!image || !horizontal || !vertical || !magnitude || width < 2 || height < 2) return 0;
    gradient_magnitude(image, width, height, magnitude, horizontal, vertical);
    return 1;
}

// The caller provides room for 256 doubles in *histogram; old contents are overwritten. The bins
// end as fractions of the pixel count: 3 of 4 pixels at grey 7 give bins[7] = 0.75.
extern "C" int histogram_count(const uint8_t *image, int width, int height, double **histogram)
{
    if (!image || !histogram || !*histogram || width < 1 || height < 1) return 0;
    double *bins = *histogram;
    std::fill(bins, bins + 256, 0.0);
    const size_t n = static_cast<size_t>(width) * height;
    for (size_t i = 0; i < n; ++i) bins[image[i]] += 1;
    for (int i = 0; i < 256; ++i) bins[i] /= double(n);
    return 1;
}
