// Contours over a triangulation of the DSM's (or DEM's) valid cells: every
// tile is triangulated through the engine's Triangle call and each level,
// from the lowest well-observed tie point up, is walked from triangle to
// triangle across the edges it cuts. All lines go to one tile in memory.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dem.h"
#include "vexa/tinstore.h"

#include <triangle.h>  // after the engine's headers: it defines `vertex` and `triangle` as types

namespace {

// Owns tri and nb, which come from Triangle's malloc and so go back through std::free; it is
// handed on by reference, as a copy would free them twice. Point i has its x at xy[2i], y at
// xy[2i+1] and height at h[i]. Triangle t has corners tri[3t..3t+2], and nb[3t+k] is the triangle
// across the edge opposite corner k, negative at the hull.
struct Tin {
    std::vector<double> xy, h;
    int ntri = 0;
    int *tri = nullptr;
    int *nb = nullptr;
    ~Tin()
    {
        std::free(tri);
        std::free(nb);
    }
};

// The level of that height (within 0.001), appended when missing.
contour_level_t *find_level(contour_tile_t *out, double height)
{
    for (int i = 0; i < out->nlevel; ++i)
        if (std::fabs(out->levels[i].height - height) <= 0.001) return &out->levels[i];
    if (out->nlevel + 1 > out->capacity) {
        // Capacity goes 0, 10, 30, 70. Growing may move the array, so level pointers returned
        // earlier must not be used after it.
        const int more = out->capacity * 2 + 10;
        auto *grown = static_cast<contour_level_t *>(safe_realloc(out->levels, sizeof(contour_level_t) * uint64_t(more)));
        if (!grown) return nullptr;
        std::memset(grown + out->capacity, 0, sizeof(contour_level_t) * size_t(more - out->capacity));
        out->levels = grown;
        out->capacity = more;
    }
    contour_level_t &l = out->levels[out->nlevel++];
    l = contour_level_t{};
    l.height = height;
    return &l;
}

// The corners of the edge opposite corner k.
void edge_corners(int k, int &a, int &b)
{
    a = k == 0 ? 1 : 0;
    b = k == 2 ? 1 : 2;
}

// Traces one line of level L. state holds 1 for a triangle that is cut and not yet traced; taking
// a triangle clears it, so it serves at most one line per level and the walk must end.
// contour_tile shares state and starts a Walker for each triangle still at 1.
struct Walker {
    const Tin &tin;
    std::vector<signed char> &state;
    double L;
    contour_item_t *line;

