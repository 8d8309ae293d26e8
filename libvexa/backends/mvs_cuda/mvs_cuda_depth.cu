// Kernels of the patch match of one level: the score of every pixel's
// current hypothesis, the checkerboard propagation with random refinement,
// and the filter of a level's result. The cost is the processor's: a sparse
// 5 × 5 patch (every second pixel of a 9 × 9 window) of the reference level
// with bilateral weights, compared through the plane of the hypothesis with
// every neighbour by normalised cross-correlation, the two best neighbours
// averaged, then the smoothness, geometric and prior terms. Images are read
// through the texture objects of the parameters' table.

#include <cmath>

#include "mvs_cuda_launch.h"

namespace varelto::mvs::cuda {

namespace {

constexpr float kNoScore = 2.0f;
constexpr float kColorWeightFactor = -52.02f;
constexpr float kPi = 3.14159265358979323846f;

struct Vec3 {
    float x, y, z;
};
__device__ Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
__device__ Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
__device__ Vec3 operator*(float s, Vec3 a) { return {s * a.x, s * a.y, s * a.z}; }
__device__ float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

__device__ float focal_x(const DeviceCamera &c)
{
    return (c.fx == 0 || c.fy == 0) ? 0.5f * float(c.image_width + c.image_height) : c.fx;
}
__device__ float focal_y(const DeviceCamera &c)
{
    return (c.fx == 0 || c.fy == 0) ? 0.5f * float(c.image_width + c.image_height) : c.fy;
}

// Image pixels per level pixel, as the processor's map frame has it.
__device__ float level_scale(int level_extent, int image_extent)
{
    const int n = max(level_extent, 1), N = max(image_extent, 1);
    const int s = N / n;
    if (s >= 1 && N / s == n) return float(s);
    return float(N) / float(n);
}

__device__ Vec3 camera_center(const DeviceCamera &c) { return {c.center_x, c.center_y, c.center_z}; }

// Unit viewing ray of a full-image pixel (the scene's cameras are ideal).
__device__ bool pixel_ray(const DeviceCamera &c, float u, float v, Vec3 &d)
{
    const float xn = (u - 0.5f * c.image_width - c.cx) / fmaxf(focal_x(c), 1e-12f);
    const float yn = (0.5f * c.image_height - v - c.cy) / fmaxf(focal_y(c), 1e-12f);
    d = {c.r[0] * xn + c.r[1] * yn - c.r[2], c.r[3] * xn + c.r[4] * yn - c.r[5], c.r[6] * xn + c.r[7] * yn - c.r[8]};
    const float len = sqrtf(dot(d, d));
    if (!(len > 1e-12f)) return false;
    d = (1.0f / len) * d;
    return true;
}

// Full-image pixel of a world point; false behind the camera.
__device__ bool project(const DeviceCamera &c, Vec3 p, float &u, float &v)
{
    const Vec3 q = p - camera_center(c);
    const float X = c.r[0] * q.x + c.r[3] * q.y + c.r[6] * q.z;
    const float Y = c.r[1] * q.x + c.r[4] * q.y + c.r[7] * q.z;
    const float Z = c.r[2] * q.x + c.r[5] * q.y + c.r[8] * q.z;
    if (!(Z < -1e-12f)) return false;
    const float fx = focal_x(c), fy = focal_y(c);
    const float x = -fx * X / Z, y = -fy * Y / Z;
    float dx = 0, dy = 0;
    if (c.type == 0) {
        const float xn = x / fx, yn = y / fy, r2 = xn * xn + yn * yn;
        const float radial = r2 * (c.k1 + r2 * (c.k2 + r2 * c.k3));
        dx = radial * xn + c.p1 * (r2 + 2 * xn * xn) + 2 * c.p2 * xn * yn;
        dy = radial * yn + c.p2 * (r2 + 2 * yn * yn) + 2 * c.p1 * xn * yn;
    }
    u = x + fx * dx + c.cx + 0.5f * c.image_width;
    v = 0.5f * c.image_height - y - c.cy - fy * dy;
    return isfinite(u) && isfinite(v);
}

__device__ bool intersect_plane(Vec3 o, Vec3 d, Vec3 q, Vec3 n, Vec3 &hit)
{
    const float den = dot(n, d);
    if (fabsf(den) < 1e-12f) return false;
    const float t = dot(n, q - o) / den;
    if (!(t > 0)) return false;
    hit = o + t * d;
    return true;
}

__device__ float grey_at(unsigned long long tex, int x, int y, int w, int h)
{
    x = min(max(x, 0), w - 1);
    y = min(max(y, 0), h - 1);
    return tex2D<float>(tex, x + 0.5f, y + 0.5f);
}

struct Pixel {
    const PatchMatchParams &p;
    const DeviceCamera *cams;
    const PatchMatchBuffers &b;

