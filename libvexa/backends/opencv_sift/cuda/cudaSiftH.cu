// Detection of SIFT points in one grey image on the device: the pyramid,
// difference-of-Gaussian extrema, orientations and descriptors, with the
// kernels it launches. Every call without an explicit stream runs on the
// calling thread's own default stream (the module is built so), and every
// detection has its own counter, filter bank, tap buffers and scratch, so
// several host threads may detect on one device at once.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "cudaSift.h"
#include "cudautils.h"
#include "features/sift/gpu_extraction.h"

// ---------------------------------------------------------------- kernels --

#define LOWPASS_W 24
#define LOWPASS_H 32
#define LOWPASS_R 4
#define LAPLACE_W 128
#define LAPLACE_R 4
#define LAPLACE_S 8
#define MINMAX_W 30
#define MINMAX_H 8
#define NUM_SCALES 5
#define BANK_OCTAVE (12 * 16)
#define BANK_SCALE 16

// 9 separable taps along rows and columns, borders clamped.
__global__ void LowPassBlock(float *d_Image, float *d_Result, int width, int pitch, int height, const float *taps)
{
    __shared__ float raw[LOWPASS_H + 2 * LOWPASS_R][32];
    __shared__ float rows[LOWPASS_H + 2 * LOWPASS_R][32];
    const int tx = threadIdx.x, ty = threadIdx.y;
    const int x = blockIdx.x * LOWPASS_W + tx - LOWPASS_R;
    const int xc = min(max(x, 0), width - 1);
    const int y0 = blockIdx.y * LOWPASS_H;
    float k[9];
    for (int j = 0; j < 9; ++j) k[j] = taps[j];
    for (int r = ty; r < LOWPASS_H + 2 * LOWPASS_R; r += blockDim.y) {
        const int y = min(max(y0 + r - LOWPASS_R, 0), height - 1);
        raw[r][tx] = d_Image[y * pitch + xc];
    }
    __syncthreads();
    const bool inner = tx >= LOWPASS_R && tx < LOWPASS_R + LOWPASS_W;
    if (inner)
        for (int r = ty; r < LOWPASS_H + 2 * LOWPASS_R; r += blockDim.y) {
            float s = 0.0f;
            for (int j = 0; j < 9; ++j) s += k[j] * raw[r][tx - LOWPASS_R + j];
            rows[r][tx] = s;
        }
    __syncthreads();
    if (!inner || x >= width) return;
    for (int r = ty; r < LOWPASS_H; r += blockDim.y) {
        const int y = y0 + r;
        if (y >= height) break;
        float s = 0.0f;
        for (int j = 0; j < 9; ++j) s += k[j] * rows[r + j][tx];
        d_Result[y * pitch + x] = s;
    }
}

// Result pixel (x, y): the 5-tap separable filter of the source around
// (2x, 2y), borders clamped; the result is half the source size. A block
// covers 64 source columns and 16 source rows.
__global__ void ScaleDown(float *d_Result, float *d_Data, int width, int pitch, int height, int newpitch,
                          const float *taps)
{
    const int tx = threadIdx.x;
    const int nw = width / 2, nh = height / 2;
    const int ox = blockIdx.x * 32 + tx;
    if (tx >= 32 || ox >= nw) return;
    float k[5];
    for (int j = 0; j < 5; ++j) k[j] = taps[j];
    for (int r = 0; r < 8; ++r) {
        const int oy = blockIdx.y * 8 + r;
        if (oy >= nh) break;
        float s = 0.0f;
        for (int dy = 0; dy < 5; ++dy) {
            const int y = min(max(2 * oy + dy - 2, 0), height - 1);
            float row = 0.0f;
            for (int dx = 0; dx < 5; ++dx) {
                const int x = min(max(2 * ox + dx - 2, 0), width - 1);
                row += k[dx] * d_Data[y * pitch + x];
            }
            s += k[dy] * row;
        }
        d_Result[oy * newpitch + ox] = s;
    }
}

