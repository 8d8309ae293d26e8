// Stockpile volumes: material above (excavation) and below (fill) a base
// surface inside a closed boundary of ground points, from the dense points
// of the tiles or else the tie points, and the base surface for display.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "coordinates/geometry_store/geometry_store.h"
#include "coordinates/measurements/plane_frame.h"
#include "coordinates/piles/pile_geometry.h"
#include "runtime/jobs/busy_marker.h"
#include "vexa/coordinates.h"
#include "vexa/densestore.h"

namespace varelto::piles {
namespace {

using Point3 = std::array<double, 3>;

// The boundary's ground points, in ring order; ids naming no ground point
// are left out.
std::vector<Point3> boundary_points(vexa_t *ctx, const geo_t &pile)
{
    std::vector<Point3> out;
    for (const GroundPoint &p : object_points(ctx, pile)) out.push_back({p.x, p.y, p.z});
    return out;
}

// Points on the plane have d as their third frame coordinate; heights are taken as F[2] - d, and
// pile_get_base_plane passes d to come back onto the plane.
PlaneFrame frame_of(const Plane &p) { return PlaneFrame(p.a, p.b, p.c); }

void to_frame(const PlaneFrame &frame, const Point3 &P, double F[3])
{
    frame.to_frame(P[0], P[1], P[2], F[0], F[1], F[2]);
}

// The boundary's ring in the frame.
Ring ring_in(const PlaneFrame &frame, const std::vector<Point3> &boundary)
{
    Ring ring;
    for (const Point3 &P : boundary) {
        double F[3];
        to_frame(frame, P, F);
        ring.add(F[0], F[1]);
    }
    return ring;
}

// Wants a unit normal, since frame heights are read as distances. An all-zero plane, as
// vexa_cal_pile leaves before the fit, fails here, and so does NaN.
bool usable(const Plane &p)
{
    const double n = std::sqrt(p.a * p.a + p.b * p.b + p.c * p.c);
    return std::isfinite(n) && std::isfinite(p.d) && std::fabs(n - 1.0) < 1e-6;
}

// Appends to a guarded-heap array, growing it.
template <typename T>
bool append(T *&array, int count, const T *values, size_t n)
{
    if (n == 0) return true;
    // The result goes to a separate pointer, so a failed growth leaves `array` still naming the
    // old block.
    auto *grown = static_cast<T *>(safe_realloc(array, sizeof(T) * (static_cast<size_t>(count) + n)));
    if (!grown) return false;
    array = grown;
    std::memcpy(array + count, values, sizeof(T) * n);
    return true;
}

// One computation over a pile: the results accumulate in the record.
class VolumeRun {
public:
    // tiled_ is settled once, so begin, collect and end agree on the source of the points.
    VolumeRun(vexa_t *ctx, geo_t &pile) : ctx_(ctx), pile_(pile), tiled_(ctx->ntile > 0 && ctx->tile) {}

    void begin()
    {
        if (tiled_) vexa_begin_import_dpt(ctx_);
    }

    // Frees the dense points of every tile that holds them, whether or not this run loaded them,
    // and then closes what begin opened.
    void end()
    {
        if (!tiled_) return;
        for (int t = 0; t < ctx_->ntile; ++t)
            if (ctx_->tile[t].ndpt > 0 || ctx_->tile[t].dpt) vexa_free_dpt(ctx_, t);
        vexa_end_import_dpt(ctx_);
    }

