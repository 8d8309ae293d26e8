/*
 * Turns a labelled Delaunay triangulation into the triangle mesh of one tile. Facets between cells
 * with different labels become candidates, and a chain of filters clears their keep flags by edge
 * length, corner angle, piece size, spikes and manifoldness, without erasing or reordering them.
 * extract_surface runs the chain in a fixed order, since later filters measure what earlier ones
 * left. It then builds a CGAL surface mesh from the survivors, fills small holes, replaces the
 * tile's stored mesh and colours the vertices that came from the fills. Delaunay vertices are
 * identified throughout by their address.
 */
#include "mesh/mesher/surface_extraction.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "densestore/surface_mesh_ops/surface_mesh_ops.h"
#include "vexa/tinstore.h"

namespace varelto::mvs {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// The hole fill log line in extract_surface spells this number out in its text, so both have to
// change together.
constexpr int kMaxHoleEdges = 30;
constexpr int kMaxViewsPerVertex = 12;
// Each pass of fill_vertex_colours carries colour one ring of vertices further, so this is also
// the largest distance, in edges, that a colour can travel into a patch.
constexpr int kColourPasses = 4;
// Must stay above zero, because alpha 0 marks a vertex without colour. It lies below 64, the
// smallest alpha extract_surface gives a source point, so filled colours weigh less than measured
// ones in later passes.
constexpr uint8_t kFilledColourWeight = 48;

// One facet between two differently labelled cells. len2[j] is the squared length of the edge from
// v[j] to v[(j + 1) % 3], an order all the filters rely on. shared_pairs runs from 0 to 3, and
// common_view implies 3, since a view held by all three corners is shared by each pair.
struct SurfaceCandidate {
    DelaunayVertex v[3];
    bool flip = false;
    double len2[3] = {0, 0, 0};
    int shared_pairs = 0;
    bool common_view = false;
    double min_angle = 0;
};

using VertexKey = const void *;
// The address serves as identity, so keys hold only while the triangulation keeps its vertices in
// place.
VertexKey key(DelaunayVertex v) { return &*v; }

struct PairHash {
    // The mix depends on the order of the pair, so an undirected edge has to pass through edge_key
    // first.
    size_t operator()(const std::pair<VertexKey, VertexKey> &p) const
    {
        const size_t a = std::hash<VertexKey>()(p.first), b = std::hash<VertexKey>()(p.second);
        return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
    }
};
using EdgeSet = std::unordered_set<std::pair<VertexKey, VertexKey>, PairHash>;

std::pair<VertexKey, VertexKey> edge_key(DelaunayVertex a, DelaunayVertex b)
{
    VertexKey x = key(a), y = key(b);
    // std::less gives a total order even for pointers into unrelated storage, which the built-in
    // comparison does not promise. Both directions of an edge thus yield one key.
    if (std::less<VertexKey>()(y, x)) std::swap(x, y);
    return {x, y};
}

// Walks both lists in step, moving past the smaller view each time, so both must be sorted by
// ascending view. Lists 1, 4, 7 and 2, 4 meet at 4 after two steps. An empty list shares nothing.
bool share_view(const std::vector<ViewWeight> &a, const std::vector<ViewWeight> &b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].view == b[j].view) return true;
        if (a[i].view < b[j].view)
            ++i;
        else
            ++j;
    }
    return false;
}

bool common_to_all(const std::vector<ViewWeight> &a, const std::vector<ViewWeight> &b,
                   const std::vector<ViewWeight> &c)
{
    // The binary search needs b and c sorted by view; the weight in the probe is a dummy that the
    // comparison ignores.
    const auto has = [](const std::vector<ViewWeight> &l, int v) {
        return std::binary_search(l.begin(), l.end(), ViewWeight{v, 0},
                                  [](const ViewWeight &x, const ViewWeight &y) { return x.view < y.view; });
    };
    for (const ViewWeight &w : a)
        if (has(b, w.view) && has(c, w.view)) return true;
    return false;
}

// Compares the bounding box of the triangle with the tile, touching included. The test is coarse:
// a slanted triangle that passes just outside a tile corner can still be accepted.
bool box_meets(const tile_t &t, const DelaunayPoint p[3])
{
    const double lo[3] = {t.minx, t.miny, t.minz}, hi[3] = {t.maxx, t.maxy, t.maxz};
    for (int a = 0; a < 3; ++a) {
        const double mn = std::min({p[0][a], p[1][a], p[2][a]}), mx = std::max({p[0][a], p[1][a], p[2][a]});
        if (mx < lo[a] || mn > hi[a]) return false;
    }
    return true;
}