    __device__ Vec3 ray(int x, int y) const
    {
        if (b.rays) {
            const float *r = b.rays + (size_t(y) * p.width + x) * 3;
            return {r[0], r[1], r[2]};
        }
        const DeviceCamera &c = cams[0];
        const float u = (x + 0.5f) * level_scale(p.width, c.image_width) - 0.5f;
        const float v = (y + 0.5f) * level_scale(p.height, c.image_height) - 0.5f;
        Vec3 d{0, 0, 1};
        pixel_ray(c, u, v, d);
        return d;
    }
    __device__ Vec3 point(int x, int y, float depth) const { return camera_center(cams[0]) + depth * ray(x, y); }
    __device__ bool in_interval(float depth) const { return depth >= p.depth_min && depth <= p.depth_max; }

    // 1 − NCC of the reference patch at level pixel (cx, cy) against
    // neighbour k through the plane.
    __device__ float patch_cost(int k, const float weight[25], const float weighted[25], float sum_w, float sum_we,
                                float variance, int cx, int cy, Vec3 P, Vec3 n) const
    {
        const DeviceCamera &ref = cams[0], &nb = cams[k];
        const unsigned long long tex = p.textures[k];
        int count = 0;
        float s1 = 0, s2 = 0, s3 = 0;
        for (int i = 0; i < 25; ++i) {
            const int dx = (i % 5) * 2 - 4, dy = (i / 5) * 2 - 4;
            const float u = (cx + dx + 0.5f) * level_scale(ref.level_width, ref.image_width) - 0.5f;
            const float v = (cy + dy + 0.5f) * level_scale(ref.level_height, ref.image_height) - 0.5f;
            Vec3 d, hit;
            float nu, nv;
            if (!pixel_ray(ref, u, v, d) || !intersect_plane(camera_center(ref), d, P, n, hit) ||
                !project(nb, hit, nu, nv))
                continue;
            const float xs = (nu + 0.5f) / level_scale(nb.level_width, nb.image_width) - 0.5f;
            const float ys = (nv + 0.5f) / level_scale(nb.level_height, nb.image_height) - 0.5f;
            if (!(xs >= -0.5f && ys >= -0.5f && xs < nb.level_width - 0.5f && ys < nb.level_height - 0.5f)) continue;
            const float a = tex2D<float>(tex, xs + 0.5f, ys + 0.5f);
            ++count;
            s1 += weight[i] * a;
            s2 += weight[i] * a * a;
            s3 += weighted[i] * a;
        }
        if (count < 12) return kNoScore;
        const float var = (s2 - s1 * s1 / sum_w) * variance;
        if (var <= 1e-16f) return kNoScore;
        const float ncc = fminf(fmaxf((s3 - s1 * sum_we / sum_w) / sqrtf(var), -1.0f), 1.0f);
        return 1.0f - ncc;
    }

