// Inpainting by fast marching: a front starts on the known pixels around a
// hole and moves inward in order of arrival distance; every pixel it reaches
// gets, per channel, a weighted mean of the known pixels within the radius
// plus a gradient correction, and then counts as known.
#include "inpaint.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <new>

#include "img.h"
#include "img_internal.h"

namespace varelto::img {

// Each pass sees the mask as the earlier ones left it. Afterwards no pixel of the outer rows and
// columns is set, so an image with anything left to fill is at least 3x3. A fully set mask is
// cleared entirely.
void trim_border_runs(uint8_t *mask, int32_t width, int32_t height)
{
    const size_t w = static_cast<size_t>(width);
    auto at = [&](int32_t x, int32_t y) -> uint8_t & { return mask[static_cast<size_t>(y) * w + static_cast<size_t>(x)]; };
    for (int32_t x = 0; x < width; ++x)
        for (int32_t y = 0; y < height && at(x, y); ++y) at(x, y) = 0;
    for (int32_t x = 0; x < width; ++x)
        for (int32_t y = height - 1; y >= 0 && at(x, y); --y) at(x, y) = 0;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width && at(x, y); ++x) at(x, y) = 0;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = width - 1; x >= 0 && at(x, y); --x) at(x, y) = 0;
}

// A cell is counted when its state changes, so overlapping neighbourhoods add it once: one set
// pixel well inside gives a region of 9 and a front of 25 - 9 = 16. The outer frame of the grid
// stays kKnown.
void mark_fill_region(const uint8_t *mask, int32_t width, int32_t height, std::vector<uint8_t> &flags,
                      size_t &region, size_t &front)
{
    const int32_t H = height + 2, W = width + 2;
    flags.assign(static_cast<size_t>(H) * static_cast<size_t>(W), kKnown);
    auto cell = [&](int32_t i, int32_t j) -> uint8_t & {
        return flags[static_cast<size_t>(i) * static_cast<size_t>(W) + static_cast<size_t>(j)];
    };
    // Region: every mask pixel and its eight neighbours (image cells only).
    region = front = 0;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            if (!mask[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)]) continue;
            for (int32_t i = std::max(1, y); i <= std::min(height, y + 2); ++i)
                for (int32_t j = std::max(1, x); j <= std::min(width, x + 2); ++j)
                    if (cell(i, j) != kToFill) {
                        cell(i, j) = kToFill;
                        ++region;
                    }
        }
    // Front: the ring of image cells around the region.
    for (int32_t i = 1; i <= height; ++i)
        for (int32_t j = 1; j <= width; ++j) {
            if (cell(i, j) != kToFill) continue;
            for (int32_t k = std::max(1, i - 1); k <= std::min(height, i + 1); ++k)
                for (int32_t l = std::max(1, j - 1); l <= std::min(width, j + 1); ++l)
                    if (cell(k, l) == kKnown) {
                        cell(k, l) = kFront;
                        ++front;
                    }
        }
}

FrontQueue::FrontQueue(size_t capacity)
{
    const size_t n = capacity + 2;
    dist_.assign(n, FLT_MAX);
    row_.assign(n, -1);
    col_.assign(n, -1);
    prev_.resize(n);
    next_.resize(n);
    tail_ = static_cast<uint32_t>(n - 1);
    for (uint32_t e = 0; e < n; ++e) {
        prev_[e] = e == 0 ? 0 : e - 1;
        next_[e] = e + 1 < n ? e + 1 : e;
    }
    // Not above any finite distance, so the backward search in push stops at the head.
    dist_[kHead] = -FLT_MAX;
    first_free_ = 1;  // the tail itself when capacity is 0
}

void FrontQueue::unlink(uint32_t e)
{
    next_[prev_[e]] = next_[e];
    prev_[next_[e]] = prev_[e];
}

void FrontQueue::insert_before(uint32_t e, uint32_t at)
{
    prev_[e] = prev_[at];
    next_[e] = at;
    next_[prev_[at]] = e;
    prev_[at] = e;
}

// Takes the first free element, just behind the last queued one, and searches backward for its
// place. The strict comparison stops behind an equal distance. With 2 queued, a push of 1 is
// linked before it, while another 2 stays where it is. A full queue is left unchanged.
bool FrontQueue::push(int32_t row, int32_t col, float distance)
{
    const uint32_t e = first_free_;
    if (e == tail_) return false;
    uint32_t at = e;
    while (dist_[prev_[at]] > distance) at = prev_[at];
    first_free_ = next_[e];
    if (at != e) {
        unlink(e);
        insert_before(e, at);
    }
    row_[e] = row;
    col_[e] = col;
    dist_[e] = distance;
    return true;
}

// The popped element becomes the first free one, so the next push reuses it. On an empty queue row
// and col keep their values.
bool FrontQueue::pop(int32_t &row, int32_t &col)
{
    const uint32_t e = next_[kHead];
    if (e == first_free_) return false;
    row = row_[e];
    col = col_[e];
    unlink(e);
    insert_before(e, first_free_);
    first_free_ = e;
    return true;
}

