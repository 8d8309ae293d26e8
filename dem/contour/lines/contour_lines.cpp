// Post-processing of the lines of one contour tile, level by level: joins
// of a line's end to the nearest start, thinning (radial distance, then
// Douglas-Peucker) and smoothing by a local Gaussian fit.

#include <cmath>
#include <cstring>
#include <vector>

#include "dem.h"

namespace {

// Squared distances are used throughout, so thresholds and tolerances are squared once by the
// callers and no root is taken.
double dist2(double ax, double ay, double bx, double by)
{
    const double dx = ax - bx, dy = ay - by;
    return dx * dx + dy * dy;
}

// Appends the points of b after its first to a; false when memory runs out.
bool append_tail(contour_item_t &a, const contour_item_t &b)
{
    // The first point of b is dropped as the joint: 3 points and 4 points make 6. b must hold at
    // least one point, which contour_merge ensures.
    const int need = a.npoint + b.npoint - 1;
    if (need > a.capacity) {
        auto *x = static_cast<double *>(safe_realloc(a.x, sizeof(double) * static_cast<uint64_t>(need)));
        if (!x) return false;
        // Stored at once, as the old block may be gone. The capacity rises only after both arrays
        // have grown, so a failure on y leaves it true for both.
        a.x = x;
        auto *y = static_cast<double *>(safe_realloc(a.y, sizeof(double) * static_cast<uint64_t>(need)));
        if (!y) return false;
        a.y = y;
        a.capacity = need;
    }
    std::memcpy(a.x + a.npoint, b.x + 1, sizeof(double) * size_t(b.npoint - 1));
    std::memcpy(a.y + a.npoint, b.y + 1, sizeof(double) * size_t(b.npoint - 1));
    a.npoint = need;
    return true;
}

// Squared distance of p to the segment a-b.
double segment_dist2(double px, double py, double ax, double ay, double bx, double by)
{
    const double dx = bx - ax, dy = by - ay;
    const double len2 = dx * dx + dy * dy;
    // Happens when a span starts and ends on the same point, as in a closed ring; the division
    // below would be 0 / 0.
    if (len2 == 0) return dist2(px, py, ax, ay);
    const double t = ((px - ax) * dx + (py - ay) * dy) / len2;
    if (t <= 0) return dist2(px, py, ax, ay);
    if (t >= 1) return dist2(px, py, bx, by);
    return dist2(px, py, ax + t * dx, ay + t * dy);
}

// T is the squared tolerance. keep is scratch space passed in so that its memory is reused from
// line to line.
void simplify_line(contour_item_t &line, double T, std::vector<unsigned char> &keep)
{
    const int n = line.npoint;
    if (n < 2) return;
    double *x = line.x, *y = line.y;
    // Radial pass, in place.
    int m = 1, last_kept = 0;
    // Measured from the last kept point, not the previous one, so slow drift adds up until a point
    // is kept. m never exceeds i, so no unread point is overwritten. With T = 0 every point
    // passes, duplicates too.
    for (int i = 1; i < n; ++i)
        if (dist2(x[i], y[i], x[m - 1], y[m - 1]) >= T) {
            x[m] = x[i];
            y[m] = y[i];
            ++m;
            last_kept = i;
        }
    // The end of the line must survive even when it is close to the last kept point. There is
    // room, since at least that one point was dropped.
    if (last_kept != n - 1) {
        x[m] = x[n - 1];
        y[m] = y[n - 1];
        ++m;
    }
    // Douglas-Peucker over the m points, spans on an explicit stack.
    keep.assign(size_t(m), 0);
    keep[0] = keep[size_t(m - 1)] = 1;
    std::vector<std::pair<int, int>> spans{{0, m - 1}};
    while (!spans.empty()) {
        auto [first, last] = spans.back();
        spans.pop_back();
        while (last - first > 1) {
            double best = -1;
            int at = -1;
            for (int i = first + 1; i < last; ++i) {
                const double d = segment_dist2(x[i], y[i], x[first], y[first], x[last], y[last]);
                if (d > best) best = d, at = i;
            }
            // Strict, so a tolerance of 0 still drops points exactly on the chord. It also stops
            // when no distance compared greater and at is still -1.
            if (!(best > T)) break;
            keep[size_t(at)] = 1;
            spans.push_back({at, last});  // continued after the span before it
            last = at;
        }
    }
    int k = 0;
    for (int i = 0; i < m; ++i)
        if (keep[size_t(i)]) {
            x[k] = x[i];
            y[k] = y[i];
            ++k;
        }
    line.npoint = k;
}

// Borrowed pointers to the 11 points around the one being smoothed.
struct GaussWindow {
    const double *x, *y;
    double error;
};

int gauss_residuals(int m, int, double *p, double *dy, double **, void *data)
{
    const auto *w = static_cast<const GaussWindow *>(data);
    for (int k = 0; k < m; ++k) {
        const double u = w->x[k] - p[2];
        // The error divides all residuals alike, which scales the sum of squares but does not move
        // its minimum.
        dy[k] = (w->y[k] - (p[0] + p[1] * std::exp(-u * u / (2 * p[3] * p[3])))) / w->error;
    }
    return 0;
}

}  // namespace

