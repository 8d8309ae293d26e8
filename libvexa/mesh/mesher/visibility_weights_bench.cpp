// The mesher's point and ray stages on block-small: about 10^6 points sampled
// from its surface model with 3 cm of height noise. The CPU ray walk beside
// CGAL's segment traverser over the same camera-to-point rays (each from a
// true camera that sees its point unoccluded), and the thinning of 2 x 10^6
// points to 1.5 x 10^6 beside CGAL's grid simplification to the same voxel
// edge. One thread each; the machine's load is printed in the context.
#include <benchmark/benchmark.h>

#include <CGAL/grid_simplify_point_set.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/testing/store_fixture.h"
#include "dense/scene/projection.h"
#include "mesh/mesher/point_selection.h"
#include "mesh/mesher/visibility_weights.h"
#include "test_support.h"
#include "truth/truth.h"

namespace {

using namespace varelto;
using namespace varelto::mvs;

constexpr size_t kMeshPoints = 1000000;
constexpr size_t kMergePoints = 2000000;
// Counts accepted rays, not attempts: the loop that fills `Data::rays` keeps drawing until this
// many pass its tests.
constexpr size_t kRays = 100000;

struct Ray {
    DelaunayVertex vertex;
    // Indexes both `block.images` and `scene.images`, so the two must list the images in the same
    // order.
    int image = 0;
};

// Built once by `data()` and shared by the benchmarks. `rays` holds handles into `dt`, and
// `merge_points` holds pointers into `merge_dense`, so a copy would still refer to the original
// and neither container may be rebuilt alone.
struct Data {
    truth::Block block;
    truth::Raster surface;
    Scene scene;
    Delaunay dt;
    FacetList hull;
    std::vector<FacetList> camera;
    double sigma = 0;
    std::vector<Ray> rays;
    std::vector<dpoint_t> merge_dense;
    std::vector<MeshPoint> merge_points;
    // Set last, so it stays false when loading fails; each benchmark tests it before using the
    // rest.
    bool ok = false;
};

// Uniform points over the surface model, heights with 3 cm noise.
std::vector<std::array<double, 3>> sample_surface(const truth::Raster &r, size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    const auto &g = r.geotransform;
    // A north-up raster has a negative g[5], which makes the y range run upwards as the
    // distribution requires: g[3] = 100, g[5] = -0.5 and 40 rows give 80 to 100. The rotation
    // terms g[2] and g[4] are not used.
    std::uniform_real_distribution<double> ux(g[0], g[0] + g[1] * r.width), uy(g[3] + g[5] * r.height, g[3]);
    std::normal_distribution<double> noise(0, 0.03);
    std::vector<std::array<double, 3>> out;
    out.reserve(n);
    // Positions without a height are drawn again, so the result has exactly `n` points; the raster
    // must hold heights somewhere for the loop to end.
    while (out.size() < n) {
        const double x = ux(rng), y = uy(rng);
        double h;
        if (truth::raster_height(r, x, y, h)) out.push_back({x, y, h + noise(rng)});
    }
    return out;
}

const Data &data()
{
    // The first caller pays for the whole setup, before its timed loop. The object is never
    // deleted, so handles and pointers into it stay valid until exit.
    static Data *d = [] {
        auto *d = new Data;
        std::string error;
        const auto dir = test::shared_data_dir() / "block-small";
        if (!truth::load_block(dir, d->block, error) || !truth::read_raster(dir / "dsm.tif", d->surface, error)) {
            std::fprintf(stderr, "block-small: %s\n", error.c_str());
            return d;
        }
        test::Context ctx;
        truth::fill_oriented_project(ctx.get(), d->block, 3, std::numeric_limits<int>::max(),
                                     truth::PixelOrigin::centre);
        build_scene(d->scene, ctx.get());
        // `ctx` ends with this lambda while the scene lives on, so the scene must not keep an
        // owner.
        d->scene.owner = nullptr;

        const auto points = sample_surface(d->surface, kMeshPoints, 1);
        std::vector<DelaunayPoint> cgal_points;
        for (const auto &p : points) cgal_points.emplace_back(p[0], p[1], p[2]);
        d->dt.insert(cgal_points.begin(), cgal_points.end());
        // Static because the vertices keep its address after the lambda returns; they all share
        // this one source.
        static const dpoint_t dense{};
        for (auto v = d->dt.finite_vertices_begin(); v != d->dt.finite_vertices_end(); ++v) v->info().source = &dense;
        // Has to follow the last insertion, which changes the cells, and precede
        // `prepare_camera_cells`, which needs the hull list.
        number_cells(d->dt, d->hull);
        MeshOptions options;
        prepare_camera_cells(d->scene, d->dt, options, d->hull, d->camera);
        std::vector<double> edges;
        for (auto e = d->dt.finite_edges_begin(); e != d->dt.finite_edges_end() && edges.size() < 200000; ++e)
            edges.push_back(std::sqrt(d->dt.segment(*e).squared_length()));
        // Partial ordering is enough for the median: with 200,000 edges, element 100,000 lands in
        // its sorted place. The edges are the first ones in iteration order, not a random sample.
        std::nth_element(edges.begin(), edges.begin() + edges.size() / 2, edges.end());
        d->sigma = edges[edges.size() / 2];

        // Rays from the true cameras that see their point unoccluded.
        std::vector<DelaunayVertex> vertices;
        for (auto v = d->dt.finite_vertices_begin(); v != d->dt.finite_vertices_end(); ++v) vertices.push_back(v);
        std::mt19937 rng(2);
        const size_t images = d->block.images.size();
        while (d->rays.size() < kRays) {
            const DelaunayVertex v = vertices[rng() % vertices.size()];
            const size_t i = rng() % images;
            const double X[3] = {v->point().x(), v->point().y(), v->point().z()};
            double u, w, hit[3];
            // `u` and `w` are read only after `project` succeeds; this cheap test also spares the
            // surface intersection for points outside the image.
            if (!d->block.project(i, X, u, w) || u < 0 || w < 0 || u >= d->block.pixel.width ||
                w >= d->block.pixel.height)
                continue;
            if (!truth::ray_to_surface(d->block, i, u, w, d->surface, hit)) continue;
            const double dx = hit[0] - X[0], dy = hit[1] - X[1], dz = hit[2] - X[2];
            // The pixel's ray must meet the surface within 25 cm of the point, or something else
            // hides it. An offset of (0.1, 0.2, 0.1) gives 0.06 and passes the limit of 0.0625;
            // (0.2, 0.2, 0) gives 0.08 and is dropped.
            if (dx * dx + dy * dy + dz * dz > 0.25 * 0.25) continue;
            d->rays.push_back({v, static_cast<int>(i)});
        }

        for (const auto &p : sample_surface(d->surface, kMergePoints, 3)) {
            dpoint_t q{};
            q.id = static_cast<int>(d->merge_dense.size()) + 1;
            q.x = p[0], q.y = p[1], q.z = p[2];
            // Supports cycle through 1 to 5, so the sixth point has 1 again.
            q.support = 1 + static_cast<int>(d->merge_dense.size() % 5);
            d->merge_dense.push_back(q);
        }
        // A separate loop, because growing `merge_dense` could move its elements and leave the
        // stored pointers dangling.
        for (const dpoint_t &q : d->merge_dense) {
            MeshPoint m;
            m.point = &q;
            m.support = q.support;
            m.confidence = q.support;
            m.target = true;
            d->merge_points.push_back(m);
        }
        d->ok = true;
        return d;
    }();
    return *d;
}

using varelto::test::put_load;

void BM_CpuRayWalk(benchmark::State &state)
{
    // The walk adds its weights to the cells of the shared triangulation, hence the cast. They
    // pile up over iterations without a reset; the other benchmarks here don't read them.
    Data &d = const_cast<Data &>(data());
    if (!d.ok) return state.SkipWithError("block-small is absent");
    MeshOptions options;
    // Scratch lists kept outside the loop so that their storage is reused from ray to ray.
    FacetList a, b;
    for (auto _ : state)
        for (const Ray &r : d.rays)
            add_ray_weights(d.scene, d.dt, options, d.sigma, d.hull, d.camera, r.vertex, {r.image, 1.0}, a, b);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * d.rays.size()));
    put_load(state);
}
BENCHMARK(BM_CpuRayWalk)->Unit(benchmark::kMillisecond);

