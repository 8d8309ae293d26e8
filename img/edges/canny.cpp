// Canny edges: Gaussian smoothing, central differences, non-maximum
// suppression along the gradient and hysteresis traced with a ring queue.
#include "edges/canny.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>


#include "edges/ring_queue.h"
#include "large_buffer.h"
#include "img_internal.h"

namespace varelto::img {

namespace {

thread_local int fail_countdown = 0;

// Allocations of the detector pass here, so that a test can make one fail.
// Images of several megabytes are fresh pages on every call (large_buffer).
// Every block is released with free.
void *canny_malloc(size_t bytes)
{
    if (fail_countdown > 0 && --fail_countdown == 0) return nullptr;
    return varelto::large_buffer<unsigned char>(bytes);
}

template <class T>
using Buffer = CBuffer<T>;

template <class T>
Buffer<T> allocate(size_t count)
{
    return Buffer<T>(static_cast<T *>(canny_malloc(count * sizeof(T))));
}

constexpr int kHistogramBins = 32768;

// acc[c] takes the taps j = j0 ... j0 + N - 1 in order: (((acc[c] + s0[c] k0)
// + s1[c] k1) + ...), or starts from s0[c] k0 when first; rows(j) is the row
// that tap j reads. One pass over the row for up to four taps: the sums are
// the same as tap by tap.
template <int N, class Rows>
void add_taps(double *acc, const Rows &rows, int j0, const double *k, size_t count, bool first)
{
    const double *src[N];
    for (int j = 0; j < N; ++j) src[j] = rows(j0 + j);
    k += j0;
    if (first) {
        for (size_t c = 0; c < count; ++c) {
            double v = src[0][c] * k[0];
            for (int j = 1; j < N; ++j) v += src[j][c] * k[j];
            acc[c] = v;
        }
    } else {
        for (size_t c = 0; c < count; ++c) {
            double v = acc[c] + src[0][c] * k[0];
            for (int j = 1; j < N; ++j) v += src[j][c] * k[j];
            acc[c] = v;
        }
    }
}

// The weighted sum of `taps` rows (rows(j), weight k[j]), taken tap by tap
// from the first, into acc (count values).
template <class Rows>
void weighted_sum(double *acc, const Rows &rows, const double *k, int taps, size_t count)
{
    for (int j = 0; j < taps; j += 4) {
        switch (std::min(4, taps - j)) {
        case 1: add_taps<1>(acc, rows, j, k, count, j == 0); break;
        case 2: add_taps<2>(acc, rows, j, k, count, j == 0); break;
        case 3: add_taps<3>(acc, rows, j, k, count, j == 0); break;
        default: add_taps<4>(acc, rows, j, k, count, j == 0); break;
        }
    }
}

}  // namespace

void canny_fail_allocation(int n) { fail_countdown = n; }

int canny_window(double sigma) { return static_cast<int>(1 + 2 * std::ceil(2.5 * sigma)); }

bool canny_smooth(const uint8_t *image, int rows, int cols, double sigma, int16_t *smoothed)
{
    const int window = canny_window(sigma);
    const int centre = window / 2;
    Buffer<double> kernel = allocate<double>(window);
    if (!kernel) return false;
    double sum = 0;
    for (int i = 0; i < window; ++i) {
        const double x = i - centre;
        kernel[i] = std::pow(2.71828, -0.5 * x * x / (sigma * sigma)) / (std::sqrt(6.2831853) * sigma);
        sum += kernel[i];
    }
    for (int i = 0; i < window; ++i) kernel[i] /= sum;

    // The row pass is kept for the window's rows only: row r of it lives in
    // slot r % window while the column pass needs it.
    Buffer<double> across = allocate<double>(static_cast<size_t>(window) * cols);
    if (!across) return false;
    // dot holds a row of the image as doubles during the row pass (each
    // grey value converted once) and the column pass's sums afterwards.
    Buffer<double> dot = allocate<double>(static_cast<size_t>(cols));
    if (!dot) return false;
    // Each value is the kernel-weighted sum over the taps inside the image,
    // taken in tap order, divided by the weights of those taps. Pixels whose
    // window lies wholly inside share one weight; their sums run over a whole
    // row, a few taps per pass, which the compiler vectorises.
    double full = 0;
    for (int i = 0; i < window; ++i) full += kernel[i];
    const int inner_begin = std::min(centre, cols), inner_end = std::max(inner_begin, cols - centre);
    auto row_pass = [&](int r) {
        const uint8_t *in = image + static_cast<size_t>(r) * cols;
        double *out = across.get() + static_cast<size_t>(r % window) * cols;
        auto edge_pixel = [&](int c) {
            double sum = 0, weight = 0;
            const int lo = std::max(-centre, -c), hi = std::min(centre, cols - 1 - c);
            for (int t = lo; t <= hi; ++t) {
                sum += in[c + t] * kernel[centre + t];
                weight += kernel[centre + t];
            }
            out[c] = sum / weight;
        };
        for (int c = 0; c < inner_begin; ++c) edge_pixel(c);
        for (int c = inner_end; c < cols; ++c) edge_pixel(c);
        if (inner_end > inner_begin) {
            double *grey = dot.get();
            for (int c = 0; c < cols; ++c) grey[c] = in[c];
            // Tap j of pixel c = inner_begin + i (inner_begin is the centre
            // here) reads grey[i + j].
            weighted_sum(out + inner_begin, [grey](int j) { return grey + j; }, kernel.get(), window,
                         static_cast<size_t>(inner_end - inner_begin));
            for (int c = inner_begin; c < inner_end; ++c) out[c] /= full;
        }
    };
    int done = 0;  // rows of the row pass computed so far
    for (int r = 0; r < rows; ++r) {
        const int lo = std::max(-centre, -r), hi = std::min(centre, rows - 1 - r);
        while (done <= r + hi) row_pass(done++);
        double weight = 0;
        for (int t = lo; t <= hi; ++t) weight += kernel[centre + t];
        const double *ring = across.get();
        auto row_of_tap = [=](int j) { return ring + static_cast<size_t>((r + lo + j) % window) * cols; };
        weighted_sum(dot.get(), row_of_tap, kernel.get() + centre + lo, hi - lo + 1, static_cast<size_t>(cols));
        int16_t *out = smoothed + static_cast<size_t>(r) * cols;
        for (int c = 0; c < cols; ++c) out[c] = static_cast<int16_t>(dot[c] * 90.0 / weight + 0.5);
    }
    return true;
}

void canny_derivatives(const int16_t *s, int rows, int cols, int16_t *dx, int16_t *dy)
{
    for (int r = 0; r < rows; ++r) {
        const size_t p = static_cast<size_t>(r) * cols;
        dx[p] = static_cast<int16_t>(s[p + 1] - s[p]);
        for (int c = 1; c < cols - 1; ++c) dx[p + c] = static_cast<int16_t>(s[p + c + 1] - s[p + c - 1]);
        dx[p + cols - 1] = static_cast<int16_t>(s[p + cols - 1] - s[p + cols - 2]);
    }
    const size_t w = static_cast<size_t>(cols);
    for (int r = 0; r < rows; ++r) {
        const int16_t *above = s + static_cast<size_t>(r > 0 ? r - 1 : r) * w;
        const int16_t *below = s + static_cast<size_t>(r < rows - 1 ? r + 1 : r) * w;
        int16_t *out = dy + static_cast<size_t>(r) * w;
        for (size_t c = 0; c < w; ++c) out[c] = static_cast<int16_t>(below[c] - above[c]);
    }
}

void canny_magnitude(const int16_t *dx, const int16_t *dy, int rows, int cols, int16_t *magnitude)
{
    const size_t n = static_cast<size_t>(rows) * cols;
    for (size_t i = 0; i < n; ++i) {
        const int32_t sx = int32_t(dx[i]) * dx[i], sy = int32_t(dy[i]) * dy[i];
        magnitude[i] = static_cast<int16_t>(0.5 + std::sqrt(double(sx) + double(sy)));
    }
}

namespace {

// The pixel is a candidate when neither interpolated difference is positive
// and the second is not zero. Each difference is (a xp + b yp) with xp =
// -gx / m, yp = gy / m: its sign is that of the integer -a gx + b gy, and
// where that integer is not zero the rounding of the double products (below
// 1e-10 for these ranges) cannot change the sign, since |(-a gx + b gy) / m|
// is at least 1 / 32768. Only an exact zero leaves the outcome to rounding;
// then the differences are formed in double precision as the rule states.
inline bool suppression_candidate(int a1, int b1, int a2, int b2, int gx, int gy, int m)
{
    const int64_t e1 = -int64_t(a1) * gx + int64_t(b1) * gy;
    const int64_t e2 = -int64_t(a2) * gx + int64_t(b2) * gy;
    if (m > 0 && e1 != 0 && e2 != 0) return e1 < 0 && e2 < 0;
    const double xp = -gx / double(m), yp = gy / double(m);
    const double d1 = double(a1) * xp + double(b1) * yp;
    const double d2 = double(a2) * xp + double(b2) * yp;
    return d1 <= 0 && d2 <= 0 && d2 != 0;
}

// The eight cases of the gradient direction, each as the neighbour offsets
// (p, q) of the four factors z(p) - z(q) in the order xp, yp of the first
// difference, then xp, yp of the second; z(0) is m. Case bits: 4 gx < 0,
// 2 gy < 0, 1 the gradient nearer the column axis.
struct SuppressionCases {
    ptrdiff_t offsets[8][8];
    explicit SuppressionCases(ptrdiff_t W)
        : offsets{
              {0, -1, -W - 1, -1, 0, 1, W + 1, 1},  // gx >= 0, gy >= 0, gx >= gy
              {-W, -W - 1, -W, 0, W, W + 1, W, 0},  // gx >= 0, gy >= 0, gx < gy
              {0, -1, -1, W - 1, 0, 1, 1, -W + 1},  // gx >= 0, gy < 0, gx >= -gy
              {W, W - 1, 0, W, -W, -W + 1, 0, -W},  // gx >= 0, gy < 0, gx < -gy
              {1, 0, -W + 1, 1, -1, 0, W - 1, -1},  // gx < 0, gy >= 0, -gx >= gy
              {-W + 1, -W, -W, 0, W - 1, W, W, 0},  // gx < 0, gy >= 0, -gx < gy
              {1, 0, 1, W + 1, -1, 0, -1, -W - 1},  // gx < 0, gy < 0, -gx > -gy
              {W + 1, W, 0, W, -W - 1, -W, 0, -W},  // gx < 0, gy < 0, -gx <= -gy
          }
    {
    }

