// Feather blending: a weighted mean in which every image weighs
// min(1, 0.02 x distance to the nearest pixel outside its mask), and the
// two-pass 3x3 chamfer distance transform that yields those distances.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "img.h"
#include "img_internal.h"
#include "pyramid.h"

using namespace varelto::img;

namespace {

// Work cells beyond the image edge: a distance too large to occur, so that
// the edge never counts as a zero pixel.
constexpr int32_t kFarAway = (1 << 29) - 1;

// Chamfer arithmetic saturates instead of leaving the signed 32-bit range
// (masks more than ~24,500 steps from any zero pixel).
inline int32_t step(int32_t v, int32_t cost)
{
    // Added in 64 bits, because v near INT32_MAX plus a cost would overflow before it could be
    // compared.
    int64_t s = int64_t{v} + cost;
    return s > INT32_MAX ? INT32_MAX : static_cast<int32_t>(s);
}

// True between a successful prepare and the next blend, which releases both sum buffers. Feed and
// blend refuse to run otherwise.
bool feather_prepared(const FeatherBlender *b)
{
    return b && b->accum.data && b->weight_sum.data && b->accum.width == b->roi.width &&
           b->accum.height == b->roi.height && typed_is(&b->weight_sum, b->roi.width, b->roi.height, 1);
}

// Adds one image to the running sums, using the weights that feed has just left in b->weights.
// (dx, dy) is the image's top left corner relative to the region and may be negative.
template <class S>
void accumulate(FeatherBlender *b, const Mat &img, int32_t dx, int32_t dy, bool with_samples)
{
    const int32_t cn = img.channels;
    // Clips to the region in image coordinates: with dx = -100, an image 640 wide and a region 200
    // wide, columns 100 to 299 land on region columns 0 to 199.
    const int32_t xs = std::max(0, -dx), xe = std::min(img.width, b->roi.width - dx);
    const int32_t ys = std::max(0, -dy), ye = std::min(img.height, b->roi.height - dy);
    for (int32_t y = ys; y < ye; ++y) {
        const float *w = b->weights.data + static_cast<size_t>(y) * static_cast<size_t>(img.width);
        const size_t drow = static_cast<size_t>(dy + y) * static_cast<size_t>(b->roi.width);
        for (int32_t x = xs; x < xe; ++x) {
            const float wv = w[x];
            const size_t d = drow + static_cast<size_t>(dx + x);
            if (with_samples) {
                const uint8_t *s = img.data + (static_cast<size_t>(y) * static_cast<size_t>(img.width) + x) *
                                                  static_cast<size_t>(cn) * sizeof(S);
                float *a = b->accum.data + d * static_cast<size_t>(cn);
                for (int32_t k = 0; k < cn; ++k) {
                    S v;
                    // The samples are stored as bytes, so a wider S is copied out instead of being
                    // read through a cast pointer.
                    std::memcpy(&v, s + static_cast<size_t>(k) * sizeof(S), sizeof(S));
                    a[k] += static_cast<float>(v) * wv;
                }
            }
            b->weight_sum.data[d] += wv;
        }
    }
}

}  // namespace

