/*
 * Turns a tile's points into a surface by labelling the cells of a 3D Delaunay triangulation as
 * free or occupied with a minimum cut. delaunay_graph_cut runs the stages: it thins the points,
 * inserts them with their views, numbers the cells, has the visibility weights filled in, cuts the
 * graph and passes the labels to extract_surface. The stages share the info records of the
 * triangulation: number_cells resets them and sets the index, the weighting fills s, t and f, and
 * cut_cells reads them. The triangulation must therefore not change once its cells are numbered.
 */
#include "mesh/mesher/delaunay_graph_cut.h"
#include "mesh/mesher/graph_cut_stages.h"

#include <CGAL/Spatial_sort_traits_adapter_3.h>
#include <CGAL/property_map.h>
#include <CGAL/spatial_sort.h>

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/boykov_kolmogorov_max_flow.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include "dense/scene/projection.h"
#include "mesh/mesher/point_selection.h"
#include "mesh/mesher/surface_extraction.h"
#include "mesh/mesher/visibility_weights.h"

namespace varelto::mvs {
namespace {

using GraphTraits = boost::adjacency_list_traits<boost::vecS, boost::vecS, boost::directedS>;
using Graph = boost::adjacency_list<
    boost::vecS, boost::vecS, boost::directedS, boost::no_property,
    boost::property<boost::edge_capacity_t, double,
                    boost::property<boost::edge_residual_capacity_t, double,
                                    boost::property<boost::edge_reverse_t, GraphTraits::edge_descriptor>>>>;
using GraphEdge = GraphTraits::edge_descriptor;

// Output parameters are optional, and null ones are skipped. In put, T is deduced from both
// arguments, so the value must have exactly the pointed-to type; hence the casts to int at some
// calls.
template <class T>
void zero(T *p)
{
    if (p) *p = 0;
}
template <class T>
void put(T *p, T v)
{
    if (p) *p = v;
}

// All six bounds are inclusive, so a point on a face shared by two boxes is inside both.
bool inside_box(const tile_t &t, const dpoint_t *p)
{
    return p->x >= t.minx && p->x <= t.maxx && p->y >= t.miny && p->y <= t.maxy && p->z >= t.minz &&
           p->z <= t.maxz;
}

// Whether the point and the vertex are apart by at least the minimum pixel
// distance in image `v`, or lie at clearly different distances from it.
bool pixel_test(const Scene &scene, int v, const double p[3], const double q[3], double min_px)
{
    // An image or camera number out of range cannot tell the points apart, so the answer is false,
    // as it is when either point does not project into the image.
    if (v < 0 || v >= static_cast<int>(scene.images.size())) return false;
    const SceneImage &im = scene.images[v];
    if (im.camera_index < 0 || im.camera_index >= static_cast<int>(scene.cameras.size())) return false;
    const SceneCamera &cam = scene.cameras[im.camera_index];
    double a[2], b[2], da = 0, db = 0;
    if (!project_to_image(cam, im, p, a, &da) || !project_to_image(cam, im, q, b, &db)) return false;
    // The limit is one percent of the point's own distance: at 10 units, a difference of 0.1 is
    // enough whatever the pixel offset.
    if (std::fabs(da - db) >= 0.01 * da) return true;
    const double du = a[0] - b[0], dv = a[1] - b[1];
    // Squares are compared to save the root. With min_px = 2 an offset of (1.2, 1.7) gives 4.33 >
    // 4 and separates the points.
    return du * du + dv * dv > min_px * min_px;
}

// Decides whether a point deserves a vertex of its own. The explicit view list is used first, then
// the bit mask, and the plain position only if there is neither. One view that separates the two
// is enough; if none does, the point joins the existing vertex.
bool distinguishable(const Scene &scene, const MeshPoint &mp, const DelaunayPoint &vertex, double min_px)
{
    const double p[3] = {mp.point->x, mp.point->y, mp.point->z};
    const double q[3] = {vertex.x(), vertex.y(), vertex.z()};
    if (!mp.views.empty()) {
        for (const ViewWeight &w : mp.views)
            if (pixel_test(scene, w.view, p, q, min_px)) return true;
        return false;
    }
    if (mp.view_mask) {
        // The mask covers images 0 to 63; bits beyond the number of images are turned down by
        // pixel_test.
        for (int v = 0; v < 64; ++v)
            if ((mp.view_mask >> v & 1u) && pixel_test(scene, v, p, q, min_px)) return true;
        return false;
    }
    const double dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
    // Without views only points within 1e-9 of each other are merged; the constant is that
    // distance squared.
    return dx * dx + dy * dy + dz * dz > 1e-18;
}

// Keeps the list sorted with one entry per view, which the binary search relies on. With views 2
// and 5 present, adding 4 inserts between them, while adding 5 raises the existing weight.
void add_view(std::vector<ViewWeight> &views, int v, double w)
{
    auto it = std::lower_bound(views.begin(), views.end(), v,
                               [](const ViewWeight &a, int view) { return a.view < view; });
    if (it != views.end() && it->view == v)
        it->weight += w;
    else
        views.insert(it, ViewWeight{v, w});
}

// Adds the point's views to those the vertex already has, so a vertex that stands for several
// points gathers the weight of them all.
void accumulate_views(const Scene &scene, const MeshPoint &mp, const MeshOptions &options, double weight_scale,
                      std::vector<ViewWeight> &views)
{
    const int nimages = static_cast<int>(scene.images.size());
    if (!mp.views.empty()) {
        for (const ViewWeight &w : mp.views) {
            if (w.view < 0 || w.view >= nimages) continue;
            // A weight of zero or less counts as a plain 1, which is not multiplied by
            // weight_scale.
            add_view(views, w.view, options.constant_weight || w.weight <= 0 ? 1.0 : w.weight * weight_scale);
        }
        return;
    }
    for (int v = 0; v < 64 && v < nimages; ++v) {
        if (!(mp.view_mask >> v & 1u)) continue;
        // The mask has no weight per view, so the confidence is shared out: confidence 6 with
        // support 3 and scale 1 gives 2 to each view. The lower limit of 1 keeps a support of zero
        // from dividing by zero.
        add_view(views, v,
                 options.constant_weight || mp.confidence <= 0
                     ? 1.0
                     : mp.confidence * weight_scale / std::max(mp.support, 1));
    }
}

// The vertex nearest to p among the finite vertices; the first of equally
// near ones. Null for an empty triangulation.
DelaunayVertex scan_nearest(const Delaunay &dt, const DelaunayPoint &p)
{
    DelaunayVertex best;
    double bestd = std::numeric_limits<double>::infinity();
    for (auto v = dt.finite_vertices_begin(); v != dt.finite_vertices_end(); ++v) {
        const double d = CGAL::squared_distance(p, v->point());
        // The strict comparison keeps the first of equally near vertices, so the result follows
        // the container order.
        if (d < bestd) {
            bestd = d;
            best = v;
        }
    }
    return best;
}

double median_edge_length(const Delaunay &dt)
{
    std::vector<double> len2;
    len2.reserve(dt.number_of_finite_edges());
    for (auto e = dt.finite_edges_begin(); e != dt.finite_edges_end(); ++e)
        len2.push_back(CGAL::squared_distance(e->first->vertex(e->second)->point(),
                                              e->first->vertex(e->third)->point()));
    if (len2.empty()) return 1.0;
    // For an even count this is the upper of the two middle values: of four lengths, the third
    // smallest. Picking it among the squares is enough because the root keeps the order, and
    // nth_element avoids a full sort.
    auto mid = len2.begin() + static_cast<std::ptrdiff_t>(len2.size() / 2);
    std::nth_element(len2.begin(), mid, len2.end());
    // The floor on the square keeps the result at 1e-6 or more, so the sigma derived from it
    // cannot become zero.
    return std::sqrt(std::max(*mid, 1e-12));
}

// The cell's vertices of facet i in the order the facet quality uses.
std::array<int, 3> quality_facet(int i)
{
    // Odd and even facets need opposite directions to be oriented alike: facet 1 gives 2, 3, 0 and
    // facet 2 gives 0, 3, 1. These are rotations of the rows of kFacetVertices, so the normal
    // points into the cell.
    if (i & 1) return {(i + 1) & 3, (i + 2) & 3, (i + 3) & 3};
    return {(i + 2) & 3, (i + 1) & 3, (i + 3) & 3};
}

// Per cell (by index) the cosine between each facet's normal and the
// direction from its first vertex to the cell's circumcentre.
std::vector<std::array<double, 4>> facet_quality(const Delaunay &dt, size_t ncells)
{
    std::vector<std::array<double, 4>> q(ncells, std::array<double, 4>{0, 0, 0, 0});
    if (dt.dimension() != 3) return q;
    for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c) {
        std::array<double, 4> &row = q[c->info().index];
        if (dt.is_infinite(c)) {
            // cut_cells takes the smaller value of both sides, so a 1 here lets the finite cell
            // decide on a hull facet.
            row = {1, 1, 1, 1};
            continue;
        }
        const DelaunayPoint cc = CGAL::circumcenter(c->vertex(0)->point(), c->vertex(1)->point(),
                                                    c->vertex(2)->point(), c->vertex(3)->point());
        for (int i = 0; i < 4; ++i) {
            const std::array<int, 3> k = quality_facet(i);
            const DelaunayPoint &a = c->vertex(k[0])->point(), &b = c->vertex(k[1])->point(),
                                &d = c->vertex(k[2])->point();
            const auto n = CGAL::cross_product(b - a, d - a);
            const auto r = cc - a;
            const double n2 = n.squared_length(), r2 = r.squared_length();
            // A facet without area or a vanishing circumradius has no usable direction; a middle
            // value replaces the division by almost zero.
            if (n2 <= 1e-24 || r2 <= 1e-24) {
                row[i] = 0.5;
                continue;
            }
            // This equals the signed distance of the circumcentre from the facet divided by the
            // circumradius, whichever corner comes first. A regular tetrahedron gives 1/3 on all
            // facets; the value turns negative when the circumcentre lies beyond the facet. The
            // clamp removes rounding past 1.
            row[i] = std::clamp((n * r) / std::sqrt(n2 * r2), -1.0, 1.0);
        }
    }
    return q;
}

// The max-flow algorithm needs a reverse edge for each edge, with the two linked to each other.
// One pair can thus carry separate capacities for both directions, and a one-way edge gets 0 for
// its reverse.
void add_edge_pair(Graph &g, size_t u, size_t v, double cap_uv, double cap_vu)
{
    auto capacity = boost::get(boost::edge_capacity, g);
    auto reverse = boost::get(boost::edge_reverse, g);
    const GraphEdge e = boost::add_edge(u, v, g).first;
    const GraphEdge r = boost::add_edge(v, u, g).first;
    capacity[e] = cap_uv;
    capacity[r] = cap_vu;
    reverse[e] = r;
    reverse[r] = e;
}

}  // namespace

