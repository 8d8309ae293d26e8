// The 2D TIN of the tie points (or of dense points) in the product plane, and
// its rasterisation into DSM tiles. Interpolation is linear over each
// triangle, sampled at the cell corners. Features seen by two photos only
// join the tie points' TIN where they agree with that of the better-seen
// points.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dem.h"
#include "vexa/densestore.h"
#include "vexa/tinstore.h"

#include <triangle.h>  // after the engine's headers: it defines `vertex` and `triangle` as types

namespace {

// Triangulates the points ("NQz": no new nodes, quiet, zero-based) and keeps
// the triangles whose edges are all at most max_edge (any edge when
// max_edge is negative). The record takes the point and value arrays.
int triangulate(std::vector<double> &xy, std::vector<double> &values, double max_edge, tin2d_t *tin)
{
    tin2d_destroy(tin);
    const int n = static_cast<int>(values.size());
    tin->npoint = n;
    tin->points = static_cast<double *>(std::malloc(sizeof(double) * (2 * static_cast<size_t>(n) + 2)));
    tin->values = static_cast<double *>(std::malloc(sizeof(double) * (static_cast<size_t>(n) + 1)));
    if (!tin->points || !tin->values) {
        tin2d_destroy(tin);
        return 0;
    }
    std::memcpy(tin->points, xy.data(), sizeof(double) * 2 * static_cast<size_t>(n));
    std::memcpy(tin->values, values.data(), sizeof(double) * static_cast<size_t>(n));
    if (n < 3) return 0;

    triangulateio in{}, out{}, vor{};
    in.numberofpoints = n;
    in.pointlist = xy.data();
    in.numberofpointattributes = 1;
    in.pointattributelist = values.data();
    char switches[] = "NQz";
    vexa_trianglulate(switches, &in, &out, &vor);
    // Only the triangles are kept; every other list Triangle may have made
    // is released.
    std::free(out.pointlist);
    std::free(out.pointattributelist);
    std::free(out.pointmarkerlist);
    std::free(out.triangleattributelist);
    std::free(out.neighborlist);
    std::free(out.segmentlist);
    std::free(out.segmentmarkerlist);
    std::free(out.edgelist);
    std::free(out.edgemarkerlist);
    int kept = 0;
    int *tri = out.trianglelist;
    if (tri) {
        for (int t = 0; t < out.numberoftriangles; ++t) {
            const int *c = tri + 3 * t;
            bool keep = true;
            if (max_edge >= 0) {
                for (int e = 0; e < 3 && keep; ++e) {
                    const int a = c[e], b = c[(e + 1) % 3];
                    const double dx = tin->points[2 * a] - tin->points[2 * b];
                    const double dy = tin->points[2 * a + 1] - tin->points[2 * b + 1];
                    keep = std::sqrt(dx * dx + dy * dy) <= max_edge;
                }
            }
            if (!keep) continue;
            std::memmove(tri + 3 * kept, c, 3 * sizeof(int));
            ++kept;
        }
    }
    tin->triangles = tri;
    tin->ntri = kept;
    return kept;
}

struct Vertex {
    double x, y, h;
};

// A point of the product plane with its value.
struct Projected {
    double x, y, h;
};

// Finds the triangle of a TIN under a point through a grid of buckets over
// the triangles' bounding boxes.
class TriangleLocator {
public:
    explicit TriangleLocator(const tin2d_t &tin) : tin_(tin)
    {
        if (tin.ntri <= 0) return;
        xmin_ = ymin_ = HUGE_VAL;
        double xmax = -HUGE_VAL, ymax = -HUGE_VAL;
        for (int p = 0; p < tin.npoint; ++p) {
            xmin_ = std::min(xmin_, tin.points[2 * p]);
            xmax = std::max(xmax, tin.points[2 * p]);
            ymin_ = std::min(ymin_, tin.points[2 * p + 1]);
            ymax = std::max(ymax, tin.points[2 * p + 1]);
        }
        n_ = std::clamp(static_cast<int>(std::sqrt(static_cast<double>(tin.ntri))), 1, 2048);
        step_ = std::max({(xmax - xmin_) / n_, (ymax - ymin_) / n_, 1e-9});
        buckets_.resize(static_cast<size_t>(n_) * n_);
        for (int t = 0; t < tin.ntri; ++t) {
            const int *c = tin.triangles + 3 * t;
            double lx = HUGE_VAL, hx = -HUGE_VAL, ly = HUGE_VAL, hy = -HUGE_VAL;
            for (int k = 0; k < 3; ++k) {
                lx = std::min(lx, tin.points[2 * c[k]]);
                hx = std::max(hx, tin.points[2 * c[k]]);
                ly = std::min(ly, tin.points[2 * c[k] + 1]);
                hy = std::max(hy, tin.points[2 * c[k] + 1]);
            }
            for (int j = bucket(ly, ymin_); j <= bucket(hy, ymin_); ++j)
                for (int i = bucket(lx, xmin_); i <= bucket(hx, xmin_); ++i)
                    buckets_[static_cast<size_t>(i) + static_cast<size_t>(j) * n_].push_back(t);
        }
    }

