// Multi-band blending: every image is split into a Laplacian pyramid and its
// mask into a Gaussian pyramid of weights; each level is accumulated over the
// destination, normalised by its weights and the pyramid is collapsed. A feed
// only works on the block around its image (the clipped image plus a margin of
// 3 x 2^bands pixels aligned to the band grid), so its memory follows the
// image, not the destination. The accumulators may cover only a window of
// the destination: the union of the blocks of the images to come.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "img.h"
#include "img_internal.h"
#include "pyramid.h"

using namespace varelto::img;

namespace {

void release_levels(MultiBandBlender *b)
{
    const int32_t levels = b->bands + 1;
    if (b->pyramid) {
        for (int32_t i = 0; i < levels; ++i) typed_release(&b->pyramid[i]);
        std::free(b->pyramid);
    }
    if (b->level_weights) {
        for (int32_t i = 0; i < levels; ++i) typed_release(&b->level_weights[i]);
        std::free(b->level_weights);
    }
    b->pyramid = nullptr;
    b->level_weights = nullptr;
}

bool prepared(const MultiBandBlender *b)
{
    return b && b->pyramid && b->level_weights && b->bands >= 0 && b->pyramid[0].data && b->level_weights[0].data;
}

// Converts the samples of the clipped rectangle (cw x ch at sx, sy) of an 8-
// or 16-bit image to float, into the block at (left, top).
template <class S>
void samples_to_float(const Mat &img, int32_t sx, int32_t sy, int32_t cw, int32_t ch, Matf &block, int32_t top,
                      int32_t left)
{
    const size_t cn = static_cast<size_t>(img.channels);
    const size_t row_len = static_cast<size_t>(cw) * cn;
#pragma omp parallel for schedule(static) if (int64_t(row_len) * ch >= kParallelSamples)
    for (int32_t y = 0; y < ch; ++y) {
        const uint8_t *src = img.data + ((static_cast<size_t>(sy + y) * static_cast<size_t>(img.width) +
                                          static_cast<size_t>(sx)) * cn) * sizeof(S);
        float *d = block.data + (static_cast<size_t>(top + y) * static_cast<size_t>(block.width) + left) * cn;
        for (size_t i = 0; i < row_len; ++i) {
            S v;
            std::memcpy(&v, src + i * sizeof(S), sizeof(S));
            d[i] = static_cast<float>(v);
        }
    }
}

// Adds one level of a feed (Laplacian samples times weights, and the
// weights) into the accumulators at (xt, yt).
template <int CN>
void accumulate_level(const Matf &l, const Matf &w, Matf &acc, Matf &acc_w, int32_t xt, int32_t yt, int32_t rw,
                      int32_t rh)
{
    const size_t cn = CN ? CN : static_cast<size_t>(l.channels);
#pragma omp parallel for schedule(static) if (int64_t(rw) * rh * int64_t(cn) >= kParallelSamples)
    for (int32_t y = 0; y < rh; ++y) {
        const float *ls = l.data + static_cast<size_t>(y) * static_cast<size_t>(l.width) * cn;
        const float *ws = w.data + static_cast<size_t>(y) * static_cast<size_t>(w.width);
        float *a = acc.data + (static_cast<size_t>(yt + y) * static_cast<size_t>(acc.width) + xt) * cn;
        float *aw = acc_w.data + static_cast<size_t>(yt + y) * static_cast<size_t>(acc_w.width) + xt;
        for (int32_t x = 0; x < rw; ++x) {
            const float wv = ws[x];
            for (size_t k = 0; k < cn; ++k) a[x * cn + k] += ls[x * cn + k] * wv;
            aw[x] += wv;
        }
    }
}

// Rounds level 0 to whole samples of the requested region, clamped to the
// range of S.
// Level 0 covers the window at (wx, wy) of the region; the rest of out is
// left as it is.
template <class S>
void write_result(const Matf &l0, const Roi &req, int32_t wx, int32_t wy, uint8_t *out)
{
    const float top = static_cast<float>(std::numeric_limits<S>::max());
    const size_t cn = static_cast<size_t>(l0.channels);
    const int32_t cols = std::min(l0.width, req.width - wx), rows = std::min(l0.height, req.height - wy);
    if (cols <= 0 || rows <= 0) return;
    const size_t row_len = static_cast<size_t>(cols) * cn;
    S *d = reinterpret_cast<S *>(out);
#pragma omp parallel for schedule(static) if (int64_t(row_len) * rows >= kParallelSamples)
    for (int32_t y = 0; y < rows; ++y) {
        const float *s = l0.data + static_cast<size_t>(y) * static_cast<size_t>(l0.width) * cn;
        S *o = d + (static_cast<size_t>(wy + y) * static_cast<size_t>(req.width) + static_cast<size_t>(wx)) * cn;
        for (size_t i = 0; i < row_len; ++i) {
            // Nearest whole number: truncation would darken every blended
            // sample by half a level on average.
            const float v = s[i] + 0.5f;
            const float c = v > 0.f ? (v < top ? v : top) : 0.f;
            o[i] = static_cast<S>(c);
        }
    }
}


// The block that a feed of a w x h image at (tx, ty) works on: the image
// clipped to the region (x0 .. x1, y0 .. y1), widened by 3 x 2^bands pixels,
// aligned to the band grid and padded to whole multiples of 2^bands, pulled
// back inside the region (bx0 .. bx1, by0 .. by1). False when the image lies
// wholly outside.
struct FeedBlock {
    int64_t x0, y0, x1, y1, bx0, by0, bx1, by1;
};

bool feed_block(const Roi &roi, int32_t bands, int64_t tx, int64_t ty, int64_t w, int64_t h, FeedBlock &k)
{
    const int64_t n = int64_t{1} << bands;
    k.x0 = std::max<int64_t>(tx, roi.x);
    k.y0 = std::max<int64_t>(ty, roi.y);
    k.x1 = std::min<int64_t>(tx + w, int64_t{roi.x} + roi.width);
    k.y1 = std::min<int64_t>(ty + h, int64_t{roi.y} + roi.height);
    if (k.x0 >= k.x1 || k.y0 >= k.y1) return false;
    const int64_t gap = 3 * n;
    int64_t bx0 = std::max(k.x0 - gap, int64_t{roi.x}), by0 = std::max(k.y0 - gap, int64_t{roi.y});
    int64_t bx1 = std::min(k.x1 + gap, int64_t{roi.x} + roi.width);
    int64_t by1 = std::min(k.y1 + gap, int64_t{roi.y} + roi.height);
    bx0 = roi.x + (((bx0 - roi.x) >> bands) << bands);
    by0 = roi.y + (((by0 - roi.y) >> bands) << bands);
    bx1 = bx0 + (bx1 - bx0) + (n - (bx1 - bx0) % n) % n;
    by1 = by0 + (by1 - by0) + (n - (by1 - by0) % n) % n;
    const int64_t dx = std::max<int64_t>(bx1 - (int64_t{roi.x} + roi.width), 0);
    const int64_t dy = std::max<int64_t>(by1 - (int64_t{roi.y} + roi.height), 0);
    k.bx0 = bx0 - dx;
    k.bx1 = bx1 - dx;
    k.by0 = by0 - dy;
    k.by1 = by1 - dy;
    return true;
}

// Sets up the blender for the region; with `images`, the pyramids cover
// only the union of their feed blocks.
int prepare(MultiBandBlender *b, int32_t channels, const Roi *region, const Roi *images, int32_t count)
{
    if (!b || !region || channels < 1 || region->width < 1 || region->height < 1) return 0;
    if (images && count < 0) return 0;
    release_levels(b);

    // A one-pixel region or a request of no bands blends without pyramid
    // levels: a plain weighted mean.
    int32_t side = std::max(region->width, region->height);
    int32_t bands = static_cast<int32_t>(std::ceil(std::log(static_cast<double>(side)) / std::log(2.0)));
    bands = std::max(0, std::min(b->bands_requested, bands));
    const int64_t n = int64_t{1} << bands;
    const int64_t width = region->width + (n - region->width % n) % n;
    const int64_t height = region->height + (n - region->height % n) % n;
    if (checked_product(width, height, channels) < 0 || int64_t{region->x} + width > kMaxBytes ||
        int64_t{region->y} + height > kMaxBytes)
        return 0;
    const Roi roi{region->x, region->y, static_cast<int32_t>(width), static_cast<int32_t>(height)};
    Roi window = roi;
    if (images) {
        int64_t wx0 = INT64_MAX, wy0 = INT64_MAX, wx1 = INT64_MIN, wy1 = INT64_MIN;
        for (int32_t i = 0; i < count; ++i) {
            FeedBlock k{};
            if (images[i].width < 1 || images[i].height < 1 ||
                !feed_block(roi, bands, images[i].x, images[i].y, images[i].width, images[i].height, k))
                continue;
            wx0 = std::min(wx0, k.bx0);
            wy0 = std::min(wy0, k.by0);
            wx1 = std::max(wx1, k.bx1);
            wy1 = std::max(wy1, k.by1);
        }
        // No image inside: one cell of the band grid keeps the pyramid whole.
        if (wx0 >= wx1 || wy0 >= wy1) wx0 = roi.x, wy0 = roi.y, wx1 = roi.x + n, wy1 = roi.y + n;
        window = Roi{static_cast<int32_t>(wx0), static_cast<int32_t>(wy0), static_cast<int32_t>(wx1 - wx0),
                     static_cast<int32_t>(wy1 - wy0)};
    }

    const size_t levels = static_cast<size_t>(bands) + 1;
    b->bands = bands;
    b->pyramid = static_cast<Matf *>(std::calloc(levels, sizeof(Matf)));
    b->level_weights = static_cast<Matf *>(std::calloc(levels, sizeof(Matf)));
    bool ok = b->pyramid && b->level_weights;
    int32_t w = window.width, h = window.height;
    for (size_t i = 0; ok && i < levels; ++i) {
        ok = typed_reset(&b->pyramid[i], w, h, channels) && typed_reset(&b->level_weights[i], w, h, 1);
        w = (w + 1) / 2;
        h = (h + 1) / 2;
    }
    if (!ok) {
        release_levels(b);
        return 0;
    }
    b->roi_requested = *region;
    b->roi = roi;
    b->window = window;
    return 1;
}

}  // namespace