namespace {

// Writes colours straight into the image, so pixels filled early serve as sources for later ones.
// The image, three interleaved bytes per pixel, and the flags are borrowed and must outlive the
// object. Cells the front has not reached hold a distance of 1e6.
class FastMarching {
public:
    FastMarching(uint8_t *image, int32_t width, int32_t height, int radius, std::vector<uint8_t> &flags)
        : img_(image), w_(width), H_(height + 2), W_(width + 2), r_(radius), flags_(flags),
          dist_(flags.size(), 1e6f)
    {
    }

    // Each cell is queued at most once: front cells at the start, region cells when they leave
    // kToFill. A capacity of region + front therefore suffices, and the results of push are not
    // checked.
    void run(FrontQueue &queue)
    {
        for (int32_t i = 1; i < H_ - 1; ++i)
            for (int32_t j = 1; j < W_ - 1; ++j)
                if (flag(i, j) == kFront) {
                    queue.push(i, j, 0.f);
                    t(i, j) = 0.f;
                }
        int32_t ii, jj;
        while (queue.pop(ii, jj)) {
            flag(ii, jj) = kKnown;
            static constexpr int32_t di[4] = {-1, 0, 1, 0}, dj[4] = {0, -1, 0, 1};
            for (int q = 0; q < 4; ++q) {
                const int32_t i = ii + di[q], j = jj + dj[q];
                // Cells of the image's first row and column are never filled.
                if (i < 2 || i > H_ - 1 || j < 2 || j > W_ - 1 || flag(i, j) != kToFill) continue;
                // Each call pairs a vertical with a horizontal neighbour. The popped cell is one
                // of the four neighbours, so at least one pair rests on a real distance.
                double d = std::min({solve(i - 1, j, i, j + 1), solve(i + 1, j, i, j - 1), solve(i - 1, j, i, j - 1),
                                     solve(i + 1, j, i, j + 1)});
                t(i, j) = static_cast<float>(d);
                // Needs t(i, j) already stored and the flag still kToFill: that state keeps the
                // cell out of its own sums, where its offset of zero would cause a division by
                // zero.
                fill(i, j);
                flag(i, j) = kFront;
                queue.push(i, j, t(i, j));
            }
        }
    }

private:
    uint8_t &flag(int32_t i, int32_t j) { return flags_[static_cast<size_t>(i) * static_cast<size_t>(W_) + static_cast<size_t>(j)]; }
    float &t(int32_t i, int32_t j) { return dist_[static_cast<size_t>(i) * static_cast<size_t>(W_) + static_cast<size_t>(j)]; }
    uint8_t &pixel(int32_t y, int32_t x, int c)
    {
        return img_[(static_cast<size_t>(y) * static_cast<size_t>(w_) + static_cast<size_t>(x)) * 3 + static_cast<size_t>(c)];
    }

    // Arrival distance from a vertical neighbour a and a horizontal one b.
    double solve(int32_t ia, int32_t ja, int32_t ib, int32_t jb)
    {
        const double ta = t(ia, ja), tb = t(ib, jb);
        const bool fa = flag(ia, ja) == kToFill, fb = flag(ib, jb) == kToFill;
        // Solves (T - ta)^2 + (T - tb)^2 = 1 for the larger T: 0 and 0 give sqrt(2) / 2, about
        // 0.71. From a difference of 1 on, the nearer neighbour alone decides: 0 and 1 give 1.
        if (!fa && !fb) {
            const double diff = ta - tb;
            if (std::fabs(diff) >= 1.0) return 1.0 + std::min(ta, tb);
            return (ta + tb + std::sqrt(2.0 - diff * diff)) / 2.0;
        }
        if (!fa) return 1.0 + ta;
        if (!fb) return 1.0 + tb;
        return 1.0 + std::min(ta, tb);
    }

    float gradient(int32_t i0, int32_t j0, int32_t i1, int32_t j1, float here)
    {
        // (i1, j1) is the neighbour on the positive side, (i0, j0) on the negative one.
        const bool pos = flag(i1, j1) != kToFill, neg = flag(i0, j0) != kToFill;
        // Halved because the two cells are two steps apart.
        if (pos && neg) return (t(i1, j1) - t(i0, j0)) * 0.5f;
        if (pos) return t(i1, j1) - here;
        if (neg) return here - t(i0, j0);
        return 0.f;
    }