    // The TIN's height under (x, y), edges included; false outside every
    // triangle.
    bool height(double x, double y, double &h) const
    {
        if (buckets_.empty()) return false;
        const double fx = (x - xmin_) / step_, fy = (y - ymin_) / step_;
        if (!(fx >= 0 && fy >= 0 && fx <= n_ && fy <= n_)) return false;
        for (int t : buckets_[static_cast<size_t>(bucket(x, xmin_)) + static_cast<size_t>(bucket(y, ymin_)) * n_]) {
            const int *c = tin_.triangles + 3 * t;
            const double *p = tin_.points;
            const double x1 = p[2 * c[0]], y1 = p[2 * c[0] + 1], x2 = p[2 * c[1]], y2 = p[2 * c[1] + 1];
            const double x3 = p[2 * c[2]], y3 = p[2 * c[2] + 1];
            const double det = (y2 - y3) * (x1 - x3) + (x3 - x2) * (y1 - y3);
            if (det == 0) continue;
            const double l1 = ((y2 - y3) * (x - x3) + (x3 - x2) * (y - y3)) / det;
            const double l2 = ((y3 - y1) * (x - x3) + (x1 - x3) * (y - y3)) / det;
            const double l3 = 1 - l1 - l2;
            if (l1 < 0 || l2 < 0 || l3 < 0) continue;
            h = l1 * tin_.values[c[0]] + l2 * tin_.values[c[1]] + l3 * tin_.values[c[2]];
            return true;
        }
        return false;
    }

private:
    int bucket(double v, double lo) const
    {
        return std::clamp(static_cast<int>((v - lo) / step_), 0, n_ - 1);
    }

    const tin2d_t &tin_;
    double xmin_ = 0, ymin_ = 0, step_ = 1;
    int n_ = 0;
    std::vector<std::vector<int>> buckets_;
};

// The first multiple of the cell at or above v, as an index.
long long first_index(double v, double cell)
{
    long long k = std::llround(v / cell);
    if (v > static_cast<double>(k) * cell) ++k;
    return k;
}

void rasterise(Vertex v[3], dsm_tile_t *tile)
{
    const double cell = tile->cell;
    const int nx = tile->nx, ny = tile->ny;
    const double lx = std::min({v[0].x, v[1].x, v[2].x}), hx = std::max({v[0].x, v[1].x, v[2].x});
    const double ly = std::min({v[0].y, v[1].y, v[2].y}), hy = std::max({v[0].y, v[1].y, v[2].y});
    if (lx >= nx * cell || ly >= ny * cell || hx < 0 || hy < 0) return;
    long long j = std::max(0LL, first_index(ly, cell));
    double shift = 0;
    for (; j < ny; ++j) {
        double y = static_cast<double>(j) * cell + shift;
        if (y >= hy) break;
        // A line through a vertex is moved up, and stays moved for this
        // triangle's later rows.
        if (y == v[0].y || y == v[1].y || y == v[2].y) {
            shift += 0.0001;
            y += 0.0001;
            if (y >= hy) break;
        }
        double xs[4], hs[4];
        int crossings = 0;
        for (int e = 0; e < 3; ++e) {
            const Vertex &a = v[e], &b = v[(e + 1) % 3];
            if (a.y == y && b.y == y) {
                if (crossings <= 2) {
                    xs[crossings] = a.x;
                    hs[crossings++] = a.h;
                    xs[crossings] = b.x;
                    hs[crossings++] = b.h;
                }
            } else if ((a.y < y && b.y > y) || (a.y > y && b.y < y)) {
                const double t = (y - a.y) / (b.y - a.y);
                if (crossings < 4) {
                    xs[crossings] = a.x + t * (b.x - a.x);
                    hs[crossings++] = a.h + t * (b.h - a.h);
                }
            }
        }
        if (crossings < 2) continue;
        double x0 = xs[0], h0 = hs[0], x1 = xs[1], h1 = hs[1];
        if (x1 < x0) {
            std::swap(x0, x1);
            std::swap(h0, h1);
        }
        for (long long i = std::max(0LL, first_index(x0, cell)); i < nx; ++i) {
            const double x = static_cast<double>(i) * cell;
            if (x >= x1) break;
            const double t = x1 > x0 ? (x - x0) / (x1 - x0) : 0.0;
            tile->data[static_cast<size_t>(i) + static_cast<size_t>(j) * nx] = static_cast<float>(h0 + t * (h1 - h0));
        }
    }
}

}  // namespace

