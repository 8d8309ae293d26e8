// Two stand-alone contrast filters: global histogram equalisation of grey
// samples in 0..1, and the block-wise Wallis filter of 8-bit RGB images.
#include <cmath>
#include <cstdint>
#include <vector>

#include "vexa/cameras.h"

namespace varelto::images {
namespace {

// The histogram bin of a sample: the low 8 bits of trunc(255 * v).
inline int histogram_bin(float v)
{
    const double t = 255.0 * double(v);
    const int64_t k = (std::isfinite(t) && std::fabs(t) < 1e15) ? int64_t(t) : 0;
    return int(k & 255);
}

constexpr int kBlock = 7;
constexpr float kTargetMean = 127.0f;
constexpr float kTargetDev = 80.0f;
constexpr float kContrast = 0.75f;
constexpr float kBrightness = 0.5f;

struct BlockStats {
    float offset;
    float gain;
};

// Gain and offset of one 7 x 7 block that pull it towards the target mean
// and deviation.
BlockStats block_statistics(const uint8_t *samples)
{
    float sum = 0.0f, sum2 = 0.0f;
    for (int k = 0; k < kBlock * kBlock; ++k) {
        const float v = samples[k];
        sum += v;
        sum2 += v * v;
    }
    const float m = sum / 49.0f;
    float var = sum2 / 49.0f - m * m;
    if (var < 0.0f) var = 0.0f;
    const float s = std::sqrt(var);
    const float gain =
        s == 0.0f ? 1.0f : kContrast * kTargetDev / (kContrast * s + (1.0f - kContrast) * kTargetDev);
    const float offset = kBrightness * kTargetMean + (1.0f - kBrightness - gain) * m;
    return {offset, gain};
}

// The grid value at pixel (x, y): bilinear between block centres, linear
// extrapolation before the first centre, the block's own value at the last
// block row or column.
float grid_value(const std::vector<float> &grid, int rows, int cols, int x, int y)
{
    const int gx = x - 3, gy = y - 3;
    int i = gy / kBlock, j = gx / kBlock;
    if (i < 0 || j < 0 || i >= rows - 1 || j >= cols - 1) {
        i = i < 0 ? 0 : (i > rows - 1 ? rows - 1 : i);
        j = j < 0 ? 0 : (j > cols - 1 ? cols - 1 : j);
        return grid[size_t(i) * cols + j];
    }
    const float fy = float(gy - kBlock * i) / float(kBlock);
    const float fx = float(gx - kBlock * j) / float(kBlock);
    const float g00 = grid[size_t(i) * cols + j], g01 = grid[size_t(i) * cols + j + 1];
    const float g10 = grid[size_t(i + 1) * cols + j], g11 = grid[size_t(i + 1) * cols + j + 1];
    return (1 - fy) * (1 - fx) * g00 + (1 - fy) * fx * g01 + fy * (1 - fx) * g10 + fy * fx * g11;
}

}  // namespace
}  // namespace varelto::images

using namespace varelto::images;

extern "C" {

VEXA_API void histo_equalize_image(float *samples, int width, int height)
{
    if (!samples || width <= 0 || height <= 0) return;
    const int64_t n = int64_t(width) * height;
    int64_t count[256] = {};
    for (int64_t i = 0; i < n; ++i) ++count[histogram_bin(samples[i])];
    float cdf[256];
    cdf[0] = float(count[0]) / float(n);
    for (int i = 1; i < 256; ++i) cdf[i] = cdf[i - 1] + float(count[i]) / float(n);
    const float cmin = cdf[0];
    // Every sample in the lowest bin: there is no range to stretch.
    if (1.0 - double(cmin) <= 0.0) return;
    for (int64_t i = 0; i < n; ++i)
        samples[i] = float((double(cdf[histogram_bin(samples[i])]) - double(cmin)) / (1.0 - double(cmin)));
}

VEXA_API void wallis_filter_color(int height, int width, uint8_t *pixels)
{
    if (!pixels || width <= 0 || height <= 0) return;
    const int cols = (width - kBlock) / kBlock;
    const int rows = (height - kBlock) / kBlock;
    // Smaller than two blocks in either direction: no block grid, no change.
    if (cols < 1 || rows < 1) return;
    const size_t cells = size_t(rows + 1) * size_t(cols + 1);
    std::vector<float> gain(cells), offset(cells);
    const size_t stride = size_t(width) * 3;
    uint8_t block[kBlock * kBlock];
    for (int ch = 0; ch < 3; ++ch) {
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                for (int by = 0; by < kBlock; ++by)
                    for (int bx = 0; bx < kBlock; ++bx)
                        block[by * kBlock + bx] = pixels[size_t(kBlock * r + by) * stride + size_t(kBlock * c + bx) * 3 + ch];
                const BlockStats st = block_statistics(block);
                gain[size_t(r) * cols + c] = st.gain;
                offset[size_t(r) * cols + c] = st.offset;
            }
        // Global level from one representative sample per block (row 4, column 0).
        float sum = 0.0f, sum2 = 0.0f;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                const float v = pixels[size_t(kBlock * r + 4) * stride + size_t(kBlock * c) * 3 + ch];
                const float u = v * gain[size_t(r) * cols + c] + offset[size_t(r) * cols + c];
                sum += u;
                sum2 += u * u;
            }
        const float nblocks = float(rows) * float(cols);
        const float M = sum / nblocks;
        float var = sum2 / nblocks - M * M;
        if (var < 0.0f) var = 0.0f;
        const float S = std::sqrt(var);
        // All representative values equal: no spread to map onto the target.
        if (S == 0.0f) continue;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                uint8_t &p = pixels[size_t(y) * stride + size_t(x) * 3 + ch];
                const int v = p;
                if (v <= 3 || v >= 252) continue;
                const float g = grid_value(gain, rows, cols, x, y);
                const float o = grid_value(offset, rows, cols, x, y);
                const float out = (float(v) * g + o - M) * kTargetDev / S + kTargetMean;
                p = out >= 256.0f ? 255 : out < 0.0f ? 0 : uint8_t(int(out));
            }
    }
}

}  // extern "C"