    // Volumes between `base` and the surface of the samples inside the ring
    // of `corners`.
    void region(Plane base, const std::vector<Point3> &corners)
    {
        if (corners.size() < 3 || !usable(base)) return;
        // Turns the normal downwards, whichever way the fit or cross product left it, so that h is
        // positive above the base. For z = 2.5 the base becomes (0, 0, -1, 2.5), and a point at z
        // = 4 gets h = 4 - 2.5 = 1.5.
        if (base.c > 0.0) base = Plane{-base.a, -base.b, -base.c, -base.d};
        const PlaneFrame frame = frame_of(base);

        Ring ring;
        // Corners first, then the thinned samples: the same order as the ring's points and
        // `extra`, so triangle indices can be used directly on this list.
        std::vector<Sample> points;
        for (const Point3 &P : corners) {
            double F[3];
            to_frame(frame, P, F);
            ring.add(F[0], F[1]);
            points.push_back({F[0], F[1], F[2] - base.d, P[0], P[1], P[2]});
        }
        std::vector<Sample> samples;
        // Has to follow the last add and come before collect, which tests each candidate point
        // against the ring.
        ring.index();
        collect(frame, base, ring, samples);
        samples = thin_samples(samples);

        std::vector<double> extra;
        extra.reserve(2 * samples.size());
        for (const Sample &s : samples) {
            extra.push_back(s.u);
            extra.push_back(s.v);
            points.push_back(s);
        }
        std::vector<char> inside;
        const std::vector<std::array<int, 3>> tris = triangulate_with_ring(ring, extra, false, &inside);
        for (size_t t = 0; t < tris.size(); ++t) {
            // Triangles outside a concave ring add no volume, but they are still listed in the
            // pile's mesh below.
            if (!inside[t]) continue;
            const Sample &A = points[tris[t][0]], &B = points[tris[t][1]], &C = points[tris[t][2]];
            // The area is measured in the base plane and h at right angles to it. Under a 10
            // percent slope, 400 m2 of ground is 402 m2 here and 2 m of vertical height is 1.99 m,
            // so the product is still 800 m3.
            const double area = heron_area(A.u, A.v, B.u, B.v, C.u, C.v);
            double below = 0.0, above = 0.0;
            // Corners are split by sign, not the triangle. Heights 3, 0 and -1.5 over an area of 2
            // give 2 above and 1 below; the difference equals the area times the mean height.
            for (const Sample *s : {&A, &B, &C}) {
                below += std::fabs(std::min(s->h, 0.0));
                above += std::max(s->h, 0.0);
            }
            pile_.fill += area * below / 3.0;
            pile_.exca += area * above / 3.0;
            pile_.area += area;
        }

        std::vector<double> xyz;
        xyz.reserve(3 * points.size());
        for (const Sample &s : points) xyz.insert(xyz.end(), {s.x, s.y, s.z});
        std::vector<int> corners_out;
        corners_out.reserve(3 * tris.size());
        // Indices are shifted past the points of earlier regions: if the first region listed 4
        // points, corner 0 of the second becomes 4.
        for (const auto &t : tris)
            for (int c : t) corners_out.push_back(c + pile_.nex);
        if (!append(pile_.exs, 3 * pile_.nex, xyz.data(), xyz.size()) ||
            !append(pile_.tris, 3 * pile_.ntri, corners_out.data(), corners_out.size()))
            return;  // out of memory: the region's points and triangles are not listed
        // The counts move only after both arrays have grown, since append uses them as write
        // offsets. If either growth fails, the counts still describe the earlier regions, while
        // the volumes added above remain.
        pile_.nex += static_cast<int>(points.size());
        pile_.ntri += static_cast<int>(tris.size());
    }

private:
    // The interior samples: the dense points of the tiles whose box meets
    // the ring's box in the plane's frame, or else the tie points with
    // coordinates.
    void collect(const PlaneFrame &frame, const Plane &base, const Ring &ring, std::vector<Sample> &out)
    {
        auto consider = [&](double x, double y, double z) {
            double F[3];
            frame.to_frame(x, y, z, F[0], F[1], F[2]);
            if (ring.inside(F[0], F[1])) out.push_back({F[0], F[1], F[2] - base.d, x, y, z});
        };
        if (!tiled_) {
            for (int i = 0; i < ctx_->nwpt; ++i) {
                const wpt_t &w = ctx_->wpt[i];
                if (w.coord != 0) consider(w.x, w.y, w.z);
            }
            return;
        }
        for (int t = 0; t < ctx_->ntile; ++t) {
            tile_t &tile = ctx_->tile[t];
            // Tested before the import, so a tile away from the ring is not loaded for it.
            if (!overlaps(frame, tile, ring)) continue;
            // Points already in memory are reused, which matters for type 2, where several regions
            // may read the same tile before end frees it.
            if (!tile.dpt && tile.ndpt == 0) vexa_import_dpt(ctx_, t);
            for (int i = 0; i < tile.ndpt && tile.dpt; ++i) {
                const dpoint_t &p = tile.dpt[i];
                consider(p.x, p.y, p.z);
            }
        }
    }

    // The tile's box mapped into the frame against the ring's box; bounds
    // compared as whole numbers (truncated towards zero).
    static bool overlaps(const PlaneFrame &frame, const tile_t &tile, const Ring &ring)
    {
        double u0 = HUGE_VAL, u1 = -HUGE_VAL, v0 = HUGE_VAL, v1 = -HUGE_VAL;
        for (int corner = 0; corner < 8; ++corner) {
            // The bits of `corner` choose the maximum for x, y and z in turn: 5 is maxx, miny,
            // maxz. All eight are needed because the frame may be tilted against the tile's axes.
            const Point3 P = {corner & 1 ? tile.maxx : tile.minx, corner & 2 ? tile.maxy : tile.miny,
                              corner & 4 ? tile.maxz : tile.minz};
            double F[3];
            to_frame(frame, P, F);
            u0 = std::min(u0, F[0]);
            u1 = std::max(u1, F[0]);
            v0 = std::min(v0, F[1]);
            v1 = std::max(v1, F[1]);
        }
        // An overlap from 3.9 to 4.1 becomes 3 to 4 and counts; one from 3.2 to 3.9 becomes 3 to 3
        // and does not.
        const double lu = std::trunc(std::max(u0, ring.u0)), hu = std::trunc(std::min(u1, ring.u1));
        const double lv = std::trunc(std::max(v0, ring.v0)), hv = std::trunc(std::min(v1, ring.v1));
        return lu < hu && lv < hv;
    }

    vexa_t *ctx_;
    geo_t &pile_;
    bool tiled_;
};

}  // namespace
}  // namespace varelto::piles

using namespace varelto;
using namespace varelto::piles;