    // Forward-backward error through neighbour k's depths, at most 4.
    __device__ float geometric_error(int k, int x, int y, Vec3 P) const
    {
        const DeviceCamera &nb = cams[k];
        const int gw = p.geometric_width, gh = p.geometric_height;
        float u, v;
        if (!project(nb, P, u, v)) return 4.0f;
        const float mx = (u + 0.5f) / level_scale(gw, nb.image_width) - 0.5f;
        const float my = (v + 0.5f) / level_scale(gh, nb.image_height) - 0.5f;
        const float x0f = floorf(mx), y0f = floorf(my);
        if (!(x0f >= -1 && y0f >= -1 && x0f < gw && y0f < gh)) return 4.0f;
        const int x0 = int(x0f), y0 = int(y0f);
        const float ax = mx - x0, ay = my - y0;
        const float *depths = b.geometric_depths + b.geometric_offsets[k - 1];
        const uint8_t *valid = b.geometric_valid + b.geometric_offsets[k - 1];
        float sum = 0, wsum = 0;
        for (int j = 0; j < 4; ++j) {
            const int qx = min(max(x0 + (j & 1), 0), gw - 1), qy = min(max(y0 + (j >> 1), 0), gh - 1);
            const size_t q = size_t(qy) * gw + qx;
            if (!valid[q] || !(depths[q] > 0)) continue;
            const float wt = ((j & 1) ? ax : 1 - ax) * ((j >> 1) ? ay : 1 - ay);
            sum += wt * depths[q];
            wsum += wt;
        }
        if (!(wsum > 1e-6f)) return 4.0f;
        Vec3 d;
        if (!pixel_ray(nb, u, v, d)) return 4.0f;
        const Vec3 Q = camera_center(nb) + (sum / wsum) * d;
        float ru, rv;
        if (!project(cams[0], Q, ru, rv)) return 4.0f;
        const DeviceCamera &ref = cams[0];
        const float ex = (ru + 0.5f) / level_scale(p.width, ref.image_width) - 0.5f - x;
        const float ey = (rv + 0.5f) / level_scale(p.height, ref.image_height) - 0.5f - y;
        const float e = sqrtf(ex * ex + ey * ey);
        return fminf(sqrtf(e * (e + 2)), 4.0f);
    }