    // The rule for one pixel of nonzero magnitude; z points at it.
    bool candidate(const int16_t *z, int gx, int gy) const
    {
        const int ax = gx < 0 ? -gx : gx, ay = gy < 0 ? -gy : gy;
        const int x_negative = gx < 0, y_negative = gy < 0;
        // Bitwise, not short-circuit: a branch here is mispredicted on noise.
        const int steep = (ax < ay) | (x_negative & y_negative & (ax == ay));
        const ptrdiff_t *o = offsets[x_negative * 4 + y_negative * 2 + steep];
        return suppression_candidate(z[o[0]] - z[o[1]], z[o[2]] - z[o[3]], z[o[4]] - z[o[5]], z[o[6]] - z[o[7]], gx,
                                     gy, z[0]);
    }
};

// Marks a pixel whose differences cancel exactly for the rule in full.
constexpr uint8_t kSuppressionTie = 1;

// a where mask is all ones, b where it is zero.
inline int pick(int mask, int a, int b) { return (a & mask) | (b & ~mask); }

// One row of the rule without branches, for magnitudes that are not
// negative. Every case has the same form: with P the neighbour on the axis
// nearer the gradient, Q the diagonal neighbour on the same side, P' and Q'
// their mirrors through the pixel, and (G, H) = (|gx|, |gy|) when the
// gradient is nearer the row axis, else (|gy|, |gx|), the integers of both
// differences are (Q - P) H - (m - P) G and (Q' - P') H - (m - P') G. All
// terms stay below 2^31 in magnitude. Where either is zero the pixel is
// marked for the full rule.
void suppress_row(const int16_t *z, const int16_t *up, const int16_t *down, const int16_t *dx, const int16_t *dy,
                  int begin, int end, uint8_t *out)
{
    // Selections by masks, so that the compiler vectorises the loop.
    for (int c = begin; c < end; ++c) {
        const int m = z[c], gx = dx[c], gy = dy[c];
        const int ax = std::abs(gx), ay = std::abs(gy);
        const int left = -int(gx >= 0), above = -int(gy >= 0);
        const int steep = -int((ax < ay) | ((gx < 0) & (gy < 0) & (ax == ay)));
        const int zl = z[c - 1], zr = z[c + 1], zu = up[c], zd = down[c];
        const int zul = up[c - 1], zur = up[c + 1], zdl = down[c - 1], zdr = down[c + 1];
        const int q1 = pick(above, pick(left, zul, zur), pick(left, zdl, zdr));
        const int q2 = pick(above, pick(left, zdr, zdl), pick(left, zur, zul));
        const int p1 = pick(steep, pick(above, zu, zd), pick(left, zl, zr));
        const int p2 = pick(steep, pick(above, zd, zu), pick(left, zr, zl));
        const int g = pick(steep, ay, ax), h = pick(steep, ax, ay);
        const int e1 = (q1 - p1) * h - (m - p1) * g;
        const int e2 = (q2 - p2) * h - (m - p2) * g;
        const int decided = pick(-int((e1 < 0) & (e2 < 0)), kCandidate, kNoEdge);
        const int value = pick(-int((e1 == 0) | (e2 == 0)), kSuppressionTie, decided);
        out[c] = static_cast<uint8_t>(pick(-int(m == 0), kNoEdge, value));
    }
}

}  // namespace

void canny_suppress(const int16_t *mag, const int16_t *dx, const int16_t *dy, int rows, int cols, uint8_t *map)
{
    const ptrdiff_t W = cols;
    const SuppressionCases cases(W);
    const size_t n = static_cast<size_t>(rows) * cols;
    const bool none_negative = *std::min_element(mag, mag + n) >= 0;
    for (int r = 0; r < rows; ++r) {
        uint8_t *row = map + r * W;
        if (r == 0 || r >= rows - 2 || cols < 4) {
            std::memset(row, 0, static_cast<size_t>(cols));
            continue;
        }
        row[0] = row[cols - 2] = row[cols - 1] = 0;
        const int16_t *z = mag + r * W;
        if (none_negative) {
            suppress_row(z, z - W, z + W, dx + r * W, dy + r * W, 1, cols - 2, row);
            for (int c = 1; c < cols - 2; ++c)
                if (row[c] == kSuppressionTie)
                    row[c] = cases.candidate(z + c, dx[r * W + c], dy[r * W + c]) ? kCandidate : kNoEdge;
            continue;
        }
        for (int c = 1; c < cols - 2; ++c) {
            if (z[c] == 0) {
                row[c] = kNoEdge;
                continue;
            }
            row[c] = cases.candidate(z + c, dx[r * W + c], dy[r * W + c]) ? kCandidate : kNoEdge;
        }
    }
}

namespace {

// A candidate at or above the high threshold while the seeds are scanned.
constexpr uint8_t kStrong = 64;

// Follows candidates from a strong pixel with the queue q (empty again at the
// end). Every candidate left at this point is above the low threshold or
// strong itself (a seed in any case), so the test is on the map alone. A push
// that fails (or a missing queue) leaves that pixel an edge without following
// it further.
void canny_trace(uint8_t *edge, ptrdiff_t seed, ptrdiff_t W, ring_queue *q)
{
    if (!q || ring_queue_push(q, 0) != 0) return;
    const ptrdiff_t offsets[8] = {1, -W + 1, -W, -W - 1, -1, W - 1, W, W + 1};
    uint64_t v;
    while (ring_queue_pop(q, &v) == 0) {
        const ptrdiff_t p = seed + static_cast<ptrdiff_t>(static_cast<int64_t>(v));
        for (ptrdiff_t d : offsets) {
            const ptrdiff_t n = p + d;
            if (edge[n] == kCandidate || edge[n] == kStrong) {
                edge[n] = kEdge;
                ring_queue_push(q, static_cast<uint64_t>(static_cast<int64_t>(n - seed)));
            }
        }
    }
}

struct QueueDeleter {
    void operator()(ring_queue *q) const { ring_queue_free(q); }
};

}  // namespace

void canny_hysteresis(const int16_t *mag, const uint8_t *map, int rows, int cols, double low_fraction,
                      double high_fraction, uint8_t *edge, int *high_threshold, int *low_threshold)
{
    const size_t n = static_cast<size_t>(rows) * cols, W = static_cast<size_t>(cols);
    // Candidates inside the frame keep 128 (the frame is 255, so tracing
    // never leaves the image) and are counted by magnitude. map may be edge.
    // Pixels that are not counted go to spare bins past the end, several so
    // that their increments do not wait on one another.
    constexpr int kSpare = 4;
    std::vector<int64_t> hist(kHistogramBins + kSpare, 0);
    for (size_t r = 0; r < static_cast<size_t>(rows); ++r) {
        const uint8_t *in = map + r * W;
        uint8_t *out = edge + r * W;
        const int16_t *m = mag + r * W;
        if (r == 0 || r + 1 == static_cast<size_t>(rows)) {
            std::memset(out, kNoEdge, W);
            continue;
        }
        out[0] = kNoEdge;
        for (size_t c = 1; c + 1 < W; ++c) out[c] = in[c] == kCandidate ? kCandidate : kNoEdge;
        for (size_t c = 1; c + 1 < W; ++c) {
            // The bin by masks: a branch here is mispredicted on noisy images.
            const size_t value = static_cast<size_t>(m[c]);
            const size_t keep = size_t(0) - size_t((out[c] == kCandidate) & (m[c] >= 0));
            ++hist[(value & keep) | ((kHistogramBins + (c & (kSpare - 1))) & ~keep)];
        }
        if (W > 1) out[W - 1] = kNoEdge;
    }
    int64_t total = 0;
    int top = 0;
    for (int b = 1; b < kHistogramBins; ++b) {
        total += hist[b];
        if (hist[b] != 0) top = b;
    }
    const int64_t wanted = static_cast<int64_t>(total * high_fraction + 0.5);
    int r = 1;
    int64_t count = hist[1];
    while (r < top - 1 && count < wanted) count += hist[++r];
    const int high = r;
    const int low = static_cast<int>(r * low_fraction + 0.5);
    if (high_threshold) *high_threshold = high;
    if (low_threshold) *low_threshold = low;

    // Candidates that are neither seeds nor above the low threshold can never
    // become edges; the seeds are marked so that the scan finds them by value.
    // (A seed reached by a trace before the scan comes to it ends as an edge
    // with its neighbours followed, as it would from the scan.)
    for (size_t i = 0; i < n; ++i) {
        const int m = mag[i];
        const uint8_t kept = m >= high ? kStrong : m > low ? kCandidate : kNoEdge;
        edge[i] = edge[i] == kCandidate ? kept : edge[i];
    }

    // One queue serves every seed: each trace leaves it empty.
    std::unique_ptr<ring_queue, QueueDeleter> queue;
    bool queue_tried = false;
    for (uint8_t *p = edge, *end = edge + n;
         (p = static_cast<uint8_t *>(std::memchr(p, kStrong, static_cast<size_t>(end - p)))) != nullptr; ++p) {
        *p = kEdge;
        if (!queue_tried) {
            ring_queue *q = nullptr;
            if (ring_queue_new(&q) == 0) queue.reset(q);
            queue_tried = true;
        }
        canny_trace(edge, p - edge, cols, queue.get());
    }
    for (size_t i = 0; i < n; ++i) edge[i] = edge[i] == kEdge ? kEdge : kNoEdge;
}

}  // namespace varelto::img