// Union-find over candidate indices.
struct Components {
    explicit Components(size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), size_t(0)); }
    // Halves the path while walking: each visited node is linked to its grandparent, so later
    // lookups get shorter.
    size_t find(size_t x)
    {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    }
    void join(size_t a, size_t b)
    {
        a = find(a), b = find(b);
        // The smaller root wins, so the root of a set is its lowest index. drop_non_manifold
        // depends on this to break ties the same way in each run.
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
    std::vector<size_t> parent;
};

// Takes the vector by value because nth_element reorders it; the caller can then ask for another
// rank of the same data. k must be below the size.
double nth_value(std::vector<double> v, size_t k)
{
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

// The candidates of the labelled triangulation after the shape filters.
struct Filter {
    std::vector<SurfaceCandidate> cand;
    // Runs parallel to cand. Filters write 0 here and leave cand alone, so indices stay valid from
    // one filter to the next.
    std::vector<char> keep;
    // Counts of rejected candidates. edge is the total for degenerate, thin, locally long and
    // globally long triangles; angle and local_edge are parts of it, so adding them up would count
    // twice. Triangles dropped by drop_non_manifold appear in none of these.
    int domain = 0, edge = 0, angle = 0, local_edge = 0, component = 0, spike = 0;
};

// Gathers the facets where the label changes and, in minima, the two smallest squared edge lengths
// at each vertex. Facets rejected here feed no lengths, so slivers do not shrink the local scale
// used by filter_local_edges. labels is indexed by the cells' own index and is also read for
// infinite cells next to the hull.
void collect_candidates(const Delaunay &dt, const tile_t &box, const std::vector<unsigned char> &labels,
                        const MeshOptions &options, Filter &out,
                        std::unordered_map<VertexKey, std::pair<double, double>> &minima)
{
    out.cand.reserve(dt.number_of_finite_facets());
    EdgeSet fed;
    fed.reserve(dt.number_of_finite_edges());
    for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c) {
        for (int k = 0; k < 4; ++k) {
            if (!facet_is_finite(dt, {c, k})) continue;
            const DelaunayCell n = c->neighbor(k);
            // The loop meets a facet from both of its cells; only the visit from the cell with the
            // larger index goes on, so c is that cell from here on.
            if (c->info().index < n->info().index) continue;
            const unsigned char lc = labels[c->info().index], ln = labels[n->info().index];
            if (lc == ln) continue;
            SurfaceCandidate s;
            DelaunayPoint p[3];
            for (int j = 0; j < 3; ++j) {
                s.v[j] = c->vertex(kFacetVertices[k][j]);
                p[j] = s.v[j]->point();
            }
            if (!box_meets(box, p)) {
                ++out.domain;
                continue;
            }
            for (int j = 0; j < 3; ++j) s.len2[j] = CGAL::squared_distance(p[j], p[(j + 1) % 3]);
            // These are squared lengths, so the bound is an edge of 1e-9. Such triangles are
            // counted as edge rejections without an angle being computed.
            if (s.len2[0] <= 1e-18 || s.len2[1] <= 1e-18 || s.len2[2] <= 1e-18) {
                ++out.edge;
                continue;
            }
            const auto &a = s.v[0]->info().views, &b = s.v[1]->info().views, &d = s.v[2]->info().views;
            s.shared_pairs = share_view(a, b) + share_view(b, d) + share_view(d, a);
            s.common_view = common_to_all(a, b, d);
            s.min_angle = triangle_min_angle(s.len2);
            if (s.min_angle < options.min_angle_deg) {
                ++out.edge;
                ++out.angle;
                continue;
            }
            // The cell the facet was read from may lie on either side of the surface. flip is set
            // when that is the label 0 side, and the manifold check and the mesh build then
            // reverse the corner order, so the triangles agree on their winding.
            s.flip = lc == 0;
            for (int j = 0; j < 3; ++j) {
                const DelaunayVertex u = s.v[j], w = s.v[(j + 1) % 3];
                // Neighbouring triangles share edges, and each edge may count once only. If a
                // vertex has edges of squared length 1 and 4, feeding the first one twice would
                // leave {1, 1} instead of {1, 4}.
                if (!fed.insert(edge_key(u, w)).second) continue;
                const double L = s.len2[j];
                for (const DelaunayVertex x : {u, w}) {
                    auto &m = minima.try_emplace(key(x), kInf, kInf).first->second;
                    // A new shortest length pushes the old one to second place; the pair on the
                    // right is built from the old m.first before the assignment.
                    if (L < m.first)
                        m = {L, m.first};
                    else if (L < m.second)
                        m.second = L;
                }
            }
            out.cand.push_back(s);
        }
    }
    out.keep.assign(out.cand.size(), 1);
}