// Blurs one row block of the octave image with the 8 scales of the octave's
// bank entry (taps mirrored about the centre tap, borders clamped) and
// writes the 7 differences of consecutive scales into the difference images.
__global__ void LaplaceMultiMem(float *d_Image, float *d_Result, int width, int pitch, int height, int octave,
                                const float *d_LaplaceKernel)
{
    __shared__ float vert[LAPLACE_S][LAPLACE_W + 2 * LAPLACE_R];
    const int tx = threadIdx.x;
    const int y = blockIdx.y;
    const int x = blockIdx.x * LAPLACE_W + tx - LAPLACE_R;
    const int xc = min(max(x, 0), width - 1);
    const float *bank = d_LaplaceKernel + octave * BANK_OCTAVE;
    float col[2 * LAPLACE_R + 1];
    for (int j = 0; j <= 2 * LAPLACE_R; ++j) col[j] = d_Image[min(max(y + j - LAPLACE_R, 0), height - 1) * pitch + xc];
    for (int s = 0; s < LAPLACE_S; ++s) {
        const float *k = bank + s * BANK_SCALE;
        float v = k[0] * col[LAPLACE_R];
        for (int j = 1; j <= LAPLACE_R; ++j) v += k[j] * (col[LAPLACE_R - j] + col[LAPLACE_R + j]);
        vert[s][tx] = v;
    }
    __syncthreads();
    const int ox = blockIdx.x * LAPLACE_W + tx;
    if (tx >= LAPLACE_W || ox >= width) return;
    const size_t plane = static_cast<size_t>(pitch) * height;
    float previous = 0.0f;
    for (int s = 0; s < LAPLACE_S; ++s) {
        const float *k = bank + s * BANK_SCALE;
        const int c = tx + LAPLACE_R;
        float v = k[0] * vert[s][c];
        for (int j = 1; j <= LAPLACE_R; ++j) v += k[j] * (vert[s][c - j] + vert[s][c + j]);
        if (s > 0) d_Result[(s - 1) * plane + y * pitch + ox] = v - previous;
        previous = v;
    }
}

// Extrema of difference images 1 to 5 above the threshold, away from edges,
// refined by one Newton step in x, y and scale. Block x runs over column
// blocks of 30 for each of the five scales in turn; a block covers 8 rows.
__global__ void FindPointsMultiNew(float *d_Data0, SiftPoint *d_Sift, int width, int pitch, int height,
                                   float subsampling, float lowestScale, float thresh, float factor, float edgeLimit,
                                   int octave, unsigned int *d_PointCounter, int maxPts)
{
    unsigned int *begin = d_PointCounter + 2 * octave - 1;
    unsigned int *extrema = d_PointCounter + 2 * octave;
    unsigned int *copies = d_PointCounter + 2 * octave + 1;
    if (threadIdx.x == 0) {
        atomicMax(extrema, *begin);
        atomicMax(copies, *begin);
    }
    if (maxPts <= 0) return;
    const int colBlocks = (width + MINMAX_W - 1) / MINMAX_W;
    const int scale = blockIdx.x / colBlocks + 1;
    const int tx = threadIdx.x;
    const int x = (blockIdx.x % colBlocks) * MINMAX_W + tx;
    if (tx >= MINMAX_W || scale > NUM_SCALES || x < 1 || x >= width - 1) return;
    const size_t plane = static_cast<size_t>(pitch) * height;
    const float *d0 = d_Data0 + (scale - 1) * plane;
    const float *d1 = d0 + plane;
    const float *d2 = d1 + plane;
    for (int r = 0; r < MINMAX_H; ++r) {
        const int y = blockIdx.y * MINMAX_H + r;
        if (y < 1 || y >= height - 1) continue;
        const int p = y * pitch + x;
        const float v = d1[p];
        if (fabsf(v) <= thresh) continue;
        float mn = 3.4e38f, mx = -3.4e38f;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int q = p + dy * pitch + dx;
                mn = fminf(mn, fminf(d0[q], d2[q]));
                mx = fmaxf(mx, fmaxf(d0[q], d2[q]));
                if (dx != 0 || dy != 0) {
                    mn = fminf(mn, d1[q]);
                    mx = fmaxf(mx, d1[q]);
                }
            }
        if (!(v < fminf(-thresh, mn) || v > fmaxf(thresh, mx))) continue;

        const float dxx = d1[p - 1] + d1[p + 1] - 2.0f * v;
        const float dyy = d1[p - pitch] + d1[p + pitch] - 2.0f * v;
        const float dxy = 0.25f * (d1[p + pitch + 1] + d1[p - pitch - 1] - d1[p + pitch - 1] - d1[p - pitch + 1]);
        const float tra = dxx + dyy, det = dxx * dyy - dxy * dxy;
        if (!(tra * tra < edgeLimit * det)) continue;

        const float dx = 0.5f * (d1[p + 1] - d1[p - 1]);
        const float dy = 0.5f * (d1[p + pitch] - d1[p - pitch]);
        const float ds = 0.5f * (d2[p] - d0[p]);
        const float dss = d2[p] + d0[p] - 2.0f * v;
        const float dxs = 0.25f * (d2[p + 1] + d0[p - 1] - d0[p + 1] - d2[p - 1]);
        const float dys = 0.25f * (d2[p + pitch] + d0[p - pitch] - d2[p - pitch] - d0[p + pitch]);
        // Solve H o = -g by Cramer's rule.
        const float det3 = dxx * (dyy * dss - dys * dys) - dxy * (dxy * dss - dys * dxs) + dxs * (dxy * dys - dyy * dxs);
        float ox = 0.0f, oy = 0.0f, os = 0.0f;
        if (det3 != 0.0f) {
            const float bx = -dx, by = -dy, bs = -ds;
            ox = (bx * (dyy * dss - dys * dys) - dxy * (by * dss - dys * bs) + dxs * (by * dys - dyy * bs)) / det3;
            oy = (dxx * (by * dss - dys * bs) - bx * (dxy * dss - dys * dxs) + dxs * (dxy * bs - by * dxs)) / det3;
            os = (dxx * (dyy * bs - by * dys) - dxy * (dxy * bs - by * dxs) + bx * (dxy * dys - dyy * dxs)) / det3;
        }
        if (det3 == 0.0f || fabsf(ox) > 0.5f || fabsf(oy) > 0.5f || fabsf(os) > 0.5f) {
            ox = dxx != 0.0f ? -dx / dxx : 0.0f;
            oy = dyy != 0.0f ? -dy / dyy : 0.0f;
            os = dss != 0.0f ? -ds / dss : 0.0f;
        }
        const float sc = exp2f(factor * (static_cast<float>(scale - 1) + os));
        if (sc < lowestScale) continue;
        atomicMax(extrema, *begin);
        const unsigned int idx = min(atomicAdd(extrema, 1u), static_cast<unsigned int>(maxPts - 1));
        SiftPoint &pt = d_Sift[idx];
        pt.x = x + ox;
        pt.y = y + oy;
        pt.scale = sc;
        pt.peak = v + 0.5f * (dx * ox + dy * oy + ds * os);
        pt.edge_ratio = tra * tra / det;
        pt.orientation = 0.0f;
        pt.octave_step = subsampling;
    }
}