    __device__ float score(const DeviceDepthPixel *pixels, int x, int y, float depth, Vec3 n) const
    {
        if (!(depth > 0)) return kNoScore;
        const DeviceCamera &ref = cams[0];
        const Vec3 P = point(x, y, depth);
        const int cx = int(float(ref.level_width) / max(p.width, 1) * (x + 0.5f));
        const int cy = int(float(ref.level_height) / max(p.height, 1) * (y + 0.5f));
        const int lw = ref.level_width, lh = ref.level_height;
        if (cx < 4 || cy < 4 || cx >= lw - 4 || cy >= lh - 4) return kNoScore;
        const unsigned long long tex = p.textures[0];
        float weight[25], weighted[25], sw = 0, swe = 0, swe2 = 0;
        const float c = grey_at(tex, cx, cy, lw, lh);
        for (int i = 0; i < 25; ++i) {
            const int dx = (i % 5) * 2 - 4, dy = (i / 5) * 2 - 4;
            const float e = grey_at(tex, cx + dx, cy + dy, lw, lh);
            const float w = expf((e - c) * (e - c) * kColorWeightFactor) * expf(-(dx * dx + dy * dy) / 18.0f);
            weight[i] = w;
            weighted[i] = w * e;
            sw += w;
            swe += w * e;
            swe2 += w * e * e;
        }
        if (sw <= 1e-12f) return kNoScore;
        const float variance = swe2 - swe * swe / sw;
        if (variance < 0.02f * 0.02f) return kNoScore;
        const float len = sqrtf(dot(n, n));
        n = len <= 1e-8f ? Vec3{0, 0, 1} : (1.0f / len) * n;

        // The two best neighbours, averaged when the second is good enough.
        const float limit = p.ncc_threshold_keep * 4.0f / 3.0f;
        float best = 1e30f, second = 1e30f;
        int counted = 0;
        for (int k = 1; k <= p.neighbor_count; ++k) {
            float cost = patch_cost(k, weight, weighted, sw, swe, variance, cx, cy, P, n);
            if (p.geometric && b.geometric_depths) cost += p.geometric_weight * geometric_error(k, x, y, P);
            ++counted;
            if (cost < best) {
                second = best;
                best = cost;
            } else if (cost < second) {
                second = cost;
            }
        }
        float cost = counted == 0 ? kNoScore : (counted >= 3 && second < limit ? 0.5f * (best + second) : best);

        // Smoothness with the four neighbouring hypotheses.
        const int nx[4] = {x - 1, x, x + 1, x}, ny[4] = {y, y - 1, y, y + 1};
        const float theta = kPi * 13 / 180;
        for (int k = 0; k < 4; ++k) {
            if (nx[k] < 0 || ny[k] < 0 || nx[k] >= p.width || ny[k] >= p.height) continue;
            const DeviceDepthPixel &q = pixels[size_t(ny[k]) * p.width + nx[k]];
            if (!q.valid || !(q.depth > 0)) continue;
            const Vec3 Q = point(nx[k], ny[k], q.depth);
            const float s = dot(n, Q - P) / fmaxf(depth, 1e-6f);
            const float a = acosf(fminf(fmaxf(dot(n, Vec3{q.nx, q.ny, q.nz}), -1.0f), 1.0f));
            cost *= (1.0f - 0.07f * expf(-s * s / (2 * 0.02f * 0.02f))) * (1.0f - 0.0672f * expf(-a * a / (2 * theta * theta)));
        }

        if (b.prior_depths && b.prior_valid && variance < 0.0025f) {
            const size_t i = size_t(y) * p.width + x;
            const float pd = b.prior_depths[i];
            if (b.prior_valid[i] && pd > 0) {
                const float r = fminf(fabsf(depth - pd) / fmaxf(pd, 1e-6f), 0.5f);
                const float w = expf(-variance / 0.02f);
                cost = cost * (1 - w) + r * w;
            }
        }
        return fminf(cost, kNoScore);
    }
};

// A small counter-based generator per pixel, iteration and draw.
__device__ uint32_t hash(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

struct Random {
    uint32_t state;
    __device__ float uniform()
    {
        state = hash(state + 0x9e3779b9u);
        return float(state >> 8) * (1.0f / 16777216.0f);
    }
};

__device__ Vec3 normal_from_angles(float phi, float theta)
{
    Vec3 n{cosf(phi) * sinf(theta), sinf(phi) * sinf(theta), cosf(theta)};
    const float len = sqrtf(dot(n, n));
    return len <= 1e-12f ? Vec3{0, 0, 1} : (1.0f / len) * n;
}

__device__ float random_depth(float lo, float hi, Random &rng)
{
    const float a = lo > 1e-6f ? lo : 1e-6f;
    const float b = hi > a + 1e-6f ? hi : a + 1e-6f;
    const float s = sqrtf(a) + rng.uniform() * (sqrtf(b) - sqrtf(a));
    return s * s;
}

__device__ Vec3 random_normal(Vec3 d, Random &rng)
{
    const float u1 = rng.uniform(), u2 = rng.uniform();
    Vec3 n = normal_from_angles(u2 * kPi, kPi / 2 + u1 * kPi / 2);
    return dot(n, d) > 0 ? -1.0f * n : n;
}

__device__ void take(DeviceDepthPixel &p, float depth, Vec3 n, float cost)
{
    p.depth = depth;
    p.nx = n.x;
    p.ny = n.y;
    p.nz = n.z;
    p.cost = cost;
    p.valid = 1;
}

}  // namespace

__global__ void kernel_score_pixels(PatchMatchParams p, DeviceCamera *cams, uint8_t *, uint8_t *, int *,
                                    DeviceDepthPixel *pixels, float *prior_depths, uint8_t *prior_valid,
                                    const float *rays, const float *geometric_depths, const uint8_t *geometric_valid,
                                    const int *geometric_offsets, int first_row)
{
    const int x = blockIdx.x * blockDim.x + threadIdx.x, y = first_row + blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= p.width || y >= p.height) return;
    const PatchMatchBuffers b{cams, pixels, prior_depths, prior_valid, rays, geometric_depths, geometric_valid,
                              geometric_offsets};
    const Pixel px{p, cams, b};
    DeviceDepthPixel &q = pixels[size_t(y) * p.width + x];
    if (!(q.depth > 0)) return;
    q.cost = px.score(pixels, x, y, q.depth, Vec3{q.nx, q.ny, q.nz});
    q.valid = 1;
}

__global__ void kernel_propagate(PatchMatchParams p, DeviceCamera *cams, uint8_t *, uint8_t *, int *,
                                 DeviceDepthPixel *pixels, float *prior_depths, uint8_t *prior_valid,
                                 const float *rays, int iteration, int colour, const float *geometric_depths,
                                 const uint8_t *geometric_valid, const int *geometric_offsets, int first_row)
{
    const int x = blockIdx.x * blockDim.x + threadIdx.x, y = first_row + blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= p.width || y >= p.height || ((x + y) & 1) != colour) return;
    const PatchMatchBuffers b{cams, pixels, prior_depths, prior_valid, rays, geometric_depths, geometric_valid,
                              geometric_offsets};
    const Pixel px{p, cams, b};
    DeviceDepthPixel &t = pixels[size_t(y) * p.width + x];
    const Vec3 o = camera_center(cams[0]), d = px.ray(x, y);
    const float threshold = p.filter_threshold;

