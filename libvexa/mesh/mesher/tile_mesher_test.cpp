/*
 * Runs the tile mesher on synthetic points of a sphere, or of a flat disc, and checks the TIN
 * arrays, the progress counter and the text written to stderr. The fixture places cameras, lays
 * one tile and builds the scene; a test must then call write_points before meshing, since the view
 * rows are computed from that scene. The tests go through gen_tin_tile, apart from one that needs
 * its own options and calls mesh_tile. Log lines are captured because they show which stages ran
 * and on which device. Runs within a test share one context, so results to be compared are copied
 * out before the next run overwrites them.
 */
#include "mesh/mesher/tile_mesher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>

#include "dense/testing/fake_cuda_runtime.h"
#include "mesh/testing/camera_project.h"
#include "mesh/testing/mesh_topology.h"
#include "vexa/tinstore.h"

namespace varelto::mvs {
namespace {

using mesh::test::CameraProject;

constexpr double kRadius = 10;

// Flattens the triangles to three indices each and shifts them from the TIN's 1-based ids to
// 0-based ones: a triangle (1, 2, 3) becomes 0, 1, 2.
std::vector<int32_t> index_list(const tile_t &t)
{
    std::vector<int32_t> out;
    for (int k = 0; k < t.ntri; ++k) out.insert(out.end(), {t.tri[k].va - 1, t.tri[k].vb - 1, t.tri[k].vc - 1});
    return out;
}

// 50,000 points on a sphere of radius 10 (Fibonacci lattice), outward
// normals, seen by the twelve cameras at the icosahedron's corners, 40 m out.
// Every point lies on the convex hull, where every ray starts.
class Sphere : public testing::Test {
protected:
    static constexpr int kPoints = 50000;

    void SetUp() override
    {
        const double g = (1 + std::sqrt(5.0)) / 2;
        const double corners[12][3] = {{0, 1, g},  {0, -1, g},  {0, 1, -g},  {0, -1, -g}, {1, g, 0},  {-1, g, 0},
                                       {1, -g, 0}, {-1, -g, 0}, {g, 0, 1},   {-g, 0, 1},  {g, 0, -1}, {-g, 0, -1}};
        for (const auto &c : corners) {
            // Scales each corner to length 40, so the cameras stand at equal distance from the
            // centre at the origin.
            const double l = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
            pr.add_camera({40 * c[0] / l, 40 * c[1] / l, 40 * c[2] / l});
        }
        varelto::test::lay_grid(ctx(), 1, 1, 1, 30.0, -15, -15, -15);
        ctx()->featcfg.gpu = 0;
        // With -1 the device request reads "auto", which the expected device line relies on.
        ctx()->featcfg.bestgpu = -1;
        build_scene(scene, ctx());
        // A camera lost while building the scene would thin out the views and weaken the later
        // checks without a visible cause.
        ASSERT_EQ(scene.images.size(), 12u);
    }

    // `count` lattice points on the sphere; with `flat`, squashed onto the
    // plane z = 0; with `rough`, every third point that many metres out and
    // every third in.
    void write_points(int count, bool flat = false, double rough = 0)
    {
        std::vector<dpoint_t> points(count);
        std::vector<vexa_dpoint_view_t> views;
        for (int k = 0; k < count; ++k) {
            // Heights are the midpoints of `count` equal bands, so they never reach the poles:
            // three points lie at 2/3, 0 and -2/3, and `r` stays above 0.
            const double z = 1 - (2.0 * k + 1) / count, r = std::sqrt(1 - z * z);
            // Turning by the golden angle, about 137.5 degrees, from point to point keeps
            // neighbours evenly spread without rows or seams.
            const double a = k * 2.399963229728653;
            const double n[3] = {r * std::cos(a), r * std::sin(a), flat ? 1.0 : z};
            dpoint_t &p = points[k];
            // With `rough` 0.2 the radii repeat as 9.8, 10 and 10.2 for k = 0, 1, 2; with 0 they
            // are all `kRadius`.
            const double r_k = kRadius + rough * (k % 3 - 1);
            p.x = r_k * n[0], p.y = r_k * n[1], p.z = flat ? 0 : r_k * n[2];
            p.nx = flat ? 0 : n[0], p.ny = flat ? 0 : n[1], p.nz = n[2];
            p.red = 200, p.green = 100, p.blue = 50;
            p.support = 3;
            const double X[3] = {p.x, p.y, p.z};
            // View rows name their point by a 1-based id, hence `k + 1`.
            for (const int i : pr.seeing_images(scene, X, n)) views.push_back({k + 1, i, 1.0f});
        }
        pr.write_tile(0, points, views);
    }
    vexa_t *ctx() { return pr.ctx(); }

