// Elliptical targets: dark regions under a local threshold, their traced
// outlines, each outline point moved onto the gradient ridge and an ellipse
// fitted to them.
#include "targets/ellipse_finder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "img.h"
#include "img_internal.h"
#include "targets/thresholds.h"

namespace varelto::img {

namespace {

// Column and row steps of the eight tracing directions, clockwise on the
// screen from up-right.
constexpr int kStepX[8] = {1, 1, 1, 0, -1, -1, -1, 0};
// Rows grow downwards. The opposite of direction d is (d + 4) % 8, which the tracer's turning rule
// depends on, so both tables must keep this order.
constexpr int kStepY[8] = {-1, 0, 1, 1, 1, 0, -1, -1};

// A growing list of int32 in the C heap, handed over as an outline's `pts`.
struct PixelList {
    // There is no destructor: the buffer must either pass to a record's `pts` or be freed by the
    // code that filled the list.
    int32_t *data = nullptr;
    int32_t size = 0, capacity = 0;

    bool push(int32_t v)
    {
        if (size == capacity) {
            const int32_t grown = capacity ? capacity * 2 : 16;
            // A failed realloc leaves the old block in place, so `data` is replaced only on
            // success and the caller can still free it.
            auto *p = static_cast<int32_t *>(std::realloc(data, sizeof(int32_t) * grown));
            if (!p) return false;
            data = p;
            capacity = grown;
        }
        data[size++] = v;
        return true;
    }
};

void free_records(Ellipse *records, int count)
{
    for (int i = 0; records && i < count; ++i) std::free(records[i].pts);
    std::free(records);
}

// Keeps the outlines of plausible size and shape whose refined points fit an
// ellipse well enough, at the front of `records`; frees the others' points.
int select_ellipses(int width, int height, const int32_t *lab, const uint16_t *magnitude, Ellipse *records,
                    int outlines, int min_count, int max_rms)
{
    // These allocations, like the growth of `points`, come before any record is moved or freed, so
    // after a bad_alloc the caller can still release the whole array.
    std::vector<double> sum_x(outlines, 0.0), sum_y(outlines, 0.0);
    std::vector<char> accepted(outlines, 0);
    for (int y = 1; y <= height - 2; ++y)
        for (int x = 1; x <= width - 2; ++x) {
            // Outline i carries label i + 2, so smaller values belong to no record.
            const int32_t L = lab[static_cast<size_t>(y) * width + x];
            if (L < 2) continue;
            Ellipse &e = records[L - 2];
            sum_x[L - 2] += x;
            sum_y[L - 2] += y;
            ++e.count;
        }

    std::vector<double> points;
    for (int i = 0; i < outlines; ++i) {
        Ellipse &e = records[i];
        if (e.count <= 0 || e.npts < 1 || e.count < min_count) continue;
        e.x = std::clamp(sum_x[i] / e.count, 0.0, double(width - 1));
        e.y = std::clamp(sum_y[i] / e.count, 0.0, double(height - 1));
        if (!outline_plausible(e.pts, e.npts, width, height)) continue;
        points.resize(std::max(points.size(), 2 * static_cast<size_t>(e.npts)));
        // Points are stored as row * width + column: with width 640, 1290 is column 10 of row 2.
        for (int k = 0; k < e.npts; ++k)
            refine_edge_point(width, height, magnitude, e.pts[k] % width, e.pts[k] / width, &points[2 * k]);
        OvalFit fit;
        // Written as !(v >= 0) so that a NaN centre is refused too, which v < 0 would let through.
        if (!oval_fit(e.npts, points.data(), &fit) || !(fit.x0 >= 0) || !(fit.y0 >= 0)) continue;
        e.x = fit.x0;
        e.y = fit.y0;
        e.a = fit.a;
        e.b = fit.b;
        e.angle = fit.angle;
        e.rms = fit.rms;
        accepted[i] = fit_accepted(fit.rms, max_rms);
    }
    // Compaction in place: `kept` never passes i, so no record is overwritten before it has been
    // examined. Keep allocations out of this part, since the caller's cleanup expects each points
    // buffer to have one owner.
    int kept = 0;
    for (int i = 0; i < outlines; ++i) {
        if (accepted[i]) {
            records[kept++] = records[i];
        } else {
            std::free(records[i].pts);
            records[i].pts = nullptr;
        }
    }
    // Moved records leave their old copies behind. Blanking the tail keeps a points buffer from
    // being reachable through two records.
    for (int i = kept; i < outlines; ++i) records[i] = Ellipse{};
    return kept;
}

}  // namespace

// Tests the bounding box of the points: it must stay 3 pixels clear of every image edge and be
// less than ten times longer one way than the other. A box of one row is refused before the
// division. Needs at least one point, which select_ellipses checks beforehand.
bool outline_plausible(const int32_t *pts, int npts, int width, int height)
{
    int min_x = width, max_x = -1, min_y = height, max_y = -1;
    for (int k = 0; k < npts; ++k) {
        const int px = pts[k] % width, py = pts[k] / width;
        min_x = std::min(min_x, px);
        max_x = std::max(max_x, px);
        min_y = std::min(min_y, py);
        max_y = std::max(max_y, py);
    }
    if (min_x < 3 || min_y < 3 || max_x >= width - 3 || max_y >= height - 3 || max_y == min_y) return false;
    const double ratio = double(max_x - min_x) / double(max_y - min_y);
    return ratio > 0.1 && ratio < 10;
}

// The limit is exclusive: an rms equal to max_rms is refused, and so is NaN, since the comparison
// is then false.
bool fit_accepted(double rms, int max_rms)
{
    if (double(max_rms) > rms) return true;
    std::printf("rms=%.2f\n", rms);
    return false;
}

// Marks the boundary pixels of the non-zero regions with 1, then walks from each unvisited one,
// keeping the walks that get back to their start. On success `map` holds the outline labels and
// the caller owns the records and their points; -1 means memory ran out, with `map` and `*out`
// untouched.
int trace_contours(int width, int height, int32_t *map, Ellipse **out)
{
    const size_t n = static_cast<size_t>(width) * height;
    CBuffer<int32_t> labels = c_alloc<int32_t>(n, true);
    if (!labels) return -1;
    int32_t *lab = labels.get();
    Ellipse *records = nullptr;
    int count = 0, capacity = 0;
    if (width > 2 && height > 2) {
        const ptrdiff_t W = width;
        for (int y = 1; y <= height - 2; ++y)
            for (int x = 1; x <= width - 2; ++x) {
                const ptrdiff_t p = y * W + x;
                // A region pixel counts as boundary when one of its four direct neighbours is
                // background: a solid 3 x 3 block marks eight pixels, not its centre. The image's
                // outermost pixels are not marked, so the tracer can read all eight neighbours
                // without bounds checks.
                if (map[p] != 0 && (map[p - 1] == 0 || map[p + 1] == 0 || map[p - W] == 0 || map[p + W] == 0))
                    lab[p] = 1;
            }
        ptrdiff_t offset[8];
        for (int d = 0; d < 8; ++d) offset[d] = kStepY[d] * W + kStepX[d];

        for (int y = 1; y <= height - 2; ++y)
            for (int x = 1; x <= width - 2; ++x) {
                const ptrdiff_t start = y * W + x;
                if (lab[start] != 1) continue;
                // A dropped outline leaves `count` alone and has had all its pixels cleared, so
                // its label can be used again and labels stay in step with record indices.
                const int32_t label = 2 + count;
                PixelList pts;
                bool ok = pts.push(static_cast<int32_t>(start));
                lab[start] = label;
                ptrdiff_t cur = start;
                int d = 0;
                bool kept = false;
                while (ok) {
                    // Step: the first neighbour from direction d on that is
                    // unvisited or carries this outline's label decides.
                    int found = -1;
                    for (int k = 0; k < 8; ++k) {
                        const int dir = (d + k) % 8;
                        const int32_t v = lab[cur + offset[dir]];
                        if (v == 1 || v == label) {
                            found = dir;
                            break;
                        }
                    }
                    if (found >= 0 && lab[cur + offset[found]] == 1) {
                        cur += offset[found];
                        lab[cur] = label;
                        ok = pts.push(static_cast<int32_t>(cur));
                        // found + 4 points back to the pixel just left, so + 5 begins one past it
                        // and examines it last. After a step right (1) the search begins at
                        // up-left (6).
                        d = (found + 5) % 8;
                        continue;
                    }
                    // Only meeting the start closes the outline; touching another of its own
                    // pixels leads to the backtracking below. Two adjacent pixels already close,
                    // while a lone pixel finds no neighbour and is dropped.
                    if (found >= 0 && cur + offset[found] == start) {
                        kept = true;
                        break;
                    }
                    // Backtrack: go on from the last pixel that still has an
                    // unvisited neighbour, clearing the dead end behind.
                    bool moved = false;
                    while (!moved) {
                        for (int dir = 0; dir < 8; ++dir) {
                            if (lab[cur + offset[dir]] == 1) {
                                cur += offset[dir];
                                lab[cur] = label;
                                ok = pts.push(static_cast<int32_t>(cur));
                                d = (dir + 5) % 8;
                                moved = true;
                                break;
                            }
                        }
                        if (moved) break;
                        // Label and list entry go together, so the pixels carrying a label are
                        // exactly the points of its outline.
                        lab[cur] = 0;
                        if (--pts.size == 0) break;
                        cur = pts.data[pts.size - 1];
                    }
                    if (!moved) break;  // the outline emptied: dropped
                }
                if (ok && kept) {
                    if (count == capacity) {
                        const int grown = capacity ? capacity * 2 : 16;
                        auto *p = static_cast<Ellipse *>(std::realloc(records, sizeof(Ellipse) * grown));
                        ok = p != nullptr;
                        if (ok) {
                            records = p;
                            capacity = grown;
                        }
                    }
                    if (ok) {
                        // The record takes over the points buffer; the `continue` below skips the
                        // free that dropped outlines go through.
                        Ellipse e{};
                        e.npts = pts.size;
                        e.pts = pts.data;
                        records[count++] = e;
                        continue;
                    }
                }
                std::free(pts.data);
                if (!ok) {
                    free_records(records, count);
                    return -1;
                }
            }
    }
    // Labels are built in a separate buffer because the marking pass must see the original map
    // around each pixel.
    std::memcpy(map, lab, n * sizeof(int32_t));
    *out = records;
    return count;
}

namespace {

// The step from pixel (x, y) to the ridge of the magnitude image across it,
// from the quadratic through its 3 x 3 neighbourhood (0 where the surface
// does not curve down across the ridge).
void ridge_step(int width, int height, const uint16_t *magnitude, int x, int y, double &dx, double &dy)
{
    double p[3][3];  // p[i + 1][j + 1]: column offset i, row offset j
    for (int j = -1; j <= 1; ++j) {
        // A neighbour outside the image is replaced by the one in the centre row or column, so
        // edge pixels need no special case.
        const int yy = (y + j < 0 || y + j >= height) ? y : y + j;
        for (int i = -1; i <= 1; ++i) {
            const int xx = (x + i < 0 || x + i >= width) ? x : x + i;
            p[i + 1][j + 1] = magnitude[static_cast<size_t>(yy) * width + xx];
        }
    }
    auto col = [&](int i) { return p[i + 1][0] + p[i + 1][1] + p[i + 1][2]; };
    auto row = [&](int j) { return p[0][j + 1] + p[1][j + 1] + p[2][j + 1]; };
    // First and second derivatives averaged over three rows or columns. If each row reads 10, 20,
    // 14, then gx = 2 and fxx = -16, and the step below comes to 0.125 in x.
    const double gx = (col(1) - col(-1)) / 6, gy = (row(1) - row(-1)) / 6;
    const double fxx = (col(-1) - 2 * col(0) + col(1)) / 3;
    const double fyy = (row(-1) - 2 * row(0) + row(1)) / 3;
    const double h = (p[2][2] - p[0][2] - p[2][0] + p[0][0]) / 4;  // the mixed derivative

    double c = 1, s = 0, lx = fxx, ly = fyy;
    // One Jacobi rotation diagonalises the matrix of second derivatives: lx is the curvature along
    // (c, s), ly along (-s, c). With h zero the axes are already aligned, and tau would divide by
    // zero.
    if (h != 0) {
        const double tau = (fxx - fyy) / (2 * h);
        double t = 1 / (std::fabs(tau) + std::sqrt(tau * tau + 1));
        if (tau < 0) t = -t;
        c = 1 / std::sqrt(t * t + 1);
        s = t * c;
        lx = fxx + h * t;
        ly = fyy - h * t;
    }
    double nx, ny, l;
    // The strongest curvature lies across the ridge. When both are equally strong, the more
    // negative one is taken.
    if (std::fabs(ly) > std::fabs(lx) || (std::fabs(ly) == std::fabs(lx) && lx > ly)) {
        l = ly;
        nx = -s;
        ny = c;
    } else {
        l = lx;
        nx = c;
        ny = s;
    }
    double step = 0;
    // Moves to where the slope along (nx, ny) vanishes. The denominator equals l, so the test also
    // rules out division by zero.
    if (l < 0) step = -(nx * gx + ny * gy) / (fxx * nx * nx + 2 * h * nx * ny + fyy * ny * ny);
    dx = nx * step;
    dy = ny * step;
}

bool within_pixel(double dx, double dy) { return std::fabs(dx) <= 0.5 && std::fabs(dy) <= 0.5; }

}  // namespace

void refine_edge_point(int width, int height, const uint16_t *magnitude, int x, int y, double xy[2])
{
    xy[0] = x;
    xy[1] = y;
    double dx, dy;
    ridge_step(width, height, magnitude, x, y, dx, dy);
    if (within_pixel(dx, dy)) {
        xy[0] += dx;
        xy[1] += dy;
        return;
    }
    // An outline pixel of the thresholded target can lie a pixel off the
    // ridge. Its ridge point belongs to the neighbour the step points into:
    // take that neighbour's own point when it lies within the neighbour.
    // Left at the pixel, a quarter of an outline's points would pull the
    // fitted centre by several hundredths of a pixel.
    if (!(std::fabs(dx) < 1.5 && std::fabs(dy) < 1.5)) return;
    // The 1.5 bound limits each rounded step to -1, 0 or 1: a step of (0.9, 0.2) selects the
    // right-hand neighbour.
    const int nx = x + static_cast<int>(std::lround(dx)), ny = y + static_cast<int>(std::lround(dy));
    if (nx < 0 || ny < 0 || nx >= width || ny >= height) return;
    // The new step is measured from the neighbour, not from (x, y). There is no second hop: if it
    // leaves that pixel too, the whole-pixel position stands.
    ridge_step(width, height, magnitude, nx, ny, dx, dy);
    if (!within_pixel(dx, dy)) return;
    xy[0] = nx + dx;
    xy[1] = ny + dy;
}

}  // namespace varelto::img