    // Planes of the four neighbours (the other colour, not written now).
    const int nx[4] = {x - 1, x, x + 1, x}, ny[4] = {y, y - 1, y, y + 1};
    for (int k = 0; k < 4; ++k) {
        if (nx[k] < 0 || ny[k] < 0 || nx[k] >= p.width || ny[k] >= p.height) continue;
        const DeviceDepthPixel src = pixels[size_t(ny[k]) * p.width + nx[k]];
        if (!src.valid || !(src.depth > 0) || (threshold > 0 && !(src.cost < threshold))) continue;
        const Vec3 n{src.nx, src.ny, src.nz};
        Vec3 hit;
        if (!intersect_plane(o, d, px.point(nx[k], ny[k], src.depth), n, hit)) continue;
        const float depth = sqrtf(dot(hit - o, hit - o));
        if (!px.in_interval(depth)) continue;
        const float cost = px.score(pixels, x, y, depth, n);
        if (cost < t.cost) take(t, depth, n, cost);
    }

    // Random refinement.
    Random rng{hash(p.seed ^ hash(uint32_t(y) * 65599u + uint32_t(x)) ^ hash(uint32_t(iteration) * 2u + colour))};
    const float K = p.ncc_threshold_keep;
    if (!px.in_interval(t.depth)) take(t, random_depth(p.depth_min, p.depth_max, rng), random_normal(d, rng), kNoScore);
    for (int draws = 0; t.cost >= 1.1f * K && draws < p.random_iterations; ++draws) {
        const float depth = random_depth(p.depth_min, p.depth_max, rng);
        const Vec3 n = random_normal(d, rng);
        const float cost = px.score(pixels, x, y, depth, n);
        if (cost < t.cost) take(t, depth, n, cost);
    }
    if (t.cost >= 1.1f * K) return;
    int tier = t.cost <= 0.66f * K ? 2 : (t.cost <= 0.9f * K ? 1 : 0);
    float scale = ldexpf(1.0f, -tier);
    const float A = t.depth;
    float phi = atan2f(t.ny, t.nx), theta = acosf(fminf(fmaxf(t.nz, -1.0f), 1.0f));
    const float deg = kPi / 180;
    for (int round = 0; round < p.random_iterations; ++round) {
        const float rd = p.random_depth_ratio * A * scale;
        const float depth = t.depth - rd + 2 * rd * rng.uniform();
        const float ra = p.normal_azimuth_step_deg * deg * scale, rp = p.normal_polar_step_deg * deg * scale;
        const float phi2 = phi - ra + 2 * ra * rng.uniform(), theta2 = theta - rp + 2 * rp * rng.uniform();
        if (!px.in_interval(depth)) continue;
        const Vec3 n = normal_from_angles(phi2, theta2);
        if (dot(n, d) >= 0) continue;
        const float cost = px.score(pixels, x, y, depth, n);
        if (cost < t.cost) {
            take(t, depth, n, cost);
            phi = phi2;
            theta = theta2;
            if (tier < 11) {
                ++tier;
                scale *= 0.5f;
            }
        }
    }
}