// Judges each triangle by the scale around its own corners, so dense and sparse regions get
// different limits. The looser or tighter factor follows from how well the views link the corners.
void filter_local_edges(const MeshOptions &options, double spacing,
                        const std::unordered_map<VertexKey, std::pair<double, double>> &minima, Filter &f)
{
    const auto local = [&](DelaunayVertex v) {
        const auto it = minima.find(key(v));
        if (it == minima.end()) return spacing;
        // The second shortest edge stands for the local scale, so one unusually close neighbour
        // does not set it alone. The result never falls below spacing.
        const double m = it->second.second < kInf ? it->second.second : it->second.first;
        return std::max(std::sqrt(m), spacing);
    };
    for (size_t i = 0; i < f.cand.size(); ++i) {
        const SurfaceCandidate &s = f.cand[i];
        double k[3] = {local(s.v[0]), local(s.v[1]), local(s.v[2])};
        // After sorting, k[1] is the median corner, so a single isolated or crowded vertex does
        // not decide. With spacing 0.1, corner scales 0.1, 2.0 and 0.3 and a factor of 5, the
        // limit is max(0.2, 5 * 0.3) = 1.5.
        std::sort(k, k + 3);
        const double factor = s.common_view        ? options.max_edge_factor_common_view
                              : s.shared_pairs < 2 ? options.max_edge_factor_loose
                                                   : options.max_edge_factor_linked;
        const double limit = std::max(2 * spacing, factor * k[1]);
        const double limit2 = limit * limit;
        if (s.len2[0] > limit2 || s.len2[1] > limit2 || s.len2[2] > limit2) {
            f.keep[i] = 0;
            ++f.edge;
            ++f.local_edge;
        }
    }
}

// Drops the kept candidates with a global outlier edge; returns the size
// below which unsupported pieces are dropped (0: none).
double filter_global_edges(const MeshOptions &options, Filter &f)
{
    // Edges are counted once each and only from triangles that are still kept, so the percentiles
    // describe the surface after the local filter.
    EdgeSet seen;
    std::vector<double> len2;
    for (size_t i = 0; i < f.cand.size(); ++i) {
        if (!f.keep[i]) continue;
        for (int j = 0; j < 3; ++j)
            if (seen.insert(edge_key(f.cand[i].v[j], f.cand[i].v[(j + 1) % 3])).second)
                len2.push_back(f.cand[i].len2[j]);
    }
    // A factor that is zero, negative or NaN switches this filter off, and the returned 0 switches
    // off filter_small_components as well.
    if (!(options.edge_outlier_factor > 0) || len2.empty()) return 0;
    const size_t n = len2.size();
    // Ranks in the squared lengths: with 200 edges these are the entries 190 and 110 in ascending
    // order. The cap at n - 1 keeps the index inside the list.
    const double l95 = nth_value(len2, std::min(n - 1, n * 95 / 100));
    const double l55 = nth_value(len2, std::min(n - 1, n * 55 / 100));
    // l95 is already squared, so the factor is squared too and no root is needed in the
    // comparison.
    const double limit2 = options.edge_outlier_factor * options.edge_outlier_factor * l95;
    for (size_t i = 0; i < f.cand.size(); ++i) {
        const SurfaceCandidate &s = f.cand[i];
        if (f.keep[i] && (s.len2[0] > limit2 || s.len2[1] > limit2 || s.len2[2] > limit2)) {
            f.keep[i] = 0;
            ++f.edge;
        }
    }
    // A plain length, unlike the values above: with a factor of 3 and a squared length of 4 at
    // this rank, the size is 6.
    return options.edge_outlier_factor * std::sqrt(l55);
}