    CameraProject pr;
    Scene scene;
};

TEST_F(Sphere, ClosedManifoldOnTheSurfaceAndRepeatable)
{
    write_points(kPoints);
    testing::internal::CaptureStderr();
    ASSERT_EQ(gen_tin_tile(ctx(), 0), 1);
    const std::string log = testing::internal::GetCapturedStderr();
    const tile_t &t = ctx()->tile[0];
    // A closed sphere mesh with V vertices has 2V - 4 triangles, 99,996 if all 50,000 points
    // survive. The bound therefore leaves room for merged or dropped points but not for a surface
    // that lost half of them.
    ASSERT_GT(t.ntri, kPoints);
    const std::vector<int32_t> tri = index_list(t);
    const auto census = mesh::test::edge_census(tri.data(), static_cast<int64_t>(tri.size()));
    EXPECT_EQ(census.border, 0);
    EXPECT_EQ(census.more, 0);
    EXPECT_TRUE(mesh::test::vertex_manifold(tri.data(), static_cast<int64_t>(tri.size()), t.nvertex));
    // Vertices minus edges plus triangles is 2 for a sphere; a handle through the surface would
    // lower it by 2 even though the edge checks still passed.
    EXPECT_EQ(mesh::test::euler_characteristic(tri.data(), static_cast<int64_t>(tri.size())), 2);

    // Every vertex within 1 % of the radius; every lattice point within two
    // spacings of a vertex (an upper bound of its distance to the mesh).
    const double spacing = std::sqrt(4 * M_PI * kRadius * kRadius / kPoints);
    double worst_radius = 0;
    for (int k = 0; k < t.nvertex; ++k) {
        const vertex_t &v = t.vertex[k];
        worst_radius = std::max(worst_radius, std::fabs(std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z) - kRadius));
    }
    EXPECT_LT(worst_radius, 0.01 * kRadius);
    std::map<std::array<int, 3>, std::vector<int>> grid;
    // The spacing is sqrt(4 * pi * 100 / 50000), about 0.159, so a cell is about 0.317 wide. As
    // that equals the distance allowed below, a vertex within the bound must lie in the point's
    // own cell or one of the 26 around it.
    const double cell = 2 * spacing;
    const auto key = [&](double x, double y, double z) {
        // Floor, not a plain cast: truncation would put -0.1 and 0.1 into the same cell 0 and make
        // the cells around the origin twice as wide.
        return std::array<int, 3>{int(std::floor(x / cell)), int(std::floor(y / cell)), int(std::floor(z / cell))};
    };
    for (int k = 0; k < t.nvertex; ++k) grid[key(t.vertex[k].x, t.vertex[k].y, t.vertex[k].z)].push_back(k);
    double hausdorff = 0;
    for (int k = 0; k < t.ntri; ++k) {
        const vertex_t &a = t.vertex[t.tri[k].va - 1], &b = t.vertex[t.tri[k].vb - 1], &c = t.vertex[t.tri[k].vc - 1];
        const double m[3] = {(a.x + b.x + c.x) / 3, (a.y + b.y + c.y) / 3, (a.z + b.z + c.z) / 3};
        // First half of the distance, from mesh to sphere: the centroid of a triangle shows how
        // far its flat face departs from the radius, which its corners alone would not.
        hausdorff = std::max(hausdorff, std::fabs(std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]) - kRadius));
    }
    const dpoint_t *dense = t.dpt;
    // Second half, from sphere to mesh, on every seventh point: 7,143 of the 50,000.
    for (int k = 0; k < t.ndpt; k += 7) {
        const auto home = key(dense[k].x, dense[k].y, dense[k].z);
        // Stays infinite when the 27 cells hold no vertex, so a gap in the surface fails the bound
        // instead of being passed over.
        double best = HUGE_VAL;
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz) {
                    const auto it = grid.find({home[0] + dx, home[1] + dy, home[2] + dz});
                    if (it == grid.end()) continue;
                    for (const int v : it->second)
                        best = std::min(best, std::hypot(t.vertex[v].x - dense[k].x, t.vertex[v].y - dense[k].y,
                                                         t.vertex[v].z - dense[k].z));
                }
        hausdorff = std::max(hausdorff, best);
    }
    EXPECT_LT(hausdorff, 2 * spacing);

    // Normals face out (the cameras), colours and views come along.
    int outward = 0;
    for (int k = 0; k < t.nvertex; ++k) {
        const vertex_t &v = t.vertex[k];
        // The sphere is centred on the origin, so a vertex's position is also its outward
        // direction and a positive dot product means the normal faces out.
        outward += v.nx * v.x + v.ny * v.y + v.nz * v.z > 0;
    }
    EXPECT_EQ(outward, t.nvertex);
    // More rows than vertices means more than one view per vertex on average.
    EXPECT_GT(t.nvertex_view, t.nvertex);

    // Every log line of the run in its format, the stages in order.
    const char *formats[] = {
        R"(Tessio-like mesh device: cuda=0 requested=auto)",
        R"(Tessio-like mesh: tile=1 dense_points=50000 overlap_points=50000 selected_points=50000 premerge_cell=0 )"
        R"(target_points=50000 source_tiles=1 loaded_view_rows=(\d+) loaded_view_points=(\d+) used_view_rows=\1 )"
        R"(used_view_points=\2 supported_points=\d+ avg_conf=[0-9.]+ overlap=0\.200 min_point_dist_px=1\.50 )"
        R"(constant_weight=0 max_points=1500000 merge_factor=0\.55)",
        R"(Tessio-like mesh weights: tile=1 coordinate_scale=30 weight_scale=900 normalized=1)",
        R"(Tessio-like mesh filter: tile=1 candidates=\d+ kept=\d+ rejected_no_target=0 rejected_local_edge=\d+ )"
        R"(rejected_angle=\d+)",
        R"(Tessio-like mesh: tile=1 delaunay_graphcut vertices=\d+ cells=\d+ source_cells=\d+ faces=\d+ )"
        R"(cut_facets=\d+ rejected=\(hull=0 domain=0 edge=\d+ component=\d+ spike=\d+\) weights=\(source=\S+ )"
        R"(sink=\S+ facet=\S+\) spacing=\S+ merge_cell=0 maxflow=\S+ max_points=1500000)",
        R"(Tessio-like mesh provenance: tile=1 vertices=\d+/\d+ view_rows=\d+ average_views=[0-9.]+)",
        R"(Tessio-like hole fill: tile=1 holes=\d+ added_faces=\d+ max_edges=30)",
    };
    std::vector<std::string> stages;
    std::istringstream lines(log);
    std::string line;
    // Timing lines are collected apart from the formats: the milliseconds vary from run to run,
    // but the names and order of the stages must not.
    const std::regex timing(R"(Tessio-like mesh timing: tile=1 stage=(\w+) ms=\d+\.\d{3})");
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_match(line, m, timing)) {
            stages.push_back(m[1]);
            continue;
        }
        bool known = false;
        // A line that fits no format fails the test, so a new or changed log line has to be
        // entered in the list. The back-references in the second format also demand that the used
        // view figures equal the loaded ones.
        for (const char *f : formats) known = known || std::regex_match(line, std::regex(f));
        EXPECT_TRUE(known) << line;
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"merge_and_camera_scene", "delaunay_insertion", "visibility_weights",
                                                "graph_construction", "max_flow", "surface_extraction_and_cleanup"}));
    // Known lines could still be absent, so these are required to appear. The filter line (index
    // 3) and the hole-fill line (index 6) are matched when printed but not demanded.
    for (int k = 0; k < 6; ++k)
        if (k != 3 && k != 6) {
            EXPECT_TRUE(std::regex_search(log, std::regex(formats[k]))) << formats[k];
        }

    // A second run writes the same arrays to the bit.
    const std::vector<vertex_t> vertices(t.vertex, t.vertex + t.nvertex);
    const std::vector<tri_t> triangles(t.tri, t.tri + t.ntri);
    const std::vector<vexa_vertex_view_t> rows(t.vertex_view, t.vertex_view + t.nvertex_view);
    testing::internal::CaptureStderr();
    // `t` refers to the tile itself and shows the new arrays after this call, which is why the
    // first result was copied.
    ASSERT_EQ(gen_tin_tile(ctx(), 0), 1);
    testing::internal::GetCapturedStderr();
    // The sizes are asserted first because the byte comparisons below take their length from the
    // first run and would read past shorter arrays.
    ASSERT_EQ(t.nvertex, static_cast<int>(vertices.size()));
    ASSERT_EQ(t.ntri, static_cast<int>(triangles.size()));
    ASSERT_EQ(t.nvertex_view, static_cast<int>(rows.size()));
    EXPECT_EQ(std::memcmp(t.vertex, vertices.data(), vertices.size() * sizeof(vertex_t)), 0);
    EXPECT_EQ(std::memcmp(t.tri, triangles.data(), triangles.size() * sizeof(tri_t)), 0);
    EXPECT_EQ(std::memcmp(t.vertex_view, rows.data(), rows.size() * sizeof(vexa_vertex_view_t)), 0);
}