// Dominant orientation of every point of the octave from a 32-bin histogram
// of an 11 x 11 window; a strong second peak adds a copy of the point.
__global__ void ComputeOrientationsCONST(cudaTextureObject_t texObj, SiftPoint *d_Sift, int octave,
                                         unsigned int *d_PointCounter, int maxPts)
{
    __shared__ float hist[32];
    __shared__ float smooth[32];
    const unsigned int start = d_PointCounter[2 * octave - 1];
    const unsigned int end = min(d_PointCounter[2 * octave], static_cast<unsigned int>(max(maxPts, 0)));
    unsigned int *copies = d_PointCounter + 2 * octave + 1;
    if (blockIdx.x == 0 && threadIdx.x == 0) atomicMax(copies, end);
    const int tid = threadIdx.x;
    const int dx = tid % 11 - 5, dy = tid / 11 - 5;
    for (unsigned int i = start + blockIdx.x; i < end; i += gridDim.x) {
        if (tid < 32) hist[tid] = 0.0f;
        __syncthreads();
        const float px = d_Sift[i].x, py = d_Sift[i].y, scale = d_Sift[i].scale;
        const float xs = px + dx + 0.5f, ys = py + dy + 0.5f;
        const float gx = tex2D<float>(texObj, xs + 1.0f, ys) - tex2D<float>(texObj, xs - 1.0f, ys);
        const float gy = tex2D<float>(texObj, xs, ys + 1.0f) - tex2D<float>(texObj, xs, ys - 1.0f);
        const float sigma = 1.5f * scale;
        const float w = expf(-static_cast<float>(dx * dx + dy * dy) / (2.0f * sigma * sigma));
        float angle = atan2f(gy, gx) * 57.29577951f;
        if (angle < 0.0f) angle += 360.0f;
        const int bin = static_cast<int>(angle / 11.25f) & 31;
        atomicAdd(&hist[bin], w * sqrtf(gx * gx + gy * gy));
        __syncthreads();
        if (tid < 32)
            smooth[tid] = hist[(tid + 30) & 31] + 4.0f * hist[(tid + 31) & 31] + 6.0f * hist[tid] +
                          4.0f * hist[(tid + 1) & 31] + hist[(tid + 2) & 31];
        __syncthreads();
        if (tid == 0) {
            int b1 = -1, b2 = -1;
            for (int b = 0; b < 32; ++b) {
                const float v = smooth[b];
                if (!(v > smooth[(b + 31) & 31] && v >= smooth[(b + 1) & 31])) continue;
                if (b1 < 0 || v > smooth[b1]) {
                    b2 = b1;
                    b1 = b;
                } else if (b2 < 0 || v > smooth[b2]) {
                    b2 = b;
                }
            }
            if (b1 < 0) b1 = 0;
            auto refine = [&](int b) {
                const float l = smooth[(b + 31) & 31], c = smooth[b], r = smooth[(b + 1) & 31];
                const float den = l - 2.0f * c + r;
                const float off = den != 0.0f ? 0.5f * (l - r) / den : 0.0f;
                float a = 11.25f * (b + off);
                if (a < 0.0f) a += 360.0f;
                if (a >= 360.0f) a -= 360.0f;
                return a;
            };
            d_Sift[i].orientation = refine(b1);
            if (b2 >= 0 && smooth[b2] > 0.8f * smooth[b1]) {
                atomicMax(copies, end);
                const unsigned int idx = atomicAdd(copies, 1u);
                if (idx < static_cast<unsigned int>(maxPts)) {
                    SiftPoint &c = d_Sift[idx];
                    c.x = px;
                    c.y = py;
                    c.scale = scale;
                    c.peak = d_Sift[i].peak;
                    c.edge_ratio = d_Sift[i].edge_ratio;
                    c.octave_step = d_Sift[i].octave_step;
                    c.orientation = refine(b2);
                }
            }
        }
        __syncthreads();
    }
}

