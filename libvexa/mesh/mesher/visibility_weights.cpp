/*
 * Turns the lines of sight from cameras to points into capacities on a Delaunay
 * tetrahedralisation, for a cut between empty and occupied space. prepare_camera_cells has to run
 * first, since it finds the facets where the walks of an image start. A ray is then walked twice,
 * from the camera to its point and from sigma behind the point back to it, adding to f of the
 * crossed facets, while a cell behind the point gains t. The processor route sums the
 * contributions in ray order; the CUDA route replays the device's crossings on the host and
 * recomputes unfinished rays there.
 */
#include "mesh/mesher/visibility_weights.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "dense/gpu/mesh_visibility.h"
#include "runtime/jobs/job_processors.h"
#include "dense/scene/projection.h"

namespace varelto::mvs {
namespace {

// Compared with a raw determinant, six times a signed volume, and not with a distance. The smaller
// the facet, the farther from its plane a point may lie and still count as coplanar, which is why
// HullGrid divides this value by the facet's size.
constexpr double kOrientTolerance = 1e-12;
// Keeps the divisor in falloff above zero when sigma is zero or tiny.
constexpr double kMinSigma2 = 1e-12;
constexpr double kMinRayWeight = 0.001;
// Below twice this number, 512 rays, the work stays on the calling thread.
constexpr size_t kMinRaysPerThread = 256;

DelaunayPoint to_point(const double p[3]) { return {p[0], p[1], p[2]}; }

// A facet is a cell and the index of the vertex opposite it. The corner order comes from
// kFacetVertices, and the signs of orient_tolerant depend on that order, so the corners must not
// be permuted here.
const DelaunayPoint &facet_point(const DelaunayFacet &f, int k)
{
    return f.first->vertex(kFacetVertices[f.second][k])->point();
}

DelaunayVertex facet_vertex(const DelaunayFacet &f, int k) { return f.first->vertex(kFacetVertices[f.second][k]); }

// The cell's index of the vertex shared by two zero edges of a facet.
int shared_vertex(int e0, int e1)
{
    // Edge e runs from corner e to corner (e + 1) % 3.
    if ((e0 + 1) % 3 == e1) return e1;
    // The result is a corner number for facet_vertex. Edges 0 and 1 meet in corner 1, the later
    // edge's start; edges 0 and 2 meet in corner 0, because edge 2 runs from corner 2 back to
    // corner 0.
    return e0;  // e1 + 1 == e0 (mod 3)
}

bool is_finite_facet(const Delaunay &dt, DelaunayCell c, int i) { return facet_is_finite(dt, {c, i}); }

// The cells incident to `v`, found from `start` (one of them) across the
// facets that hold `v`. Unlike the triangulation's own enumeration it marks
// nothing in the cells, so that rays may be traced on several threads.
void cells_around(DelaunayVertex v, DelaunayCell start, std::vector<DelaunayCell> &out)
{
    out.clear();
    out.push_back(start);
    // The list is also the queue of the search: it grows while it is read, so the loop goes by
    // index and copies the handle, as push_back may move the elements. The linear search for
    // duplicates suits the short lists around one vertex.
    for (size_t k = 0; k < out.size(); ++k) {
        const DelaunayCell c = out[k];
        const int iv = c->index(v);
        for (int j = 0; j < 4; ++j) {
            if (j == iv) continue;
            const DelaunayCell n = c->neighbor(j);
            if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
        }
    }
}

// Zero on the point itself and close to alpha far from it, so that a cut near the point is cheap.
// At t = sigma the result is about 0.39 alpha, at t = 3 sigma about 0.99 alpha. The sign of t
// drops out in the square.
double falloff(double alpha, double t, double sigma2) { return alpha * (1 - std::exp(-t * t * 0.5 / sigma2)); }

// Walks the segment source-target from `candidates` and calls `cross` for
// every accepted crossing. At most as many crossings as the triangulation
// has cells, so that no degenerate configuration can keep a walk going.
template <class Cross>
void walk(const Delaunay &dt, const DelaunayPoint &source, const DelaunayPoint &target, FacetList &candidates,
          FacetList &next, RayIntersection &state, Cross cross)
{
    const size_t cap = dt.tds().number_of_cells();
    for (size_t n = 0; n < cap; ++n) {
        if (!intersect_next_facet(dt, source, target, candidates, next, state)) return;
        cross(state);
        // The facets just found become the next input. The old input needs no clearing, because
        // intersect_next_facet empties its output list before filling it.
        candidates.swap(next);
    }
}


// A uniform grid over the convex hull's facets, for the starts of the walks:
// the rays of an outside camera start on the hull, and the back walks whose
// end lies outside it return to it. Each facet is listed in the cells its
// box meets, the box widened past what the tolerant crossing tests accept,
// so that a segment's query holds every hull facet the walk could take on
// it; the walk then tests those in hull order, exactly as it tests the
// whole list, at the cost of the facets near the segment only.
class HullGrid {
public:
    // Leaves ready_ false for an empty hull, one too large for 32-bit indices, or one without a
    // finite, positive extent. trace_ray then scans the facet lists as they are.
    explicit HullGrid(const FacetList &hull)
    {
        const size_t n = hull.size();
        if (n == 0 || n > UINT32_MAX) return;
        struct Box {
            double lo[3], hi[3];
            double normal[3], offset, margin;  // facet plane n . x = offset; margin in metres
        };
        std::vector<Box> boxes(n);
        double extent = 0;
        // The longest box side of each facet, kept to pick the cell size from the median.
        std::vector<double> sides;
        sides.reserve(n);
        for (size_t k = 0; k < n; ++k) {
            Box &b = boxes[k];
            const DelaunayPoint &p0 = facet_point(hull[k], 0), &p1 = facet_point(hull[k], 1),
                                &p2 = facet_point(hull[k], 2);
            const double u[3] = {p1.x() - p0.x(), p1.y() - p0.y(), p1.z() - p0.z()};
            const double v[3] = {p2.x() - p0.x(), p2.y() - p0.y(), p2.z() - p0.z()};
            b.normal[0] = u[1] * v[2] - u[2] * v[1];
            b.normal[1] = u[2] * v[0] - u[0] * v[2];
            b.normal[2] = u[0] * v[1] - u[1] * v[0];
            b.offset = b.normal[0] * p0.x() + b.normal[1] * p0.y() + b.normal[2] * p0.z();
            double side = 0;
            for (int a = 0; a < 3; ++a) {
                b.lo[a] = std::min({p0[a], p1[a], p2[a]});
                b.hi[a] = std::max({p0[a], p1[a], p2[a]});
                side = std::max(side, b.hi[a] - b.lo[a]);
                if (k == 0) lo_[a] = b.lo[a], hi_[a] = b.hi[a];
                lo_[a] = std::min(lo_[a], b.lo[a]);
                hi_[a] = std::max(hi_[a], b.hi[a]);
            }
            sides.push_back(side);
        }
        for (int a = 0; a < 3; ++a) extent = std::max(extent, hi_[a] - lo_[a]);
        if (!(extent > 0) || !std::isfinite(extent)) return;
        // The widening: well past rounding at the block's scale, and past the
        // distance at which the orientation tolerance still calls a point
        // coplanar with the facet.
        const double slack = 1e-9 * extent;
        for (Box &b : boxes) {
            // This is the length of the normal, twice the facet's area. The determinant of
            // orient_tolerant equals it times the distance from the plane, so the tolerance
            // divided by it is a distance. With legs of 0.001 it is 1e-6, and the second part of
            // the margin becomes 4e-6. A facet without area gets an infinite margin and ends up in
            // everywhere_.
            const double area2 = std::sqrt(b.normal[0] * b.normal[0] + b.normal[1] * b.normal[1] +
                                           b.normal[2] * b.normal[2]);
            b.margin = slack + (area2 > 0 ? 4 * kOrientTolerance / area2 : HUGE_VAL);
            for (int a = 0; a < 3; ++a) b.lo[a] -= b.margin, b.hi[a] += b.margin;
        }
        // The bounds grow by the slack alone, not by the facets' own margins. A widened box may
        // therefore reach past the grid, and cell_of clamps it to the border cells.
        for (int a = 0; a < 3; ++a) lo_[a] -= 2 * slack, hi_[a] += 2 * slack;

        // Cells about the size of a typical facet, a few per facet at most.
        auto mid = sides.begin() + static_cast<std::ptrdiff_t>(sides.size() / 2);
        // Only the median is needed, so a partial ordering is enough. The lower bound on the cell
        // size keeps it above zero when the median side is zero, and limits an axis to about a
        // million cells, which fits the int cast below.
        std::nth_element(sides.begin(), mid, sides.end());
        cell_ = std::max(*mid, extent * 1e-6);
        // For 100 facets the grid may have 464 cells. Growing the cell side by a quarter cuts the
        // count to roughly half per round in a grid that is long on every axis. The product is
        // kept in a double, so the first, finest grid cannot overflow it.
        const double budget = 4.0 * static_cast<double>(n) + 64;
        for (;;) {
            double total = 1;
            for (int a = 0; a < 3; ++a) {
                dims_[a] = std::max(1, static_cast<int>(std::ceil((hi_[a] - lo_[a]) / cell_)));
                total *= dims_[a];
            }
            if (total <= budget) break;
            cell_ *= 1.25;
        }

        // Two passes: count the cells' facets, then list them, each cell's
        // in ascending hull order.
        const size_t ncells = static_cast<size_t>(dims_[0]) * dims_[1] * dims_[2];
        // The counts go in one place late, at c + 1, so that a running sum turns them into start
        // positions. Counts of 2, 0 and 3 give 0, 2, 2, 5: the third cell owns items 2 to 4. The
        // second pass writes through a copy of the starts, and must choose exactly the cells that
        // the first pass counted.
        start_.assign(ncells + 1, 0);
        for (int pass = 0; pass < 2; ++pass) {
            std::vector<uint32_t> fill;
            if (pass == 1) {
                for (size_t c = 0; c < ncells; ++c) start_[c + 1] += start_[c];
                items_.resize(start_[ncells]);
                fill.assign(start_.begin(), start_.end() - 1);
            }
            for (size_t k = 0; k < n; ++k) {
                const Box &b = boxes[k];
                // These facets belong to no cell. Both passes skip them, and listing them in the
                // first pass alone keeps each index single.
                if (!std::isfinite(b.margin)) {
                    if (pass == 0) everywhere_.push_back(static_cast<uint32_t>(k));
                    continue;
                }
                int c0[3], c1[3];
                for (int a = 0; a < 3; ++a) {
                    c0[a] = cell_of(a, b.lo[a]);
                    c1[a] = cell_of(a, b.hi[a]);
                }
                const double nl = std::sqrt(b.normal[0] * b.normal[0] + b.normal[1] * b.normal[1] +
                                            b.normal[2] * b.normal[2]);
                for (int i = c0[0]; i <= c1[0]; ++i)
                    for (int j = c0[1]; j <= c1[1]; ++j)
                        for (int l = c0[2]; l <= c1[2]; ++l) {
                            // Cells the facet's plane, widened, misses stay out.
                            const int ijk[3] = {i, j, l};
                            // Tests the cell's cube against the plane, with both sides scaled by
                            // the length of the normal. The left side is the distance of the
                            // cell's centre, the reach is the margin plus half the cube's extent
                            // along the normal. The small relative excess in the comparison keeps
                            // cells on the border in, since a cell wrongly dropped would hide a
                            // facet from the walk.
                            double centre_side = -b.offset, reach = nl * b.margin;
                            for (int a = 0; a < 3; ++a) {
                                centre_side += b.normal[a] * (lo_[a] + (ijk[a] + 0.5) * cell_);
                                reach += std::fabs(b.normal[a]) * 0.5 * cell_;
                            }
                            if (std::fabs(centre_side) > reach * (1 + 1e-9)) continue;
                            const size_t c = index_of(ijk);
                            if (pass == 0)
                                ++start_[c + 1];
                            else
                                items_[fill[c]++] = static_cast<uint32_t>(k);
                        }
            }
        }
        // Set last, so every early return above leaves the grid marked as unusable.
        ready_ = true;
    }