int progress_steps(vexa_t *ctx)
{
    vexa_prog_t p;
    vexa_get_prog(ctx, &p);
    return p.step;
}

TEST_F(Sphere, EntryDeviceLineAndProgress)
{
    write_points(300);
    struct Case {
        int gpu, bestgpu;
        const char *device;
    };
    // The three cases cover GPU off with an open choice, GPU off with device 0 named, and GPU
    // asked for.
    for (const Case c : {Case{0, -1, "cuda=0 requested=auto"}, Case{0, 0, "cuda=0 requested=0"},
                         Case{1, -1, "cuda=1 requested=auto"}}) {
        SCOPED_TRACE(c.device);
        ctx()->featcfg.gpu = c.gpu;
        ctx()->featcfg.bestgpu = c.bestgpu;
        // Restarts the counter, so the single step expected below belongs to this run alone.
        vexa_begin_prog(ctx(), 10, "TIN");
        testing::internal::CaptureStderr();
        EXPECT_EQ(gen_tin_tile(ctx(), 0), 1);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(progress_steps(ctx()), 1);
        // Searching from position 0 only makes this a "starts with" test: the device line has to
        // be the first output of the run.
        EXPECT_EQ(log.rfind(std::string("Tessio-like mesh device: ") + c.device + "\n", 0), 0u) << log;
        // Without a GPU the request falls back to the CPU; with gpu 0 the
        // device is never asked.
        EXPECT_EQ(log.find("CUDA") != std::string::npos, c.gpu != 0) << log;
        EXPECT_GT(ctx()->tile[0].ntri, 0);
    }

    // The store keeps every vertex, triangle and view row.
    const tile_t &t = ctx()->tile[0];
    const std::vector<vertex_t> vertices(t.vertex, t.vertex + t.nvertex);
    const std::vector<vexa_vertex_view_t> rows(t.vertex_view, t.vertex_view + t.nvertex_view);
    const int ntri = t.ntri;
    vexa_begin_export_tin(ctx());
    ASSERT_EQ(vexa_export_tin(ctx(), 0), 1);
    vexa_end_export_tin(ctx());
    // Empties the tile in memory, so what is compared afterwards can only have come from the
    // store.
    vexa_free_tin(ctx(), 0);
    vexa_begin_import_tin(ctx());
    ASSERT_EQ(vexa_import_tin(ctx(), 0), 1);
    vexa_end_import_tin(ctx());
    // Asserted, as the loops below index the imported arrays by the sizes of the saved ones.
    ASSERT_EQ(t.nvertex, static_cast<int>(vertices.size()));
    EXPECT_EQ(t.ntri, ntri);
    ASSERT_EQ(t.nvertex_view, static_cast<int>(rows.size()));
    for (size_t k = 0; k < rows.size(); ++k) {
        EXPECT_EQ(t.vertex_view[k].vertex_id, rows[k].vertex_id);
        EXPECT_EQ(t.vertex_view[k].image_index, rows[k].image_index);
        EXPECT_EQ(t.vertex_view[k].weight, rows[k].weight);
    }
    for (size_t k = 0; k < vertices.size(); ++k) EXPECT_EQ(t.vertex[k].alpha, vertices[k].alpha);

    // Out of range: nothing printed, no step.
    vexa_begin_prog(ctx(), 10, "TIN");
    testing::internal::CaptureStderr();
    // `ntile` is the first index past the end, the nearest invalid value above the range as -1 is
    // below it.
    EXPECT_EQ(gen_tin_tile(ctx(), ctx()->ntile), 0);
    EXPECT_EQ(gen_tin_tile(ctx(), -1), 0);
    EXPECT_EQ(gen_tin_tile(nullptr, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(progress_steps(ctx()), 0);

    // A cancelled job gets 0 and its one step; the mesher stops once the
    // points are gathered, before the Delaunay insertion.
    ctx()->prog.cancel = 1;
    // The cancel flag is set before the progress restarts, so the run is already cancelled when it
    // begins.
    vexa_begin_prog(ctx(), 10, "TIN");
    testing::internal::CaptureStderr();
    EXPECT_EQ(gen_tin_tile(ctx(), 0), 0);
    const std::string cancelled = testing::internal::GetCapturedStderr();
    EXPECT_EQ(progress_steps(ctx()), 1);
    // The two log checks together pin the place where the run stops: the gathering stage reported
    // its time, the insertion never did.
    EXPECT_NE(cancelled.find("stage=merge_and_camera_scene"), std::string::npos) << cancelled;
    EXPECT_EQ(cancelled.find("stage=delaunay_insertion"), std::string::npos) << cancelled;
    ctx()->prog.cancel = 0;
}

// Asked for the GPU, with a device that walks the rays on the processor: the
// visibility weights come from its crossings, and the mesh is the
// processor's. (On the smooth sphere every point is on the hull, where no
// ray crosses a facet in front of its point.)
TEST_F(Sphere, DeviceTracedRaysGiveTheProcessorsMesh)
{
    write_points(1000, false, 0.2);  // points inside the hull: rays cross cells
    vexa_begin_prog(ctx(), 10, "TIN");
    testing::internal::CaptureStderr();
    ASSERT_EQ(gen_tin_tile(ctx(), 0), 1);
    testing::internal::GetCapturedStderr();
    // Copied as the reference before the second run writes into the same tile.
    const std::vector<int32_t> processor = index_list(ctx()->tile[0]);
    ASSERT_FALSE(processor.empty());

    // Installed only after the reference mesh exists, and in force until the end of the test.
    cuda::fake::ScopedFakeGpu gpu(1);
    gpu.gpu().walk_mesh_rays = true;
    ctx()->featcfg.gpu = 1;
    testing::internal::CaptureStderr();
    ASSERT_EQ(gen_tin_tile(ctx(), 0), 1);
    const std::string log = testing::internal::GetCapturedStderr();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("Tessio-like mesh CUDA: device=0 gpu_rays=([0-9]+) cpu_rays=([0-9]+)")))
        << log;
    // The third of the points on the hull cross nothing in front: the device
    // reports them outside and the processor takes them.
    EXPECT_GT(std::stol(m[1]), std::stol(m[2])) << log;
    // Compares the index lists in order, so the same triangles written in another sequence would
    // fail as well.
    EXPECT_EQ(index_list(ctx()->tile[0]), processor);
}