extern "C" {

IMG_API void multi_band_blender_setbands(MultiBandBlender *b, int32_t bands)
{
    if (b) b->bands_requested = bands;
}

IMG_API int multi_band_blender_prepare(MultiBandBlender *b, int32_t channels, const Roi *region)
{
    return prepare(b, channels, region, nullptr, 0);
}

IMG_API int multi_band_blender_prepare_for(MultiBandBlender *b, int32_t channels, const Roi *region,
                                           const Roi *images, int32_t count)
{
    if (!images && count != 0) return 0;
    return prepare(b, channels, region, images ? images : region, images ? count : 0);
}

IMG_API int multi_band_blender_feed(MultiBandBlender *b, const Mat *img, const Matb *mask, ImgPoint tl)
{
    if (!prepared(b) || !mat_consistent(img) || !typed_is(mask, img->width, img->height, 1)) return 0;
    if (img->channels != b->pyramid[0].channels) return 0;
    // Images of other sample sizes contribute nothing.
    if (img->depth != 1 && img->depth != 2) return 1;

    const Roi roi = b->roi, win = b->window;
    const int32_t bands = b->bands;
    FeedBlock k{};
    if (!feed_block(roi, bands, tl.x, tl.y, img->width, img->height, k)) return 1;  // wholly outside
    const int64_t x0 = k.x0, y0 = k.y0, x1 = k.x1, y1 = k.y1;
    const int64_t bx0 = k.bx0, by0 = k.by0, bx1 = k.bx1, by1 = k.by1;
    if (bx0 < win.x || by0 < win.y || bx1 > int64_t{win.x} + win.width || by1 > int64_t{win.y} + win.height) return 0;
    const int32_t top = static_cast<int32_t>(y0 - by0), left = static_cast<int32_t>(x0 - bx0);
    const int32_t bw = static_cast<int32_t>(bx1 - bx0), bh = static_cast<int32_t>(by1 - by0);
    const int32_t cw = static_cast<int32_t>(x1 - x0), ch = static_cast<int32_t>(y1 - y0);
    const int32_t sx = static_cast<int32_t>(x0 - tl.x), sy = static_cast<int32_t>(y0 - tl.y);
    const int32_t cn = img->channels;

    // Laplacian pyramid of the image extended by reflection.
    std::vector<Matf> lap(static_cast<size_t>(bands) + 1, Matf{});
    std::vector<Matf> wts(static_cast<size_t>(bands) + 1, Matf{});
    auto release_all = [&] {
        for (Matf &m : lap) typed_release(&m);
        for (Matf &m : wts) typed_release(&m);
    };
    {
        Scoped<Matf> block;
        if (!typed_alloc(block.get(), bw, bh, cn)) return release_all(), 0;
        if (img->depth == 1)
            samples_to_float<uint8_t>(*img, sx, sy, cw, ch, block.m, top, left);
        else
            samples_to_float<uint16_t>(*img, sx, sy, cw, ch, block.m, top, left);
        if (!extend_border(block.m, top, left, cw, ch, kBorderReflect) ||
            !laplacian_pyramid_in_place(block.m, bands, lap.data()))
            return release_all(), 0;
    }
    // Gaussian pyramid of the weights mask / 255, zero outside the image.
    {
        if (!typed_alloc(&wts[0], bw, bh, 1)) return release_all(), 0;
#pragma omp parallel for schedule(static) if (int64_t(cw) * ch >= kParallelSamples)
        for (int32_t y = 0; y < ch; ++y) {
            const uint8_t *m = mask->data + static_cast<size_t>(sy + y) * static_cast<size_t>(mask->width) + sx;
            float *d = wts[0].data + static_cast<size_t>(top + y) * static_cast<size_t>(bw) + left;
            for (int32_t x = 0; x < cw; ++x) d[x] = static_cast<float>(m[x]) / 255.f;
        }
        const float zero = 0.f;
        if (!extend_constant_border(wts[0], top, left, cw, ch, &zero)) return release_all(), 0;
        for (int32_t i = 0; i < bands; ++i) {
            const Matf &src = wts[static_cast<size_t>(i)];
            Matf &dst = wts[static_cast<size_t>(i) + 1];
            if (!typed_alloc(&dst, (src.width + 1) / 2, (src.height + 1) / 2, 1) ||
                !pyramid_reduce(src, dst, kBorderMirror))
                return release_all(), 0;
        }
    }

    // Weighted accumulation, level by level.
    int32_t xt = static_cast<int32_t>(bx0 - win.x), yt = static_cast<int32_t>(by0 - win.y);
    int32_t xb = static_cast<int32_t>(bx1 - win.x), yb = static_cast<int32_t>(by1 - win.y);
    for (int32_t i = 0; i <= bands; ++i) {
        const Matf &l = lap[static_cast<size_t>(i)];
        const Matf &w = wts[static_cast<size_t>(i)];
        Matf &acc = b->pyramid[i];
        Matf &acc_w = b->level_weights[i];
        const int32_t rw = std::min(xb - xt, l.width), rh = std::min(yb - yt, l.height);
        switch (cn) {
        case 1: accumulate_level<1>(l, w, acc, acc_w, xt, yt, rw, rh); break;
        case 3: accumulate_level<3>(l, w, acc, acc_w, xt, yt, rw, rh); break;
        default: accumulate_level<0>(l, w, acc, acc_w, xt, yt, rw, rh); break;
        }
        xt /= 2;
        yt /= 2;
        xb /= 2;
        yb /= 2;
    }
    release_all();
    return 1;
}

IMG_API int multi_band_blender_blend(MultiBandBlender *b, Mat *dst, int32_t bytes)
{
    if (!prepared(b)) return 0;
    const int32_t bands = b->bands;
    bool ok = true;
    for (int32_t i = 0; i <= bands && ok; ++i) ok = normalize_by_weight(b->level_weights[i], b->pyramid[i]);
    for (int32_t i = bands; i >= 1 && ok; --i) {
        Matf &lower = b->pyramid[i - 1];
        ok = pyramid_expand_add(b->pyramid[i], lower, lower, 1.f);
        if (!ok) break;
        typed_release(&b->pyramid[i]);
        typed_release(&b->level_weights[i]);
    }
    if (!ok || !dst) {
        release_levels(b);
        return ok ? 1 : 0;
    }

    const Matf &l0 = b->pyramid[0];
    const Roi req = b->roi_requested;
    if (!MatReset(dst, req.width, req.height, l0.channels, bytes)) {
        release_levels(b);
        return 0;
    }
    const int32_t wx = b->window.x - b->roi.x, wy = b->window.y - b->roi.y;
    if (bytes == 1)
        write_result<uint8_t>(l0, req, wx, wy, dst->data);
    else if (bytes == 2)
        write_result<uint16_t>(l0, req, wx, wy, dst->data);
    release_levels(b);
    return 1;
}

}  // extern "C"