extern "C" {

// Writes to dist the cost of the cheapest path from each pixel to a zero mask pixel; costs[0] is a
// horizontal or vertical step, costs[1] a diagonal one. The caller sizes dist, while work is
// resized here. Returns 0 when an argument is refused.
IMG_API int distanceTransform_3x3(const Matb *mask, Matf *work, Matf *dist, const float costs[2])
{
    if (!mask || !work || !dist || !costs || !typed_consistent(mask) || mask->channels != 1) return 0;
    const int32_t w = mask->width, h = mask->height;
    if (!typed_is(dist, w, h, 1)) return 0;
    if (int64_t{w} + 2 > kMaxBytes || int64_t{h} + 2 > kMaxBytes) return 0;
    if (!MatfReset(work, w + 2, h + 2, 1)) return 0;
    // Costs become fixed point with rounding: 1.0 gives 65536 and 2.0 gives 131072.
    const double hv_d = std::floor(static_cast<double>(costs[0] * 65536.f) + 0.5);
    const double diag_d = std::floor(static_cast<double>(costs[1] * 65536.f) + 0.5);
    // Written as a negated test so that a NaN cost is refused too, before the conversion to
    // int32_t.
    if (!(hv_d >= 0 && hv_d <= INT32_MAX && diag_d >= 0 && diag_d <= INT32_MAX)) return 0;
    const int32_t hv = static_cast<int32_t>(hv_d), diag = static_cast<int32_t>(diag_d);

    // The work grid holds signed 32-bit fixed-point distances (16 fraction bits).
    int32_t *t = reinterpret_cast<int32_t *>(static_cast<void *>(work->data));
    const size_t stride = static_cast<size_t>(w) + 2;
    // A border one cell wide lets both passes read every neighbour without edge tests.
    for (size_t x = 0; x < stride; ++x) {
        t[x] = kFarAway;
        t[(static_cast<size_t>(h) + 1) * stride + x] = kFarAway;
    }
    for (int32_t y = 1; y <= h; ++y) {
        t[static_cast<size_t>(y) * stride] = kFarAway;
        t[static_cast<size_t>(y) * stride + static_cast<size_t>(w) + 1] = kFarAway;
    }

    // Forward pass, down and to the right: a cell looks only at the three above and the one to its
    // left, which this pass has already set. Paths from below or from the right are left to the
    // second pass.
    for (int32_t y = 1; y <= h; ++y) {
        int32_t *row = t + static_cast<size_t>(y) * stride;
        const int32_t *up = row - stride;
        const uint8_t *m = mask->data + static_cast<size_t>(y - 1) * static_cast<size_t>(w);
        for (int32_t x = 1; x <= w; ++x) {
            if (m[x - 1] == 0) {
                row[x] = 0;
                continue;
            }
            int32_t v = step(up[x - 1], diag);
            v = std::min(v, step(up[x], hv));
            v = std::min(v, step(up[x + 1], diag));
            v = std::min(v, step(row[x - 1], hv));
            row[x] = v;
        }
    }
    const float scale = 1.f / 65536.f;
    for (int32_t y = h; y >= 1; --y) {
        int32_t *row = t + static_cast<size_t>(y) * stride;
        const int32_t *down = row + stride;
        float *d = dist->data + static_cast<size_t>(y - 1) * static_cast<size_t>(w);
        for (int32_t x = w; x >= 1; --x) {
            int32_t v = row[x];
            // With diag at least hv, as feed passes them, no neighbour can offer a nonzero cell
            // less than hv, so cells at 0 or hv are already final.
            if (v > hv) {
                v = std::min(v, step(down[x + 1], diag));
                v = std::min(v, step(down[x], hv));
                v = std::min(v, step(down[x - 1], diag));
                v = std::min(v, step(row[x + 1], hv));
                row[x] = v;
            }
            d[x - 1] = static_cast<float>(v) * scale;
        }
    }
    return 1;
}

// Starts a blend over the given region. The region is stored only after both buffers exist; if
// either allocation fails both are released, so a later feed is refused.
IMG_API int feather_blender_prepare(FeatherBlender *b, int32_t channels, const Roi *region)
{
    if (!b || !region || channels < 1 || region->width < 1 || region->height < 1) return 0;
    if (checked_product(region->width, region->height, channels) < 0) return 0;
    b->feather_rate = 0.02f;
    if (!MatfReset(&b->accum, region->width, region->height, channels) ||
        !MatfReset(&b->weight_sum, region->width, region->height, 1)) {
        typed_release(&b->accum);
        typed_release(&b->weight_sum);
        return 0;
    }
    b->roi = *region;
    return 1;
}

// Adds one image whose top left corner is at tl, in the same coordinates as the region. Needs a
// successful prepare, a mask of the image's size and the prepared channel count. An image wholly
// outside still returns 1 and changes no sums.
IMG_API int feather_blender_feed(FeatherBlender *b, const Mat *img, const Matb *mask, ImgPoint tl)
{
    if (!feather_prepared(b) || !mat_consistent(img) || !typed_is(mask, img->width, img->height, 1)) return 0;
    if (img->channels != b->accum.channels) return 0;
    if (!MatfReset(&b->weights, mask->width, mask->height, 1)) return 0;
    // A diagonal costs as much as two straight steps, which makes this the city-block distance.
    const float costs[2] = {1.0f, 2.0f};
    if (!distanceTransform_3x3(mask, &b->distance_work, &b->weights, costs)) return 0;
    const size_t n = static_cast<size_t>(mask->width) * static_cast<size_t>(mask->height);
    // The buffer holds distances until here and weights afterwards: distance 0 gives 0, 25 gives
    // 0.5, and 50 or more gives 1.
    for (size_t i = 0; i < n; ++i) b->weights.data[i] = std::min(1.f, b->feather_rate * b->weights.data[i]);

    // The difference of two 32-bit positions may not fit in 32 bits, so it is taken in 64.
    const int64_t dx = int64_t{tl.x} - b->roi.x, dy = int64_t{tl.y} - b->roi.y;
    // Wholly outside the region (also keeps the offsets in 32 bits).
    if (dx >= b->roi.width || dy >= b->roi.height || dx + img->width <= 0 || dy + img->height <= 0) return 1;
    const int32_t ox = static_cast<int32_t>(dx), oy = static_cast<int32_t>(dy);
    if (img->depth == 1)
        accumulate<uint8_t>(b, *img, ox, oy, true);
    else if (img->depth == 2)
        accumulate<uint16_t>(b, *img, ox, oy, true);
    else
        accumulate<uint8_t>(b, *img, ox, oy, false);  // weights without samples
    return 1;
}

// Writes the means to dst with the given bytes per sample and ends the round. The sums are
// released even when dst cannot be allocated, so another blend needs a new prepare and new feeds.
IMG_API int feather_blender_blend(FeatherBlender *b, Mat *dst, int32_t bytes)
{
    if (!dst || !feather_prepared(b)) return 0;
    // Turns the sums in accum into means in place, so the loop below reads finished values.
    normalize_by_weight(b->weight_sum, b->accum);
    typed_release(&b->weights);
    typed_release(&b->distance_work);
    int ok = MatReset(dst, b->accum.width, b->accum.height, b->accum.channels, bytes);
    if (ok && (bytes == 1 || bytes == 2)) {
        const size_t n = pixel_count(b->accum);
        const size_t cn = static_cast<size_t>(b->accum.channels);
        for (size_t i = 0; i < n; ++i) {
            // Pixels that no image reached, or only with a negligible weight, keep what MatReset
            // left in dst.
            if (!(b->weight_sum.data[i] > 0.00001f)) continue;
            for (size_t k = 0; k < cn; ++k) {
                // A weighted mean stays within the samples' range; the clamp
                // only guards the conversion.
                const float top = bytes == 1 ? 255.f : 65535.f;
                float v = b->accum.data[i * cn + k];
                // The negated test also sends NaN to 0; converting NaN or an out-of-range float to
                // an integer is undefined.
                v = !(v > 0.f) ? 0.f : (v > top ? top : v);
                if (bytes == 1)
                    dst->data[i * cn + k] = static_cast<uint8_t>(v);
                else {
                    uint16_t u = static_cast<uint16_t>(v);
                    std::memcpy(dst->data + 2 * (i * cn + k), &u, 2);
                }
            }
        }
    }
    // Released only now, since the loop above still reads both buffers.
    typed_release(&b->weight_sum);
    typed_release(&b->accum);
    return ok;
}

}  // extern "C"