extern "C" {

int contour_merge(contour_tile_t *tile, double threshold)
{
    if (!tile) return 0;
    const double limit = threshold * threshold;
    for (int l = 0; l < tile->nlevel; ++l) {
        contour_level_t &level = tile->levels[l];
        for (int j = 0; j < level.nitem; ++j) {
            // Keeps extending line j from its new end until no start is near enough. Each join
            // removes a line, so the loop ends.
            for (;;) {
                // Taken anew on each round, because the memmove below may have shifted the line.
                contour_item_t &a = level.items[j];
                if (a.npoint < 1) break;
                const double ex = a.x[a.npoint - 1], ey = a.y[a.npoint - 1];
                int best = -1;
                double bestd = 0;
                for (int k = 0; k < level.nitem; ++k) {
                    // Skipping j itself keeps a closed ring from being joined to its own start.
                    if (k == j || level.items[k].npoint < 1) continue;
                    const double d = dist2(ex, ey, level.items[k].x[0], level.items[k].y[0]);
                    if (best < 0 || d < bestd) best = k, bestd = d;
                }
                if (best < 0 || bestd > limit) break;
                contour_item_t &b = level.items[best];
                if (!append_tail(a, b)) break;
                safe_free(b.x);
                safe_free(b.y);
                std::memmove(level.items + best, level.items + best + 1,
                             sizeof(contour_item_t) * size_t(level.nitem - best - 1));
                --level.nitem;
                // The last slot still holds pointers that were moved down or freed; clearing it
                // prevents a second free.
                level.items[level.nitem] = contour_item_t{};
                if (best < j) --j;
            }
        }
    }
    return tile->nlevel;
}

void contour_simpilify(contour_tile_t *tile, double tolerance)
{
    if (!tile) return;
    const double T = tolerance * tolerance;
    std::vector<unsigned char> keep;
    for (int l = 0; l < tile->nlevel; ++l)
        for (int j = 0; j < tile->levels[l].nitem; ++j) simplify_line(tile->levels[l].items[j], T, keep);
}

contour_tile_t *contour_smooth(contour_tile_t *tile, double error)
{
    if (!tile) return tile;
    // Results are collected here, so each window reads the original y and not values already
    // smoothed.
    std::vector<double> out;
    for (int l = 0; l < tile->nlevel; ++l)
        for (int j = 0; j < tile->levels[l].nitem; ++j) {
            contour_item_t &line = tile->levels[l].items[j];
            const int n = line.npoint;
            // Shorter lines hold no full window and stay as they are.
            if (n < 11) continue;
            out.assign(line.y, line.y + n);
            mpfit_param_t pars[4] = {};
            // Offset and centre are held at the point itself; only amplitude and width are fitted.
            pars[0].fixed = 1;
            pars[2].fixed = 1;
            // Keeps i - 5 and i + 5 inside the line: with n = 11 only i = 5 is fitted.
            for (int i = 5; i <= n - 6; ++i) {
                GaussWindow w{line.x + i - 5, line.y + i - 5, error};
                double p[4] = {line.y[i], 1.0, line.x[i], 1.0};
                // The curve at its own centre is offset plus amplitude, hence y + p[1]. A failed
                // or non-finite fit leaves the point unchanged.
                if (mpfit(gauss_residuals, 11, 4, p, pars, nullptr, &w, nullptr) > 0 && std::isfinite(p[1]))
                    out[size_t(i)] = line.y[i] + p[1];
            }
            std::memcpy(line.y, out.data(), sizeof(double) * size_t(n));
        }
    return tile;
}

}  // extern "C"
