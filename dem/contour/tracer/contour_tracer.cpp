// The raster contour tracer: lines of values are fed one by one; every quad
// of four cell centres is cut into rectangles whose edges are interpolated
// for every level it spans; segments are chained into open contours kept per
// level sorted by the x of their last point, and a contour that a line
// passes without extending is joined to another or written out.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "dem.h"
#include "elevation/jobs/job_control.h"

namespace {

// In cell units: the tracer works in raster cells, and only write_to_tile scales to the tile's
// coordinates.
constexpr double kEndTolerance = 1e-4;

// need is the new capacity, not the count; callers pass capacity * 2 + 10, so it goes 0, 10, 30,
// 70. On failure array and capacity stay as they were.
template <class T>
bool grow_to(T *&array, int &capacity, int need)
{
    if (need <= capacity) return true;
    auto *grown = static_cast<T *>(safe_realloc(array, sizeof(T) * static_cast<uint64_t>(need)));
    if (!grown) return false;
    array = grown;
    capacity = need;
    return true;
}

void free_trace(contour_trace_t *c)
{
    if (!c) return;
    safe_free(c->x);
    safe_free(c->y);
    safe_free(c);
}

// With a nodata value set, that value and everything below it are holes; without one, NaN and the
// infinities are.
bool is_nodata(const contour_generator_t *g, double v)
{
    return g->nodata_set ? v <= g->nodata : !std::isfinite(v);
}

// Makes room for `need` points.
bool reserve_points(contour_trace_t *c, int need, int capacity)
{
    if (need <= c->capacity) return true;
    // capacity is raised only when both arrays have grown: if y fails, x is longer than needed but
    // the old capacity still holds for both.
    auto *x = static_cast<double *>(safe_realloc(c->x, sizeof(double) * static_cast<uint64_t>(capacity)));
    if (!x) return false;
    c->x = x;
    auto *y = static_cast<double *>(safe_realloc(c->y, sizeof(double) * static_cast<uint64_t>(capacity)));
    if (!y) return false;
    c->y = y;
    c->capacity = capacity;
    return true;
}

}  // namespace