// Returns a permutation of the indices and leaves the points where they are, so the caller can
// still reach the whole record of each one.
std::vector<size_t> insertion_order(const std::vector<MeshPoint> &points)
{
    std::vector<DelaunayPoint> positions;
    positions.reserve(points.size());
    for (const MeshPoint &p : points) positions.emplace_back(p.point->x, p.point->y, p.point->z);
    std::vector<size_t> order(points.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    using SortTraits = CGAL::Spatial_sort_traits_adapter_3<DelaunayKernel,
                                                           CGAL::Pointer_property_map<DelaunayPoint>::type>;
    // The sort moves the indices and reads the coordinates through the map. Neighbours in the
    // result are close in space, which keeps the walk from the previous vertex short during
    // insertion.
    CGAL::spatial_sort(order.begin(), order.end(), SortTraits(CGAL::make_property_map(positions)));
    return order;
}

int insert_points(const Scene &scene, const std::vector<MeshPoint> &merged, const MeshOptions &options,
                  double weight_scale, const tile_t &box, Delaunay &dt)
{
    const std::vector<size_t> order = insertion_order(merged);

    DelaunayVertex hint;
    int without_views = 0;
    for (const size_t i : order) {
        const MeshPoint &mp = merged[i];
        const DelaunayPoint P(mp.point->x, mp.point->y, mp.point->z);
        DelaunayVertex v;
        // The hint is empty for the first point only; after that it is the vertex the previous
        // point ended in.
        if (hint == DelaunayVertex()) {
            v = dt.insert(P);
        } else if (options.min_point_dist_px <= 0) {
            // Merging by pixel distance is off here, but a point at the exact position of a vertex
            // still gets that vertex back from insert.
            v = dt.insert(P, hint->cell());
        } else {
            Delaunay::Locate_type lt;
            int li = 0, lj = 0;
            // The inexact walk quickly gets close, and the exact one then settles the cell and
            // whether P lies on a vertex, edge or facet. The insertion below reuses that location,
            // so nothing may alter the triangulation in between.
            const DelaunayCell start = dt.inexact_locate(P, hint->cell());
            const DelaunayCell c = dt.locate(P, lt, li, lj, start);
            if (lt == Delaunay::VERTEX) {
                v = c->vertex(li);
            } else {
                DelaunayVertex nearest;
                // Until four points that are not coplanar are in, the triangulation has no solid
                // cells, and the nearest vertex is found by a linear scan.
                if (dt.dimension() == 3)
                    nearest = dt.nearest_vertex(P, c);
                else
                    nearest = scan_nearest(dt, P);
                // The order of the tests matters: the position of the nearest vertex is read only
                // once it is known to exist and to be finite.
                if (nearest == DelaunayVertex() || dt.is_infinite(nearest) ||
                    distinguishable(scene, mp, nearest->point(), options.min_point_dist_px))
                    v = dt.insert(P, lt, c, li, lj);
                else
                    v = nearest;
            }
        }
        // The vertex is kept rather than its cell, because an insertion replaces cells while
        // vertex handles remain valid.
        hint = v;
        DelaunayVertexInfo &info = v->info();
        // The first point becomes the source. A later target point takes over only while the
        // current source lies outside the tile's box, so a source inside the box stays. Only the
        // pointer is stored, so the dense points must outlive the triangulation.
        if (!info.source)
            info.source = mp.point;
        else if (mp.target && !inside_box(box, info.source))
            info.source = mp.point;
        accumulate_views(scene, mp, options, weight_scale, info.views);
        if (info.views.empty()) ++without_views;
    }
    return without_views;
}

// Expects a triangulation of dimension 3 with numbered and weighted cells. The result has one
// entry per cell index, 1 for free and 0 for occupied.
std::vector<unsigned char> cut_cells(Delaunay &dt, size_t ncells, const MeshOptions &options, CutTotals &totals,
                                     StageTimer *timer)
{
    // The s-t graph: one node per cell, then the source and the sink.
    const std::vector<std::array<double, 4>> quality = facet_quality(dt, ncells);
    const size_t source = ncells, sink = ncells + 1;
    Graph g(ncells + 2);
    double source_total = 0, sink_total = 0, facet_total = 0;
    for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c) {
        const DelaunayCellInfo &ci = c->info();
        source_total += ci.s;
        // The cap applies to the total as well, so the reported sink weight is what the graph
        // really holds.
        const double t = std::min(ci.t, kMaxSinkCapacity);
        sink_total += t;
        if (ci.s > 0) add_edge_pair(g, source, ci.index, ci.s, 0);
        if (t > 0) add_edge_pair(g, ci.index, sink, t, 0);
        for (int i = 0; i < 4; ++i) {
            const DelaunayCell n = c->neighbor(i);
            const DelaunayCellInfo &ni = n->info();
            // Both cells see their common facet, and the one with the lower index adds it: between
            // cells 3 and 7 the edge is made at 3 and skipped at 7.
            if (ni.index <= ci.index) continue;
            const int j = n->index(c);
            // The worse side decides: cosines of 0.9 and 0.2 with a quality_weight of 1 give 0.8.
            // The same amount goes on both directions, so poorly shaped facets cost more to cut
            // whichever side is free.
            const double q = (1 - std::min(quality[ci.index][i], quality[ni.index][j])) * options.quality_weight;
            // A flow needs capacities that are not negative, hence the lower limit of zero on each
            // sum.
            add_edge_pair(g, ci.index, ni.index, std::max(ci.f[i] + q, 0.0), std::max(ni.f[j] + q, 0.0));
            // The facet total leaves out the quality term, so it reports the visibility weights
            // alone.
            facet_total += ci.f[i] + ni.f[j];
        }
    }
    totals.source = source_total;
    totals.sink = sink_total;
    totals.facet = facet_total;
    if (timer) timer->stage("graph_construction");

    const size_t nnodes = ncells + 2;
    std::vector<GraphEdge> predecessor(nnodes);
    std::vector<boost::default_color_type> colour(nnodes);
    std::vector<long> distance(nnodes);
    const auto index = boost::get(boost::vertex_index, g);
    // Besides the value of the flow, this leaves the residual capacities in the graph, from which
    // the labels are read below.
    const double flow = boost::boykov_kolmogorov_max_flow(
        g, boost::get(boost::edge_capacity, g), boost::get(boost::edge_residual_capacity, g),
        boost::get(boost::edge_reverse, g), boost::make_iterator_property_map(predecessor.begin(), index),
        boost::make_iterator_property_map(colour.begin(), index),
        boost::make_iterator_property_map(distance.begin(), index), index, source, sink);
    totals.flow = flow;
    if (timer) timer->stage("max_flow");
    // These arrays have one entry per node and are no longer needed, so their memory is released
    // before the next ones are built.
    predecessor = {};
    colour = {};
    distance = {};

    // Free space: what the source still reaches through unsaturated edges.
    std::vector<unsigned char> reached(nnodes, 0);
    {
        const auto residual = boost::get(boost::edge_residual_capacity, g);
        std::vector<size_t> queue{source};
        reached[source] = 1;
        // The queue grows while it is walked, so it is indexed; an iterator would be invalidated
        // by push_back.
        for (size_t k = 0; k < queue.size(); ++k) {
            for (const GraphEdge &e : boost::make_iterator_range(boost::out_edges(queue[k], g))) {
                const size_t to = boost::target(e, g);
                // Reverse edges are followed too when they have capacity left. A cell that neither
                // terminal can reach stays 0 and so counts as occupied.
                if (reached[to] || !(residual[e] > 0)) continue;
                reached[to] = 1;
                queue.push_back(to);
            }
        }
    }
    // Dropping the source and sink entries at the end makes the position in the result equal to
    // the cell index.
    reached.resize(ncells);
    return reached;
}