// The cells along camera-to-point and point-to-end, as the walk covers them.
void BM_CgalSegmentTraverser(benchmark::State &state)
{
    const Data &d = data();
    if (!d.ok) return state.SkipWithError("block-small is absent");
    size_t cells = 0;
    for (auto _ : state)
        for (const Ray &r : d.rays) {
            const SceneImage &im = d.scene.images[static_cast<size_t>(r.image)];
            const DelaunayPoint C(im.xs, im.ys, im.zs), &P = r.vertex->point();
            const auto dir = (P - C) / std::sqrt((P - C).squared_length());
            const DelaunayPoint E = P + dir * d.sigma;
            // Summing the index's low bit makes the loop touch each cell; the total itself has no
            // meaning.
            for (DelaunayCell c : d.dt.segment_traverser_cell_handles(C, P)) cells += c->info().index & 1;
            // Runs from the end point back to the point, with the vertex's cell as the hint for
            // locating `E`.
            for (DelaunayCell c : d.dt.segment_traverser_cell_handles(E, P, r.vertex->cell()))
                cells += c->info().index & 1;
        }
    benchmark::DoNotOptimize(cells);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * d.rays.size()));
    put_load(state);
}
BENCHMARK(BM_CgalSegmentTraverser)->Unit(benchmark::kMillisecond);

