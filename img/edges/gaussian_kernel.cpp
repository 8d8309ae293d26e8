// The square two-dimensional Gaussian kernel, normalised to sum 1.
#include <cmath>
#include <cstdint>

#include "img.h"

extern "C" void GetGaussianKernel(double *kernel, int32_t size, double sigma)
{
    if (!kernel || size < 1) return;
    // Size 5 gives offsets -2 to 2. An even size such as 4 gives -2 to 1, so the peak sits at
    // index 2.
    const int half = size / 2;
    const double two_pi = 6.283185307179586;
    const double s2 = sigma * sigma;
    double sum = 0;
    for (int row = 0; row < size; ++row) {
        const int y = row - half;
        for (int col = 0; col < size; ++col) {
            const int x = col - half;
            const int64_t r2 = int64_t(x) * x + int64_t(y) * y;
            const double v = std::exp(-double(r2) / (2 * s2)) / (two_pi * s2);
            kernel[static_cast<size_t>(row) * size + col] = v;
            sum += v;
        }
    }
    const size_t n = static_cast<size_t>(size) * size;
    // The cut-off tails leave a sum other than 1. Dividing by it also cancels the constant factor
    // in v.
    for (size_t i = 0; i < n; ++i) kernel[i] /= sum;
}