    bool ready() const { return ready_; }

    // The hull indices, ascending and each once, of the facets listed in the
    // cells the segment s-t passes through.
    void query(const double s[3], const double t[3], std::vector<uint32_t> &out) const
    {
        // Facets without area are candidates wherever the segment runs, so they go in before the
        // returns for a segment that misses the grid.
        out = everywhere_;
        double d[3], t0 = 0, t1 = 1;
        for (int a = 0; a < 3; ++a) {
            d[a] = t[a] - s[a];
            // A segment parallel to this pair of bounds would divide by zero. It either lies
            // between them and sets no limit, or misses the grid altogether.
            if (d[a] == 0) {
                if (s[a] < lo_[a] || s[a] > hi_[a]) return;
                continue;
            }
            double ta = (lo_[a] - s[a]) / d[a], tb = (hi_[a] - s[a]) / d[a];
            if (ta > tb) std::swap(ta, tb);
            // Narrows [t0, t1] to the part of the segment inside the bounds on the axes seen so
            // far. An empty range means that the segment passes the grid by.
            t0 = std::max(t0, ta);
            t1 = std::min(t1, tb);
        }
        if (t0 > t1) return;
        int c[3], last[3], step[3];
        double next[3], delta[3];
        for (int a = 0; a < 3; ++a) {
            const double p0 = s[a] + t0 * d[a];
            c[a] = cell_of(a, p0);
            last[a] = cell_of(a, s[a] + t1 * d[a]);
            step[a] = last[a] > c[a] ? 1 : last[a] < c[a] ? -1 : 0;
            if (step[a] == 0) {
                next[a] = HUGE_VAL;
                delta[a] = 0;
                continue;
            }
            // The parameter at which the segment leaves the current cell on this axis: the upper
            // border when moving up, the lower one when moving down. With a lower bound of 0,
            // cells of 2, a start at 1 and a direction of 10, the first border is met at 0.1 and
            // the following ones 0.2 apart.
            const double boundary = lo_[a] + (c[a] + (step[a] > 0 ? 1 : 0)) * cell_;
            next[a] = (boundary - s[a]) / d[a];
            delta[a] = cell_ / std::fabs(d[a]);
        }
        // Every step moves one axis towards the last cell, so the walk ends
        // there after exactly that many steps.
        for (;;) {
            const size_t cell = index_of(c);
            out.insert(out.end(), items_.begin() + start_[cell], items_.begin() + start_[cell + 1]);
            int axis = -1;
            // Takes the axis whose border comes first among those not yet at their last cell.
            // Leaving out the finished axes keeps rounding in next from carrying the walk past the
            // end.
            for (int a = 0; a < 3; ++a)
                if (c[a] != last[a] && (axis < 0 || next[a] < next[axis])) axis = a;
            if (axis < 0) break;
            c[axis] += step[axis];
            next[axis] += delta[axis];
        }
        // A facet that spans several cells arrives several times. Ascending order matters as well
        // as uniqueness: intersect_next_facet takes the first facet that fits, so another order
        // could choose another crossing.
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }

private:
    int cell_of(int a, double x) const
    {
        // The clamp is decided on the double, before the cast, so that a value far outside the
        // grid cannot overflow an int.
        const double f = std::floor((x - lo_[a]) / cell_);
        return f < 0 ? 0 : f >= dims_[a] ? dims_[a] - 1 : static_cast<int>(f);
    }
    size_t index_of(const int c[3]) const
    {
        return (static_cast<size_t>(c[2]) * dims_[1] + c[1]) * dims_[0] + c[0];
    }