extern "C" {

int vexa_gen_tin2d(vexa_t *ctx, const double projection[12], tin2d_t *tin, double max_edge)
{
    if (!tin) return 0;
    // The tie points in the product plane, and whether each is matched
    // features seen by fewer than three photos.
    std::vector<Projected> points;
    std::vector<char> weak;
    if (ctx && projection && ctx->wpt) {
        for (int i = 0; i < ctx->nwpt; ++i) {
            const wpt_t &w = ctx->wpt[i];
            if (!w.coord) continue;
            const double d[3] = {w.x - projection[9], w.y - projection[10], w.z - projection[11]};
            double p[3];
            for (int r = 0; r < 3; ++r)
                p[r] = projection[3 * r] * d[0] + projection[3 * r + 1] * d[1] + projection[3 * r + 2] * d[2];
            points.push_back({p[0], p[1], p[2]});
            weak.push_back(w.type == 5 && w.nxpt < 3);
        }
    }
    // A feature matched in two photos has no check along their base: a false
    // match there gives a height metres off with no residual (on the test
    // block a tenth of them are off by more than a metre, a few by tens),
    // and a TIN vertex carries such a spike over every triangle around it.
    // Such a point is kept where the TIN of the better-seen points does not
    // reach, or where it agrees with that TIN within 20 ground sample
    // distances.
    const double gsd = ctx && std::count(weak.begin(), weak.end(), 1) > 0 ? vexa_get_ground_resolution(ctx) : 0.0;
    std::vector<char> keep(points.size(), 1);
    if (gsd > 0) {
        std::vector<double> xy, values;
        for (size_t k = 0; k < points.size(); ++k)
            if (!weak[k]) {
                xy.insert(xy.end(), {points[k].x, points[k].y});
                values.push_back(points[k].h);
            }
        tin2d_t strong{};
        triangulate(xy, values, max_edge, &strong);
        const TriangleLocator locator(strong);
        for (size_t k = 0; k < points.size(); ++k) {
            double h;
            if (weak[k] && locator.height(points[k].x, points[k].y, h))
                keep[k] = std::fabs(points[k].h - h) <= 20 * gsd;
        }
        tin2d_destroy(&strong);
    }
    std::vector<double> xy, values;
    for (size_t k = 0; k < points.size(); ++k)
        if (keep[k]) {
            xy.insert(xy.end(), {points[k].x, points[k].y});
            values.push_back(points[k].h);
        }
    return triangulate(xy, values, max_edge, tin);
}

int tile_gen_tin2d(vexa_t *ctx, int count, const int *tiles, tin2d_t *tin)
{
    if (!tin) return 0;
    std::vector<double> xy, values;
    if (ctx && tiles)
        for (int k = 0; k < count; ++k) {
            if (tiles[k] < 0 || tiles[k] >= ctx->ntile) continue;
            const tile_t &t = ctx->tile[tiles[k]];
            for (int i = 0; i < t.ndpt && t.dpt; ++i) {
                xy.push_back(t.dpt[i].x);
                xy.push_back(t.dpt[i].y);
                values.push_back(t.dpt[i].z);
            }
        }
    return triangulate(xy, values, -1.0, tin);
}

int tin2dsm(const tin2d_t *tin, dsm_tile_t *tile)
{
    if (!tin || !tile || !tile->data || !tin->triangles || !(tile->cell > 0)) return 1;
    for (int t = 0; t < tin->ntri; ++t) {
        Vertex v[3];
        bool valid = true;
        for (int k = 0; k < 3; ++k) {
            const int p = tin->triangles[3 * t + k];
            if (p < 0 || p >= tin->npoint) {
                valid = false;
                break;
            }
            v[k] = Vertex{tin->points[2 * p] - tile->x0, tin->points[2 * p + 1] - tile->y0, tin->values[p]};
        }
        if (valid) rasterise(v, tile);
    }
    return 1;
}

int tin2d_destroy(tin2d_t *tin)
{
    if (!tin) return 0;
    std::free(tin->points);
    std::free(tin->values);
    std::free(tin->triangles);
    *tin = tin2d_t{};
    return 0;
}

}  // extern "C"