__global__ void kernel_filter_planes(PatchMatchParams p, DeviceDepthPixel *pixels, float threshold)
{
    const int x = blockIdx.x * blockDim.x + threadIdx.x, y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= p.width || y >= p.height) return;
    DeviceDepthPixel &q = pixels[size_t(y) * p.width + x];
    if (q.valid && !(q.cost < threshold)) {
        q.valid = 0;
        q.depth = 0;
        q.cost = kNoScore;
    }
}

const char *launch_score_pixels(const LaunchShape &s, const PatchMatchParams &params, const PatchMatchBuffers &b,
                                int first_row, void *stream)
{
    kernel_score_pixels<<<dim3(s.grid_x, s.grid_y), dim3(s.block_x, s.block_y), 0, as_stream(stream)>>>(
        params, b.cameras, nullptr, nullptr, nullptr, b.pixels, b.prior_depths, b.prior_valid, b.rays,
        b.geometric_depths, b.geometric_valid, b.geometric_offsets, first_row);
    return launch_error();
}

const char *launch_propagate(const LaunchShape &s, const PatchMatchParams &params, const PatchMatchBuffers &b,
                             int iteration, int colour, int first_row, void *stream)
{
    kernel_propagate<<<dim3(s.grid_x, s.grid_y), dim3(s.block_x, s.block_y), 0, as_stream(stream)>>>(
        params, b.cameras, nullptr, nullptr, nullptr, b.pixels, b.prior_depths, b.prior_valid, b.rays, iteration,
        colour, b.geometric_depths, b.geometric_valid, b.geometric_offsets, first_row);
    return launch_error();
}

const char *launch_filter_planes(const LaunchShape &s, const PatchMatchParams &params, DeviceDepthPixel *pixels,
                                 float threshold, void *stream)
{
    kernel_filter_planes<<<dim3(s.grid_x, s.grid_y), dim3(s.block_x, s.block_y), 0, as_stream(stream)>>>(
        params, pixels, threshold);
    return launch_error();
}

const char *upload_texture(TextureSlot &slot, const uint8_t *bytes, int width, int height, void *stream)
{
    if (!slot.array || slot.width != width || slot.height != height) {
        release_texture(slot);
        const cudaChannelFormatDesc format = cudaCreateChannelDesc(8, 0, 0, 0, cudaChannelFormatKindUnsigned);
        cudaArray_t array = nullptr;
        if (const char *e = launch_error(cudaMallocArray(&array, &format, size_t(width), size_t(height)))) return e;
        slot.array = array;
        cudaResourceDesc resource{};
        resource.resType = cudaResourceTypeArray;
        resource.res.array.array = array;
        cudaTextureDesc texture{};
        texture.addressMode[0] = cudaAddressModeClamp;
        texture.addressMode[1] = cudaAddressModeClamp;
        texture.filterMode = cudaFilterModeLinear;
        texture.readMode = cudaReadModeNormalizedFloat;
        texture.normalizedCoords = 0;
        cudaTextureObject_t object = 0;
        if (const char *e = launch_error(cudaCreateTextureObject(&object, &resource, &texture, nullptr))) return e;
        slot.object = object;
        slot.width = width;
        slot.height = height;
    }
    return launch_error(cudaMemcpy2DToArrayAsync(static_cast<cudaArray_t>(slot.array), 0, 0, bytes, size_t(width),
                                                 size_t(width), size_t(height), cudaMemcpyHostToDevice,
                                                 as_stream(stream)));
}

void release_texture(TextureSlot &slot)
{
    if (slot.object) cudaDestroyTextureObject(slot.object);
    if (slot.array) cudaFreeArray(static_cast<cudaArray_t>(slot.array));
    cudaGetLastError();
    slot = TextureSlot{};
}

}  // namespace varelto::mvs::cuda
