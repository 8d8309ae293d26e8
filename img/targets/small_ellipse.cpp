// Small marks on the outline of a found ellipse: bright arcs of the samples
// along the outline, reported as one or two circles each.
#include "targets/small_ellipse.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "img.h"
#include "targets/thresholds.h"

namespace varelto::img {

// A circle gets 4 pi b samples, two for each pixel of its circumference. The negated comparisons
// also refuse NaN, and the limit of 1e6 keeps the count near 12.6 million at most, well within
// int. Tiny axes whose count is below 1 give 0.
int outline_sample_count(double a, double b)
{
    if (!(a > 0) || !(b > 0) || a > 1e6 || b > 1e6) return 0;
    const double count = (2 * a - 2 * b) * 4 + 2 * b * 6.283185307179586;
    return count >= 1 ? static_cast<int>(count) : 0;
}

// Up to 0.6 radians an arc gives one mark at its middle, half its length in size; above that, two
// marks a quarter in from either end. From s = 10 to e = 30, q is 5 and the marks sit at 15 and
// 25. Sizes count samples, and the modulo brings an index past the last sample back to the start.
int arc_marks(double span, int s, int e, int n, int index[2], int size[2])
{
    if (!(span > 0.2 && span < 1.2)) return 0;
    if (span > 0.6) {
        const int q = (e - s) / 4;
        index[0] = (s + q) % n;
        index[1] = (e - q) % n;
        size[0] = size[1] = q;
        return 2;
    }
    index[0] = ((s + e) / 2) % n;
    size[0] = (e - s) / 2;
    return 1;
}

}  // namespace varelto::img

using namespace varelto::img;

namespace {

constexpr double kTwoPi = 6.283185307179586;

struct Sample {
    int col, row;
    bool inside;  // samples off the image are neither read nor written
    uint8_t value;
};

}  // namespace

