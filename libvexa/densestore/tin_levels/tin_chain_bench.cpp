// The TIN tile chain on a tile of about one million triangles meshed from
// block-small's DEM: the border crop next to CGAL's clip by the same box, and
// the meshoptimizer levels next to CGAL's edge-collapse levels for the same
// targets, and the clean-up of the cropped tile next to CGAL's removal of
// small components from the same mesh. Run by hand in the bench build.

#include <benchmark/benchmark.h>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/clip.h>
#include <CGAL/Polygon_mesh_processing/connected_components.h>
#include <CGAL/Surface_mesh.h>

#include <string>
#include <vector>

#include "densestore/testing/densestore_fixture.h"
#include "densestore/testing/tin_records.h"

namespace varelto::test {
namespace {

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using Mesh = CGAL::Surface_mesh<Kernel::Point_3>;

// Times the tile operations against CGAL counterparts on the same meshes. The constructor meshes a
// raster into tile 0, saves that full mesh, crops the tile and saves the result, each both as
// record arrays and as a CGAL mesh. The benchmarks share this one instance: those on tiles reload
// the records through load, those on CGAL meshes copy the stored mesh, both with the timer paused.
// ok is set last, so a failed set-up leaves it false and ready skips the run.
struct ChainBench {
    ChainBench()
    {
        const truth::Block *b = small_block();
        if (!b) return;
        truth::Raster dem;
        std::string error;
        if (!truth::read_raster(b->dir / "dem.tif", dem, error)) return;
        const auto &g = dem.geotransform;
        lay_grid(ctx.get(), 1, 1, 1, 106.0, g[0] + 50, g[3] + dem.height * g[5] + 40, 700);
        mesh_raster(ctx.get(), 0, dem, 0.155, 2.0);
        const tile_t &t = ctx->tile[0];
        full_v.assign(t.vertex, t.vertex + t.nvertex);
        full_t.assign(t.tri, t.tri + t.ntri);
        // Vertices go in by array position, so CGAL's 0-based index equals the tile's id less 1,
        // which the faces below rely on.
        for (const vertex_t &v : full_v) mesh.add_vertex({v.x, v.y, v.z});
        for (const tri_t &r : full_t)
            mesh.add_face(Mesh::Vertex_index(r.va - 1), Mesh::Vertex_index(r.vb - 1), Mesh::Vertex_index(r.vc - 1));
        // Crops the tile in place, so the full mesh has to be copied before this call. t refers to
        // the tile itself and shows the cropped counts afterwards.
        vexa_tin_crop_cgal(ctx.get(), 0);
        cropped_v.assign(t.vertex, t.vertex + t.nvertex);
        cropped_t.assign(t.tri, t.tri + t.ntri);
        for (const vertex_t &v : cropped_v) cropped_mesh.add_vertex({v.x, v.y, v.z});
        for (const tri_t &r : cropped_t)
            cropped_mesh.add_face(Mesh::Vertex_index(r.va - 1), Mesh::Vertex_index(r.vb - 1),
                                  Mesh::Vertex_index(r.vc - 1));
        ok = true;
    }
    // Replaces the tile's contents with a saved mesh. Vertices go in first and in saved order,
    // because triangles name them by position; the loops copy each record, as the insert calls
    // take a pointer to a mutable one.
    void load(const std::vector<vertex_t> &vs, const std::vector<tri_t> &ts)
    {
        vexa_free_tin(ctx.get(), 0);
        vexa_reserve_vertex(ctx.get(), 0, static_cast<int32_t>(vs.size()));
        vexa_reserve_tri(ctx.get(), 0, static_cast<int32_t>(ts.size()));
        for (vertex_t v : vs) vexa_insert_vertex(ctx.get(), 0, &v);
        for (tri_t r : ts) vexa_insert_tri(ctx.get(), 0, &r);
    }
    Context ctx;
    bool ok = false;
    std::vector<vertex_t> full_v, cropped_v;
    std::vector<tri_t> full_t, cropped_t;
    Mesh mesh, cropped_mesh;
};

ChainBench &chain()
{
    // Built on the first call, so the costly set-up runs once and outside the timed loops.
    static ChainBench b;
    return b;
}

bool ready(benchmark::State &state)
{
    if (chain().ok) return true;
    // Marks the run as skipped; the caller must still return before touching the meshes, which may
    // be empty.
    state.SkipWithError("shared data set 'block-small' is absent");
    return false;
}

void BM_CropTile(benchmark::State &state)
{
    if (!ready(state)) return;
    auto &c = chain();
    for (auto _ : state) {
        state.PauseTiming();
        // The crop changes the tile, so each iteration needs the full mesh back; otherwise later
        // ones would time an already cropped tile.
        c.load(c.full_v, c.full_t);
        state.ResumeTiming();
        benchmark::DoNotOptimize(vexa_tin_crop_cgal(c.ctx.get(), 0));
    }
    state.counters["triangles"] = static_cast<double>(c.full_t.size());
}

void BM_CropTilePeerCgalClip(benchmark::State &state)
{
    if (!ready(state)) return;
    auto &c = chain();
    const tile_t &t = c.ctx->tile[0];
    // Takes the tile's own bounds, so both crops cut at the same box.
    const Kernel::Iso_cuboid_3 box(t.minx, t.miny, t.minz, t.maxx, t.maxy, t.maxz);
    for (auto _ : state) {
        state.PauseTiming();
        // clip modifies its argument, so it works on a fresh copy.
        Mesh m = c.mesh;
        state.ResumeTiming();
        benchmark::DoNotOptimize(CGAL::Polygon_mesh_processing::clip(m, box));
    }
}

// Shared body of the two level benchmarks; simplify is the entry point under test, run from the
// same cropped mesh.
void levels(benchmark::State &state, int32_t (*simplify)(vexa_t *, int32_t))
{
    if (!ready(state)) return;
    auto &c = chain();
    c.ctx->tincfg.loddepth = 3;
    for (auto _ : state) {
        state.PauseTiming();
        c.load(c.cropped_v, c.cropped_t);
        state.ResumeTiming();
        benchmark::DoNotOptimize(simplify(c.ctx.get(), 0));
    }
    // Counts the tile after the last run, with whatever levels were added, whereas the crop and
    // clean-up counters give the input size.
    state.counters["triangles"] = static_cast<double>(c.ctx->tile[0].ntri);
}

void BM_LevelsMeshopt(benchmark::State &state) { levels(state, vexa_tin_simplify_meshopt); }
void BM_LevelsPeerCgalEdgeCollapse(benchmark::State &state) { levels(state, vexa_tin_simplify_cgal); }

void BM_CleanTile(benchmark::State &state)
{
    if (!ready(state)) return;
    auto &c = chain();
    for (auto _ : state) {
        state.PauseTiming();
        c.load(c.cropped_v, c.cropped_t);
        state.ResumeTiming();
        benchmark::DoNotOptimize(vexa_tin_clean_cgal(c.ctx.get(), 0));
    }
    state.counters["triangles"] = static_cast<double>(c.cropped_t.size());
}

void BM_CleanTilePeerCgalSmallComponents(benchmark::State &state)
{
    if (!ready(state)) return;
    auto &c = chain();
    for (auto _ : state) {
        state.PauseTiming();
        Mesh m = c.cropped_mesh;
        state.ResumeTiming();
        benchmark::DoNotOptimize(CGAL::Polygon_mesh_processing::keep_large_connected_components(m, 100));
        // CGAL only marks removed elements, so the compaction is timed as part of the clean-up.
        m.collect_garbage();
    }
}

// Iteration counts are fixed, three for crop and clean-up and one for the levels, instead of
// letting the library choose them.
BENCHMARK(BM_CropTile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CropTilePeerCgalClip)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CleanTile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CleanTilePeerCgalSmallComponents)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LevelsMeshopt)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LevelsPeerCgalEdgeCollapse)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace varelto::test