extern "C" {

contour_trace_t *contour_item_create(double level)
{
    auto *c = static_cast<contour_trace_t *>(safe_calloc(1, sizeof(contour_trace_t)));
    if (c) c->level = level;
    return c;
}

// Extends the line at its last point only, by whichever end of the new segment lies there; joins
// at the first point are left to contour_item_merge. left_high is kept from the first segment,
// which fixes the line's direction. As tail_x moves, a contour already in a level must then be put
// back in order. Returns 0 with the points unchanged when neither end fits or memory runs out.
int contour_item_add_segment(contour_trace_t *c, double x1, double y1, double x2, double y2, int left_high)
{
    if (!c) return 0;
    if (c->npoint == 0) {
        if (!reserve_points(c, 2, 50)) return 0;
        c->x[0] = x1, c->y[0] = y1, c->x[1] = x2, c->y[1] = y2;
        c->npoint = 2;
        c->left_high = left_high;
        c->tail_x = x2;
        c->touched = 1;
        return 1;
    }
    const double lx = c->x[c->npoint - 1], ly = c->y[c->npoint - 1];
    double nx, ny;
    if (std::fabs(lx - x1) < kEndTolerance && std::fabs(ly - y1) < kEndTolerance)
        nx = x2, ny = y2;
    else if (std::fabs(lx - x2) < kEndTolerance && std::fabs(ly - y2) < kEndTolerance)
        nx = x1, ny = y1;
    else
        return 0;
    if (!reserve_points(c, c->npoint + 1, (c->npoint + 1) * 2 + 50)) return 0;
    c->x[c->npoint] = nx;
    c->y[c->npoint] = ny;
    ++c->npoint;
    c->touched = 1;
    c->tail_x = nx;
    return 1;
}

// Joins b to a at the nearest of the four end pairings. a keeps its direction, and b is read
// backwards where like ends meet. b is neither changed nor freed, so the caller disposes of it
// and, as a's tail_x may change, also restores the level's order.
int contour_item_merge(contour_trace_t *a, contour_trace_t *b)
{
    if (!a || !b || a->level != b->level || a->npoint < 1 || b->npoint < 1) return 0;
    const int na = a->npoint, nb = b->npoint;
    const auto d2 = [](double x1, double y1, double x2, double y2) {
        return (x1 - x2) * (x1 - x2) + (y1 - y2) * (y1 - y2);
    };
    const double cases[4] = {d2(a->x[na - 1], a->y[na - 1], b->x[0], b->y[0]),
                             d2(a->x[0], a->y[0], b->x[nb - 1], b->y[nb - 1]),
                             d2(a->x[na - 1], a->y[na - 1], b->x[nb - 1], b->y[nb - 1]),
                             d2(a->x[0], a->y[0], b->x[0], b->y[0])};
    int best = 0;
    for (int k = 1; k < 4; ++k)
        if (cases[k] < cases[best]) best = k;
    // These are squared distances, so 1e-8 is the square of kEndTolerance.
    if (cases[best] > 1e-8) return 0;
    // The shared point is stored once: 3 and 4 points give 6.
    const int need = na + nb - 1;
    if (!reserve_points(a, need, need * 2 + 50)) return 0;
    switch (best) {
    case 0:  // end of a to start of b: b[1..] after a
        for (int i = 1; i < nb; ++i) a->x[na + i - 1] = b->x[i], a->y[na + i - 1] = b->y[i];
        break;
    case 2:  // end of a to end of b: b reversed from its second-to-last point
        for (int i = nb - 2, k = na; i >= 0; --i, ++k) a->x[k] = b->x[i], a->y[k] = b->y[i];
        break;
    case 1:  // start of a to end of b: b[0..nb-2] in front
        std::memmove(a->x + nb - 1, a->x, sizeof(double) * size_t(na));
        std::memmove(a->y + nb - 1, a->y, sizeof(double) * size_t(na));
        for (int i = 0; i < nb - 1; ++i) a->x[i] = b->x[i], a->y[i] = b->y[i];
        break;
    default:  // start of a to start of b: b reversed from its last point down to b[1] in front
        std::memmove(a->x + nb - 1, a->x, sizeof(double) * size_t(na));
        std::memmove(a->y + nb - 1, a->y, sizeof(double) * size_t(na));
        for (int i = nb - 1, k = 0; i >= 1; --i, ++k) a->x[k] = b->x[i], a->y[k] = b->y[i];
        break;
    }
    a->npoint = need;
    a->touched = 1;
    a->tail_x = a->x[need - 1];
    return 1;
}

// Turns the line round when left_high is set, so that lines traced in either direction reach the
// writer with their high side on the same hand.
void contour_item_prepare_ejection(contour_trace_t *c)
{
    if (!c || !c->left_high) return;
    std::reverse(c->x, c->x + c->npoint);
    std::reverse(c->y, c->y + c->npoint);
}

contour_trace_level_t *contour_level_create(double value)
{
    auto *l = static_cast<contour_trace_level_t *>(safe_calloc(1, sizeof(contour_trace_level_t)));
    if (l) l->value = value;
    return l;
}

// Needs contours sorted by tail_x. The binary search looks at x alone, so a scan of the neighbours
// then checks both coordinates. With tails 2.0, 3.00005 and 5.0 and x = 3.0 the search ends with
// lo = 1; the scan starts at 0, passes 2.0 and accepts 3.00005 if its y fits.
int contour_level_find_contour(contour_trace_level_t *level, double x, double y)
{
    if (!level) return -1;
    int lo = 0, hi = level->count - 1, found = -1;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        const double t = level->contours[mid]->tail_x;
        if (t == x) {
            found = mid;
            break;
        }
        if (t < x)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    // Neighbours with a tail x within the tolerance: the first whose last y
    // is within it too.
    int start = found >= 0 ? found : std::max(0, lo - 1);
    while (start > 0 && std::fabs(level->contours[start - 1]->tail_x - x) < kEndTolerance) --start;
    for (int i = start; i < level->count; ++i) {
        const contour_trace_t *c = level->contours[i];
        if (c->tail_x - x >= kEndTolerance) break;
        if (std::fabs(c->tail_x - x) < kEndTolerance && std::fabs(c->y[c->npoint - 1] - y) < kEndTolerance) return i;
    }
    return -1;
}

contour_trace_t *contour_level_get_contour(contour_trace_level_t *level, int index)
{
    return level && index >= 0 && index < level->count ? level->contours[index] : nullptr;
}

// The level takes over the contour on success; on -1 it stays with the caller, who must free it. A
// contour goes before others with an equal tail_x.
int contour_level_insert_contour(contour_trace_level_t *level, contour_trace_t *contour)
{
    if (!level || !contour) return -1;
    if (level->count + 1 > level->capacity && !grow_to(level->contours, level->capacity, level->capacity * 2 + 10))
        return -1;
    int pos = 0;
    while (pos < level->count && level->contours[pos]->tail_x < contour->tail_x) ++pos;
    std::memmove(level->contours + pos + 1, level->contours + pos, sizeof(void *) * size_t(level->count - pos));
    level->contours[pos] = contour;
    ++level->count;
    return pos;
}

// Only takes the pointer out of the list; the contour itself then belongs to the caller.
void contour_level_remove_contour(contour_trace_level_t *level, int index)
{
    if (!level || index < 0 || index >= level->count) return;
    std::memmove(level->contours + index, level->contours + index + 1, sizeof(void *) * size_t(level->count - index - 1));
    --level->count;
}

// Expects that only the contour at index is out of place and the rest is still sorted. It is
// swapped along until it fits, so index may no longer point to it afterwards.
void contour_level_adjust_contour(contour_trace_level_t *level, int index)
{
    if (!level || index < 0 || index >= level->count) return;
    contour_trace_t **c = level->contours;
    while (index > 0 && c[index - 1]->tail_x > c[index]->tail_x) std::swap(c[index - 1], c[index]), --index;
    while (index + 1 < level->count && c[index + 1]->tail_x < c[index]->tail_x) std::swap(c[index + 1], c[index]), ++index;
}

// Sets up a tracer that hands finished lines to writer along with data, which must stay valid
// while lines are fed. Exactly height calls of gdal_contour_feed_line should follow, since the
// last of them writes out what is still open.
contour_generator_t *gdal_contour_create(int width, int height, double base, double interval, contour_writer_t writer,
                                         void *data)
{
    if (width < 1 || height < 1) return nullptr;
    auto *g = static_cast<contour_generator_t *>(safe_calloc(1, sizeof(contour_generator_t)));
    if (!g) return nullptr;
    g->width = width;
    g->height = height;
    g->line = -1;
    g->last_line = static_cast<double *>(safe_calloc(static_cast<uint64_t>(width), sizeof(double)));
    g->this_line = static_cast<double *>(safe_calloc(static_cast<uint64_t>(width), sizeof(double)));
    g->nodata = -32768;
    g->base = base;
    g->interval = interval;
    g->writer = writer;
    g->writer_data = data;
    if (!g->last_line || !g->this_line) {
        gdal_contour_free(g);
        return nullptr;
    }
    return g;
}

void gdal_contour_set_nodata(contour_generator_t *g, double value)
{
    if (!g) return;
    g->nodata = value;
    g->nodata_set = 1;
}

// Inserts a missing level in sorted place. Exact comparison works because
// gdal_contour_process_rect computes a level as k * interval + base in the same way each time. The
// array holds pointers, so levels already handed out stay put when it grows.
contour_trace_level_t *gdal_contour_find_level(contour_generator_t *g, double value)
{
    if (!g) return nullptr;
    int lo = 0, hi = g->level_count;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (g->levels[mid]->value == value) return g->levels[mid];
        if (g->levels[mid]->value < value)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (g->level_count + 1 > g->level_capacity && !grow_to(g->levels, g->level_capacity, g->level_capacity * 2 + 10))
        return nullptr;
    contour_trace_level_t *l = contour_level_create(value);
    if (!l) return nullptr;
    std::memmove(g->levels + lo + 1, g->levels + lo, sizeof(void *) * size_t(g->level_count - lo));
    g->levels[lo] = l;
    ++g->level_count;
    return l;
}

void gdal_contoure_set_fixed_levels(contour_generator_t *g, int count, double *values)
{
    if (!g) return;
    g->fixed_levels = 1;
    for (int i = 0; values && i < count; ++i) gdal_contour_find_level(g, values[i]);
}

int gdal_contour_add_segment(contour_generator_t *g, double level, double x1, double y1, double x2, double y2,
                             int left_high)
{
    if (std::fabs(x1 - x2) > 1.0 + 1e-9 || std::fabs(y1 - y2) > 1.0 + 1e-9) return 0;  // not from one quad
    contour_trace_level_t *l = gdal_contour_find_level(g, level);
    if (!l) return 0;
    // Lines are fed from small y to large, so an open contour is expected to end at the segment's
    // end with the smaller y. Only that end is looked up; contours meeting elsewhere can still be
    // joined in gdal_contour_eject_contours.
    const int at = y1 < y2 ? contour_level_find_contour(l, x1, y1) : contour_level_find_contour(l, x2, y2);
    if (at >= 0) {
        contour_item_add_segment(l->contours[at], x1, y1, x2, y2, left_high);
        contour_level_adjust_contour(l, at);
        return 0;
    }
    contour_trace_t *c = contour_item_create(level);
    if (!c) return 0;
    contour_item_add_segment(c, x1, y1, x2, y2, left_high);
    if (contour_level_insert_contour(l, c) < 0) free_trace(c);
    return 0;
}

// Cuts one rectangle by the levels in its range. The corners must come as upper left, lower left,
// lower right, upper right, so that edges 0 to 3 are left, bottom, right and top; the choice of
// flag relies on it.
int gdal_contour_process_rect(contour_generator_t *g, double h1, double x1, double y1, double h2, double x2, double y2,
                              double h3, double x3, double y3, double h4, double x4, double y4)
{
    const double lo = std::min(std::min(h1, h2), std::min(h3, h4));
    const double hi = std::max(std::max(h1, h2), std::max(h3, h4));
    std::vector<double> levels;
    if (g->fixed_levels) {
        int first = 0, n = g->level_count;
        int a = 0, b = n;
        while (a < b) {
            const int mid = (a + b) / 2;
            if (g->levels[mid]->value < lo)
                a = mid + 1;
            else
                b = mid;
        }
        first = a;
        if (first >= n) return 0;
        // The first level not below lo is taken without a look at hi; if it lies above hi, no edge
        // crosses it.
        int last = first;
        while (last + 1 < n && g->levels[last + 1]->value < hi) ++last;
        for (int i = first; i <= last; ++i) levels.push_back(g->levels[i]->value);
    } else {
        if (!(g->interval > 0)) return 0;
        // With base 0, interval 5 and heights from 7.2 to 16, k runs from 2 to 3: levels 10 and
        // 15.
        const double k0 = std::ceil((lo - g->base) / g->interval), k1 = std::floor((hi - g->base) / g->interval);
        for (double k = k0; k <= k1; ++k) levels.push_back(k * g->interval + g->base);
    }
    const double h[4] = {h1, h2, h3, h4}, px[4] = {x1, x2, x3, x4}, py[4] = {y1, y2, y3, y4};
    for (double L : levels) {
        double cx[4], cy[4];
        int c = 0, counts[4] = {};
        // A corner exactly at L counts for the edge that arrives at it, not for the one that
        // leaves it, so it is not entered twice. For heights 4, 6, 8, 6 and L = 6 the left edge
        // gives corner 2, the right edge corner 4, and the others nothing.
        for (int e = 0; e < 4; ++e) {
            const int a = e, b = (e + 1) % 4, n = (e + 2) % 4;
            const double ha = h[a], hb = h[b], hc = h[n];
            if (ha < L && hb >= L) {
                // Both branches interpolate from the lower corner to the higher one, so two
                // rectangles that walk a shared edge in opposite directions get the same point.
                // Heights 4 and 8 with L = 5 give r = 0.25 either way.
                const double r = (L - ha) / (hb - ha);
                cx[c] = (1 - r) * px[a] + r * px[b], cy[c] = (1 - r) * py[a] + r * py[b], ++c;
            } else if (ha > L && hb <= L) {
                const double r = (L - hb) / (ha - hb);
                cx[c] = (1 - r) * px[b] + r * px[a], cy[c] = (1 - r) * py[b] + r * py[a], ++c;
            } else if (ha == L && hb == L && hc != L) {
                cx[c] = px[b], cy[c] = py[b], ++c;
            }
            // The running totals tell which edges hold the points: 1, 2 means left and bottom; 1,
            // 1, 2 means left and right.
            counts[e] = c;
        }
        const int c1 = counts[0], c2 = counts[1], c3 = counts[2];
        if (c >= 2) {
            // -1 drops the segment. This happens when the level runs along the whole left or top
            // edge: the rectangle across it has the same edge as its right or bottom one and draws
            // it there, so the line is not doubled.
            int flag = -1;
            if (c1 == 1 && c2 == 2)
                flag = h4 > h2;
            else if (c1 == 1 && c3 == 2)
                flag = h1 > h3;
            else if (c1 == 1 && c == 2)
                flag = (h1 == L && h2 == L) ? -1 : h1 > h3;
            else if (c2 == 1 && c3 == 2)
                flag = h1 > h3;
            else if (c2 == 1 && c == 2)
                flag = h2 > h4;
            else if (c3 == 1 && c == 2)
                flag = (h4 == L && h1 == L) ? -1 : h2 > h4;
            if (flag >= 0) gdal_contour_add_segment(g, L, cx[0], cy[0], cx[1], cy[1], flag);
        }
        // Four points are a saddle: the first segment has joined left and bottom, this one joins
        // right and top, so the two do not cross.
        if (c == 4 && !(h4 == L && h1 == L)) gdal_contour_add_segment(g, L, cx[2], cy[2], cx[3], cy[3], h3 > h4);
    }
    return 0;
}

// Handles the quad between the centres of columns c - 1 and c on the last and the current line.
// Cell i has its centre at i + 0.5, hence xl = c - 0.5. column runs from 0 to width inclusive so
// that the half cells along the border are covered; there the clamp repeats the border value.
int gdal_contour_process_pixel(contour_generator_t *g, int column)
{
    const int W = g->width, H = g->height, L = g->line, c = column;
    const int left = std::clamp(c - 1, 0, W - 1), right = std::clamp(c, 0, W - 1);
    const double ul = g->last_line[left], ur = g->last_line[right], ll = g->this_line[left], lr = g->this_line[right];
    const double xl = c - 0.5, xr = c + 0.5, yt = L - 0.5, yb = L + 0.5;
    const bool nul = is_nodata(g, ul), nur = is_nodata(g, ur), nll = is_nodata(g, ll), nlr = is_nodata(g, lr);
    if (c >= 1 && c < W && L > 0 && L < H && !nul && !nur && !nll && !nlr)
        return gdal_contour_process_rect(g, ul, xl, yt, ll, xl, yb, lr, xr, yb, ur, xr, yt);
    // The quad in quarters around its centre, each only with its own corner.
    double sum = 0;
    int n = 0;
    for (auto [v, bad] : {std::pair{ul, nul}, {ur, nur}, {ll, nll}, {lr, nlr}})
        if (!bad) sum += v, ++n;
    if (n == 0) return 0;
    // The mean of the valid corners: with one missing and 10, 12 and 14 left it is 12.
    const double centre = sum / n;
    // A missing corner is replaced by the other one on the same side. If both are missing, the
    // side stays nodata and the test below drops the whole quad.
    const auto mid = [&](double a, bool na, double b, bool nb) { return na ? b : nb ? a : (a + b) / 2; };
    const double top = mid(ul, nul, ur, nur), leftm = mid(ul, nul, ll, nll);
    const double rightm = mid(lr, nlr, ur, nur), bottom = mid(lr, nlr, ll, nll);
    if (is_nodata(g, top) || is_nodata(g, leftm) || is_nodata(g, rightm) || is_nodata(g, bottom)) return 0;
    const double xc = c, yc = L;
    int rc = 0;
    // The conditions on c and L leave out the quarters outside the raster, so at c = 0 lines end
    // at x = 0 and do not go beyond it.
    if (!nul && c >= 1 && L >= 1) rc = gdal_contour_process_rect(g, ul, xl, yt, leftm, xl, yc, centre, xc, yc, top, xc, yt);
    if (!rc && !nll && c >= 1 && L < H)
        rc = gdal_contour_process_rect(g, leftm, xl, yc, ll, xl, yb, bottom, xc, yb, centre, xc, yc);
    if (!rc && !nlr && c < W && L < H)
        rc = gdal_contour_process_rect(g, centre, xc, yc, bottom, xc, yb, lr, xr, yb, rightm, xr, yc);
    if (!rc && !nur && c < W && L > 0)
        rc = gdal_contour_process_rect(g, top, xc, yt, centre, xc, yc, rightm, xr, yc, ur, xr, yt);
    return rc;
}

// With only_untouched set, contours extended by the current line stay open; without it the lists
// are emptied. Each round removes one contour, which is joined to another of its level or handed
// to the writer, so the restart from 0 comes to an end.
int gdal_contour_eject_contours(contour_generator_t *g, int only_untouched)
{
    for (int l = 0; l < g->level_count; ++l) {
        contour_trace_level_t *level = g->levels[l];
        for (int i = 0; i < level->count;) {
            contour_trace_t *c = level->contours[i];
            if (only_untouched && c->touched) {
                ++i;
                continue;
            }
            // Removed first, so that it cannot be merged with itself.
            contour_level_remove_contour(level, i);
            bool absorbed = false;
            for (int k = 0; k < level->count && !absorbed; ++k)
                if (contour_item_merge(level->contours[k], c)) {
                    contour_level_adjust_contour(level, k);
                    absorbed = true;
                }
            if (!absorbed && g->writer) {
                contour_item_prepare_ejection(c);
                g->writer(c->level, c->npoint, c->x, c->y, g->writer_data);
            }
            // Freed as soon as the writer returns, so the writer must copy the points it keeps.
            free_trace(c);
            i = 0;  // the order may have changed: look again from the start
        }
    }
    return 0;
}

// Traces the quads between the new line and the one before. The first line also serves as its own
// predecessor, which gives the upper half row; once height lines are in, the last is repeated for
// the lower half row and everything is written out. Returns 1 for a null argument.
int gdal_contour_feed_line(contour_generator_t *g, double *line)
{
    if (!g || !line) return 1;
    std::swap(g->last_line, g->this_line);
    std::memcpy(g->this_line, line, sizeof(double) * size_t(g->width));
    for (int i = 0; i < g->width; ++i) {
        double &v = g->this_line[i];
        if (is_nodata(g, v) || !(g->interval > 0)) continue;
        const double q = (v - g->base) / g->interval;
        // A height exactly on a level is raised by a thousandth of the interval, so that levels do
        // not run through cell centres: with base 0 and interval 5, 10 becomes 10.005. Only the
        // tracer's copy changes.
        if (q - std::trunc(q) == 0) v += g->interval * 0.001;
    }
    if (g->line == -1) {
        std::memcpy(g->last_line, g->this_line, sizeof(double) * size_t(g->width));
        g->line = 0;
    }
    // Cleared before the quads, so that after them touched tells which contours this line
    // extended.
    for (int l = 0; l < g->level_count; ++l)
        for (int i = 0; i < g->levels[l]->count; ++i) g->levels[l]->contours[i]->touched = 0;
    for (int c = 0; c <= g->width; ++c) {
        const int rc = gdal_contour_process_pixel(g, c);
        if (rc) return rc;
    }
    gdal_contour_eject_contours(g, 1);
    ++g->line;
    if (g->line == g->height) {
        std::memcpy(g->last_line, g->this_line, sizeof(double) * size_t(g->width));
        for (int l = 0; l < g->level_count; ++l)
            for (int i = 0; i < g->levels[l]->count; ++i) g->levels[l]->contours[i]->touched = 0;
        for (int c = 0; c <= g->width; ++c) gdal_contour_process_pixel(g, c);
        gdal_contour_eject_contours(g, 0);
    }
    return 0;
}

// Contours still open are freed without being written. gdal_contour_create also calls this for a
// tracer with a line buffer missing.
void gdal_contour_free(contour_generator_t *g)
{
    if (!g) return;
    for (int l = 0; l < g->level_count; ++l) {
        contour_trace_level_t *level = g->levels[l];
        for (int i = 0; i < level->count; ++i) free_trace(level->contours[i]);
        safe_free(level->contours);
        safe_free(level);
    }
    safe_free(g->levels);
    safe_free(g->last_line);
    safe_free(g->this_line);
    safe_free(g);
}

}  // extern "C"