// The 128-value descriptor (4 x 4 cells of 8 directions over a 16 x 16
// sample grid in the frame of the point's orientation), unit length,
// clipped at 0.2 and normalised again; then x, y and scale in input pixels.
__global__ void ExtractSiftDescriptorsCONSTNew(cudaTextureObject_t texObj, SiftPoint *d_Sift, float subsampling,
                                               int octave, unsigned int *d_PointCounter, int maxPts)
{
    __shared__ float desc[128];
    __shared__ float sums[128];
    const int tid = threadIdx.y * blockDim.x + threadIdx.x;  // 0..127
    const unsigned int start = d_PointCounter[2 * octave - 1];
    const unsigned int end = min(d_PointCounter[2 * octave + 1], static_cast<unsigned int>(max(maxPts, 0)));
    for (unsigned int i = start + blockIdx.x; i < end; i += gridDim.x) {
        desc[tid] = 0.0f;
        __syncthreads();
        const float px = d_Sift[i].x, py = d_Sift[i].y, scale = d_Sift[i].scale;
        const float angle = d_Sift[i].orientation * 0.01745329252f;
        const float cs = cosf(angle), sn = sinf(angle);
        const float spacing = 0.75f * scale;  // four samples per cell of 3 scales
        for (int q = tid; q < 256; q += 128) {
            const int sx = q & 15, sy = q >> 4;
            const float u = (sx - 7.5f) * spacing, v = (sy - 7.5f) * spacing;
            const float xs = px + cs * u - sn * v + 0.5f, ys = py + sn * u + cs * v + 0.5f;
            const float gx = tex2D<float>(texObj, xs + 1.0f, ys) - tex2D<float>(texObj, xs - 1.0f, ys);
            const float gy = tex2D<float>(texObj, xs, ys + 1.0f) - tex2D<float>(texObj, xs, ys - 1.0f);
            const float gu = cs * gx + sn * gy, gv = -sn * gx + cs * gy;
            const float wd = expf(-((sx - 7.5f) * (sx - 7.5f) + (sy - 7.5f) * (sy - 7.5f)) / 128.0f);
            const float mag = wd * sqrtf(gu * gu + gv * gv);
            float a = atan2f(gv, gu);
            if (a < 0.0f) a += 6.283185307f;
            const float fo = a * (8.0f / 6.283185307f);
            const float fx = (sx + 0.5f) * 0.25f - 0.5f, fy = (sy + 0.5f) * 0.25f - 0.5f;
            const int ix = static_cast<int>(floorf(fx)), iy = static_cast<int>(floorf(fy));
            const int io = static_cast<int>(floorf(fo));
            const float rx = fx - ix, ry = fy - iy, ro = fo - io;
            for (int cy = 0; cy < 2; ++cy) {
                const int by = iy + cy;
                if (by < 0 || by > 3) continue;
                const float wy = cy ? ry : 1.0f - ry;
                for (int cx = 0; cx < 2; ++cx) {
                    const int bx = ix + cx;
                    if (bx < 0 || bx > 3) continue;
                    const float wx = cx ? rx : 1.0f - rx;
                    for (int co = 0; co < 2; ++co) {
                        const int bo = (io + co) & 7;
                        const float wo = co ? ro : 1.0f - ro;
                        atomicAdd(&desc[(by * 4 + bx) * 8 + bo], mag * wx * wy * wo);
                    }
                }
            }
        }
        __syncthreads();
        for (int pass = 0; pass < 2; ++pass) {
            sums[tid] = desc[tid] * desc[tid];
            __syncthreads();
            for (int s = 64; s > 0; s >>= 1) {
                if (tid < s) sums[tid] += sums[tid + s];
                __syncthreads();
            }
            const float norm = sqrtf(sums[0]);
            const float value = norm > 0.0f ? desc[tid] / norm : 0.0f;
            __syncthreads();
            desc[tid] = pass == 0 ? fminf(value, 0.2f) : value;
            __syncthreads();
        }
        d_Sift[i].data[tid] = desc[tid];
        __syncthreads();
        if (tid == 0) {
            d_Sift[i].x = px * subsampling;
            d_Sift[i].y = py * subsampling;
            d_Sift[i].scale = scale * subsampling;
        }
        __syncthreads();
    }
}