// Samples the outline, finds a threshold, marks the samples in the caller's image and turns bright
// arcs into records. On success *out is a malloc'd array that the caller must free; a return of 0
// leaves it null whenever out itself is given. The image may already have been marked when 0 is
// returned.
extern "C" int find_small_ellipse(uint8_t *image, int width, int height, const Ellipse *ellipse, Ellipse **out)
{
    if (!out) return 0;
    *out = nullptr;
    if (!image || !ellipse || width < 1 || height < 1) return 0;
    const double x = ellipse->x, y = ellipse->y, a = ellipse->a, b = ellipse->b, angle = ellipse->angle;
    // The bounds on the centre and the axes keep the casts to int below within range.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(angle) || std::fabs(x) > 1e9 || std::fabs(y) > 1e9)
        return 0;
    const int n = outline_sample_count(a, b);
    if (n < 1) return 0;

    try {
        std::vector<Sample> samples(n);
        std::vector<int32_t> values;
        values.reserve(n);
        const double ca = std::cos(angle), sa = std::sin(angle);
        for (int k = 0; k < n; ++k) {
            const double phi = k * kTwoPi / n;
            const double c = std::cos(phi), s = std::sin(phi);
            // The radius of the ellipse in direction phi. It is cut to whole pixels, as are the
            // offset and the rotated position after it, so neighbouring samples can share a pixel.
            const int r = static_cast<int>(std::sqrt(1 / (c * c / (a * a) + s * s / (b * b))));
            const int u = static_cast<int>(r * c), v = static_cast<int>(r * s);
            const int col = static_cast<int>(u * ca - v * sa + x);
            const int row = static_cast<int>(v * ca + u * sa + y);
            const bool inside = col >= 0 && col < width && row >= 0 && row < height;
            const uint8_t value = inside ? image[static_cast<size_t>(row) * width + col] : 0;
            samples[k] = {col, row, inside, value};
            if (inside) values.push_back(value);
        }
        Ellipse outline{};
        outline.x = x;
        outline.y = y;
        outline.npts = static_cast<int32_t>(values.size());
        outline.values = values.data();
        const int t = outline_otsu_threshold(&outline);

        // Mean over the ellipse of half the size.
        const double cf = a >= b ? std::trunc(std::sqrt(a * a / 4 - b * b / 4)) : 0.0;
        const double f1x = std::trunc(x - cf * ca), f1y = std::trunc(y - cf * sa);
        const double f2x = std::trunc(x + cf * ca), f2y = std::trunc(y + cf * sa);
        int64_t sum = 0, inner = 0;
        for (int row = 0; row < height; ++row)
            for (int col = 0; col < width; ++col) {
                const double d = std::hypot(col - f1x, row - f1y) + std::hypot(col - f2x, row - f2y) - a;
                // Distances to the foci add up to a on the half-size ellipse. Truncation means a
                // pixel counts only if its sum is at least 1 below a.
                if (std::trunc(d) < 0) {
                    sum += image[static_cast<size_t>(row) * width + col];
                    ++inner;
                }
            }
        // With no inner pixel the mean is 0, and the threshold alone decides what is bright.
        const int64_t mean = inner ? sum / inner : 0;
        // Leaving here, before the marking loop, keeps the image unchanged.
        if (t <= 0) return 0;

        std::vector<char> bright(n, 0);
        for (int k = 0; k < n; ++k) {
            if (!samples[k].inside) continue;
            // The value sampled before any marking: a pixel met twice is
            // judged on its own grey both times.
            const uint8_t value = samples[k].value;
            uint8_t &px = image[static_cast<size_t>(samples[k].row) * width + samples[k].col];
            if (value > t && value > 0.6 * double(mean)) {
                bright[k] = 1;
                px = 0;
            } else {
                px = 255;
            }
        }
        // The walk has to start on a dark sample with a bright one after it, so that no arc is cut
        // in two at the start. If all samples are alike there is no such place.
        int k0 = -1;
        for (int k = 0; k < n && k0 < 0; ++k)
            if (!bright[k] && bright[(k + 1) % n]) k0 = k;
        if (k0 < 0) return 0;

        const int cx = width / 2, cy = height / 2;
        const double ratio = a / b;
        auto arc_angle = [&](int k) {
            // The offset from the image centre is turned into the ellipse's axes and its minor
            // part stretched by a / b, which makes a circle of an ellipse about that centre.
            const double dx = samples[k].col - cx, dy = samples[k].row - cy;
            return std::atan2(ratio * (dy * ca - dx * sa), dx * ca + dy * sa);
        };
        std::vector<Ellipse> marks;
        int s = k0;
        for (int step = 0; step < n; ++step) {
            const int j = (k0 + step) % n, next = (j + 1) % n;
            if (!bright[j] && bright[next]) s = j;
            if (bright[j] && !bright[next]) {
                const int e = j < k0 ? j + n : j;
                double span = arc_angle(e % n) - arc_angle(s);
                // atan2 jumps from pi to -pi. An arc from 3.0 to 3.9 ends at -2.38, so the
                // difference of -5.38 becomes 0.9.
                if (span < 0) span += kTwoPi;
                int index[2], size[2];
                const int m = arc_marks(span, s, e, n, index, size);
                for (int i = 0; i < m; ++i) {
                    Ellipse mark{};
                    mark.x = samples[index[i]].col;
                    mark.y = samples[index[i]].row;
                    mark.a = mark.b = size[i];
                    marks.push_back(mark);
                }
            }
        }
        if (marks.empty()) return 0;
        auto *result = static_cast<Ellipse *>(std::malloc(sizeof(Ellipse) * marks.size()));
        if (!result) return 0;
        std::copy(marks.begin(), marks.end(), result);
        *out = result;
        return static_cast<int>(marks.size());
    } catch (const std::bad_alloc &) {
        // No exception may leave a function with C linkage, so an exhausted heap is reported as
        // nothing found.
        return 0;
    }
}