    double hv(int t, int corner) const { return tin.h[size_t(tin.tri[3 * t + corner])]; }
    // Strict on both sides: an edge with a corner exactly at L is not crossed, although the
    // half-open count in contour_tile may still mark the triangle. This also keeps hq - hp in
    // add_point from being zero.
    bool crossed(int t, int k) const
    {
        int a, b;
        edge_corners(k, a, b);
        const double ha = hv(t, a), hb = hv(t, b);
        return (ha < L && hb > L) || (ha > L && hb < L);
    }
    void add_point(int t, int k)
    {
        int a, b;
        edge_corners(k, a, b);
        const int p = tin.tri[3 * t + a], q = tin.tri[3 * t + b];
        // For heights 10 and 12 and L = 10.5, r is 0.25: the point lies a quarter of the way from
        // p to q.
        const double hp = tin.h[size_t(p)], hq = tin.h[size_t(q)], r = (L - hp) / (hq - hp);
        contour_insert_point(line, tin.xy[2 * size_t(p)] + (tin.xy[2 * size_t(q)] - tin.xy[2 * size_t(p)]) * r,
                             tin.xy[2 * size_t(p) + 1] + (tin.xy[2 * size_t(q) + 1] - tin.xy[2 * size_t(p) + 1]) * r);
    }
    // Walks on from triangle t across its edge k; false at the hull.
    bool walk(int t, int k)
    {
        for (;;) {
            const int n = tin.nb[3 * t + k];
            if (n < 0) return false;
            if (state[size_t(n)] != 1) return true;  // traced, not crossed, or back at the start
            state[size_t(n)] = 0;
            // The edge back to t is left out, or the walk could turn round into the triangle it
            // came from.
            int shared = -1;
            for (int j = 0; j < 3; ++j)
                if (tin.nb[3 * n + j] == t) shared = j;
            int next = -1;
            for (int j = 0; j < 3 && next < 0; ++j)
                if (j != shared && crossed(n, j)) next = j;
            if (next < 0) return true;  // the level runs through a corner: the line ends here
            add_point(n, next);
            t = n;
            k = next;
        }
    }
    void trace(int t0)
    {
        state[size_t(t0)] = 0;
        int first = -1, last = -1;
        for (int k = 0; k < 3; ++k)
            if (crossed(t0, k)) {
                add_point(t0, k);
                if (first < 0) first = k;
                last = k;
            }
        if (first < 0 || first == last) return;
        // In a ring the last triangle adds the point on t0's edge first before the walk finds t0
        // cleared, so a closed line ends with a repeat of its first point.
        if (walk(t0, last)) return;
        // At the hull: the line turns round and goes on from the start.
        std::reverse(line->x, line->x + line->npoint);
        std::reverse(line->y, line->y + line->npoint);
        walk(t0, first);
    }
};

void contour_tile(const dsm_tile_t &t, double start, double step, contour_tile_t *out)
{
    Tin tin;
    for (int r = 0; r < t.ny; ++r)
        for (int c = 0; c < t.nx; ++c) {
            const float v = t.data[size_t(r) * t.nx + c];
            // Written as a negated test so that NaN cells are dropped too.
            if (!(v > DEM_NO_DATA)) continue;
            tin.xy.push_back(t.x0 + (c + 0.5) * t.cell);
            tin.xy.push_back(t.y0 + (r + 0.5) * t.cell);
            tin.h.push_back(v);
        }
    const int n = int(tin.h.size());
    if (n <= 2) return;
    std::vector<double> xy = tin.xy, attr = tin.h;
    triangulateio in{}, res{}, vor{};
    in.numberofpoints = n;
    in.pointlist = xy.data();
    in.numberofpointattributes = 1;
    in.pointattributelist = attr.data();
    // N leaves out the points, Q is quiet, z numbers from 0 so that corners index tin.h directly,
    // and n asks for the neighbour list the walk needs.
    char switches[] = "NQzn";
    vexa_trianglulate(switches, &in, &res, &vor);
    // res began zeroed, so arrays that were not produced are null here and free ignores them.
    std::free(res.pointlist);
    std::free(res.pointattributelist);
    std::free(res.pointmarkerlist);
    std::free(res.triangleattributelist);
    std::free(res.segmentlist);
    std::free(res.segmentmarkerlist);
    std::free(res.edgelist);
    std::free(res.edgemarkerlist);
    tin.tri = res.trianglelist;
    tin.nb = res.neighborlist;
    tin.ntri = res.numberoftriangles;
    if (!tin.tri || !tin.nb || tin.ntri < 1) return;
    double lo = INFINITY, hi = -INFINITY;
    for (double v : tin.h) lo = std::fmin(lo, v), hi = std::fmax(hi, v);
    // Without a usable tie point start is still DBL_MAX and the tile ends here.
    if (!(start <= hi)) return;
    std::vector<signed char> state(size_t(tin.ntri));
    for (long k = 0;; ++k) {
        // Multiplied out from start, so rounding does not add up over the levels.
        const double L = start + double(k) * step;
        if (!(L < hi)) break;
        const float Lf = float(L);
        for (int i = 0; i < tin.ntri; ++i) {
            const float a = float(tin.h[size_t(tin.tri[3 * i])]), b = float(tin.h[size_t(tin.tri[3 * i + 1])]),
                        c = float(tin.h[size_t(tin.tri[3 * i + 2])]);
            if (a < -9998 || b < -9998 || c < -9998) {
                state[size_t(i)] = 0;
                continue;
            }
            // Half-open: a height equal to L counts as low. With corners 5, 7, 6 and L = 6 the
            // edges 5-7 and 7-6 are cut and 6-5 is not, so m is 2.
            const auto cut = [&](float p, float q) { return (Lf >= p && Lf < q) || (Lf >= q && Lf < p); };
            const int m = cut(a, b) + cut(b, c) + cut(c, a);
            state[size_t(i)] = m == 2 ? 1 : m == 0 ? 0 : -1;
        }
        for (int i = 0; i < tin.ntri; ++i) {
            if (state[size_t(i)] != 1) continue;
            // Looked up only once a triangle is cut, so a level without lines is not added, and
            // one already there from an earlier tile is shared.
            contour_level_t *level = find_level(out, L);
            contour_item_t *line = level ? contour_insert_item(level, 0) : nullptr;
            if (!line) return;
            Walker{tin, state, L, line}.trace(i);
        }
    }
}

}  // namespace

// out is reset without being freed, so anything it held must be released by the caller before the
// call.
extern "C" void vexa_gen_contour_tin(vexa_t *ctx, int interval_mm, dsm_t *dsm, contour_tile_t *out)
{
    if (!out) return;
    *out = contour_tile_t{};
    if (!ctx || !dsm || !dsm->tiles) return;
    const double step = interval_mm / 1000.0;
    double start = DBL_MAX;
    for (int i = 0; i < ctx->nwpt; ++i)
        if (ctx->wpt[i].nxpt >= 3 && ctx->wpt[i].coord) start = std::fmin(start, ctx->wpt[i].z);
    const int ntile = dsm->nx * dsm->ny;
    vexa_begin_prog(ctx, ntile, "Generating contour...");
    const bool dsm_kind = dsm->type == VEXA_DAT_DSM;
    if (dsm_kind)
        vexa_begin_import_dsm(ctx);
    else
        vexa_begin_import_dem(ctx);
    for (int h = 0; h < ntile; ++h) {
        dsm_tile_t &t = dsm->tiles[h];
        // Tiles that came in loaded stay loaded; only those read here are released after use.
        const bool loaded_here = !t.data;
        if (loaded_here) dsm_import_index(ctx, dsm, h);
        if (t.data && step > 0) contour_tile(t, start, step, out);
        if (loaded_here && t.data) {
            safe_free(t.data);
            t.data = nullptr;
        }
        vexa_step_prog(ctx, nullptr);
    }
    if (dsm_kind)
        vexa_end_import_dsm(ctx);
    else
        vexa_end_import_dem(ctx);
    vexa_end_prog(ctx);
}