extern "C" VEXA_API int pile_cal_volume(vexa_t *ctx, geo_t *pile)
{
    if (!ctx || !pile) return 0;
    const std::vector<Point3> boundary = boundary_points(ctx, *pile);
    // Returns before any reset, so the caller's record keeps its earlier results; vexa_cal_pile
    // clears them itself for this case.
    if (boundary.size() < 3) return 0;
    // Regions add to these totals and append at these counts, so they start from zero here. The
    // arrays stay allocated and append resizes them.
    pile->nex = pile->ntri = 0;
    pile->area = pile->volume = pile->exca = pile->fill = 0.0;

    VolumeRun run(ctx, *pile);
    run.begin();
    switch (pile->type) {
    case 0:
        run.region(Plane{0.0, 0.0, 1.0, -pile->pparam1}, boundary);
        break;
    case 1:
        run.region(Plane{pile->param1, pile->param2, pile->param3, pile->param4}, boundary);
        break;
    case 2: {
        // Every triangle of the boundary against its own plane.
        const Plane fitted{pile->param1, pile->param2, pile->param3, pile->param4};
        // Checked here because the frame is built from this plane before region can make its own
        // check.
        if (!usable(fitted)) break;
        // The fitted plane serves only to lay the boundary out in 2D. With no extra points, the
        // indices refer straight to `boundary`.
        for (const auto &t : triangulate_with_ring(ring_in(frame_of(fitted), boundary), {}, true)) {
            const std::vector<Point3> corners{boundary[t[0]], boundary[t[1]], boundary[t[2]]};
            Plane own;
            // A triangle whose corners are nearly on one line has no plane and is skipped.
            if (plane_through(corners[0].data(), corners[1].data(), corners[2].data(), own)) run.region(own, corners);
        }
        break;
    }
    case 3: {
        const double b1[3] = {pile->pparam1, pile->pparam2, pile->pparam3};
        const double b2[3] = {pile->pparam4, pile->pparam5, pile->pparam6};
        Plane sloped;
        if (sloped_plane(b1, b2, pile->pparam7, sloped)) run.region(sloped, boundary);
        break;
    }
    default:
        break;
    }
    run.end();
    pile->volume = pile->exca - pile->fill;
    return 1;
}

extern "C" VEXA_API int vexa_cal_pile(vexa_t *ctx, int id)
{
    if (!ctx) return 0;
    geo_t *pile = vexa_get_pile(ctx, id);
    if (!pile) return 0;
    // The computation loads and releases the tiles' dense points: not while
    // a job works on them.
    jobs::BusyMarker marker(ctx);
    const bool tiled = ctx->ntile > 0 && ctx->tile;
    // Refused before the record is touched, so a busy context leaves the earlier results as they
    // were. Tie points need no claim.
    if (tiled && !marker.claim()) return 0;

    pile->param1 = pile->param2 = pile->param3 = pile->param4 = pile->param5 = pile->param6 = 0.0;
    pile->rms = pile->length = pile->volume = pile->area = 0.0;
    if (boundary_points(ctx, *pile).size() < 3) {
        // No volume: no results of an earlier computation either.
        pile->fill = pile->exca = 0.0;
        pile->nex = pile->ntri = 0;
    }
    // Has to come before pile_cal_volume, which reads the fitted plane from param1 to param4 for
    // types 1 and 2.
    plane_init_points(ctx, pile);
    pile->param5 = pile->param6 = 0.0;
    line3d_cal_length(ctx, pile, 1);
    // The result is not checked: with too few boundary points the cleared record is still stored.
    pile_cal_volume(ctx, pile);
    if (tiled) marker.release();
    return store_computed(ctx, GeoKind::pile, *pile, "vexa_cal_pile") ? 1 : 0;
}

extern "C" VEXA_API int pile_get_base_plane(vexa_t *ctx, const geo_t *pile, double **triangles)
{
    // Set first, so that every failure with a valid `triangles` leaves the caller a null pointer.
    if (triangles) *triangles = nullptr;
    if (!ctx || !pile || !triangles) return 0;
    const std::vector<Point3> boundary = boundary_points(ctx, *pile);
    if (boundary.size() < 3) return 0;
    const Plane base = display_base(*pile);
    if (!usable(base)) return 0;
    const PlaneFrame frame = frame_of(base);
    const Ring ring = ring_in(frame, boundary);
    const auto tris = triangulate_with_ring(ring, {}, true);
    if (tris.empty()) return 0;
    // Nine doubles per triangle, three corners of x, y, z. The caller owns the block and releases
    // it with safe_free.
    auto *out = static_cast<double *>(safe_malloc(sizeof(double) * 9 * tris.size()));
    if (!out) return 0;
    double *corner = out;
    for (const auto &t : tris)
        for (int i : t) {
            // Type 2 has a separate plane for each triangle, so the boundary points themselves are
            // the surface.
            if (pile->type == 2)
                std::copy(boundary[i].begin(), boundary[i].end(), corner);
            else  // the corner's orthogonal projection onto the base
                frame.from_frame(ring.uv[2 * i], ring.uv[2 * i + 1], base.d, corner[0], corner[1], corner[2]);
            corner += 3;
        }
    *triangles = out;
    return static_cast<int>(tris.size());
}