// Groups the kept triangles into pieces connected across shared edges; touching at a vertex does
// not connect. A piece goes only if no triangle in it has good view support and the diagonal of
// its bounding box is below size.
void filter_small_components(double size, Filter &f)
{
    if (!(size > 0) || f.cand.size() < 2) return;
    Components uf(f.cand.size());
    std::unordered_map<std::pair<VertexKey, VertexKey>, size_t, PairHash> first;
    for (size_t i = 0; i < f.cand.size(); ++i) {
        if (!f.keep[i]) continue;
        for (int j = 0; j < 3; ++j) {
            // first remembers one triangle per edge, and each later triangle on that edge joins
            // it, so edges with three or more triangles are handled too.
            const auto [it, added] = first.try_emplace(edge_key(f.cand[i].v[j], f.cand[i].v[(j + 1) % 3]), i);
            if (!added) uf.join(it->second, i);
        }
    }
    struct Piece {
        bool supported = false;
        double lo[3] = {kInf, kInf, kInf}, hi[3] = {-kInf, -kInf, -kInf};
    };
    std::unordered_map<size_t, Piece> pieces;
    for (size_t i = 0; i < f.cand.size(); ++i) {
        if (!f.keep[i]) continue;
        Piece &p = pieces[uf.find(i)];
        const SurfaceCandidate &s = f.cand[i];
        // One well linked triangle is enough to keep its whole piece, whatever the size.
        if (s.common_view || s.shared_pairs >= 2) p.supported = true;
        for (const DelaunayVertex &v : s.v)
            for (int a = 0; a < 3; ++a) {
                p.lo[a] = std::min(p.lo[a], v->point()[a]);
                p.hi[a] = std::max(p.hi[a], v->point()[a]);
            }
    }
    for (size_t i = 0; i < f.cand.size(); ++i) {
        if (!f.keep[i]) continue;
        const Piece &p = pieces[uf.find(i)];
        if (p.supported) continue;
        if (std::hypot(p.hi[0] - p.lo[0], p.hi[1] - p.lo[1], p.hi[2] - p.lo[2]) < size) {
            f.keep[i] = 0;
            ++f.component;
        }
    }
}

// Drops triangles hanging by a corner that no other candidate uses. The candidate counts include
// triangles already rejected, so a corner left alone only because its neighbours were filtered out
// is not a spike.
void filter_spikes(vexa_t *ctx, const MeshOptions &options, Filter &f)
{
    if (!options.remove_spikes || f.cand.empty()) return;
    std::unordered_map<VertexKey, int> in_candidates, in_kept;
    for (const SurfaceCandidate &s : f.cand)
        for (const DelaunayVertex &v : s.v) ++in_candidates[key(v)];
    std::vector<size_t> spikes;
    // At least one pass runs even if the option is zero or less. On cancellation the candidates
    // stay as they are and the function returns normally.
    for (int pass = 0; pass < std::max(options.max_spike_passes, 1) && !vexa_prog_cancelled(ctx); ++pass) {
        in_kept.clear();
        for (size_t i = 0; i < f.cand.size(); ++i)
            if (f.keep[i])
                for (const DelaunayVertex &v : f.cand[i].v) ++in_kept[key(v)];
        spikes.clear();
        for (size_t i = 0; i < f.cand.size(); ++i) {
            if (!f.keep[i]) continue;
            for (const DelaunayVertex &v : f.cand[i].v)
                if (in_kept[key(v)] <= 1 && in_candidates[key(v)] < 2) {
                    spikes.push_back(i);
                    break;
                }
        }
        if (spikes.empty()) break;
        for (const size_t i : spikes) f.keep[i] = 0;
        f.spike += static_cast<int>(spikes.size());
    }
}