int delaunay_graph_cut(vexa_t *ctx, int tile, const std::vector<MeshPoint> &points, const MeshOptions &options,
                       int *vertices, int *cells, double *spacing, double *merge_cell, double *maxflow,
                       int *source_cells, int *cut_facets, double *source_weight, double *sink_weight,
                       double *facet_weight, int *rejected_hull, int *rejected_domain, int *rejected_edge,
                       int *rejected_component, int *rejected_spike)
{
    // All outputs are cleared before the first return, so a run that stops early leaves zeros in
    // those it has not yet filled.
    zero(vertices), zero(cells), zero(spacing), zero(merge_cell), zero(maxflow), zero(source_cells);
    zero(cut_facets), zero(source_weight), zero(sink_weight), zero(facet_weight), zero(rejected_hull);
    zero(rejected_domain), zero(rejected_edge), zero(rejected_component), zero(rejected_spike);
    // Fewer than four points cannot span a tetrahedron; the same limit is applied again after
    // merging.
    if (!ctx || !ctx->tile || tile < 0 || tile >= ctx->ntile || points.size() < 4) return 0;
    StageTimer timer(tile);
    const tile_t &box = ctx->tile[tile];

    // Thinning by the planar spacing.
    const std::array<int, 3> axes = projection_axes(points);
    const double plane_spacing = planar_spacing(points, axes);
    put(spacing, plane_spacing);
    double cell = 0;
    const std::vector<MeshPoint> merged = merge_points(points, options, plane_spacing, &cell);
    put(merge_cell, cell);
    if (merged.size() <= 3) return 0;

    Scene scene;
    build_scene(scene, ctx);
    if (scene.images.empty()) return 0;
    timer.stage("merge_and_camera_scene");
    // The tile's one progress step of the mesher: its points are gathered.
    // Cancel is looked at between the long stages that follow.
    vexa_step_prog(ctx, nullptr);
    if (vexa_prog_cancelled(ctx)) return 0;

    double coordinate_scale = 1;
    if (options.normalized) {
        // A normalized run takes its scale from the context, or else from the longest side of the
        // box: 20 x 10 x 5 gives 20 and hence a weight_scale of 400.
        if (ctx->res > 0 && ctx->unit > 0) {
            coordinate_scale = ctx->res * ctx->unit;
        } else {
            coordinate_scale = std::max({box.maxx - box.minx, box.maxy - box.miny, box.maxz - box.minz});
            // Written as a negation so that NaN is replaced by 1 along with zero and negative
            // sizes.
            if (!(coordinate_scale > 0)) coordinate_scale = 1;
        }
    }
    const double weight_scale = options.constant_weight ? 1.0 : coordinate_scale * coordinate_scale;
    std::fprintf(stderr, "Tessio-like mesh weights: tile=%d coordinate_scale=%.6g weight_scale=%.6g normalized=%d\n",
                 tile + 1, coordinate_scale, weight_scale, options.normalized ? 1 : 0);

    // Insertion in spatial order, merging what the views cannot separate.
    Delaunay dt;
    const int without_views = insert_points(scene, merged, options, weight_scale, box, dt);
    if (without_views > 0) {
        std::fprintf(stderr,
                     "Tessio-like mesh: tile=%d warning vertices_without_views=%d; regenerate dense cloud if this "
                     "is nonzero\n",
                     tile + 1, without_views);
        std::fflush(stderr);
    }
    put(vertices, static_cast<int>(dt.number_of_vertices()));
    // If all points lie in one plane, the dimension stays below 3 and there are no cells to label.
    if (dt.dimension() < 3 || dt.number_of_vertices() < 4) return 0;
    timer.stage("delaunay_insertion");
    if (vexa_prog_cancelled(ctx)) return 0;

    // Visibility weights.
    std::vector<DelaunayFacet> hull;
    // This has to come before the weighting, because it zeroes the capacities and sets the indices
    // by which the graph and the labels refer to cells.
    const size_t ncells = number_cells(dt, hull);
    put(cells, static_cast<int>(ncells));
    std::vector<FacetList> camera_facets;
    prepare_camera_cells(scene, dt, options, hull, camera_facets);
    const double sigma = median_edge_length(dt) * std::max(options.sigma_scale, 1e-6);
    // The CPU version runs when CUDA is not asked for, and also when the CUDA version returns
    // false.
    if (!options.use_cuda ||
        !compute_visibility_weights_cuda(scene, dt, options, sigma, hull, camera_facets, 1024))
        compute_visibility_weights(scene, dt, options, sigma, hull, camera_facets);
    timer.stage("visibility_weights");
    if (vexa_prog_cancelled(ctx)) return 0;

    CutTotals totals;
    const std::vector<unsigned char> labels = cut_cells(dt, ncells, options, totals, &timer);
    if (vexa_prog_cancelled(ctx)) return 0;
    put(source_weight, totals.source);
    put(sink_weight, totals.sink);
    put(facet_weight, totals.facet);
    put(maxflow, totals.flow);
    int free_cells = 0;
    // The labels are 0 or 1, so their sum is the number of free cells, with the infinite ones
    // included.
    for (const unsigned char r : labels) free_cells += r;
    put(source_cells, free_cells);
    int cut = 0;
    // Finite facets come once each, so a cut triangle is not counted from both sides. Those on the
    // hull are included, with an infinite cell as the neighbour.
    for (auto f = dt.finite_facets_begin(); f != dt.finite_facets_end(); ++f) {
        const DelaunayCell n = f->first->neighbor(f->second);
        if (labels[f->first->info().index] != labels[n->info().index]) ++cut;
    }
    put(cut_facets, cut);

    const int faces = extract_surface(ctx, tile, dt, scene, labels, plane_spacing, options, rejected_hull,
                                      rejected_domain, rejected_edge, rejected_component, rejected_spike);
    timer.stage("surface_extraction_and_cleanup");
    return faces;
}

}  // namespace varelto::mvs