using namespace varelto::img;

extern "C" int canny(const uint8_t *image, int32_t rows, int32_t cols, uint8_t *edge, double sigma,
                     double low_fraction, double high_fraction, int16_t **dx_out, int16_t **dy_out)
{
    if (!edge || rows < 1 || cols < 1) return 0;
    const size_t n = static_cast<size_t>(rows) * cols;
    // A refusal leaves no edge: the map is all 255.
    auto refuse = [&] {
        std::memset(edge, kNoEdge, n);
        return 0;
    };
    if (!image || rows < 2 || cols < 2 || !(sigma > 0) || sigma > 1e6) return refuse();
    if (!(low_fraction >= 0 && low_fraction <= 1) || !(high_fraction >= 0 && high_fraction <= 1)) return refuse();

    Buffer<int16_t> smoothed = allocate<int16_t>(n);
    if (!smoothed || !canny_smooth(image, rows, cols, sigma, smoothed.get())) return refuse();
    Buffer<int16_t> dx = allocate<int16_t>(n);
    if (!dx) return refuse();
    Buffer<int16_t> dy = allocate<int16_t>(n);
    if (!dy) return refuse();
    canny_derivatives(smoothed.get(), rows, cols, dx.get(), dy.get());
    smoothed.reset();
    Buffer<int16_t> magnitude = allocate<int16_t>(n);
    if (!magnitude) return refuse();
    canny_magnitude(dx.get(), dy.get(), rows, cols, magnitude.get());
    Buffer<uint8_t> map = allocate<uint8_t>(n);
    if (!map) return refuse();
    canny_suppress(magnitude.get(), dx.get(), dy.get(), rows, cols, map.get());
    try {
        canny_hysteresis(magnitude.get(), map.get(), rows, cols, low_fraction, high_fraction, edge);
    } catch (const std::bad_alloc &) {  // the magnitude histogram
        return refuse();
    }
    if (dx_out) *dx_out = dx.release();
    if (dy_out) *dy_out = dy.release();
    return 1;
}