    bool ready_ = false;
    double lo_[3] = {0, 0, 0}, hi_[3] = {0, 0, 0};
    double cell_ = 1;
    int dims_[3] = {1, 1, 1};
    // items_ holds the facet lists of the cells one after another; the list of cell c runs from
    // start_[c] up to, but not including, start_[c + 1].
    std::vector<uint32_t> start_, items_;
    std::vector<uint32_t> everywhere_;  // facets without area: candidates of every query
};

// Where the walks of the batch start: the hull grid, and per image the hull
// indices of its start facets (ascending), or nothing where the image starts
// from a finite cell or from a list that is not the hull's, which the walk
// then scans as given.
struct WalkStarts {
    // Both pointers are borrowed. The hull and the grid must outlive the tracing, and camera_ids
    // are positions in exactly this hull list.
    const FacetList *hull = nullptr;
    const HullGrid *grid = nullptr;
    std::vector<std::vector<uint32_t>> camera_ids;
    std::vector<unsigned char> indexed;
};

// Per thread: the candidates of a grid query.
struct WalkScratch {
    // Overwritten by every query. It is kept between rays for its memory, and two threads must not
    // share one.
    std::vector<uint32_t> ids;
};

// Finds each start facet's position in the hull by its cell's address. The map keeps one position
// per cell, so the facet itself is compared too: a list with a facet that is not found there, or
// not in ascending order, is left unindexed. The ascending order is what later permits a binary
// search and keeps the walk's candidates in the order of the original list.
void index_camera_facets(const FacetList &hull, const std::vector<FacetList> &camera_facets, WalkStarts &starts)
{
    std::unordered_map<const void *, uint32_t> position;
    position.reserve(hull.size());
    for (size_t k = 0; k < hull.size(); ++k) position.emplace(&*hull[k].first, static_cast<uint32_t>(k));
    starts.camera_ids.assign(camera_facets.size(), {});
    starts.indexed.assign(camera_facets.size(), 0);
    for (size_t k = 0; k < camera_facets.size(); ++k) {
        std::vector<uint32_t> &ids = starts.camera_ids[k];
        // Lists of up to 16 facets are left unindexed and copied whole, which covers the four
        // facets of a finite start cell.
        bool ok = camera_facets[k].size() > 16;
        for (const DelaunayFacet &f : camera_facets[k]) {
            if (!ok) break;
            const auto it = position.find(&*f.first);
            ok = it != position.end() && hull[it->second] == f && (ids.empty() || ids.back() < it->second);
            if (ok) ids.push_back(it->second);
        }
        // A list that failed halfway must not leave a partial set of positions behind, hence the
        // reset in the other branch.
        if (ok)
            starts.indexed[k] = 1;
        else
            ids = {};
    }
}
}  // namespace

// The sign of (b - a) . ((c - a) x (q - a)): +1 when q lies on the side to which (b - a) x (c - a)
// points, 0 when within the tolerance. For a at the origin, b = (1, 0, 0), c = (0, 1, 0) and q =
// (0, 0, 0.5) the determinant is 0.5 and the result 1. Swapping two of the corners flips the sign.
int orient_tolerant(const DelaunayPoint &a, const DelaunayPoint &b, const DelaunayPoint &c, const DelaunayPoint &q)
{
    const double bx = b.x() - a.x(), by = b.y() - a.y(), bz = b.z() - a.z();
    const double cx = c.x() - a.x(), cy = c.y() - a.y(), cz = c.z() - a.z();
    const double qx = q.x() - a.x(), qy = q.y() - a.y(), qz = q.z() - a.z();
    const double d = bx * (cy * qz - cz * qy) + by * (cz * qx - cx * qz) + bz * (cx * qy - cy * qx);
    return d > kOrientTolerance ? 1 : d < -kOrientTolerance ? -1 : 0;
}

// Returns -1 for a miss, otherwise how many edges the line meets within the tolerance: 0 for the
// interior, 1 for an edge, 2 for a corner, 3 when no decision is possible. It tests the line
// through s and t, not where the segment ends, so the caller checks that the two lie on different
// sides. s has to be the end on the positive side of a, b, c, or a hit would be reported as a
// miss. zero_edges is filled in ascending order, up to the returned count.
int segment_crosses_triangle(const DelaunayPoint &a, const DelaunayPoint &b, const DelaunayPoint &c,
                             const DelaunayPoint &s, const DelaunayPoint &t, int zero_edges[3])
{
    const DelaunayPoint *corners[3] = {&a, &b, &c};
    int zeros = 0;
    for (int e = 0; e < 3; ++e) {
        const int o = orient_tolerant(s, t, *corners[e], *corners[(e + 1) % 3]);
        if (o > 0) return -1;
        if (o == 0) zero_edges[zeros++] = e;
    }
    return zeros;
}

// Solves origin + t * direction for the facet's plane. The walks pass the ray's point as origin
// and a unit vector as direction, so t is a signed distance from the point: a plane 2 in front of
// it, towards the camera, gives -2. A facet with the infinite vertex, or one parallel to the ray,
// gives 0, which falloff turns into no weight.
double ray_plane_parameter(const Delaunay &dt, const DelaunayFacet &facet, const double origin[3],
                           const double direction[3])
{
    const DelaunayCell c = facet.first;
    const int i = facet.second;
    // The corners are taken in the order of this cell. The same facet seen from the neighbour may
    // start at another corner and round differently, so callers that need equal results must name
    // the same side.
    const DelaunayVertex vr = c->vertex((i + 1) & 3), vs = c->vertex((i + 2) & 3), vp = c->vertex((i + 3) & 3);
    if (dt.is_infinite(vr) || dt.is_infinite(vs) || dt.is_infinite(vp)) return 0;
    const DelaunayPoint &r = vr->point(), &s = vs->point(), &p = vp->point();
    const double u[3] = {s.x() - r.x(), s.y() - r.y(), s.z() - r.z()};
    const double v[3] = {p.x() - r.x(), p.y() - r.y(), p.z() - r.z()};
    const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    const double dn = direction[0] * n[0] + direction[1] * n[1] + direction[2] * n[2];
    if (std::fabs(dn) <= 1e-18) return 0;
    const double on = (origin[0] - r.x()) * n[0] + (origin[1] - r.y()) * n[1] + (origin[2] - r.z()) * n[2];
    return -on / dn;
}

// Decides by the corners first and then by the box around their projections. It may accept a
// triangle whose box alone touches the image, so it errs towards keeping a facet. An image or
// camera index out of range gives false.
bool facet_in_image(const Scene &scene, int image, const DelaunayPoint triangle[3])
{
    if (image < 0 || image >= static_cast<int>(scene.images.size())) return false;
    const SceneImage &im = scene.images[static_cast<size_t>(image)];
    if (im.camera_index < 0 || im.camera_index >= static_cast<int>(scene.cameras.size())) return false;
    const SceneCamera &camera = scene.cameras[static_cast<size_t>(im.camera_index)];
    double lo[2] = {0, 0}, hi[2] = {0, 0};
    int projected = 0;
    for (int k = 0; k < 3; ++k) {
        const double p[3] = {triangle[k].x(), triangle[k].y(), triangle[k].z()};
        double px[2], distance;
        // A corner that cannot be projected is left out of the box; the others still decide. With
        // no corner projected the facet counts as outside.
        if (!project_to_image(camera, im, p, px, &distance)) continue;
        if (!std::isfinite(px[0]) || !std::isfinite(px[1])) continue;
        if (px[0] >= 0 && px[0] < im.width && px[1] >= 0 && px[1] < im.height) return true;
        // The first projected corner sets the box, so that the initial zeros do not pull it
        // towards the image's origin.
        if (projected++ == 0) {
            lo[0] = hi[0] = px[0];
            lo[1] = hi[1] = px[1];
        } else {
            lo[0] = std::min(lo[0], px[0]), hi[0] = std::max(hi[0], px[0]);
            lo[1] = std::min(lo[1], px[1]), hi[1] = std::max(hi[1], px[1]);
        }
    }
    return projected > 0 && hi[0] >= 0 && hi[1] >= 0 && lo[0] < im.width && lo[1] < im.height;
}

// Gives the facets from which a walk can start at query. In a finite cell these are its four
// facets, and the remaining arguments play no part. In an infinite cell they are the hull
// candidates that have query on the wanted side and appear in the image. skip_image_test is for
// candidates already filtered by image. No cell gives an empty list, and out must not be the
// candidate list, since it is cleared first.
void fetch_cell_facets(const Delaunay &dt, const FacetList &hull_candidates, DelaunayCell cell,
                       const DelaunayPoint &query, const Scene &scene, int image, int wanted, bool skip_image_test,
                       FacetList &out)
{
    out.clear();
    if (cell == DelaunayCell()) return;
    if (!dt.is_infinite(cell)) {
        for (int i = 0; i < 4; ++i) out.emplace_back(cell, i);
        return;
    }
    for (const DelaunayFacet &f : hull_candidates) {
        const DelaunayPoint tri[3] = {facet_point(f, 0), facet_point(f, 1), facet_point(f, 2)};
        if (orient_tolerant(tri[0], tri[1], tri[2], query) != wanted) continue;
        if (skip_image_test || facet_in_image(scene, image, tri)) out.push_back(f);
    }
}

// One step of a walk: takes the first facet of in that the segment crosses further along, stores
// the crossing in state and puts the facets the ray may cross next into out. Returns false when
// nothing fits or the target is reached. in and out must be different lists, because the chosen
// facet is still read from in after out has been cleared.
bool intersect_next_facet(const Delaunay &dt, const DelaunayPoint &source, const DelaunayPoint &target,
                          const FacetList &in, FacetList &out, RayIntersection &state)
{
    const double previous = state.parameter;
    for (const DelaunayFacet &f : in) {
        if (!facet_is_finite(dt, f)) continue;
        const DelaunayPoint &a = facet_point(f, 0), &b = facet_point(f, 1), &c = facet_point(f, 2);
        const int os = orient_tolerant(a, b, c, source), ot = orient_tolerant(a, b, c, target);
        if (os == ot) continue;  // same side, or both in the plane
        // Puts the end on the facet's positive side first, as segment_crosses_triangle requires.
        // One of the two ends may lie in the plane.
        const DelaunayPoint &u = os > ot ? source : target, &w = os > ot ? target : source;
        int zero_edges[3];
        const int k = segment_crosses_triangle(a, b, c, u, w, zero_edges);
        if (k < 0 || k == 3) continue;
        const double t = ray_plane_parameter(dt, f, state.origin, state.direction);
        // Allows progress in one direction only, so the facet just crossed is not taken again
        // going forward, where t must grow. Going backward an equal t still passes, and there the
        // limit in walk bounds the steps.
        if ((t > previous) != state.forward) continue;

        state.facet = f;
        state.parameter = t;
        out.clear();
        const DelaunayCell cell = f.first;
        if (k == 0) {
            state.kind = 0;
            // Through the interior the ray enters the one cell on the other side, and can leave it
            // by the three facets other than the one it came through. Outside the hull, out stays
            // empty: this crossing still counts, and the next step finds nothing.
            const DelaunayCell n = cell->neighbor(f.second);
            if (n == DelaunayCell() || dt.is_infinite(n)) return true;  // leaves the hull: the walk ends here
            const int back = n->index(cell);
            for (int j = 0; j < 4; ++j)
                if (j != back) out.emplace_back(n, j);
            return true;
        }
        if (k == 1) {
            state.kind = 1;
            state.first = facet_vertex(f, zero_edges[0]);
            state.second = facet_vertex(f, (zero_edges[0] + 1) % 3);
            // Through an edge the ray may continue in any cell around that edge. From each finite
            // one except the cell just left, the two facets opposite the edge's ends are offered;
            // the other two contain the whole edge and would lead back to it.
            auto around = dt.incident_cells(cell, cell->index(state.first), cell->index(state.second), cell);
            const auto done = around;
            do {
                const DelaunayCell c = around;
                if (c != cell && !dt.is_infinite(c)) {
                    const int i0 = c->index(state.first), i1 = c->index(state.second);
                    if (is_finite_facet(dt, c, i0)) out.emplace_back(c, i0);
                    if (is_finite_facet(dt, c, i1)) out.emplace_back(c, i1);
                }
                ++around;
            } while (around != done);
            return true;
        }
        state.kind = 2;
        state.first = facet_vertex(f, shared_vertex(zero_edges[0], zero_edges[1]));
        const DelaunayPoint &p = state.first->point();
        // An exact comparison is enough, because both walks aim at the coordinates of a vertex of
        // the triangulation. Returning false here means that walk does not report the facet, so
        // touching the point itself adds no weight, although state has already been changed.
        if (p.x() == target.x() && p.y() == target.y() && p.z() == target.z()) return false;  // arrived
        std::vector<DelaunayCell> cells;
        // Through a vertex the ray may continue in any cell around it, and leaves that cell by the
        // facet opposite the vertex.
        cells_around(state.first, cell, cells);
        for (const DelaunayCell &c : cells) {
            if (c == cell) continue;
            const int i = c->index(state.first);
            if (is_finite_facet(dt, c, i)) out.emplace_back(c, i);
        }
        return true;
    }
    out.clear();
    return false;
}

// Finds the start facets for each image by locating its camera centre. camera_facets gets one
// entry per image, and the entry stays empty for an image without a photo or a triangulation below
// three dimensions; rays of such an image cross nothing and add nothing. hull must belong to the
// current triangulation, as the lists store its cell handles.
void prepare_camera_cells(const Scene &scene, Delaunay &dt, const MeshOptions &options, const FacetList &hull,
                          std::vector<FacetList> &camera_facets)
{
    camera_facets.assign(scene.images.size(), FacetList());
    if (dt.dimension() < 3) return;
    for (size_t k = 0; k < scene.images.size(); ++k) {
        const SceneImage &im = scene.images[k];
        if (im.photo_index < 0) continue;
        const DelaunayPoint centre(im.xs, im.ys, im.zs);
        // The approximate search is bounded and merely supplies a starting cell for the exact one
        // below, whose answer is the one used.
        const DelaunayCell start = dt.inexact_locate(centre, DelaunayCell(), 2500);
        Delaunay::Locate_type lt;
        int li, lj;
        const DelaunayCell cell = dt.locate(centre, lt, li, lj, start);
        // From outside the hull, the facets with the camera on their positive side are the ones a
        // ray can enter by; the end points behind the surface ask for the opposite sign.
        fetch_cell_facets(dt, hull, cell, centre, scene, static_cast<int>(k), +1, false, camera_facets[k]);
        // Assigned and not added, so a cell that serves several facets or cameras holds the
        // capacity once.
        for (const DelaunayFacet &f : camera_facets[k]) f.first->info().s = options.camera_cell_capacity;
    }
}

namespace {

// The cell that takes a ray's sink capacity: the one holding its end point E,
// sigma behind the point P. Where P lies on the triangulation's hull, E can
// fall outside it, into an infinite cell. Such a cell stands for the
// unbounded outside, not for the space behind the surface: with the sink
// there nothing occupied lies behind the point and the cut carves it away
// (a tenth of block-small's terrain opened so). The sink then goes to the
// finite cell just behind P, a hundredth of sigma along the ray, when there
// is one.
DelaunayCell sink_cell(const Delaunay &dt, DelaunayVertex vertex, DelaunayCell end_cell, const double direction[3],
                       double sigma)
{
    if (end_cell == DelaunayCell() || !dt.is_infinite(end_cell)) return end_cell;
    const DelaunayPoint &P = vertex->point();
    const DelaunayPoint behind(P.x() + direction[0] * sigma * 0.01, P.y() + direction[1] * sigma * 0.01,
                               P.z() + direction[2] * sigma * 0.01);
    Delaunay::Locate_type lt;
    int li, lj;
    // The vertex's own cell is a close starting point for the search. If the nearer point is
    // outside as well, the infinite cell is kept and still takes the capacity.
    const DelaunayCell cell = dt.locate(behind, lt, li, lj, vertex->cell());
    return cell != DelaunayCell() && !dt.is_infinite(cell) ? cell : end_cell;
}

// One ray; `add(slot, value)` receives its contributions in order. The walk
// reads only the geometry, so contributions may be applied later.
template <class Add>
void trace_ray(const Scene &scene, const Delaunay &dt, const MeshOptions &options, double sigma,
               const FacetList &hull, const std::vector<FacetList> &camera_facets, DelaunayVertex vertex,
               const ViewWeight &view, FacetList &a, FacetList &b, const std::vector<FacetList> *hull_cache, Add add,
               const WalkStarts *starts = nullptr, WalkScratch *scratch = nullptr)
{
    // Without a usable grid, as for the rays recomputed by the CUDA route, the complete lists are
    // scanned. They hold the same candidates in the same order, so the grid saves time and is not
    // a second rule.
    const bool gridded = starts && scratch && starts->grid && starts->grid->ready();
    const double sigma2 = std::max(sigma * sigma, kMinSigma2);
    const int k = view.view;
    // A view of an unknown image, or of one without an entry in camera_facets, is dropped without
    // a contribution.
    if (k < 0 || k >= static_cast<int>(scene.images.size()) || k >= static_cast<int>(camera_facets.size())) return;
    const double alpha = std::max(options.visibility_weight * view.weight, kMinRayWeight);
    const double beta = std::max(options.sink_weight * view.weight, kMinRayWeight);
    const SceneImage &im = scene.images[static_cast<size_t>(k)];
    const DelaunayPoint &P = vertex->point();
    const double C[3] = {im.xs, im.ys, im.zs};
    const double dv[3] = {P.x() - C[0], P.y() - C[1], P.z() - C[2]};
    const double L = std::sqrt(dv[0] * dv[0] + dv[1] * dv[1] + dv[2] * dv[2]);
    // A point on the camera centre has no direction. The negated form also stops a length that is
    // not a number.
    if (!(L > 1e-12)) return;
    RayIntersection state;
    for (int j = 0; j < 3; ++j) {
        // The point is the origin of the parameter: the camera lies at -L, the point at 0 and the
        // end behind it at sigma. Both walks share this scale.
        state.origin[j] = P[j];
        state.direction[j] = dv[j] / L;
    }

    // In front of the point, from the camera's start facets.
    if (gridded && starts->indexed[static_cast<size_t>(k)]) {
        const std::vector<uint32_t> &mine = starts->camera_ids[static_cast<size_t>(k)];
        starts->grid->query(C, state.origin, scratch->ids);
        a.clear();
        // The grid answers for the whole hull, so the facets that are not among this image's start
        // facets are taken out again. Both lists ascend, so a keeps the hull order.
        for (const uint32_t id : scratch->ids)
            if (std::binary_search(mine.begin(), mine.end(), id)) a.push_back((*starts->hull)[id]);
    } else {
        a = camera_facets[static_cast<size_t>(k)];
    }
    state.forward = true;
    // The lowest value lets the first crossing through whatever its distance; the later ones must
    // lie nearer to the point.
    state.parameter = std::numeric_limits<double>::lowest();
    bool crossed = false;
    walk(dt, to_point(C), P, a, b, state, [&](const RayIntersection &s) {
        crossed = true;
        // The weight goes to the facet as seen from the cell the ray is leaving, on the camera's
        // side.
        add(s.facet.first->info().f[s.facet.second], falloff(alpha, s.parameter, sigma2));
    });
    // A ray that met no facet on its way from the camera says nothing about the point, so it gives
    // no sink capacity either and the second walk is left out.
    if (!crossed) return;

    // The cell just behind the point, and the facets within sigma behind it.
    const double E[3] = {P.x() + state.direction[0] * sigma, P.y() + state.direction[1] * sigma,
                         P.z() + state.direction[2] * sigma};
    const DelaunayPoint end = to_point(E);
    const DelaunayCell start = dt.inexact_locate(end, vertex->cell(), 2500);
    Delaunay::Locate_type lt;
    int li, lj;
    const DelaunayCell cell = dt.locate(end, lt, li, lj, start);
    if (cell == DelaunayCell()) return;
    add(sink_cell(dt, vertex, cell, state.direction, sigma)->info().t, beta);
    const bool cached = hull_cache && static_cast<size_t>(k) < hull_cache->size();
    // With an end point outside the hull, the walk starts from hull facets. A finite cell, or a
    // ready list for the image, is cheap enough without the grid.
    if (gridded && !cached && dt.is_infinite(cell)) {
        // The hull facets near the segment, in hull order, under the tests
        // of the whole hull's scan.
        starts->grid->query(E, state.origin, scratch->ids);
        a.clear();
        for (const uint32_t id : scratch->ids) {
            const DelaunayFacet &f = hull[id];
            const DelaunayPoint tri[3] = {facet_point(f, 0), facet_point(f, 1), facet_point(f, 2)};
            if (orient_tolerant(tri[0], tri[1], tri[2], end) == -1 && facet_in_image(scene, k, tri)) a.push_back(f);
        }
    } else {
        fetch_cell_facets(dt, cached ? (*hull_cache)[static_cast<size_t>(k)] : hull, cell, end, scene, k, -1, cached,
                          a);
    }
    state.forward = false;
    state.parameter = std::numeric_limits<double>::max();
    walk(dt, end, P, a, b, state, [&](const RayIntersection &s) {
        // This walk runs from behind the point towards it, so the facet it reports belongs to the
        // cell farther from the camera. The mirrored facet has the weight point away from the
        // camera, as in the first walk. The distance still comes from the reported side.
        const DelaunayFacet m = mirror_facet(s.facet);
        add(m.first->info().f[m.second], falloff(alpha, s.parameter, sigma2));
    });
}

}  // namespace

// Adds one ray's weights straight to the cells, without a lock, so calls that share a
// triangulation must not run at the same time. a and b are working lists whose contents do not
// matter; passing the same pair again saves allocations. hull_cache may be null; when given, its
// lists must already be filtered per image, as hull_projection_cache does.
void add_ray_weights(const Scene &scene, Delaunay &dt, const MeshOptions &options, double sigma,
                     const FacetList &hull, const std::vector<FacetList> &camera_facets, DelaunayVertex vertex,
                     const ViewWeight &view, FacetList &a, FacetList &b, const std::vector<FacetList> *hull_cache)
{
    trace_ray(scene, dt, options, sigma, hull, camera_facets, vertex, view, a, b, hull_cache,
              [](double &slot, double value) { slot += value; });
}

// Adds to whatever f and t already hold, so the caller has to clear them first if it wants fresh
// sums. camera_facets is expected from prepare_camera_cells on the same triangulation and hull.
void compute_visibility_weights(const Scene &scene, Delaunay &dt, const MeshOptions &options, double sigma,
                                const FacetList &hull, const std::vector<FacetList> &camera_facets, int threads)
{
    if (dt.dimension() < 3) return;
    // Holds pointers into the vertices' view lists, which must not change until the last ray has
    // been traced.
    std::vector<std::pair<DelaunayVertex, const ViewWeight *>> rays;
    for (auto v = dt.finite_vertices_begin(); v != dt.finite_vertices_end(); ++v) {
        if (!v->info().source) continue;
        for (const ViewWeight &view : v->info().views) rays.emplace_back(v, &view);
    }
    if (threads <= 0) threads = jobs::stage_threads();
    const HullGrid grid(hull);
    WalkStarts starts;
    starts.hull = &hull;
    starts.grid = &grid;
    index_camera_facets(hull, camera_facets, starts);
    const auto add = [](double &slot, double value) { slot += value; };
    // Limits how many rays have their contributions recorded at once, and with that the memory
    // they take.
    constexpr size_t kBatch = 16384;
    if (threads == 1 || rays.size() < 2 * kMinRaysPerThread) {
        FacetList a, b;
        WalkScratch scratch;
        for (const auto &[v, view] : rays)
            trace_ray(scene, dt, options, sigma, hull, camera_facets, v, *view, a, b, nullptr, add, &starts, &scratch);
        return;
    }
    // The rays of a batch are traced on the workers, each recording its
    // contributions; they are then added in ray order, so that every sum
    // comes out as on one thread.
    struct Contribution {
        double *slot;
        double value;
    };
    const size_t workers = static_cast<size_t>(threads);
    // The lists live across the batches, and clearing them keeps their memory, so later batches
    // allocate little.
    std::vector<std::vector<Contribution>> recorded(std::min(kBatch, rays.size()));
    std::vector<std::pair<FacetList, FacetList>> scratch(workers);
    std::vector<WalkScratch> candidates(workers);
    for (size_t first = 0; first < rays.size(); first += kBatch) {
        const size_t n = std::min(kBatch, rays.size() - first);
        auto trace_range = [&](size_t w) {
            auto &[a, b] = scratch[w];
            // The rays are dealt out in turn: of four workers, number 1 takes rays 1, 5, 9 and so
            // on. Each entry of recorded thus has one writer and needs no lock, and long
            // neighbouring rays are spread over the workers.
            for (size_t k = w; k < n; k += workers) {
                auto &out = recorded[k];
                out.clear();
                const auto &[v, view] = rays[first + k];
                // The lambda keeps the address of the target and does not write to it. The cells
                // stay in place while tracing, so the address holds until the sums are formed
                // below.
                trace_ray(
                    scene, dt, options, sigma, hull, camera_facets, v, *view, a, b, nullptr,
                    [&out](double &slot, double value) { out.push_back({&slot, value}); }, &starts, &candidates[w]);
            }
        };
        std::vector<std::thread> team;
        // The calling thread does the share of worker 0 itself, so one thread fewer is started.
        // The joins must come before recorded is read.
        for (size_t w = 1; w < workers; ++w) team.emplace_back(trace_range, w);
        trace_range(0);
        for (std::thread &t : team) t.join();
        // Floating-point sums depend on their order, so the results are added by ray number and
        // not as the workers finish.
        for (size_t k = 0; k < n; ++k)
            for (const Contribution &c : recorded[k]) *c.slot += c.value;
    }
}

// Checks the sizes that the device records can number. The caller tests this before it builds the
// records, so that no index is cut short.
bool mesh_rays_fit_device(int dimension, size_t cells, size_t finite_vertices, size_t camera_facet_ids)
{
    // A facet is numbered as cell * 4 + side in 32 unsigned bits. The largest allowed cell, 2^30 -
    // 1, gives 2^32 - 1 for its side 3, the last number that fits.
    if (dimension == 3 && cells >= (size_t{1} << 30)) return false;
    if (finite_vertices >= (size_t{1} << 31)) return false;
    return camera_facet_ids <= static_cast<size_t>(INT32_MAX);
}

// Projects each hull facet into each image that has start facets, and keeps the hull order in
// every list. An image without start facets keeps an empty list, which does no harm: its rays end
// before they ask for it.
std::vector<FacetList> hull_projection_cache(const Scene &scene, const FacetList &hull,
                                             const std::vector<FacetList> &camera_facets)
{
    std::vector<FacetList> cache(camera_facets.size());
    for (size_t k = 0; k < camera_facets.size(); ++k) {
        if (camera_facets[k].empty()) continue;
        for (const DelaunayFacet &f : hull) {
            const DelaunayPoint tri[3] = {facet_point(f, 0), facet_point(f, 1), facet_point(f, 2)};
            if (facet_in_image(scene, static_cast<int>(k), tri)) cache[k].push_back(f);
        }
    }
    return cache;
}

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Lets the unique_ptr release the device memory on every way out of the function, including the
// early returns.
struct WorkspaceDeleter {
    void operator()(cuda::MeshVisibilityWorkspace *w) const { cuda::destroy_mesh_visibility_workspace(w); }
};
using Workspace = std::unique_ptr<cuda::MeshVisibilityWorkspace, WorkspaceDeleter>;

// The tetrahedralisation and the camera facets in the device's records:
// finite vertices numbered in container order, cells at their index.
struct DeviceMesh {
    std::vector<cuda::MeshRayPoint> points;
    std::vector<cuda::MeshRayCell> cells;
    std::vector<DelaunayCell> handles;  // by cell index
    // The facet numbers of all images one after another; ranges gives the start and length for
    // each image, with length 0 where there are no start facets.
    std::vector<uint32_t> camera_ids;
    std::vector<cuda::MeshRayRange> ranges;
};

// False when the cells are not numbered 0 .. n-1 or the camera facet ids
// pass 2^31 - 1.
bool build_device_mesh(const Delaunay &dt, const std::vector<FacetList> &camera_facets, DeviceMesh &mesh)
{
    // The cells refer to their vertices by position in points, so each vertex's address is
    // remembered with its number here.
    std::unordered_map<const void *, int32_t> number;
    number.reserve(dt.number_of_vertices());
    mesh.points.reserve(dt.number_of_vertices());
    for (auto v = dt.finite_vertices_begin(); v != dt.finite_vertices_end(); ++v) {
        number.emplace(&*v, static_cast<int32_t>(mesh.points.size()));
        mesh.points.push_back({v->point().x(), v->point().y(), v->point().z()});
    }
    const size_t n = dt.tds().number_of_cells();
    mesh.cells.assign(n, cuda::MeshRayCell{{-1, -1, -1, -1}, {-1, -1, -1, -1}, {0, 0, 0, 0}});
    mesh.handles.assign(n, DelaunayCell());
    for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c) {
        const size_t index = c->info().index;
        // With n cells visited and no index out of range or used twice, each of the n places is
        // filled in the end. A record left at its initial -1 values therefore cannot pass.
        if (index >= n || mesh.handles[index] != DelaunayCell()) return false;
        mesh.handles[index] = c;
        cuda::MeshRayCell &r = mesh.cells[index];
        for (int i = 0; i < 4; ++i) {
            const DelaunayVertex v = c->vertex(i);
            // -1 stands for the infinite vertex, which has no entry in points.
            r.vertex[i] = dt.is_infinite(v) ? -1 : number.at(&*v);
            const DelaunayCell nb = c->neighbor(i);
            if (nb->info().index >= n) return false;
            r.neighbor[i] = static_cast<int32_t>(nb->info().index);
            // The side by which the neighbour sees this cell, so that a facet can be named from
            // the other side without a search.
            r.mirror[i] = nb->index(c);
        }
    }
    mesh.ranges.reserve(camera_facets.size());
    for (const FacetList &list : camera_facets) {
        if (mesh.camera_ids.size() + list.size() > static_cast<size_t>(INT32_MAX)) return false;
        mesh.ranges.push_back({static_cast<int32_t>(mesh.camera_ids.size()), static_cast<int32_t>(list.size())});
        // Side 2 of cell 5 becomes 22, and replay takes it apart again as 22 / 4 = 5 and 22 % 4 =
        // 2.
        for (const DelaunayFacet &f : list)
            mesh.camera_ids.push_back(static_cast<uint32_t>(f.first->info().index * 4 + size_t(f.second)));
    }
    return true;
}