TEST_F(Sphere, CoplanarPointsGiveNoFacesButOneStep)
{
    // `flat` puts the points on z = 0 with normals straight up, a set from which no tetrahedron
    // can be formed.
    write_points(200, true);
    vexa_begin_prog(ctx(), 10, "TIN");
    testing::internal::CaptureStderr();
    EXPECT_EQ(gen_tin_tile(ctx(), 0), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    // The tile counts as processed although it has no faces, so the job's progress still moves on.
    EXPECT_EQ(progress_steps(ctx()), 1);
    EXPECT_NE(log.find("stage=merge_and_camera_scene"), std::string::npos) << log;
    EXPECT_NE(log.find("Tessio-like mesh weights: tile=1"), std::string::npos) << log;
    // The run ends between the weights line and the insertion, yet the summary line is still
    // printed, with zero cells.
    EXPECT_EQ(log.find("delaunay_insertion"), std::string::npos) << log;
    EXPECT_NE(log.find("delaunay_graphcut vertices=199 cells=0"), std::string::npos) << log;
    EXPECT_EQ(ctx()->tile[0].ntri, 0);
}

TEST_F(Sphere, TooFewTargetPointsSkipTheTileAndDropItsTin)
{
    write_points(3);
    vertex_t v{};
    // Gives the tile a TIN to lose; without this vertex the final check would hold even if the
    // skip freed nothing.
    ASSERT_GT(vexa_insert_vertex(ctx(), 0, &v), 0);
    MeshOptions options = tin_mesh_options(*ctx());
    // Three points would satisfy a minimum of 1, so the skip shows that the floor of four
    // overrides the option.
    options.min_target_points = 1;
    testing::internal::CaptureStderr();
    // Called directly because gen_tin_tile builds its own options and would ignore the minimum set
    // here.
    EXPECT_EQ(mesh_tile(ctx(), 0, options), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tessio-like mesh: tile=1 skipped target_points=3 overlap_points=3 (minimum=4)\n");
    EXPECT_EQ(ctx()->tile[0].nvertex, 0);
}

}  // namespace
}  // namespace varelto::mvs