// ------------------------------------------------------------- host side --

namespace varelto {

namespace {

constexpr int kCounterSlots = 17;
constexpr int kBankFloats = 8 * 12 * 16;

// Device memory released on every path.
struct DeviceMemory {
    void *p = nullptr;
    ~DeviceMemory()
    {
        if (p) cudaFree(p);
    }
    template <class T>
    T *as() const
    {
        return static_cast<T *>(p);
    }
};

// A texture object over an octave image, destroyed on every path.
struct TextureObject {
    cudaTextureObject_t tex = 0;
    ~TextureObject()
    {
        if (tex) cudaDestroyTextureObject(tex);
    }
};

void BuildLaplaceFilterBank(float *bank, int numOctaves, float blur)
{
    if (numOctaves > 1) BuildLaplaceFilterBank(bank, numOctaves - 1, std::sqrt(blur * blur + 0.25f) / 2.0f);
    float sigma = std::pow(2.0f, -1.0f / 5.0f);
    const float step = std::pow(2.0f, 1.0f / 5.0f);
    for (int k = 0; k < 8; ++k) {
        const float var = sigma * sigma - blur * blur;
        float *taps = bank + numOctaves * 12 * 16 + k * 16;
        float sum = 0.0f;
        for (int j = 0; j <= 4; ++j) {
            taps[j] = std::exp(-static_cast<float>(j * j) / (2.0f * var));
            sum += j == 0 ? taps[j] : 2.0f * taps[j];
        }
        for (int j = 0; j <= 4; ++j) taps[j] /= sum;
        sigma *= step;
    }
}

void LowPass(CudaImage &res, CudaImage &src, float sigma)
{
    float h_taps[9];
    float sum = 0.0f;
    for (int j = -4; j <= 4; ++j) {
        h_taps[j + 4] = std::exp(-static_cast<float>(j * j) / (2.0f * sigma * sigma));
        sum += h_taps[j + 4];
    }
    for (float &t : h_taps) t /= sum;
    DeviceMemory taps;
    safeCall(cudaMalloc(&taps.p, sizeof h_taps));
    safeCall(cudaMemcpyAsync(taps.p, h_taps, sizeof h_taps, cudaMemcpyHostToDevice, cudaStreamPerThread));
    const dim3 blocks(DivideUp(res.width, LOWPASS_W), DivideUp(res.height, LOWPASS_H)), threads(32, 4);
    LowPassBlock<<<blocks, threads>>>(src.d_data, res.d_data, res.width, res.pitch, res.height, taps.as<float>());
    checkMsg("LowPass() execution failed\n");
}

void ScaleDown(CudaImage &res, CudaImage &src, float variance)
{
    if (res.d_data == nullptr || src.d_data == nullptr) {
        std::printf("ScaleDown: missing data\n");
        return;
    }
    float h_taps[5];
    float sum = 0.0f;
    for (int j = 0; j < 5; ++j) {
        h_taps[j] = std::exp(-static_cast<float>((j - 2) * (j - 2)) * 0.5f / variance);
        sum += h_taps[j];
    }
    for (float &t : h_taps) t /= sum;
    DeviceMemory taps;
    safeCall(cudaMalloc(&taps.p, sizeof h_taps));
    safeCall(cudaMemcpyAsync(taps.p, h_taps, sizeof h_taps, cudaMemcpyHostToDevice, cudaStreamPerThread));
    const dim3 blocks(DivideUp(src.width, 64), DivideUp(src.height, 16)), threads(68);
    ::ScaleDown<<<blocks, threads>>>(res.d_data, src.d_data, src.width, src.pitch, src.height, res.pitch,
                                     taps.as<float>());
    checkMsg("ScaleDown() execution failed\n");
}

struct Detection {
    SiftPointSet &data;
    float thresh;
    float lowestScale;
    float *diffs;              // start of the scratch: the difference images
    unsigned int *counter;     // 17 slots
    const float *bank;         // the filter bank on the device
};

void DetectSiftOctave(Detection &d, CudaImage &img, int octave, float subsampling)
{
    const int w = img.width, h = img.height, pitch = AlignUp(w, 128);
    cudaResourceDesc res{};
    res.resType = cudaResourceTypePitch2D;
    res.res.pitch2D.devPtr = img.d_data;
    res.res.pitch2D.desc = cudaCreateChannelDesc<float>();
    res.res.pitch2D.width = w;
    res.res.pitch2D.height = h;
    res.res.pitch2D.pitchInBytes = sizeof(float) * img.pitch;
    cudaTextureDesc td{};
    td.addressMode[0] = cudaAddressModeClamp;
    td.addressMode[1] = cudaAddressModeClamp;
    td.filterMode = cudaFilterModeLinear;
    td.readMode = cudaReadModeElementType;
    td.normalizedCoords = 0;
    TextureObject texture;
    safeCall(cudaCreateTextureObject(&texture.tex, &res, &td, nullptr));

    // LaplaceMulti
    LaplaceMultiMem<<<dim3(DivideUp(w, LAPLACE_W), h), dim3(LAPLACE_W + 2 * LAPLACE_R)>>>(img.d_data, d.diffs, w,
                                                                                        pitch, h, octave, d.bank);
    checkMsg("LaplaceMulti() execution failed\n");
    // FindPointsMulti
    if (d.diffs == nullptr) {
        std::printf("FindPointsMulti: missing data\n");
    } else {
        const dim3 blocks(DivideUp(w, MINMAX_W) * NUM_SCALES, DivideUp(h, MINMAX_H)), threads(32);
        FindPointsMultiNew<<<blocks, threads>>>(d.diffs, d.data.d_data, w, pitch, h, subsampling,
                                                d.lowestScale / subsampling, d.thresh, 0.2f, 10.0f, octave, d.counter,
                                                d.data.capacity);
        checkMsg("FindPointsMulti() execution failed\n");
    }
    // ComputeOrientations
    ComputeOrientationsCONST<<<512, 11 * 11>>>(texture.tex, d.data.d_data, octave, d.counter, d.data.capacity);
    checkMsg("ComputeOrientations() execution failed\n");
    // ExtractSiftDescriptors
    ExtractSiftDescriptorsCONSTNew<<<512, dim3(16, 8)>>>(texture.tex, d.data.d_data, subsampling, octave, d.counter,
                                                          d.data.capacity);
    checkMsg("ExtractSiftDescriptors() execution failed\n");
}

// The coarsest octave first, the full-size one last.
void DetectSiftOctaves(Detection &d, CudaImage &img, int numOctaves, float subsampling, float *nextImage)
{
    if (numOctaves > 1) {
        CudaImage sub;
        const int w = img.width / 2, h = img.height / 2;
        sub.Allocate(w, h, AlignUp(w, 128), false, nextImage);
        ScaleDown(sub, img, 0.5f);
        DetectSiftOctaves(d, sub, numOctaves - 1, 2.0f * subsampling, nextImage + static_cast<size_t>(h) * sub.pitch);
    }
    DetectSiftOctave(d, img, numOctaves, subsampling);
}

}  // namespace

void CreateSiftPointSet(SiftPointSet &data, int capacity, bool host, bool dev)
{
    data = SiftPointSet{0, 0, nullptr, nullptr};
    const size_t bytes = sizeof(SiftPoint) * static_cast<size_t>(std::max(capacity, 0));
    if (host) safeCall(cudaMallocHost(reinterpret_cast<void **>(&data.h_data), bytes));
    if (dev) safeCall(cudaMalloc(reinterpret_cast<void **>(&data.d_data), bytes));
    data.capacity = capacity;
}

void ReleaseSiftPointSet(SiftPointSet &data)
{
    if (data.h_data) cudaFreeHost(data.h_data);
    if (data.d_data) cudaFree(data.d_data);
    data = SiftPointSet{0, 0, nullptr, nullptr};
}

float *CreateSiftScratch(int width, int height, int numOctaves)
{
    const uint64_t floats = sift_gpu_scratch_floats(width, height, numOctaves);
    const size_t rows = static_cast<size_t>((9 * floats + 4095) / 4096 * 4);
    float *memory = nullptr;
    size_t pitch = 0;
    safeCall(cudaMallocPitch(reinterpret_cast<void **>(&memory), &pitch, 4096, rows));
    return memory;
}

void ReleaseSiftScratch(float *memoryTmp)
{
    if (memoryTmp) cudaFree(memoryTmp);
}

void DetectSiftPoints(SiftPointSet &data, CudaImage &img, int numOctaves, double initBlur, float thresh,
                      float lowestScale, float *scratch)
{
    TimerGPU total;
    DeviceMemory counter, bank, owned;
    safeCall(cudaMalloc(&counter.p, sizeof(unsigned int) * kCounterSlots));
    safeCall(cudaMemsetAsync(counter.p, 0, sizeof(unsigned int) * kCounterSlots, cudaStreamPerThread));
    if (scratch == nullptr) owned.p = scratch = CreateSiftScratch(img.width, img.height, numOctaves);
    safeCall(cudaMalloc(&bank.p, sizeof(float) * kBankFloats));

    const int w = img.width, h = img.height;
    const uint64_t S = sift_gpu_scratch_floats(w, h, numOctaves);
    float *imageArea = scratch + 8 * S;
    CudaImage blurred;
    blurred.Allocate(w, h, AlignUp(w, 128), false, imageArea);

    float h_bank[kBankFloats];
    std::memset(h_bank, 0, sizeof h_bank);
    BuildLaplaceFilterBank(h_bank, numOctaves, 0.0f);
    safeCall(cudaMemcpyAsync(bank.p, h_bank, sizeof h_bank, cudaMemcpyHostToDevice, cudaStreamPerThread));
    LowPass(blurred, img, static_cast<float>(std::max(initBlur, 0.001)));

    TimerGPU detection;
    Detection d{data, thresh, lowestScale, scratch, counter.as<unsigned int>(), bank.as<float>()};
    DetectSiftOctaves(d, blurred, numOctaves, 1.0f, imageArea + static_cast<size_t>(h) * blurred.pitch);
    unsigned int slots[kCounterSlots];
    safeCall(cudaMemcpyAsync(slots, counter.p, sizeof slots, cudaMemcpyDeviceToHost, cudaStreamPerThread));
    safeCall(cudaStreamSynchronize(cudaStreamPerThread));
    data.count = static_cast<int>(std::min<unsigned int>(slots[2 * numOctaves], static_cast<unsigned int>(data.capacity)));
    std::printf("SIFT extraction time =        %.2f ms %d\n", detection.read(), data.count);

    if (data.h_data && data.count > 0) {
        safeCall(cudaMemcpyAsync(data.h_data, data.d_data, sizeof(SiftPoint) * data.count, cudaMemcpyDeviceToHost,
                                 cudaStreamPerThread));
        safeCall(cudaStreamSynchronize(cudaStreamPerThread));
    }
    std::printf("Incl prefiltering & memcpy =  %.2f ms %d\n\n", total.read(), data.count);
}

}  // namespace varelto