namespace {

struct TileWriter {
    contour_tile_t *tile;
    double x0, y0, cell;
};

void write_to_tile(double level, int n, double *x, double *y, void *data)
{
    auto *w = static_cast<TileWriter *>(data);
    contour_level_t *l = contour_insert_level(w->tile, level);
    contour_item_t *item = l ? contour_insert_item(l, n) : nullptr;
    if (!item) return;
    // With cell 0.5 and x0 100, x = 2.5 becomes 101.25.
    for (int i = 0; i < n; ++i) contour_insert_point(item, w->cell * x[i] + w->x0, w->cell * y[i] + w->y0);
}

}  // namespace

// Takes each tile through tracing, merging, simplifying and export, then frees its lines, so block
// comes back with its layout but not the lines. block is freed before it is filled and must come
// in initialised. Returns the number of tiles, also after a cancel, or 0 for bad arguments or lack
// of memory.
extern "C" int vexa_gen_contour(vexa_t *ctx, double interval, dsm_t *dsm, contour_block_t *block,
                                double merge_threshold, double simp_threshold)
{
    if (!ctx || !dsm || !block || !dsm->tiles || dsm->nx <= 0 || dsm->ny <= 0) return 0;
    const int ntile = dsm->nx * dsm->ny;
    vexa_free_contour(block);
    block->nx = dsm->nx;
    block->ny = dsm->ny;
    // The first multiple of interval not below minh: minh 12.3 with interval 5 gives 15. An
    // interval of 0 or less gives base 0, and the tracer then finds no levels.
    block->base = interval > 0 ? interval * std::ceil(double(dsm->minh) / interval) : 0;
    if (!std::isfinite(block->base)) block->base = 0;
    block->interval = interval;
    block->merge_threshold = merge_threshold;
    block->simp_threshold = simp_threshold;
    block->tiles = static_cast<contour_tile_t *>(safe_calloc(static_cast<uint64_t>(ntile), sizeof(contour_tile_t)));
    if (!block->tiles) {
        *block = contour_block_t{};
        return 0;
    }
    for (int h = 0; h < ntile; ++h) {
        block->tiles[h].col = h % dsm->nx;
        block->tiles[h].row = h / dsm->nx;
    }
    const bool dsm_kind = dsm->type == VEXA_DAT_DSM;
    if (dsm_kind)
        vexa_begin_import_dsm(ctx);
    else
        vexa_begin_import_dem(ctx);
    if (vexa_begin_export_contour(ctx)) vexa_export_contour_info(ctx, block);
    std::vector<double> row(4096);
    vexa_begin_prog(ctx, ntile, "Generating contour...");
    for (int h = 0; h < ntile && !varelto::dem::jobs::cancelled(ctx); ++h) {
        dsm_tile_t &t = dsm->tiles[h];
        contour_tile_t *tile = &block->tiles[h];
        const bool loaded_here = !t.data;
        if (loaded_here) dsm_import_index(ctx, dsm, h);
        if (t.data && t.nx > 0 && t.ny > 0) {
            if (row.size() < size_t(t.nx)) row.resize(size_t(t.nx));
            // Must outlive g, which passes its address to write_to_tile.
            TileWriter w{tile, t.x0, t.y0, t.cell};
            contour_generator_t *g = gdal_contour_create(t.nx, t.ny, block->base, interval, write_to_tile, &w);
            if (g) {
                gdal_contour_set_nodata(g, dsm->minh);
                for (int j = 0; j < t.ny; ++j) {
                    for (int i = 0; i < t.nx; ++i) row[size_t(i)] = t.data[size_t(j) * t.nx + i];
                    gdal_contour_feed_line(g, row.data());
                }
                gdal_contour_free(g);
            }
            if (loaded_here) {
                safe_free(t.data);
                t.data = nullptr;
            }
            contour_merge(tile, merge_threshold);
            contour_simpilify(tile, simp_threshold);
            vexa_export_contour_tile(ctx, tile);
            vexa_free_contour_tile(tile);
        }
        vexa_step_prog(ctx, nullptr);
    }
    vexa_end_export_contour(ctx);
    if (dsm_kind)
        vexa_end_import_dsm(ctx);
    else
        vexa_end_import_dem(ctx);
    vexa_end_prog(ctx);
    return ntile;
}