using namespace varelto::img;

// Smooths and thresholds the image, traces the outlines and keeps those that fit an ellipse. Zero
// is returned for bad arguments, failures and no targets alike. `*out` is written only for images
// without interior pixels and after selection has finished; the caller then owns the array and
// each record's points.
extern "C" int find_ellipse(const uint8_t *image, int width, int height, Ellipse **out, int min_count,
                            int max_rms, int tiles)
{
    if (!image || !out || width < 1 || height < 1) return 0;
    if (width <= 2 || height <= 2) {
        *out = nullptr;
        return 0;
    }
    if (tiles < 1 || tiles > std::min(width, height)) return 0;
    const size_t n = static_cast<size_t>(width) * height;
    CBuffer<uint8_t> smoothed = c_alloc<uint8_t>(n);
    CBuffer<uint16_t> magnitude = c_alloc<uint16_t>(n);
    CBuffer<int32_t> labels = c_alloc<int32_t>(n);
    if (!smoothed || !magnitude || !labels) return 0;
    if (!smooth_image(image, width, height, smoothed.get())) return 0;
    // The gradient comes from the unsmoothed image; smoothing serves the threshold alone.
    gradient_magnitude(image, width, height, magnitude.get());
    if (!local_threshold_map(width, height, smoothed.get(), labels.get(), tiles)) return 0;
    // Released early because tracing allocates another label image.
    smoothed.reset();

    Ellipse *records = nullptr;
    // `labels` goes in as the threshold map and comes back holding outline labels, which the
    // selection reads.
    const int outlines = trace_contours(width, height, labels.get(), &records);
    if (outlines < 0) return 0;
    try {
        const int kept = select_ellipses(width, height, labels.get(), magnitude.get(), records, outlines,
                                         min_count, max_rms);
        *out = records;
        return kept;
    } catch (const std::bad_alloc &) {
        free_records(records, outlines);
        return 0;
    }
}