// Drops kept candidates until the rest is a polygon mesh: no edge with more
// than two triangles or with two that run it the same way, and the triangles
// around each vertex one fan (joined across their edges at the vertex). The
// interface of the labelled cells pinches where occupied cells meet at an
// edge or a vertex only, and the filters open such places further; there
// the smaller fans give way to the largest. Returns the triangles dropped.
int drop_non_manifold(Filter &f)
{
    // The edge in the direction the finished triangle will run it, with flip applied. Two properly
    // joined neighbours run their common edge in opposite directions.
    const auto directed = [&](size_t i, int j) {
        const SurfaceCandidate &s = f.cand[i];
        const DelaunayVertex a = s.v[j], b = s.v[(j + 1) % 3];
        return s.flip ? std::make_pair(key(b), key(a)) : std::make_pair(key(a), key(b));
    };
    int dropped = 0;
    // Each repetition needs at least one drop and nothing is ever restored, so the loop ends.
    for (bool changed = true; changed;) {
        changed = false;
        const auto drop = [&](size_t i) {
            // A triangle can lie on several bad edges; this guard counts it once.
            if (!f.keep[i]) return;
            f.keep[i] = 0;
            ++dropped;
            changed = true;
        };
        std::unordered_map<std::pair<VertexKey, VertexKey>, std::vector<size_t>, PairHash> at_edge;
        for (size_t i = 0; i < f.cand.size(); ++i)
            if (f.keep[i])
                for (int j = 0; j < 3; ++j) at_edge[edge_key(f.cand[i].v[j], f.cand[i].v[(j + 1) % 3])].push_back(i);
        // The verdict comes from the lists gathered above and not from keep, so the unordered
        // map's iteration order cannot change which triangles go.
        for (const auto &[edge, faces] : at_edge) {
            bool bad = faces.size() > 2;
            if (faces.size() == 2) {
                const auto run = [&](size_t i) {
                    for (int j = 0; j < 3; ++j)
                        if (edge_key(f.cand[i].v[j], f.cand[i].v[(j + 1) % 3]) == edge) return directed(i, j);
                    return std::make_pair(VertexKey(), VertexKey());
                };
                bad = run(faces[0]) == run(faces[1]);
            }
            if (bad)
                for (const size_t i : faces) drop(i);
        }
        // The fan step below expects at most two triangles per edge, so the edges are checked
        // again until a round drops nothing.
        if (changed) continue;

        // The vertices in the order the candidates first name them, so that
        // two runs drop the same triangles.
        std::unordered_map<VertexKey, std::vector<size_t>> at_vertex;
        std::vector<VertexKey> order;
        for (size_t i = 0; i < f.cand.size(); ++i)
            if (f.keep[i])
                for (const DelaunayVertex &v : f.cand[i].v) {
                    std::vector<size_t> &list = at_vertex[key(v)];
                    if (list.empty()) order.push_back(key(v));
                    list.push_back(i);
                }
        std::unordered_map<VertexKey, size_t> across;
        std::vector<size_t> faces;
        for (const VertexKey v : order) {
            const std::vector<size_t> &all = at_vertex[v];
            faces.clear();
            // An earlier vertex in this same round may have dropped some of these triangles, so
            // the list is filtered afresh.
            for (const size_t i : all)
                if (f.keep[i]) faces.push_back(i);
            if (faces.size() < 2) continue;
            Components fans(faces.size());
            across.clear();
            for (size_t k = 0; k < faces.size(); ++k)
                for (const DelaunayVertex &w : f.cand[faces[k]].v) {
                    if (key(w) == v) continue;
                    // Two triangles around v that share another vertex w share the edge from v to
                    // w, so meeting w again joins their fans.
                    const auto [it, added] = across.try_emplace(key(w), k);
                    if (!added) fans.join(it->second, k);
                }
            std::vector<size_t> size(faces.size(), 0);
            for (size_t k = 0; k < faces.size(); ++k) ++size[fans.find(k)];
            // Sizes sit at the fan roots, which are lowest indices, and max_element takes the
            // first maximum, so a tie goes to the fan with the earliest triangle. Fans {0, 1, 4}
            // and {2, 3} give sizes 3, 0, 2, 0, 0, and triangles 2 and 3 are dropped.
            const size_t largest = static_cast<size_t>(std::max_element(size.begin(), size.end()) - size.begin());
            if (size[largest] == faces.size()) continue;
            for (size_t k = 0; k < faces.size(); ++k)
                if (fans.find(k) != largest) drop(faces[k]);
        }
    }
    return dropped;
}

// The normal turned towards the cameras that see the vertex.
void orient_normal(const Scene &scene, const std::vector<ViewWeight> &views, vertex_t &rec)
{
    double d[3] = {0, 0, 0}, total = 0;
    for (const ViewWeight &w : views) {
        if (w.view < 0 || w.view >= static_cast<int>(scene.images.size()) || !(w.weight > 0)) continue;
        const SceneImage &im = scene.images[w.view];
        const double r[3] = {im.xs - rec.x, im.ys - rec.y, im.zs - rec.z};
        const double len = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
        if (!(len > 1e-15)) continue;
        // Directions are made unit length before weighting, so a distant camera does not outweigh
        // a near one by distance alone.
        for (int a = 0; a < 3; ++a) d[a] += w.weight * r[a] / len;
        total += w.weight;
    }
    // Without a usable view the normal is left as it came.
    if (!(total > 0)) return;
    const double nl = std::sqrt(rec.nx * rec.nx + rec.ny * rec.ny + rec.nz * rec.nz);
    const double dl = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (nl > 1e-15 && dl > 1e-15 && rec.nx * d[0] + rec.ny * d[1] + rec.nz * d[2] < 0) {
        rec.nx = -rec.nx;
        rec.ny = -rec.ny;
        rec.nz = -rec.nz;
    }
}

}  // namespace

