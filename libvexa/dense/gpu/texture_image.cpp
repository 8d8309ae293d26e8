/*
 * Runs three image operations on a CUDA device by one pattern: check the arguments, place all
 * device data in a single buffer, then queue uploads, kernels and downloads on the stream of a
 * DeviceCall. Each step runs only while the error string `e` is null, so the first failure skips
 * the rest. Results land in local vectors and move to the caller's outputs once stream_synchronize
 * has succeeded, which keeps those outputs untouched on failure. The three operations pass the
 * same mutex to their allocations.
 */
#include "dense/gpu/texture_image.h"

#include <cmath>
#include <mutex>

#include "dense/gpu/device_call.h"

namespace varelto::mvs::cuda {

namespace {

// The largest int. Pixel and triangle counts are checked against it in 64 bits before they are
// narrowed to int for the kernels.
constexpr uint64_t kMaxCount = 2147483647;

std::mutex texture_memory_mutex;

// Both limits are included: for a gain 0.25 passes and 0.2 does not. NaN and the infinities fail.
bool within(float v, float lo, float hi) { return std::isfinite(v) && v >= lo && v <= hi; }

bool usable_focal(double f) { return f != 0 && std::isfinite(f); }

}  // namespace

// Colour is corrected only with plausible gains and biases.
bool correction_applies_colour(const ImageCorrection &c)
{
    // One value out of range turns the step off for all three channels: a2 = 4.5 beside gains of 1
    // gives false.
    return within(c.a1, 0.25f, 4.0f) && within(c.a2, 0.25f, 4.0f) && within(c.a3, 0.25f, 4.0f) &&
           within(c.b1, -100.0f, 100.0f) && within(c.b2, -100.0f, 100.0f) && within(c.b3, -100.0f, 100.0f);
}

bool gradient_magnitude(const uint8_t *image, int width, int height, int channels, const float *weights,
                        std::vector<float> *out)
{
    if (!image || width < 1 || height < 1 || (channels != 3 && channels != 4) || !weights || !out) return false;
    const uint64_t n = uint64_t(width) * uint64_t(height);
    if (n > kMaxCount) return false;
    const CudaRuntime *rt = cuda_runtime();
    if (!rt) return false;
    // Floats follow the byte image in the buffer, so its size is padded for their alignment. For
    // 16 × 8 pixels of 4 channels the image takes 512 bytes, each plane 512 and the weights 60,
    // 1596 in all.
    const size_t image_bytes = align16(n * size_t(channels)), plane = n * sizeof(float);
    DeviceCall call(*rt);
    if (!call.allocate(image_bytes + 2 * plane + 15 * sizeof(float), texture_memory_mutex)) return false;
    auto *d_image = call.at<uint8_t>(0);
    auto *a = call.at<float>(image_bytes);
    auto *b = call.at<float>(image_bytes + plane);
    auto *d_weights = call.at<float>(image_bytes + 2 * plane);
    const unsigned blocks = grid_blocks(n, 256);
    const char *e = rt->upload(d_image, image, n * size_t(channels), call.stream);
    if (!e) e = rt->upload(d_weights, weights, 15 * sizeof(float), call.stream);
    if (!e) e = rt->grayscale(blocks, d_image, a, int(n), channels, call.stream);
    if (!e) e = rt->magnitude(blocks, a, b, width, height, call.stream);
    // The two planes swap roles: grey is in `a` and the magnitude in `b`, the first pass blurs `b`
    // into `a`, the second `a` into `b`. The download must therefore read `b`.
    if (!e) e = rt->gaussian(true, blocks, b, a, d_weights, width, height, call.stream);
    if (!e) e = rt->gaussian(false, blocks, a, b, d_weights, width, height, call.stream);
    std::vector<float> result(n);
    if (!e) e = rt->download(result.data(), b, plane, call.stream);
    if (!e) e = rt->stream_synchronize(call.stream);
    if (e) return false;
    *out = std::move(result);
    return true;
}

bool correct_texture_image(const uint8_t *image, int width, int height, int channels,
                           const ImageCorrection &correction, std::vector<uint8_t> *corrected,
                           std::vector<uint8_t> *mask)
{
    if (!image || width < 1 || height < 1 || (channels != 3 && channels != 4) || !corrected || !mask ||
        (correction.type != 0 && correction.type != 1) || !usable_focal(correction.fx) ||
        !usable_focal(correction.fy))
        return false;
    const uint64_t n = uint64_t(width) * uint64_t(height);
    if (n > kMaxCount) return false;
    const CudaRuntime *rt = cuda_runtime();
    if (!rt) return false;
    const bool colour = correction_applies_colour(correction);
    const size_t bytes = n * size_t(channels);
    DeviceCall call(*rt);
    // Three byte arrays need no padding between them: 16 × 8 pixels of 3 channels take 384 + 384 +
    // 128 = 896 bytes.
    if (!call.allocate(2 * bytes + n, texture_memory_mutex)) return false;
    auto *source = call.at<uint8_t>(0);
    auto *target = call.at<uint8_t>(bytes);
    auto *d_mask = call.at<uint8_t>(2 * bytes);
    const char *e = rt->upload(source, image, bytes, call.stream);
    if (!e) e = rt->correct(grid_blocks(n, 256), source, target, d_mask, width, height, channels, correction, colour,
                            call.stream);
    std::vector<uint8_t> out(bytes), out_mask(n);
    if (!e) e = rt->download(out.data(), target, bytes, call.stream);
    if (!e) e = rt->download(out_mask.data(), d_mask, n, call.stream);
    if (!e) e = rt->stream_synchronize(call.stream);
    if (e) return false;
    *corrected = std::move(out);
    *mask = std::move(out_mask);
    return true;
}

bool apply_atlas_color(const uint8_t *atlas, int width, int height, const std::vector<ColorTriangle> &triangles,
                       std::vector<uint8_t> *out)
{
    if (!atlas || width < 1 || height < 1 || !out || triangles.empty() || triangles.size() > kMaxCount) return false;
    const uint64_t n = uint64_t(width) * uint64_t(height);
    if (n > kMaxCount) return false;
    const CudaRuntime *rt = cuda_runtime();
    if (!rt) return false;
    // Without the padding a 5 × 1 atlas of 15 bytes would put the int owners at an offset that is
    // not a multiple of 4.
    const size_t atlas_bytes = align16(3 * n), owners_bytes = n * sizeof(int);
    const size_t t = triangles.size();
    DeviceCall call(*rt);
    if (!call.allocate(atlas_bytes + owners_bytes + t * sizeof(ColorTriangle), texture_memory_mutex)) return false;
    auto *d_atlas = call.at<uint8_t>(0);
    auto *owners = call.at<int>(atlas_bytes);
    auto *d_triangles = call.at<ColorTriangle>(atlas_bytes + owners_bytes);
    const char *e = rt->upload(d_atlas, atlas, 3 * n, call.stream);
    if (!e) e = rt->upload(d_triangles, triangles.data(), t * sizeof(ColorTriangle), call.stream);
    if (!e) e = rt->init_owners(grid_blocks(n, 256), owners, int(n), call.stream);
    // The block count stops at 65535, so with 70000 triangles it no longer equals the triangle
    // count, which is passed separately.
    if (!e)
        e = rt->select_face(unsigned(std::min<size_t>(t, 65535)), d_triangles, int(t), owners, width, height,
                            call.stream);
    // Needs the owners settled by the two steps before it. It changes the atlas in place, so the
    // download reads the buffer that was uploaded.
    if (!e) e = rt->apply_color(grid_blocks(n, 256), d_atlas, d_triangles, owners, width, height, call.stream);
    std::vector<uint8_t> result(3 * n);
    if (!e) e = rt->download(result.data(), d_atlas, 3 * n, call.stream);
    if (!e) e = rt->stream_synchronize(call.stream);
    if (e) return false;
    *out = std::move(result);
    return true;
}

}  // namespace varelto::mvs::cuda