    // Sums over the cells within the radius that are no longer kToFill. If there are none, as with
    // a radius of 0 or less, v is 0.5 and the pixel becomes black.
    void fill(int32_t i, int32_t j)
    {
        const float ti = t(i, j);
        const float gx = gradient(i, j - 1, i, j + 1, ti);
        const float gy = gradient(i - 1, j, i + 1, j, ti);
        // In 64 bits, so that neither i + r nor r * r overflows for a large radius.
        const int64_t r = r_;
        const int32_t k0 = static_cast<int32_t>(std::max<int64_t>(1, i - r));
        const int32_t k1 = static_cast<int32_t>(std::min<int64_t>(H_ - 2, i + r));
        const int32_t l0 = static_cast<int32_t>(std::max<int64_t>(1, j - r));
        const int32_t l1 = static_cast<int32_t>(std::min<int64_t>(W_ - 2, j + r));
        for (int c = 0; c < 3; ++c) {
            float ia = 0.f, jx = 0.f, jy = 0.f, s = 1e-20f;
            for (int32_t k = k0; k <= k1; ++k) {
                for (int32_t l = l0; l <= l1; ++l) {
                    if (flag(k, l) == kToFill) continue;
                    const int64_t dk = k - i, dl = l - j;
                    if (dk * dk + dl * dl > r * r) continue;
                    const float rx = static_cast<float>(j - l), ry = static_cast<float>(i - k);
                    const float len2 = rx * rx + ry * ry;
                    const float dst = 1.f / (len2 * std::sqrt(len2));
                    const float lev = 1.f / (1.f + std::fabs(t(k, l) - ti));
                    // Favours sources lying along the slope of the arrival distance. A nearly
                    // perpendicular offset gets 1e-6 instead of 0, so it still counts where no
                    // better source exists.
                    float dir = rx * gx + ry * gy;
                    if (std::fabs(dir) <= 0.01f) dir = 1e-6f;
                    const float w = std::fabs(lev * dst * dir);

                    // Cell k is image row k - 1. km moves one row inward at the top and kp at the
                    // bottom, so km - 1 and kp + 1 stay inside the image although the frame cells
                    // beyond count as known. Columns work alike.
                    const int32_t km = k - 1 + (k == 1), kp = k - 1 - (k == H_ - 2);
                    const int32_t lm = l - 1 + (l == 1), lp = l - 1 - (l == W_ - 2);
                    auto I = [&](int32_t y, int32_t x) { return static_cast<float>(pixel(y, x, c)); };
                    float gix = 0.f, giy = 0.f;
                    const bool right = flag(k, l + 1) != kToFill, left = flag(k, l - 1) != kToFill;
                    if (right && left)
                        gix = 2.f * (I(km, lp + 1) - I(km, lm - 1));
                    else if (right)
                        gix = I(km, lp + 1) - I(km, lm);
                    else if (left)
                        gix = I(km, lp) - I(km, lm - 1);
                    const bool below = flag(k + 1, l) != kToFill, above = flag(k - 1, l) != kToFill;
                    if (below && above)
                        giy = 2.f * (I(kp + 1, lm) - I(km - 1, lm));
                    else if (below)
                        giy = I(kp + 1, lm) - I(km, lm);
                    else if (above)
                        giy = I(kp, lm) - I(km - 1, lm);

                    ia += w * I(km, lm);
                    jx -= w * gix * rx;
                    jy -= w * giy * ry;
                    s += w;
                }
            }
            // The gradient sums are divided by their joint length, so they shift the result by at
            // most sqrt(2) grey levels. The tiny constants avoid 0 / 0 in flat surroundings: with
            // 100 all around, v is about 100.5 and the pixel 100.
            const double v = (static_cast<double>(jx) + jy) /
                                 (std::sqrt(static_cast<double>(jx) * jx + static_cast<double>(jy) * jy) + 1e-20) +
                             static_cast<double>(ia) / s + 0.5;
            // Truncated toward zero, then kept in the 8-bit range (a weighted
            // mean near 255 plus a positive gradient term can reach 256).
            pixel(i - 1, j - 1, c) = !(v > 0.0) ? 0 : (v >= 255.0 ? 255 : static_cast<uint8_t>(v));
        }
    }

    uint8_t *img_;
    int32_t w_, H_, W_;
    int r_;
    std::vector<uint8_t> &flags_;
    std::vector<float> dist_;
};

}  // namespace
}  // namespace varelto::img

using namespace varelto::img;

// Returns 1 when done, also when there is nothing to fill, and 0 on refusal. Works in place on
// both arguments: the mask comes back trimmed. The checks come first, so a refused mask stays as
// it was.
extern "C" IMG_API int inpaint(Mat *image, Mat *mask, int radius)
{
    if (!mat_consistent(image) || !mat_consistent(mask)) return 0;
    if (image->channels != 3 || image->depth != 1) return 0;
    if (mask->channels != 1 || mask->depth != 1 || mask->width != image->width || mask->height != image->height)
        return 0;
    const int32_t w = image->width, h = image->height;
    if (int64_t{w} + 2 > kMaxBytes || int64_t{h} + 2 > kMaxBytes) return 0;
    if (w == 0 || h == 0) return 1;

    trim_border_runs(mask->data, w, h);
    // The grid, the queue and the distance map are all allocated before run writes the first
    // pixel, which is why a failure leaves the image intact. The mask has been trimmed by then.
    try {
        std::vector<uint8_t> flags;
        size_t region = 0, front = 0;
        mark_fill_region(mask->data, w, h, flags, region, front);
        if (region + front == 0) return 1;
        FrontQueue queue(region + front);
        FastMarching march(image->data, w, h, radius, flags);
        march.run(queue);
    } catch (const std::bad_alloc &) {
        return 0;  // not enough memory: the image is left as it was
    }
    return 1;
}
