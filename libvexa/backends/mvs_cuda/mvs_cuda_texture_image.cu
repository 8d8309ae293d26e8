// Kernels of the texture image operations: grey conversion, Sobel gradient
// magnitude, the separable 15-tap blur, photo correction and the colour
// adjustment of an atlas. Each covers its items in a grid-stride loop.

#include "mvs_cuda_launch.h"

namespace varelto::mvs::cuda {

namespace {

// Reflected index without repeating the edge pixel.
__device__ int reflect101(int i, int n)
{
    if (n == 1) return 0;
    while (i < 0 || i >= n) i = i < 0 ? -i : 2 * n - 2 - i;
    return i;
}

__device__ void pinhole_distort(double x, double y, const ImageCorrection &c, double &dx, double &dy)
{
    const double r2 = x * x + y * y;
    const double radial = r2 * (c.k1 + r2 * (c.k2 + r2 * c.k3));
    dx = radial * x + c.p1 * (r2 + 2.0 * x * x) + 2.0 * c.p2 * x * y;
    dy = radial * y + c.p2 * (r2 + 2.0 * y * y) + 2.0 * c.p1 * x * y;
}

__device__ void fisheye_distort(double x, double y, const ImageCorrection &c, double &dx, double &dy)
{
    const double r = sqrt(x * x + y * y);
    if (!(r > 1e-8)) {
        dx = dy = 0;
        return;
    }
    const double t = atan(r), t2 = t * t;
    const double td = t * (1.0 + t2 * (c.k1 + t2 * (c.k2 + t2 * (c.k3 + t2 * c.k4))));
    const double s = td / r;
    dx = s * x - x;
    dy = s * y - y;
}

__device__ float barycentric(const ColorTriangle &t, float cx, float cy, float w[3])
{
    const float den = (t.y[1] - t.y[2]) * (t.x[0] - t.x[2]) + (t.x[2] - t.x[1]) * (t.y[0] - t.y[2]);
    if (fabsf(den) < 1e-8f) return 0;
    w[0] = ((t.y[1] - t.y[2]) * (cx - t.x[2]) + (t.x[2] - t.x[1]) * (cy - t.y[2])) / den;
    w[1] = ((t.y[2] - t.y[0]) * (cx - t.x[2]) + (t.x[0] - t.x[2]) * (cy - t.y[2])) / den;
    w[2] = 1.0f - w[0] - w[1];
    return den;
}

__device__ bool inside(const float w[3]) { return w[0] >= -0.0001f && w[1] >= -0.0001f && w[2] >= -0.0001f; }

__device__ uint8_t to_byte(float v)
{
    const float r = rintf(v);
    return uint8_t(r < 0 ? 0 : r > 255 ? 255 : r);
}

}  // namespace

__global__ void grayscale(const uint8_t *image, float *grey, int pixels, int channels)
{
    for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < pixels; i += gridDim.x * blockDim.x) {
        const uint8_t *p = image + size_t(i) * channels;
        grey[i] = (0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2]) / 255.0f;
    }
}

__global__ void magnitude(const float *grey, float *out, int width, int height)
{
    const int n = width * height;
    for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x) {
        const int x = i % width, y = i / width;
        const int xl = reflect101(x - 1, width), xr = reflect101(x + 1, width);
        const int yu = reflect101(y - 1, height), yd = reflect101(y + 1, height);
        auto g = [&](int xx, int yy) { return grey[size_t(yy) * width + xx]; };
        const float gx = (g(xr, yu) + 2 * g(xr, y) + g(xr, yd) - g(xl, yu) - 2 * g(xl, y) - g(xl, yd)) * 0.125f;
        const float gy = (g(xl, yd) + 2 * g(x, yd) + g(xr, yd) - g(xl, yu) - 2 * g(x, yu) - g(xr, yu)) * 0.125f;
        out[i] = sqrtf(gx * gx + gy * gy);
    }
}