// Returns the smallest corner angle in degrees by the law of cosines, or 0 if an edge is
// practically zero. Squared lengths 9, 16, 25 give 53.13, 90 and 36.87 degrees, so the result is
// 36.87.
double triangle_min_angle(const double len2[3])
{
    if (len2[0] <= 1e-24 || len2[1] <= 1e-24 || len2[2] <= 1e-24) return 0;
    double best = 180;
    for (int j = 0; j < 3; ++j) {
        // The corner between edge j and the edge before it, opposite edge j + 1.
        const double a2 = len2[j], c2 = len2[(j + 2) % 3], b2 = len2[(j + 1) % 3];
        const double den = std::sqrt(a2) * std::sqrt(c2);
        double angle = 0;
        // Rounding can push the cosine slightly past 1 in flat triangles, where acos would return
        // NaN; the clamp prevents that.
        if (den > 1e-24) angle = std::acos(std::clamp((a2 + c2 - b2) / (2 * den), -1.0, 1.0)) * 180 / M_PI;
        best = std::min(best, angle);
    }
    return best;
}

// Spreads colour from coloured vertices to those with alpha 0, as an average weighted by alpha.
// Neighbours with red 200 at alpha 192 and red 100 at alpha 64 give 44800 / 256 = 175. Vertices
// out of reach keep alpha 0.
void fill_vertex_colours(tile_t &t)
{
    if (!t.vertex || !t.tri) return;
    const int nv = t.nvertex;
    std::vector<double> sum;
    for (int pass = 0; pass < kColourPasses; ++pass) {
        sum.assign(static_cast<size_t>(nv) * 4, 0.0);
        for (int k = 0; k < t.ntri; ++k) {
            // Vertex ids in triangles start at 1, hence the range test and the - 1 when indexing.
            const int32_t ids[3] = {t.tri[k].va, t.tri[k].vb, t.tri[k].vc};
            bool valid = true;
            for (const int32_t id : ids) valid = valid && id >= 1 && id <= nv;
            if (!valid) continue;
            for (int a = 0; a < 3; ++a) {
                const vertex_t &va = t.vertex[ids[a] - 1];
                if (va.alpha) continue;
                double *s = &sum[static_cast<size_t>(ids[a] - 1) * 4];
                for (int b = 0; b < 3; ++b) {
                    const vertex_t &vb = t.vertex[ids[b] - 1];
                    if (b == a || !vb.alpha) continue;
                    s[0] += double(vb.red) * vb.alpha;
                    s[1] += double(vb.green) * vb.alpha;
                    s[2] += double(vb.blue) * vb.alpha;
                    s[3] += vb.alpha;
                }
            }
        }
        bool coloured = false;
        // Colours are written only after all triangles have been summed, so a vertex filled in
        // this pass cannot feed its neighbours until the next one.
        for (int i = 0; i < nv; ++i) {
            const double *s = &sum[static_cast<size_t>(i) * 4];
            if (!(s[3] > 0)) continue;
            const auto channel = [&](double v) {
                return static_cast<uint8_t>(std::clamp(std::lround(v / s[3]), 0L, 255L));
            };
            vertex_t &v = t.vertex[i];
            v.red = channel(s[0]);
            v.green = channel(s[1]);
            v.blue = channel(s[2]);
            v.alpha = kFilledColourWeight;
            coloured = true;
        }
        if (!coloured) break;
    }
}

// Patches closed inner borders of at most max_edges edges and returns the number of holes filled.
// added_faces is added to, not set, so the caller has to initialise it.
int fill_holes(TinSurfaceMesh &mesh, const tile_t &box, int max_edges, double eps, int *added_faces)
{
    int holes = 0, added_total = 0;
    for (const densestore::TinBorderLoop &loop : densestore::tin_border_loops(mesh, &box, eps)) {
        // A negative max_edges is raised to 0 before the cast, which would otherwise turn it into
        // a huge limit.
        if (!loop.closed || loop.touching || loop.outer || loop.edges > static_cast<size_t>(std::max(max_edges, 0)))
            continue;
        // The loops were listed before any patching, so an earlier patch may have used up this
        // border.
        if (!mesh.is_border(loop.start)) continue;
        std::vector<TinSurfaceMesh::Face_index> faces;
        std::vector<TinSurfaceMesh::Vertex_index> vertices;
        try {
            densestore::surface_mesh_refine_and_fair_hole(mesh, loop.start, faces, vertices);
            // A patch must not cut the surface around it: a faired one that
            // does gives way to the plain triangulation of the rim, and when
            // that cuts it too the hole stays open.
            if (densestore::surface_mesh_faces_intersect(mesh, faces)) {
                densestore::surface_mesh_remove_faces(mesh, faces);
                faces.clear();
                if (mesh.is_border(loop.start)) densestore::surface_mesh_triangulate_hole(mesh, loop.start, faces);
                if (densestore::surface_mesh_faces_intersect(mesh, faces)) {
                    densestore::surface_mesh_remove_faces(mesh, faces);
                    faces.clear();
                }
            }
        } catch (...) {
            // This hole stays as it is; the others are still filled.
        }
        if (!faces.empty()) {
            ++holes;
            added_total += static_cast<int>(faces.size());
        }
    }
    if (added_faces) *added_faces += added_total;
    return holes;
}