double merge_cell()
{
    static double cell = [] {
        const Data &d = data();
        MeshOptions options;
        // Must equal the limit in `BM_MergePoints`, or the two benchmarks would work at different
        // voxel edges.
        options.max_points = 1500000;
        double c = 0;
        merge_points(d.merge_points, options, planar_spacing(d.merge_points, projection_axes(d.merge_points)), &c);
        return c;
    }();
    return cell;
}

void BM_MergePoints(benchmark::State &state)
{
    const Data &d = data();
    if (!d.ok) return state.SkipWithError("block-small is absent");
    MeshOptions options;
    options.max_points = 1500000;
    // Computed before the loop, so the timing covers `merge_points` alone.
    const double spacing = planar_spacing(d.merge_points, projection_axes(d.merge_points));
    size_t kept = 0;
    double cell = 0;
    std::vector<double> passes;
    std::vector<MeshPoint> out;
    for (auto _ : state) {
        out = merge_points(d.merge_points, options, spacing, &cell, &passes);
        kept = out.size();
    }
    // 1 when the points kept are, in order, those of one voxel_merge at the
    // last edge.
    std::array<double, 3> origin = {1e300, 1e300, 1e300};
    // The lowest corner of all points; the reference merge needs the same grid origin to form the
    // same voxels.
    for (const dpoint_t &q : d.merge_dense)
        origin = {std::min(origin[0], q.x), std::min(origin[1], q.y), std::min(origin[2], q.z)};
    const std::vector<MeshPoint> reference = voxel_merge(d.merge_points, origin, options, cell);
    bool same = reference.size() == out.size();
    // Compares addresses in `merge_dense`, so equal coordinates of different points don't count as
    // a match. Unequal sizes skip the loop, which keeps `k` in range for both lists.
    for (size_t k = 0; same && k < out.size(); ++k) same = reference[k].point == out[k].point;
    state.counters["as_voxel_merge"] = same;
    state.counters["kept"] = static_cast<double>(kept);
    state.counters["passes"] = static_cast<double>(passes.size());
    state.counters["cell_mm"] = cell * 1000;
    put_load(state);
}
BENCHMARK(BM_MergePoints)->Unit(benchmark::kMillisecond);

// CGAL's grid simplification to our final voxel edge, in one pass.
void BM_CgalGridSimplify(benchmark::State &state)
{
    const Data &d = data();
    if (!d.ok) return state.SkipWithError("block-small is absent");
    const double cell = merge_cell();
    std::vector<DelaunayPoint> points;
    points.reserve(d.merge_dense.size());
    size_t kept = 0;
    for (auto _ : state) {
        // The simplification reorders its input in place, so each iteration refills the list in
        // the original order, untimed.
        state.PauseTiming();
        points.clear();
        for (const dpoint_t &q : d.merge_dense) points.emplace_back(q.x, q.y, q.z);
        state.ResumeTiming();
        // Returns the start of the points to remove; nothing is erased, and the kept ones lie
        // before it.
        const auto end = CGAL::grid_simplify_point_set(points, cell);
        kept = static_cast<size_t>(end - points.begin());
    }
    state.counters["kept"] = static_cast<double>(kept);
    state.counters["cell_mm"] = cell * 1000;
    put_load(state);
}
BENCHMARK(BM_CgalGridSimplify)->Unit(benchmark::kMillisecond);

}  // namespace