// The rays of the GPU routine, a batch at a time: traced on the device while
// it works, replayed into the weights, and every ray the device did not
// finish (or every ray, once a batch failed) recomputed on the processor.
class GpuRayBatches {
public:
    // Apart from sigma and the figures derived from it, the arguments are kept as references and
    // pointers, so they must outlive this object.
    GpuRayBatches(const Scene &scene, Delaunay &dt, const MeshOptions &options, double sigma, const FacetList &hull,
                  const std::vector<FacetList> &camera_facets, const DeviceMesh &mesh,
                  cuda::MeshVisibilityWorkspace *workspace, const std::vector<FacetList> *hull_cache)
        : scene_(scene), dt_(dt), options_(options), sigma_(sigma), hull_(hull), camera_facets_(camera_facets),
          mesh_(mesh), workspace_(workspace), hull_cache_(hull_cache),
          sigma2_(std::max(sigma * sigma, kMinSigma2)), last_(Clock::now())
    {
        pairs_.reserve(kBatch);
        rays_.reserve(kBatch);
        sinks_.reserve(kBatch);
    }

    // `sink` is the index of the cell that takes the ray's sink capacity
    // (sink_cell), -1 for none.
    void add(DelaunayVertex vertex, const ViewWeight &view, const cuda::MeshVisibilityRay &ray, int64_t sink)
    {
        // The three lists run in parallel: the same position means the same ray in each. A full
        // batch is sent off at once, while a partial one waits for the caller's final flush.
        pairs_.emplace_back(vertex, &view);
        rays_.push_back(ray);
        sinks_.push_back(sink);
        if (rays_.size() >= kBatch) flush();
    }