template <bool Horizontal>
__global__ void gaussian(const float *source, float *target, const float *weights, int width, int height)
{
    const int n = width * height;
    for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x) {
        const int x = i % width, y = i / width;
        float sum = 0;
        for (int k = -7; k <= 7; ++k) {
            const int j = Horizontal ? size_t(y) * width + reflect101(x + k, width)
                                     : size_t(reflect101(y + k, height)) * width + x;
            sum += weights[k + 7] * source[j];
        }
        target[i] = sum;
    }
}

__global__ void correct(const uint8_t *source, uint8_t *corrected, uint8_t *mask, int width, int height,
                        int channels, ImageCorrection c, bool apply_colour)
{
    const int n = width * height;
    const double half_w = c.width / 2.0, half_h = c.height / 2.0;
    for (int idx = blockIdx.x * blockDim.x + threadIdx.x; idx < n; idx += gridDim.x * blockDim.x) {
        const int j = idx % width, i = idx / width;
        uint8_t *out = corrected + size_t(idx) * channels;
        for (int k = 0; k < channels; ++k) out[k] = 0;
        mask[idx] = 0;
        const double yn = (half_h - i - c.cy) / c.fy, xn = (j - half_w - c.cx) / c.fx;
        double dx = 0, dy = 0;
        if (c.type == 0)
            pinhole_distort(xn, yn, c, dx, dy);
        else
            fisheye_distort(xn, yn, c, dx, dy);
        const double xs = j + c.fx * dx, ys = i - c.fy * dy;
        if (!(xs > 2.0 && xs < width - 3.0 && ys > 2.0 && ys < height - 3.0)) continue;
        const int o = int(xs), t = int(ys);
        if (o < 3 || o > width - 4 || t < 3 || t > height - 4) continue;
        mask[idx] = 255;
        const float u = float(xs - o), v = float(ys - t);
        const uint8_t *p00 = source + (size_t(t) * width + o) * channels;
        const uint8_t *p10 = p00 + channels;
        const uint8_t *p01 = p00 + size_t(width) * channels;
        const uint8_t *p11 = p01 + channels;
        for (int k = 0; k < channels; ++k)
            out[k] = uint8_t(int(p01[k] * (1 - u) * v) + int(p00[k] * (1 - u) * (1 - v)) + int(p10[k] * u * (1 - v)) +
                             int(p11[k] * u * v));
        if (!apply_colour || (out[0] == 0 && out[1] == 0 && out[2] == 0)) continue;
        const float gains[3] = {c.a1, c.a2, c.a3}, biases[3] = {c.b1, c.b2, c.b3};
        for (int b = 0; b < 3; ++b) {
            const float val = out[b] * gains[b] + biases[b];
            out[b] = !(val > 0.0f) ? 0 : val >= 255.0f ? 255 : uint8_t(val);
        }
    }
}

__global__ void init_owners(int *owners, int pixels)
{
    for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < pixels; i += gridDim.x * blockDim.x) owners[i] = -1;
}

// One block per triangle in turn; the lowest triangle index owns a pixel
// (the first face decides, as on the processor).
__global__ void select_face(const ColorTriangle *triangles, int count, int *owners, int width, int height)
{
    for (int f = blockIdx.x; f < count; f += gridDim.x) {
        const ColorTriangle &t = triangles[f];
        float w[3];
        if (barycentric(t, 0, 0, w) == 0) continue;
        const float min_x = fminf(t.x[0], fminf(t.x[1], t.x[2])), max_x = fmaxf(t.x[0], fmaxf(t.x[1], t.x[2]));
        const float min_y = fminf(t.y[0], fminf(t.y[1], t.y[2])), max_y = fmaxf(t.y[0], fmaxf(t.y[1], t.y[2]));
        const int x0 = max(0, int(floorf(min_x))), x1 = min(int(ceilf(max_x)), width - 1);
        const int y0 = max(0, int(floorf(min_y))), y1 = min(int(ceilf(max_y)), height - 1);
        if (x1 < x0 || y1 < y0) continue;
        const int span = x1 - x0 + 1, area = span * (y1 - y0 + 1);
        for (int k = threadIdx.x; k < area; k += blockDim.x) {
            const int px = x0 + k % span, py = y0 + k / span;
            barycentric(t, px + 0.5f, py + 0.5f, w);
            if (!inside(w)) continue;
            int *owner = owners + size_t(py) * width + px;
            int seen = *owner;
            while (seen == -1 || seen > f) {
                const int prev = atomicCAS(owner, seen, f);
                if (prev == seen) break;
                seen = prev;
            }
        }
    }
}

