/*
 * Turns the dense points of one tile and its surroundings into the triangles of that tile, and
 * reports each stage on stderr. The exported C entries go through gen_tin_tile, which builds the
 * options, keeps exceptions from reaching the caller and makes sure the progress counter moves.
 * mesh_tile does the work in a fixed order: gather points, thin them when over budget, attach
 * views, check the minimum, then run the graph cut that writes the TIN arrays. Those arrays live
 * in the context, so the closing statistics are read back from the tile and not from return
 * values. Tile indices start at 0, while the log prints them from 1.
 */
#include "mesh/mesher/tile_mesher.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "mesh/mesher/delaunay_graph_cut.h"
#include "mesh/mesher/point_selection.h"
#include "vexa/tinstore.h"

namespace varelto::mvs {

MeshOptions tin_mesh_options(const vexa_t &ctx)
{
    MeshOptions options;
    options.use_cuda = ctx.featcfg.gpu != 0;
    // A negative `bestgpu` leaves the choice open as "auto"; 0 and above is passed on as that
    // device number, so 0 becomes "0".
    options.cuda_device = ctx.featcfg.bestgpu < 0 ? std::string("auto") : std::to_string(ctx.featcfg.bestgpu);
    options.overlap = 0.2;
    options.max_points = 1500000;
    return options;
}

int mesh_tile(vexa_t *ctx, int tile, const MeshOptions &options)
{
    if (!ctx || !ctx->tile || tile < 0 || tile >= ctx->ntile) return 0;
    int source_tiles = 0;
    std::vector<MeshPoint> points = select_tile_points(ctx, tile, options, &source_tiles);
    const size_t overlap_points = points.size();
    double premerge_cell = 0;
    // A budget of 0 or less switches the thinning off. When it does not run, `premerge_cell` stays
    // 0 and is logged as such.
    if (options.max_points > 0 && points.size() > static_cast<size_t>(options.max_points)) {
        const double spacing = planar_spacing(points, projection_axes(points));
        points = merge_points(points, options, spacing, &premerge_cell);
    }
    int view_rows = 0, view_points = 0;
    // Comes after the merge because the merge replaces the point list: the views have to be
    // attached to the points that go into the triangulation.
    load_point_views(ctx, points, &view_rows, &view_points);
    const size_t selected_points = points.size();

    int target_points = 0, supported_points = 0;
    double confidence = 0;
    for (const MeshPoint &p : points) {
        // Only points with `target` set raise this count. A tile with plenty of gathered points
        // but too few targets is still skipped below.
        target_points += p.target;
        supported_points += p.support > 0;
        confidence += p.confidence;
    }
    const double avg_conf = points.empty() ? 0.0 : confidence / static_cast<double>(points.size());

    // Four is the floor whatever the options ask for, as a tetrahedron needs four points: a
    // setting of 1 gives 4, a setting of 50 stays 50.
    const int minimum = std::max(options.min_target_points, 4);
    if (target_points < minimum) {
        std::fprintf(stderr, "Tessio-like mesh: tile=%d skipped target_points=%d overlap_points=%zu (minimum=%d)\n",
                     tile + 1, target_points, selected_points, minimum);
        // Drops the TIN of an earlier run too, so a skipped tile does not keep an outdated
        // surface.
        vexa_free_tin(ctx, tile);
        return 0;
    }
    const tile_t &t = ctx->tile[tile];
    std::fprintf(stderr,
                 "Tessio-like mesh: tile=%d dense_points=%d overlap_points=%zu selected_points=%zu premerge_cell=%.6g "
                 "target_points=%d source_tiles=%d loaded_view_rows=%d loaded_view_points=%d used_view_rows=%d "
                 "used_view_points=%d supported_points=%d avg_conf=%.3f overlap=%.3f min_point_dist_px=%.2f "
                 "constant_weight=%d max_points=%d merge_factor=%.2f\n",
                 tile + 1, t.ndpt, overlap_points, selected_points, premerge_cell, target_points, source_tiles,
                 view_rows, view_points, view_rows, view_points, supported_points, avg_conf, options.overlap,
                 options.min_point_dist_px, options.constant_weight ? 1 : 0, options.max_points,
                 options.merge_factor);

    int vertices = 0, cells = 0, source_cells = 0, cut_facets = 0;
    int hull = 0, domain = 0, edge = 0, component = 0, spike = 0;
    double spacing = 0, merge_cell = 0, maxflow = 0, source_weight = 0, sink_weight = 0, facet_weight = 0;
    const int faces = delaunay_graph_cut(ctx, tile, points, options, &vertices, &cells, &spacing, &merge_cell,
                                         &maxflow, &source_cells, &cut_facets, &source_weight, &sink_weight,
                                         &facet_weight, &hull, &domain, &edge, &component, &spike);
    points = {};
    std::fprintf(stderr,
                 "Tessio-like mesh: tile=%d delaunay_graphcut vertices=%d cells=%d source_cells=%d faces=%d "
                 "cut_facets=%d rejected=(hull=%d domain=%d edge=%d component=%d spike=%d) weights=(source=%.6g "
                 "sink=%.6g facet=%.6g) spacing=%.6g merge_cell=%.6g maxflow=%.6g max_points=%d\n",
                 tile + 1, vertices, cells, source_cells, faces, cut_facets, hull, domain, edge, component, spike,
                 source_weight, sink_weight, facet_weight, spacing, merge_cell, maxflow, options.max_points);

    // Provenance: the vertices that keep at least one view.
    const tile_t &out = ctx->tile[tile];
    const int nvertex = std::max(out.nvertex, 0);
    // One slot more than there are vertices, because `vertex_id` counts from 1 and slot 0 stays
    // unused.
    std::vector<char> marked(static_cast<size_t>(nvertex) + 1, 0);
    int marked_count = 0;
    for (int k = 0; k < out.nvertex_view && out.vertex_view; ++k) {
        const int id = out.vertex_view[k].vertex_id;
        // Counts a vertex once however many view rows it has, and passes over ids outside the
        // vertex array. The average logged below is rows per marked vertex: 30 rows on 10 marked
        // vertices give 3.000.
        if (id < 1 || id > nvertex || marked[id]) continue;
        marked[id] = 1;
        ++marked_count;
    }
    std::fprintf(stderr, "Tessio-like mesh provenance: tile=%d vertices=%d/%d view_rows=%d average_views=%.3f\n",
                 tile + 1, marked_count, out.nvertex, out.nvertex_view,
                 marked_count ? static_cast<double>(out.nvertex_view) / marked_count : 0.0);
    return faces;
}

int gen_tin_tile(vexa_t *ctx, int tile)
{
    // Bad arguments leave before anything is printed or stepped, so they do not use up a tile's
    // progress step.
    if (!ctx || tile < 0 || tile >= ctx->ntile) return 0;
    // One progress step per tile: the mesher's own once it has gathered the
    // points, else the one below.
    vexa_prog_t before{};
    vexa_get_prog(ctx, &before);
    int faces = 0;
    try {
        const MeshOptions options = tin_mesh_options(*ctx);
        std::fprintf(stderr, "Tessio-like mesh device: cuda=%d requested=%s\n", options.use_cuda ? 1 : 0,
                     options.cuda_device.c_str());
        faces = mesh_tile(ctx, tile, options);
    } catch (const std::exception &e) {
        // The exception may come after part of the TIN was written; freeing it keeps a half-built
        // surface from being taken for a result.
        vexa_free_tin(ctx, tile);
        std::fprintf(stderr, "Tessio-like mesh: tile=%d failed reason=%s\n", tile + 1, e.what());
        faces = 0;
    } catch (...) {
        vexa_free_tin(ctx, tile);
        std::fprintf(stderr, "Tessio-like mesh: tile=%d failed reason=%s\n", tile + 1, "unknown");
        faces = 0;
    }
    vexa_prog_t after{};
    vexa_get_prog(ctx, &after);
    // Steps only if the counter has not moved since entry. From step 4, a mesher that stepped
    // leaves 5 and nothing is added; a tile skipped or failed before its step leaves 4 and is
    // moved to 5 here.
    if (after.step == before.step) vexa_step_prog(ctx, nullptr);
    // A cancelled job returns 0 even when faces were written.
    return !vexa_prog_cancelled(ctx) && faces > 0 ? 1 : 0;
}

}  // namespace varelto::mvs

extern "C" {

int32_t vexa_gen_tin(vexa_t *ctx, int32_t tile)
{
    return varelto::mvs::gen_tin_tile(ctx, tile);
}

// Runs the same mesher as vexa_gen_tin, so a change to gen_tin_tile reaches both entries.
int32_t vexa_gen_tin_poisson(vexa_t *ctx, int32_t tile)
{
    return varelto::mvs::gen_tin_tile(ctx, tile);
}

}  // extern "C"