    void flush()
    {
        if (rays_.empty()) return;
        const Clock::time_point start = Clock::now();
        // The time since the previous flush, which the caller spent on building these rays.
        prepare_ms += milliseconds(start - last_);
        if (gpu_usable_) {
            std::string error;
            if (!cuda::trace_mesh_rays(workspace_, rays_, &results_, &crossed_, &error)) {
                // One failure switches the device off for the rest of the run. This batch has
                // added nothing to the weights yet, so all of it can be recomputed below without
                // counting a ray twice.
                gpu_usable_ = false;
                std::fprintf(stderr, "Tessio-like mesh CUDA: batch failed, continuing on CPU: %s\n", error.c_str());
            }
        }
        const Clock::time_point traced = Clock::now();
        trace_ms += milliseconds(traced - start);
        double fallback = 0;
        // Replayed and recomputed rays are mixed in this one loop, so the weights are still added
        // in ray order.
        for (size_t k = 0; k < rays_.size(); ++k) {
            const cuda::MeshRayResult *r = gpu_usable_ ? &results_[k] : nullptr;
            if (!r || r->status != cuda::kMeshRayTraced) {
                ++cpu_rays;
                // The reasons are counted only where the device reported one. After a failed batch
                // there is no result to read, and the ray shows up in cpu_rays alone.
                if (r) {
                    ambiguous += r->status == cuda::kMeshRayAmbiguous;
                    overflow += r->status == cuda::kMeshRayOverflow;
                    outside += r->status == cuda::kMeshRayOutside;
                }
                const Clock::time_point t0 = Clock::now();
                add_ray_weights(scene_, dt_, options_, sigma_, hull_, camera_facets_, pairs_[k].first,
                                *pairs_[k].second, a_, b_, hull_cache_);
                fallback += milliseconds(Clock::now() - t0);
                continue;
            }
            ++gpu_rays;
            // A ray can be finished and still have nothing to add. It counts as traced on the
            // device and is not recomputed.
            if (r->valid) replay(rays_[k], *pairs_[k].second, *r, sinks_[k]);
        }
        const Clock::time_point done = Clock::now();
        fallback_ms += fallback;
        // The recomputation happens inside the same loop, so its time is taken out of the
        // replay's.
        replay_ms += milliseconds(done - traced) - fallback;
        pairs_.clear();
        rays_.clear();
        sinks_.clear();
        last_ = done;
    }