__global__ void apply_color(uint8_t *image, const ColorTriangle *triangles, const int *owners, int width, int height)
{
    const int n = width * height;
    for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x) {
        const int f = owners[i];
        if (f < 0) continue;
        const ColorTriangle &t = triangles[f];
        float w[3];
        barycentric(t, i % width + 0.5f, i / width + 0.5f, w);
        uint8_t *p = image + size_t(i) * 3;
        const float r = p[0], g = p[1], b = p[2];
        float ycc[3] = {0.299f * r + 0.587f * g + 0.114f * b,
                        -0.168736f * r - 0.331264f * g + 0.5f * b + 128.0f,
                        0.5f * r - 0.418688f * g - 0.081312f * b + 128.0f};
        for (int c = 0; c < 3; ++c) ycc[c] += w[0] * t.color[0][c] + w[1] * t.color[1][c] + w[2] * t.color[2][c];
        p[0] = to_byte(ycc[0] + 1.402f * (ycc[2] - 128.0f));
        p[1] = to_byte(ycc[0] - 0.344136f * (ycc[1] - 128.0f) - 0.714136f * (ycc[2] - 128.0f));
        p[2] = to_byte(ycc[0] + 1.772f * (ycc[1] - 128.0f));
    }
}

const char *launch_grayscale(unsigned blocks, const uint8_t *image, float *grey, int pixels, int channels,
                             void *stream)
{
    grayscale<<<blocks, 256, 0, as_stream(stream)>>>(image, grey, pixels, channels);
    return launch_error();
}

const char *launch_magnitude(unsigned blocks, const float *grey, float *out, int width, int height, void *stream)
{
    magnitude<<<blocks, 256, 0, as_stream(stream)>>>(grey, out, width, height);
    return launch_error();
}

const char *launch_gaussian(bool horizontal, unsigned blocks, const float *source, float *target,
                            const float *weights, int width, int height, void *stream)
{
    if (horizontal)
        gaussian<true><<<blocks, 256, 0, as_stream(stream)>>>(source, target, weights, width, height);
    else
        gaussian<false><<<blocks, 256, 0, as_stream(stream)>>>(source, target, weights, width, height);
    return launch_error();
}

const char *launch_correct(unsigned blocks, const uint8_t *source, uint8_t *corrected, uint8_t *mask, int width,
                           int height, int channels, const ImageCorrection &correction, bool apply_colour,
                           void *stream)
{
    correct<<<blocks, 256, 0, as_stream(stream)>>>(source, corrected, mask, width, height, channels, correction,
                                                   apply_colour);
    return launch_error();
}

const char *launch_init_owners(unsigned blocks, int *owners, int pixels, void *stream)
{
    init_owners<<<blocks, 256, 0, as_stream(stream)>>>(owners, pixels);
    return launch_error();
}

const char *launch_select_face(unsigned blocks, const ColorTriangle *triangles, int count, int *owners, int width,
                               int height, void *stream)
{
    select_face<<<blocks, 128, 0, as_stream(stream)>>>(triangles, count, owners, width, height);
    return launch_error();
}

const char *launch_apply_color(unsigned blocks, uint8_t *image, const ColorTriangle *triangles, const int *owners,
                               int width, int height, void *stream)
{
    apply_color<<<blocks, 256, 0, as_stream(stream)>>>(image, triangles, owners, width, height);
    return launch_error();
}

}  // namespace varelto::mvs::cuda