// Stores the strongest views of a vertex, at most kMaxViewsPerVertex, and returns how many inserts
// succeeded. The stable sort keeps equal weights in their given order, so the cut is repeatable.
int write_vertex_views(vexa_t *ctx, int tile, int vertex_id, const std::vector<ViewWeight> &views)
{
    std::vector<ViewWeight> rows;
    for (const ViewWeight &w : views)
        if (w.view >= 0 && w.weight > 0) rows.push_back(w);
    std::stable_sort(rows.begin(), rows.end(), [](const ViewWeight &a, const ViewWeight &b) {
        return a.weight > b.weight;
    });
    if (rows.size() > static_cast<size_t>(kMaxViewsPerVertex)) rows.resize(kMaxViewsPerVertex);
    int written = 0;
    for (const ViewWeight &w : rows) {
        // Weights are scaled to the strongest view: 4, 2, 1 are stored as 1, 0.5, 0.25.
        const vexa_vertex_view_t row{vertex_id, w.view, static_cast<float>(w.weight / rows.front().weight)};
        if (vexa_insert_vertex_view(ctx, tile, &row) > 0) ++written;
    }
    return written;
}

// Replaces the mesh of the tile and returns its triangle count, or 0 with an empty tile mesh if
// nothing survives. tile counts from 0, though the log lines print it from 1.
int extract_surface(vexa_t *ctx, int tile, const Delaunay &dt, const Scene &scene,
                    const std::vector<unsigned char> &labels, double spacing, const MeshOptions &options,
                    int *rejected_hull, int *rejected_domain, int *rejected_edge, int *rejected_component,
                    int *rejected_spike)
{
    // Cleared before the argument check, so an early return leaves zeros. rejected_hull receives
    // no other value.
    for (int *p : {rejected_hull, rejected_domain, rejected_edge, rejected_component, rejected_spike})
        if (p) *p = 0;
    if (!ctx || !ctx->tile || tile < 0 || tile >= ctx->ntile) return 0;
    const tile_t &box = ctx->tile[tile];

    Filter f;
    {
        std::unordered_map<VertexKey, std::pair<double, double>> minima;
        minima.reserve(dt.number_of_vertices());
        collect_candidates(dt, box, labels, options, f, minima);
        filter_local_edges(options, spacing, minima, f);
    }
    // The inner call runs first and drops global outliers, so the pieces are formed from what it
    // leaves.
    filter_small_components(filter_global_edges(options, f), f);
    filter_spikes(ctx, options, f);
    // Has to be the last filter: add_face of the CGAL mesh refuses a face that would break the
    // manifold structure, and that triangle would be missing.
    drop_non_manifold(f);
    if (rejected_domain) *rejected_domain = f.domain;
    if (rejected_edge) *rejected_edge = f.edge;
    if (rejected_component) *rejected_component = f.component;
    if (rejected_spike) *rejected_spike = f.spike;

    // The kept candidates as a surface mesh.
    TinSurfaceMesh mesh;
    // Vertices created later by the hole fill keep the defaults of these two maps, which is how
    // the write-back tells them from source points.
    auto source_point = mesh.add_property_map<TinSurfaceMesh::Vertex_index, const dpoint_t *>("v:source_point",
                                                                                              nullptr)
                            .first;
    auto source_handle =
        mesh.add_property_map<TinSurfaceMesh::Vertex_index, DelaunayVertex>("v:source_handle", DelaunayVertex())
            .first;
    {
        std::unordered_map<VertexKey, TinSurfaceMesh::Vertex_index> made;
        made.reserve(dt.number_of_vertices());
        for (size_t i = 0; i < f.cand.size(); ++i) {
            if (!f.keep[i]) continue;
            TinSurfaceMesh::Vertex_index mv[3];
            for (int j = 0; j < 3; ++j) {
                const DelaunayVertex v = f.cand[i].v[j];
                auto [it, added] = made.try_emplace(key(v));
                if (added) {
                    const DelaunayPoint &p = v->point();
                    it->second = mesh.add_vertex(densestore::TinPoint(p.x(), p.y(), p.z()));
                    source_point[it->second] = v->info().source;
                    source_handle[it->second] = v;
                }
                mv[j] = it->second;
            }
            if (mv[0] == mv[1] || mv[1] == mv[2] || mv[0] == mv[2]) continue;
            if (f.cand[i].flip)
                mesh.add_face(mv[2], mv[1], mv[0]);
            else
                mesh.add_face(mv[0], mv[1], mv[2]);
        }
    }

    const double extent = std::max({box.maxx - box.minx, box.maxy - box.miny, box.maxz - box.minz});
    // Scales with the tile: a longest side of 100 gives 1e-7, and the floor takes over for sides
    // below 0.1.
    const double eps = std::max(1e-9 * extent, 1e-10);
    int added_faces = 0;
    const int holes = fill_holes(mesh, box, kMaxHoleEdges, eps, &added_faces);

    // Write-back.
    vexa_free_tin(ctx, tile);
    vexa_reserve_vertex(ctx, tile, static_cast<int32_t>(mesh.number_of_vertices()));
    vexa_reserve_tri(ctx, tile, static_cast<int32_t>(mesh.number_of_faces()));
    // Id 0 means not stored; a triangle with such a corner is skipped below.
    auto ids = mesh.add_property_map<TinSurfaceMesh::Vertex_index, int32_t>("v:tin_id", 0).first;
    for (const auto mv : mesh.vertices()) {
        vertex_t rec{};
        const auto &p = mesh.point(mv);
        rec.x = p.x(), rec.y = p.y(), rec.z = p.z();
        const DelaunayVertex dv = source_handle[mv];
        if (const dpoint_t *sp = source_point[mv]) {
            rec.level = sp->level;
            rec.nx = sp->nx, rec.ny = sp->ny, rec.nz = sp->nz;
            rec.red = sp->red, rec.green = sp->green, rec.blue = sp->blue;
            // Confidence in the colour: support 0 gives 64, support 1 gives 96, and from 6 on it
            // is capped at 255. It is never 0, so a source point counts as coloured.
            rec.alpha = static_cast<uint8_t>(std::min((std::max(sp->support, 0) + 2) * 32, 255));
            if (dv != DelaunayVertex()) orient_normal(scene, dv->info().views, rec);
        }
        const int32_t id = vexa_insert_vertex(ctx, tile, &rec);
        ids[mv] = id;
        if (id > 0 && dv != DelaunayVertex()) write_vertex_views(ctx, tile, id, dv->info().views);
    }
    for (const auto face : mesh.faces()) {
        // corner has room for three ids, so other polygons must not reach the loop that fills it.
        if (mesh.degree(face) != 3) continue;
        int32_t corner[3];
        int k = 0;
        for (const auto h : CGAL::halfedges_around_face(mesh.halfedge(face), mesh)) corner[k++] = ids[mesh.target(h)];
        if (corner[0] <= 0 || corner[1] <= 0 || corner[2] <= 0 || corner[0] == corner[1] || corner[1] == corner[2] ||
            corner[0] == corner[2])
            continue;
        tri_t t{};
        t.level = 0;
        t.va = corner[0], t.vb = corner[1], t.vc = corner[2];
        vexa_insert_tri(ctx, tile, &t);
    }
    tile_t &out = ctx->tile[tile];
    // Needs both the vertices and the triangles in the tile, since colours travel along triangle
    // edges.
    fill_vertex_colours(out);

    if (out.ntri > 0) {
        std::fprintf(stderr,
                     "Tessio-like mesh filter: tile=%d candidates=%zu kept=%d rejected_no_target=%d "
                     "rejected_local_edge=%d rejected_angle=%d\n",
                     tile + 1, f.cand.size(), out.ntri, f.domain, f.local_edge, f.angle);
        if (holes > 0)
            std::fprintf(stderr, "Tessio-like hole fill: tile=%d holes=%d added_faces=%d max_edges=30\n", tile + 1,
                         holes, added_faces);
        return out.ntri;
    }
    // Vertices were inserted even though no triangle was, so they are removed again.
    vexa_free_tin(ctx, tile);
    return 0;
}

}  // namespace varelto::mvs