    size_t gpu_rays = 0, cpu_rays = 0, ambiguous = 0, overflow = 0, outside = 0;
    double prepare_ms = 0, trace_ms = 0, replay_ms = 0, fallback_ms = 0;

private:
    static constexpr size_t kBatch = 1024;

    // The device's crossings of one ray, weighted on the host with the
    // processor walk's formulas.
    void replay(const cuda::MeshVisibilityRay &ray, const ViewWeight &view, const cuda::MeshRayResult &r,
                int64_t sink)
    {
        const double alpha = std::max(options_.visibility_weight * view.weight, kMinRayWeight);
        const double beta = std::max(options_.sink_weight * view.weight, kMinRayWeight);
        const size_t cells = mesh_.handles.size();
        for (int j = 0; j < r.crossed_count; ++j) {
            // The crossings of the batch share one list, in which offset and crossed_count mark
            // this ray's part. The first front_count of them lie in front of the point, the others
            // behind it.
            const uint32_t id = crossed_[size_t(r.offset) + size_t(j)];
            if (id / 4 >= cells) continue;
            const DelaunayFacet facet(mesh_.handles[id / 4], static_cast<int>(id % 4));
            // The number names the facet that receives the weight. Behind the point that is the
            // mirror of the facet the processor's walk measures, so the distance is taken from the
            // other side again to reach the same corners and rounding.
            const DelaunayFacet distance = j < r.front_count ? facet : mirror_facet(facet);
            const double t = ray_plane_parameter(dt_, distance, ray.point, ray.direction);
            facet.first->info().f[facet.second] += falloff(alpha, t, sigma2_);
        }
        // The processor adds the sink between its two walks. Here it may come last, because t and
        // f are separate sums.
        if (sink >= 0 && size_t(sink) < cells) mesh_.handles[size_t(sink)]->info().t += beta;
    }

    const Scene &scene_;
    Delaunay &dt_;
    const MeshOptions &options_;
    const double sigma_;
    const FacetList &hull_;
    const std::vector<FacetList> &camera_facets_;
    const DeviceMesh &mesh_;
    cuda::MeshVisibilityWorkspace *workspace_;
    const std::vector<FacetList> *hull_cache_;
    const double sigma2_;
    bool gpu_usable_ = true;
    Clock::time_point last_;
    std::vector<std::pair<DelaunayVertex, const ViewWeight *>> pairs_;
    std::vector<cuda::MeshVisibilityRay> rays_;
    std::vector<int64_t> sinks_;
    std::vector<cuda::MeshRayResult> results_;
    std::vector<uint32_t> crossed_;
    FacetList a_, b_;
};

}  // namespace

// Every return of false comes before the first weight is added, so the caller can then run the
// processor route on untouched sums. True means that all rays were dealt with, including when the
// device failed partway and the host took over.
bool compute_visibility_weights_cuda(const Scene &scene, Delaunay &dt, const MeshOptions &options, double sigma,
                                     const FacetList &hull, const std::vector<FacetList> &camera_facets,
                                     int crossing_capacity)
{
    const Clock::time_point start = Clock::now();
    size_t ids = 0;
    for (const FacetList &list : camera_facets) ids += list.size();
    if (!mesh_rays_fit_device(dt.dimension(), dt.tds().number_of_cells(), dt.number_of_vertices(), ids))
        return false;
    if (dt.dimension() < 3) return false;
    DeviceMesh mesh;
    if (!build_device_mesh(dt, camera_facets, mesh)) return false;

    // Declared before the batches, so it is destroyed after them and their plain pointer to it
    // stays valid.
    Workspace workspace(cuda::create_mesh_visibility_workspace());
    std::string error;
    if (!cuda::prepare_mesh_visibility_workspace(workspace.get(), mesh.points, mesh.cells, mesh.camera_ids,
                                                 mesh.ranges, options.cuda_device, 1024, crossing_capacity,
                                                 &error)) {
        std::fprintf(stderr, "Tessio-like mesh CUDA: CPU fallback: %s\n", error.c_str());
        return false;
    }

    // The hull facets in each image, for the rays recomputed here, when the
    // facet-image pairs stay within their bound.
    std::vector<FacetList> cache;
    bool cached = false;
    // The product of facets and images is limited to 4194304. With 100 images, a hull of up to
    // 41943 facets is cached. Dividing avoids an overflow of the product, and the lower bound of 1
    // avoids a division by zero.
    if (hull.size() <= 4194304 / std::max<size_t>(scene.images.size(), 1)) {
        try {
            cache = hull_projection_cache(scene, hull, camera_facets);
            cached = true;
        } catch (const std::exception &) {
            // The cache merely saves time, so running out of memory here is not an error: partial
            // lists are dropped and the full hull is scanned instead.
            cache.clear();
            std::fprintf(stderr,
                         "Tessio-like mesh CUDA: hull projection cache unavailable; using uncached CPU fallback\n");
        }
    }
    const double setup_ms = milliseconds(Clock::now() - start);

    GpuRayBatches batches(scene, dt, options, sigma, hull, camera_facets, mesh, workspace.get(),
                          cached ? &cache : nullptr);
    for (auto v = dt.finite_vertices_begin(); v != dt.finite_vertices_end(); ++v) {
        if (!v->info().source) continue;
        for (const ViewWeight &view : v->info().views) {
            const int k = view.view;
            // The same tests as in trace_ray, here and on the length below, so a view left out
            // here would have added nothing on the processor either.
            if (k < 0 || k >= static_cast<int>(scene.images.size()) || k >= static_cast<int>(camera_facets.size()))
                continue;
            const SceneImage &im = scene.images[static_cast<size_t>(k)];
            const DelaunayPoint &P = v->point();
            const double dv[3] = {P.x() - im.xs, P.y() - im.ys, P.z() - im.zs};
            const double L = std::sqrt(dv[0] * dv[0] + dv[1] * dv[1] + dv[2] * dv[2]);
            if (!(L > 1e-12)) continue;
            cuda::MeshVisibilityRay ray{};
            for (int j = 0; j < 3; ++j) {
                ray.direction[j] = dv[j] / L;
                ray.camera[j] = j == 0 ? im.xs : j == 1 ? im.ys : im.zs;
                ray.point[j] = P[j];
                // The same end point as on the processor, sigma behind the point. The host locates
                // its cell and passes it along as the start of the second walk.
                ray.end[j] = P[j] + ray.direction[j] * sigma;
            }
            const DelaunayPoint end(ray.end[0], ray.end[1], ray.end[2]);
            const DelaunayCell hint = dt.inexact_locate(end, v->cell(), 2500);
            Delaunay::Locate_type lt;
            int li, lj;
            const DelaunayCell cell = dt.locate(end, lt, li, lj, hint);
            ray.image_index = k;
            // The cast fits, because the size check above has limited the cells to fewer than
            // 2^30.
            ray.end_cell = cell == DelaunayCell() ? -1 : static_cast<int32_t>(cell->info().index);
            // Chosen with the processor's own rule and kept apart from end_cell: the walk starts
            // where the end point lies, even if the capacity goes to another cell.
            const DelaunayCell sink = sink_cell(dt, v, cell, ray.direction, sigma);
            batches.add(v, view, ray, sink == DelaunayCell() ? -1 : static_cast<int64_t>(sink->info().index));
        }
    }
    // Handles the last, partly filled batch. Without this call its rays would be missing from the
    // weights and from the counts printed below.
    batches.flush();
    std::fprintf(stderr,
                 "Tessio-like mesh CUDA: device=%d gpu_rays=%zu cpu_rays=%zu ambiguous=%zu overflow=%zu outside=%zu "
                 "setup_ms=%.3f prepare_ms=%.3f trace_ms=%.3f replay_ms=%.3f fallback_ms=%.3f\n",
                 cuda::mesh_visibility_workspace_device(workspace.get()), batches.gpu_rays, batches.cpu_rays,
                 batches.ambiguous, batches.overflow, batches.outside, setup_ms, batches.prepare_ms, batches.trace_ms,
                 batches.replay_ms, batches.fallback_ms);
    return true;
}

}  // namespace varelto::mvs
