#include "mesh/mesher/visibility_weights.h"

#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/AABB_triangle_primitive.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <regex>

#include "dense/scene/projection.h"
#include "dense/testing/fake_cuda_runtime.h"
#include "dense/testing/ring_scene.h"

namespace varelto::mvs {
namespace {

using FacetKey = std::array<const void *, 3>;

FacetKey facet_key(const DelaunayFacet &f)
{
    FacetKey k;
    for (int j = 0; j < 3; ++j) k[j] = &*f.first->vertex(kFacetVertices[f.second][j]);
    std::sort(k.begin(), k.end());
    return k;
}

double weight_of(double alpha, double t, double sigma2) { return alpha * (1 - std::exp(-t * t * 0.5 / sigma2)); }

// 5,000 random points in the ring scene's box; cameras 0 and 2 of the ring
// outside the hull and one inside it.
class RayWalks : public testing::Test {
protected:
    void SetUp() override
    {
        const Scene ring = test::ring_scene();
        scene.cameras = ring.cameras;
        scene.images = {ring.images[0], ring.images[2], ring.images[5]};
        scene.images[2].xs = 0.2, scene.images[2].ys = 0.1, scene.images[2].zs = 0.05;
        for (int k = 0; k < 3; ++k) scene.images[k].photo_index = k;
        std::mt19937 rng(64);
        const test::Box box;
        std::uniform_real_distribution<double> u(-1, 1);
        for (int k = 0; k < 5000; ++k) {
            const DelaunayVertex v = dt.insert(DelaunayPoint(u(rng) * box.half[0], u(rng) * box.half[1],
                                                             u(rng) * box.half[2]));
            v->info().source = &dense;
        }
        number_cells(dt, hull);
        prepare_camera_cells(scene, dt, options, hull, camera);
        for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c) cells.push_back(c);
    }
    bool all_zero() const
    {
        for (const DelaunayCell &c : cells)
            if (c->info().t != 0 || c->info().f[0] != 0 || c->info().f[1] != 0 || c->info().f[2] != 0 ||
                c->info().f[3] != 0)
                return false;
        return true;
    }

    Scene scene;
    Delaunay dt;
    dpoint_t dense{};
    MeshOptions options;
    FacetList hull;
    std::vector<FacetList> camera;
    std::vector<DelaunayCell> cells;
};

TEST_F(RayWalks, CameraCellsFaceTheirCentres)
{
    ASSERT_EQ(camera.size(), 3u);
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        ASSERT_FALSE(camera[k].empty());
        const DelaunayPoint centre(scene.images[k].xs, scene.images[k].ys, scene.images[k].zs);
        for (const DelaunayFacet &f : camera[k]) {
            EXPECT_TRUE(dt.is_infinite(f.first));
            EXPECT_EQ(f.first->info().s, options.camera_cell_capacity);
            const DelaunayPoint tri[3] = {f.first->vertex(kFacetVertices[f.second][0])->point(),
                                          f.first->vertex(kFacetVertices[f.second][1])->point(),
                                          f.first->vertex(kFacetVertices[f.second][2])->point()};
            EXPECT_EQ(orient_tolerant(tri[0], tri[1], tri[2], centre), 1);
            EXPECT_TRUE(facet_in_image(scene, k, tri));
        }
    }
    // The inside camera starts from the four facets of its own cell.
    ASSERT_EQ(camera[2].size(), 4u);
    const DelaunayCell own = dt.locate(DelaunayPoint(0.2, 0.1, 0.05));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(camera[2][i], DelaunayFacet(own, i));
}

// Each ray's weights against the facets that CGAL's exact segment-triangle
// test finds on the segments camera-point and point-end.
TEST_F(RayWalks, CrossTheFacetsCgalFindsWithTheirWeights)
{
    using Triangle = DelaunayKernel::Triangle_3;
    using Primitive = CGAL::AABB_triangle_primitive<DelaunayKernel, std::vector<Triangle>::const_iterator>;
    using Tree = CGAL::AABB_tree<CGAL::AABB_traits<DelaunayKernel, Primitive>>;
    std::vector<Triangle> triangles;
    std::vector<FacetKey> keys;
    std::map<FacetKey, DelaunayFacet> facets;
    for (auto f = dt.finite_facets_begin(); f != dt.finite_facets_end(); ++f) {
        const DelaunayFacet facet = *f;
        triangles.emplace_back(facet.first->vertex(kFacetVertices[facet.second][0])->point(),
                               facet.first->vertex(kFacetVertices[facet.second][1])->point(),
                               facet.first->vertex(kFacetVertices[facet.second][2])->point());
        keys.push_back(facet_key(facet));
        facets.emplace(keys.back(), facet);
    }
    const Tree tree(triangles.begin(), triangles.end());
    std::vector<DelaunayVertex> vertices;
    for (auto v = dt.finite_vertices_begin(); v != dt.finite_vertices_end(); ++v) vertices.push_back(v);

    const double sigma = 0.1, sigma2 = sigma * sigma;
    // The expected crossings of segment a-b with their parameters along the
    // ray from P; false when the segment passes within 1e-9 of an edge.
    auto expect_crossings = [&](const DelaunayPoint &a, const DelaunayPoint &b, DelaunayVertex P, const double d[3],
                                std::map<FacetKey, double> &out) {
        std::vector<Primitive::Id> hits;
        tree.all_intersected_primitives(DelaunayKernel::Segment_3(a, b), std::back_inserter(hits));
        for (const auto &hit : hits) {
            const size_t index = static_cast<size_t>(hit - triangles.begin());
            const FacetKey &key = keys[index];
            if (std::find(key.begin(), key.end(), &*P) != key.end()) continue;
            const Triangle &tri = triangles[index];
            const auto n = CGAL::cross_product(tri[1] - tri[0], tri[2] - tri[0]);
            const double dn = n.x() * d[0] + n.y() * d[1] + n.z() * d[2];
            const double nn = std::sqrt(n.squared_length());
            if (std::fabs(dn) < 1e-9 * nn) return false;
            const auto pa = P->point() - tri[0];
            const double t = -(pa * n) / dn;
            const DelaunayPoint X(P->point().x() + t * d[0], P->point().y() + t * d[1], P->point().z() + t * d[2]);
            for (int e = 0; e < 3; ++e)
                if (CGAL::squared_distance(X, DelaunayKernel::Segment_3(tri[e], tri[(e + 1) % 3])) < 1e-18)
                    return false;
            out[key] = t;
        }
        return true;
    };

    std::mt19937 rng(2026);
    int rays = 0, skipped = 0, outside_end = 0, sink_inside = 0, empty_front = 0, images_seen[3] = {0, 0, 0};
    FacetList a, b;
    while (rays < 2000) {
        const DelaunayVertex P = vertices[rng() % vertices.size()];
        const int k = rays % 3;
        const SceneImage &im = scene.images[k];
        const double p[3] = {P->point().x(), P->point().y(), P->point().z()};
        double px[2], dist;
        if (!project_to_image(scene.cameras[im.camera_index], im, p, px, &dist) || px[0] < 0 || px[1] < 0 ||
            px[0] >= im.width || px[1] >= im.height)
            continue;
        const DelaunayPoint C(im.xs, im.ys, im.zs);
        double d[3] = {p[0] - im.xs, p[1] - im.ys, p[2] - im.zs};
        const double L = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (double &x : d) x /= L;
        const DelaunayPoint E(p[0] + d[0] * sigma, p[1] + d[1] * sigma, p[2] + d[2] * sigma);
        const DelaunayCell end_cell = dt.locate(E, P->cell());
        std::map<FacetKey, double> front, back;
        if (!expect_crossings(C, P->point(), P, d, front) ||
            (!dt.is_infinite(end_cell) && !expect_crossings(P->point(), E, P, d, back))) {
            ++skipped;
            continue;
        }
        // Behind a point on the hull the walk starts from the hull facets on
        // the point's side of the end point, which the segment never crosses.
        // The sink then goes to the finite cell just behind the point (a
        // hundredth of sigma along the ray), when there is one: the infinite
        // cell stands for the outside.
        DelaunayCell sink = end_cell;
        if (dt.is_infinite(end_cell)) {
            ++outside_end;
            const DelaunayCell behind =
                dt.locate(DelaunayPoint(p[0] + d[0] * sigma / 100, p[1] + d[1] * sigma / 100, p[2] + d[2] * sigma / 100),
                          P->cell());
            if (!dt.is_infinite(behind)) sink = behind, ++sink_inside;
        }
        if (front.empty()) ++empty_front;
        ++rays;
        ++images_seen[k];
        SCOPED_TRACE(testing::Message() << "ray " << rays << " image " << k);

        const ViewWeight view{k, 0.7};
        add_ray_weights(scene, dt, options, sigma, hull, camera, P, view, a, b);
        // A ray that crosses nothing in front of its point adds nothing.
        std::map<FacetKey, double> expected = front;
        if (!front.empty()) expected.insert(back.begin(), back.end());
        for (const auto &[key, t] : expected) {
            const DelaunayFacet f = facets.at(key), m = mirror_facet(f);
            double &side = f.first->info().f[f.second], &other = m.first->info().f[m.second];
            const double got = side != 0 ? side : other;
            EXPECT_TRUE(side == 0 || other == 0);
            const double w = weight_of(0.7, t, sigma2);
            EXPECT_NEAR(got, w, 1e-12 * w) << "t " << t;
            side = other = 0;
        }
        EXPECT_EQ(sink->info().t, front.empty() ? 0.0 : 0.7);
        sink->info().t = 0;
        // Whatever was not expected is still there: look every 25 rays.
        if (rays % 25 == 0) {
            ASSERT_TRUE(all_zero()) << "a weight beyond the expected facets";
        }
    }
    EXPECT_LT(skipped, 20);
    EXPECT_GT(outside_end, 0);
    EXPECT_GT(sink_inside, 0);  // end points outside the hull, the sink kept inside
    EXPECT_GT(empty_front, 0);  // points on the hull facing their camera
    for (int n : images_seen) EXPECT_GT(n, 600);
    EXPECT_TRUE(all_zero());
    // The rays leave the camera capacities as they were.
    for (const FacetList &list : camera)
        for (const DelaunayFacet &f : list) EXPECT_EQ(f.first->info().s, options.camera_cell_capacity);
}

// The ring's random points with the views that see them, 4,600 rays in all
// (five batches of the GPU routine), and the processor's weights of them.
class GpuRays : public RayWalks {
protected:
    static constexpr size_t kRays = 4600;

    void SetUp() override
    {
        RayWalks::SetUp();
        size_t rays = 0;
        for (auto v = dt.finite_vertices_begin(); v != dt.finite_vertices_end(); ++v) {
            const double p[3] = {v->point().x(), v->point().y(), v->point().z()};
            for (int k = 0; k < 3 && rays < kRays; ++k) {
                const SceneImage &im = scene.images[k];
                double px[2], dist;
                if (project_to_image(scene.cameras[im.camera_index], im, p, px, &dist) && px[0] >= 0 &&
                    px[1] >= 0 && px[0] < im.width && px[1] < im.height) {
                    v->info().views.push_back({k, 0.25 + 0.5 * k});
                    ++rays;
                }
            }
        }
        ASSERT_EQ(rays, kRays);
        compute_visibility_weights(scene, dt, options, sigma, hull, camera, 1);
        cpu = weights();
        reset();
        options.use_cuda = true;
    }
    std::vector<std::array<double, 6>> weights() const
    {
        std::vector<std::array<double, 6>> got;
        for (const DelaunayCell &c : cells) {
            const DelaunayCellInfo &i = c->info();
            got.push_back({i.f[0], i.f[1], i.f[2], i.f[3], i.s, i.t});
        }
        return got;
    }
    void reset()
    {
        for (const DelaunayCell &c : cells) c->info() = DelaunayCellInfo{c->info().index};
        prepare_camera_cells(scene, dt, options, hull, camera);
    }
    // Values of `got` further than 1e-12 relative from the processor's.
    size_t differences(const std::vector<std::array<double, 6>> &got) const
    {
        size_t n = 0;
        for (size_t c = 0; c < got.size(); ++c)
            for (int j = 0; j < 6; ++j) n += !(std::fabs(got[c][j] - cpu[c][j]) <= 1e-12 * std::fabs(cpu[c][j]));
        return n;
    }
    struct Summary {
        int device = -2;
        size_t gpu = 0, cpu = 0, ambiguous = 0, overflow = 0, outside = 0;
    };
    static bool read_summary(const std::string &text, Summary &s)
    {
        const size_t at = text.find("Tessio-like mesh CUDA: device=");
        if (at == std::string::npos || text.back() != '\n') return false;
        double ms[5];
        return std::sscanf(text.c_str() + at,
                           "Tessio-like mesh CUDA: device=%d gpu_rays=%zu cpu_rays=%zu ambiguous=%zu overflow=%zu "
                           "outside=%zu setup_ms=%lf prepare_ms=%lf trace_ms=%lf replay_ms=%lf fallback_ms=%lf",
                           &s.device, &s.gpu, &s.cpu, &s.ambiguous, &s.overflow, &s.outside, &ms[0], &ms[1], &ms[2],
                           &ms[3], &ms[4]) == 11;
    }

    const double sigma = 0.1;
    std::vector<std::array<double, 6>> cpu;
};

// A device that walks every ray on the processor (the kernel's own walk over
// the uploaded records); statuses it did not give are forced on some rays.
TEST_F(GpuRays, DeviceCrossingsGiveTheProcessorWeights)
{
    struct Case {
        const char *name;
        int crossing_capacity;
        int forced_every;  // ray r gets status 1 + r % 3 when r % forced_every == 0; 0: none forced
        bool some_overflow;
        size_t min_gpu;  // rays the device traced at least
    } cases[] = {
        {"every ray as the device walks it", 1024, 0, false, kRays * 9 / 10},
        {"statuses 1, 2 and 3 forced on every fifth ray", 1024, 5, true, kRays * 7 / 10},
        {"four crossings a ray at most", 4, 0, true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        cuda::fake::ScopedFakeGpu gpu(2);
        gpu.gpu().walk_mesh_rays = true;
        std::vector<int> statuses;
        gpu.gpu().trace_rays = [&](const cuda::MeshVisibilityRay *, int count, int, cuda::MeshRayResult *results,
                                   uint32_t *) {
            for (int i = 0; i < count; ++i) {
                const int r = static_cast<int>(statuses.size());
                if (c.forced_every && r % c.forced_every == 0) results[i].status = 1 + r % 3;
                statuses.push_back(results[i].status);
            }
        };
        testing::internal::CaptureStderr();
        const bool done = compute_visibility_weights_cuda(scene, dt, options, sigma, hull, camera, c.crossing_capacity);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(done) << log;
        ASSERT_EQ(statuses.size(), kRays);
        EXPECT_EQ(gpu.gpu().trace_launches, 5);
        Summary s;
        ASSERT_TRUE(read_summary(log, s)) << log;
        EXPECT_EQ(log.find("Tessio-like mesh CUDA: device="), 0u) << log;  // the summary alone
        const auto count = [&](int status) { return size_t(std::count(statuses.begin(), statuses.end(), status)); };
        EXPECT_EQ(s.device, 0);
        EXPECT_EQ(s.gpu, count(0));
        EXPECT_EQ(s.ambiguous, count(1));
        EXPECT_EQ(s.overflow, count(2));
        EXPECT_EQ(s.outside, count(3));
        EXPECT_EQ(s.cpu, kRays - s.gpu);
        EXPECT_GE(s.gpu, c.min_gpu) << log;
        if (c.forced_every) {
            EXPECT_GE(s.ambiguous + s.overflow + s.outside, kRays / c.forced_every);
        }
        EXPECT_EQ(s.overflow > 0, c.some_overflow);
        EXPECT_EQ(differences(weights()), 0u);
    }
}

// The processor's walk calls an orientation zero below an absolute 1e-12, so
// in a small scene it takes many crossings as edges and vertices where an
// exact walk sees interiors, and end points near a facet's plane as lying in
// it. The device must leave such rays to it: a block of 1,000 random points
// 4 mm across, seen by a camera 1 cm away.
TEST(GpuRaysSmallScene, DeviceLeavesRaysWithinTheProcessorsToleranceToIt)
{
    Delaunay dt;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-0.002, 0.002);
    static const dpoint_t dense{};
    for (int k = 0; k < 1000; ++k) {
        const DelaunayVertex v = dt.insert(DelaunayPoint(u(rng), u(rng), u(rng)));
        v->info().source = &dense;
        v->info().views = {{0, 1.0}};
    }
    FacetList hull;
    number_cells(dt, hull);
    std::vector<DelaunayCell> cells;
    for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c) cells.push_back(c);
    Scene scene;
    SceneImage im;
    im.photo_index = 0;
    im.camera_index = -1;  // no image test: every hull facet facing the camera starts rays
    im.xs = 0.0003, im.ys = -0.0002, im.zs = 0.01;
    scene.images.push_back(im);
    const DelaunayPoint centre(im.xs, im.ys, im.zs);
    std::vector<FacetList> camera(1);
    for (const DelaunayFacet &h : hull)
        if (orient_tolerant(h.first->vertex(kFacetVertices[h.second][0])->point(),
                            h.first->vertex(kFacetVertices[h.second][1])->point(),
                            h.first->vertex(kFacetVertices[h.second][2])->point(), centre) != -1)
            camera[0].push_back(h);
    MeshOptions options;
    const double sigma = 0.0002;
    const auto weights = [&] {
        std::vector<std::array<double, 5>> got;
        for (const DelaunayCell &c : cells) {
            const DelaunayCellInfo &i = c->info();
            got.push_back({i.f[0], i.f[1], i.f[2], i.f[3], i.t});
        }
        return got;
    };
    compute_visibility_weights(scene, dt, options, sigma, hull, camera, 1);
    const auto processor = weights();
    for (const DelaunayCell &c : cells) c->info() = DelaunayCellInfo{c->info().index};

    cuda::fake::ScopedFakeGpu gpu(1);
    gpu.gpu().walk_mesh_rays = true;
    options.use_cuda = true;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(compute_visibility_weights_cuda(scene, dt, options, sigma, hull, camera, 1024));
    const std::string log = testing::internal::GetCapturedStderr();
    const auto device = weights();
    size_t differ = 0, weighted = 0;
    for (size_t c = 0; c < device.size(); ++c)
        for (int j = 0; j < 5; ++j) {
            differ += !(std::fabs(device[c][j] - processor[c][j]) <= 1e-12 * std::fabs(processor[c][j]));
            weighted += processor[c][j] != 0;
        }
    EXPECT_GT(weighted, 1000u);
    EXPECT_EQ(differ, 0u) << log;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("gpu_rays=([0-9]+) ")));
    EXPECT_GT(std::stoi(m[1]), 100) << log;  // the device still traces a part (223 of 1,000 here)
}

TEST_F(GpuRays, FailedBatchKeepsTheEarlierOnesAndFinishesOnTheProcessor)
{
    cuda::fake::ScopedFakeGpu gpu(1);
    gpu.gpu().walk_mesh_rays = true;
    gpu.gpu().failing_trace_launch = 3;
    std::vector<int> statuses;
    gpu.gpu().trace_rays = [&](const cuda::MeshVisibilityRay *, int count, int, cuda::MeshRayResult *results,
                               uint32_t *) {
        for (int i = 0; i < count; ++i) statuses.push_back(results[i].status);
    };
    testing::internal::CaptureStderr();
    const bool done = compute_visibility_weights_cuda(scene, dt, options, sigma, hull, camera, 1024);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(done);
    const std::string failed = "Tessio-like mesh CUDA: batch failed, continuing on CPU: unspecified launch failure\n";
    EXPECT_EQ(log.rfind(failed, 0), 0u) << log;  // once, before the summary
    EXPECT_EQ(log.find(failed, 1), std::string::npos);
    EXPECT_EQ(gpu.gpu().trace_launches, 3);  // none after the failure
    ASSERT_EQ(statuses.size(), 2048u);
    Summary s;
    ASSERT_TRUE(read_summary(log, s)) << log;
    const size_t traced = size_t(std::count(statuses.begin(), statuses.end(), 0));
    EXPECT_GT(traced, 1024u);
    EXPECT_EQ(s.gpu, traced);
    EXPECT_EQ(s.cpu, kRays - traced);
    EXPECT_EQ(s.ambiguous + s.overflow + s.outside, 2048u - traced);  // counted only while the device worked
    EXPECT_EQ(differences(weights()), 0u);
}

TEST_F(RayWalks, HullProjectionCacheHoldsTheFacetsInEachImage)
{
    // The outside cameras see the whole box: one of them keeps the top half
    // of its image's rows, so that the filter leaves facets out.
    Scene narrow = scene;
    narrow.images[1].height /= 2;
    std::vector<FacetList> lists = camera;
    lists.emplace_back();  // an image without start facets
    narrow.images.push_back(narrow.images[0]);
    const std::vector<FacetList> cache = hull_projection_cache(narrow, hull, lists);
    ASSERT_EQ(cache.size(), lists.size());
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        FacetList expected;
        for (const DelaunayFacet &f : hull) {
            const DelaunayPoint tri[3] = {f.first->vertex(kFacetVertices[f.second][0])->point(),
                                          f.first->vertex(kFacetVertices[f.second][1])->point(),
                                          f.first->vertex(kFacetVertices[f.second][2])->point()};
            if (facet_in_image(narrow, static_cast<int>(k), tri)) expected.push_back(f);
        }
        EXPECT_EQ(cache[k], expected);
        EXPECT_FALSE(expected.empty());
        if (k == 0) {
            EXPECT_EQ(expected.size(), hull.size());
        } else {
            EXPECT_LT(expected.size(), hull.size());
        }
    }
    EXPECT_TRUE(cache[3].empty());
}

// The walks of the batch start from the hull grid; those of a single ray
// scan the hull. On one thread and on three, for points all on the hull (an
// ellipsoid) and a lattice whose hull faces are flat, the batch gives the
// weights of the scan to the bit.
TEST_F(RayWalks, BatchGivesTheWeightsOfTheScanOnAnyThreads)
{
    const test::Box box;
    std::mt19937 rng(65);
    std::uniform_real_distribution<double> u(-1, 1);
    const std::vector<std::function<void()>> point_sets = {
        [&] {
            for (int k = 0; k < 1200; ++k) {
                double d[3] = {u(rng), u(rng), u(rng)};
                const double l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
                if (l < 1e-3) continue;
                dt.insert(DelaunayPoint(box.half[0] * d[0] / l, box.half[1] * d[1] / l, box.half[2] * d[2] / l));
            }
        },
        [&] {
            for (int i = -6; i <= 6; ++i)
                for (int j = -4; j <= 4; ++j)
                    for (int k = -3; k <= 3; ++k)
                        dt.insert(DelaunayPoint(i * box.half[0] / 6, j * box.half[1] / 4, k * box.half[2] / 3));
        },
    };
    for (size_t set = 0; set < point_sets.size(); ++set) {
        SCOPED_TRACE(set);
        dt.clear();
        point_sets[set]();
        number_cells(dt, hull);
        prepare_camera_cells(scene, dt, options, hull, camera);
        for (int k = 0; k < 2; ++k) EXPECT_GT(camera[k].size(), 16u);  // the outside cameras start from the grid
        cells.clear();
        for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c) cells.push_back(c);
        for (auto v = dt.finite_vertices_begin(); v != dt.finite_vertices_end(); ++v) {
            v->info().source = &dense;
            v->info().views.clear();
            const double p[3] = {v->point().x(), v->point().y(), v->point().z()};
            for (int k = 0; k < 3; ++k) {
                const SceneImage &im = scene.images[k];
                double px[2], dist;
                if (project_to_image(scene.cameras[im.camera_index], im, p, px, &dist) && px[0] >= 0 &&
                    px[1] >= 0 && px[0] < im.width && px[1] < im.height)
                    v->info().views.push_back({k, 0.25 + 0.5 * k});
            }
        }
        const auto weights = [&] {
            std::vector<std::array<double, 6>> got;
            for (const DelaunayCell &c : cells) {
                const DelaunayCellInfo &i = c->info();
                got.push_back({i.f[0], i.f[1], i.f[2], i.f[3], i.s, i.t});
            }
            return got;
        };
        const auto reset = [&] {
            for (const DelaunayCell &c : cells) c->info() = DelaunayCellInfo{c->info().index};
            prepare_camera_cells(scene, dt, options, hull, camera);
        };
        reset();
        FacetList a, b;
        for (auto v = dt.finite_vertices_begin(); v != dt.finite_vertices_end(); ++v)
            for (const ViewWeight &view : v->info().views)
                add_ray_weights(scene, dt, options, 0.1, hull, camera, v, view, a, b);
        const auto scanned = weights();
        size_t weighted = 0;
        for (const auto &w : scanned) weighted += w[5] != 0;
        EXPECT_GT(weighted, 200u);
        for (int threads : {1, 3}) {
            SCOPED_TRACE(threads);
            reset();
            compute_visibility_weights(scene, dt, options, 0.1, hull, camera, threads);
            EXPECT_TRUE(weights() == scanned);
        }
    }
}

// A tetrahedron A B C D with one point Q inside: four finite cells around Q.
class SmallTriangulation : public testing::Test {
protected:
    void SetUp() override
    {
        A = dt.insert(DelaunayPoint(0, 0, 0));
        B = dt.insert(DelaunayPoint(2, 0, 0));
        C = dt.insert(DelaunayPoint(0, 2, 0));
        D = dt.insert(DelaunayPoint(0, 0, 2));
        Q = dt.insert(DelaunayPoint(0.4, 0.4, 0.4));
        number_cells(dt, hull);
    }
    DelaunayCell cell_with(std::initializer_list<DelaunayVertex> vs)
    {
        for (auto c = dt.finite_cells_begin(); c != dt.finite_cells_end(); ++c) {
            bool all = true;
            for (const DelaunayVertex &v : vs) all &= c->has_vertex(v);
            if (all) return c;
        }
        return DelaunayCell();
    }
    FacetList facets_of(DelaunayCell c) { return {{c, 0}, {c, 1}, {c, 2}, {c, 3}}; }
    RayIntersection state_from(const DelaunayPoint &s, const DelaunayPoint &t, bool forward)
    {
        RayIntersection st;
        const double d[3] = {t.x() - s.x(), t.y() - s.y(), t.z() - s.z()};
        const double l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (int k = 0; k < 3; ++k) st.origin[k] = s[k], st.direction[k] = d[k] / l;
        st.forward = forward;
        st.parameter = forward ? std::numeric_limits<double>::lowest() : std::numeric_limits<double>::max();
        return st;
    }
    Scene scene_at(std::initializer_list<std::array<double, 3>> centres)
    {
        Scene scene;
        for (const auto &c : centres) {
            SceneImage im;
            im.photo_index = static_cast<int>(scene.images.size());
            im.camera_index = -1;
            im.xs = c[0], im.ys = c[1], im.zs = c[2];
            scene.images.push_back(im);
        }
        return scene;
    }

    Delaunay dt;
    DelaunayVertex A, B, C, D, Q;
    FacetList hull;
};

TEST_F(SmallTriangulation, FacetOrderAndPredicates)
{
    ASSERT_EQ(dt.number_of_finite_cells(), 4u);
    EXPECT_EQ(hull.size(), 4u);
    size_t index = 0;
    for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c) EXPECT_EQ(c->info().index, index++);
    // Vertex i lies on the positive side of facet i.
    for (auto c = dt.finite_cells_begin(); c != dt.finite_cells_end(); ++c)
        for (int i = 0; i < 4; ++i) {
            const DelaunayFacet f(c, i);
            EXPECT_EQ(orient_tolerant(c->vertex(kFacetVertices[i][0])->point(), c->vertex(kFacetVertices[i][1])->point(),
                                      c->vertex(kFacetVertices[i][2])->point(), c->vertex(i)->point()),
                      1);
            EXPECT_EQ(mirror_facet(mirror_facet(f)), f);
        }
    const double origin[3] = {0.3, 0.3, -1}, up[3] = {0, 0, 1}, flat[3] = {1, 0, 0};
    const DelaunayCell abcq = cell_with({A, B, C, Q});
    const DelaunayFacet abc(abcq, abcq->index(Q));
    EXPECT_DOUBLE_EQ(ray_plane_parameter(dt, abc, origin, up), 1.0);
    EXPECT_EQ(ray_plane_parameter(dt, abc, origin, flat), 0);  // parallel
    for (const DelaunayFacet &h : hull) {
        EXPECT_EQ(ray_plane_parameter(dt, {h.first, (h.second + 1) & 3}, origin, up), 0);  // has the infinite vertex
    }
}

// The walk's rules, one crossing at a time.
TEST_F(SmallTriangulation, NextFacetCases)
{
    const DelaunayCell qbcd = cell_with({Q, B, C, D});
    const DelaunayPoint inside(0.6, 0.6, 0.6);  // in Q B C D
    FacetList out;
    {
        SCOPED_TRACE("leaving the hull: weighted, then the walk ends");
        const DelaunayPoint far(1.5, 1.5, 1.5);
        RayIntersection st = state_from(inside, far, true);
        ASSERT_TRUE(intersect_next_facet(dt, inside, far, facets_of(qbcd), out, st));
        EXPECT_EQ(st.kind, 0);
        EXPECT_EQ(st.facet, DelaunayFacet(qbcd, qbcd->index(Q)));
        EXPECT_TRUE(out.empty());
        // The same parameter again: refused forward, accepted backward.
        RayIntersection again = state_from(inside, far, true);
        again.parameter = st.parameter;
        EXPECT_FALSE(intersect_next_facet(dt, inside, far, facets_of(qbcd), out, again));
        again.forward = false;
        EXPECT_TRUE(intersect_next_facet(dt, inside, far, facets_of(qbcd), out, again));
    }
    {
        SCOPED_TRACE("arriving at the target vertex: no crossing");
        RayIntersection st = state_from(inside, Q->point(), true);
        EXPECT_FALSE(intersect_next_facet(dt, inside, Q->point(), facets_of(qbcd), out, st));
        EXPECT_TRUE(out.empty());
    }
    {
        SCOPED_TRACE("through another vertex: on in the cells around it");
        const DelaunayPoint beyond(0.1, 0.1, 0.1);
        RayIntersection st = state_from(inside, beyond, true);
        ASSERT_TRUE(intersect_next_facet(dt, inside, beyond, facets_of(qbcd), out, st));
        EXPECT_EQ(st.kind, 2);
        EXPECT_EQ(st.first, Q);
        EXPECT_EQ(out.size(), 3u);  // the facets opposite Q of the other three cells
        for (const DelaunayFacet &f : out) EXPECT_EQ(f.first->vertex(f.second), Q);
    }
    {
        SCOPED_TRACE("through an edge: on in the cells around it");
        const DelaunayPoint target(0, 0, 1.5);  // the line meets edge Q D at (0.2, 0.2, 1.2)
        RayIntersection st = state_from(inside, target, true);
        ASSERT_TRUE(intersect_next_facet(dt, inside, target, facets_of(qbcd), out, st));
        EXPECT_EQ(st.kind, 1);
        EXPECT_TRUE((st.first == Q && st.second == D) || (st.first == D && st.second == Q));
        EXPECT_EQ(out.size(), 4u);  // two cells, each with its facets opposite Q and D
    }
    {
        SCOPED_TRACE("a segment in a facet's plane never crosses it");
        const DelaunayCell abcq = cell_with({A, B, C, Q});
        const DelaunayPoint s(0.5, 0.3, 0), t(0.3, 0.5, 0);
        RayIntersection st = state_from(s, t, true);
        EXPECT_FALSE(intersect_next_facet(dt, s, t, {{abcq, abcq->index(Q)}}, out, st));
    }
    {
        SCOPED_TRACE("infinite candidates are passed over");
        RayIntersection st = state_from(inside, DelaunayPoint(5, 5, 5), true);
        FacetList infinite;
        for (const DelaunayFacet &h : hull)
            for (int i = 0; i < 4; ++i)
                if (i != h.second) infinite.emplace_back(h.first, i);
        EXPECT_FALSE(intersect_next_facet(dt, inside, DelaunayPoint(5, 5, 5), infinite, out, st));
    }
}

TEST_F(SmallTriangulation, CameraCellsAreAssignedNotAdded)
{
    Scene scene = scene_at({{0.3, 0.3, 0.3}, {0.3, 0.3, 0.3}, {0.3, 0.3, 0.3}, {0.3, 0.3, 0.3}, {5, 5, 5}});
    scene.images[3].photo_index = -1;
    MeshOptions options;
    std::vector<FacetList> camera;
    prepare_camera_cells(scene, dt, options, hull, camera);
    ASSERT_EQ(camera.size(), 5u);
    const DelaunayCell own = dt.locate(DelaunayPoint(0.3, 0.3, 0.3));
    for (int k = 0; k < 3; ++k) EXPECT_EQ(camera[k], facets_of(own));
    EXPECT_TRUE(camera[3].empty());  // no photo
    EXPECT_TRUE(camera[4].empty());  // outside, and no camera to test the image with
    EXPECT_EQ(own->info().s, 268435456.0);
    size_t with_source = 0;
    for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c) with_source += c->info().s != 0;
    EXPECT_EQ(with_source, 1u);
}

TEST_F(SmallTriangulation, RaysThatAddNothing)
{
    const Scene scene = scene_at({{0.45, 0.45, 0.45}, {0.3, 0.3, -5}});
    MeshOptions options;
    std::vector<FacetList> camera;
    prepare_camera_cells(scene, dt, options, hull, camera);
    camera[1].clear();
    fetch_cell_facets(dt, hull, hull[0].first, DelaunayPoint(0.3, 0.3, -5), scene, 1, +1, true, camera[1]);
    auto total = [&] {
        double sum = 0;
        for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c)
            sum += c->info().f[0] + c->info().f[1] + c->info().f[2] + c->info().f[3] + c->info().t;
        return sum;
    };
    // No source point, or no views: no ray.
    Q->info().views = {{0, 1.0}, {1, 1.0}};
    compute_visibility_weights(scene, dt, options, 0.1, hull, camera);
    EXPECT_EQ(total(), 0);
    static const dpoint_t dense{};
    Q->info().source = &dense;
    Q->info().views.clear();
    compute_visibility_weights(scene, dt, options, 0.1, hull, camera);
    EXPECT_EQ(total(), 0);
    // Invalid images and a point at the projection centre: skipped.
    FacetList a, b;
    for (int view : {-1, 2}) add_ray_weights(scene, dt, options, 0.1, hull, camera, Q, {view, 1.0}, a, b);
    const Scene at_point = scene_at({{0.4, 0.4, 0.4}});
    add_ray_weights(at_point, dt, options, 0.1, hull, camera, Q, {0, 1.0}, a, b);
    EXPECT_EQ(total(), 0);
    // The camera's cell has Q as a vertex: nothing crossed in front, so no
    // sink either.
    ASSERT_TRUE(dt.locate(DelaunayPoint(0.45, 0.45, 0.45))->has_vertex(Q));
    add_ray_weights(scene, dt, options, 0.1, hull, camera, Q, {0, 1.0}, a, b);
    EXPECT_EQ(total(), 0);
    // From below the hull: the hull facet, then the sink behind Q.
    add_ray_weights(scene, dt, options, 0.1, hull, camera, Q, {1, 1.0}, a, b);
    EXPECT_GT(total(), 0);
    EXPECT_EQ(dt.locate(DelaunayPoint(0.4, 0.4, 0.5), Q->cell())->info().t, 1.0);
}

TEST_F(SmallTriangulation, TinySigmaAndWeightsUseTheirFloors)
{
    // A point 1e-6 above the hull face z = 0, seen from below.
    const DelaunayVertex P = dt.insert(DelaunayPoint(0.3, 0.3, 1e-6));
    number_cells(dt, hull);
    const Scene scene = scene_at({{0.3, 0.3, -5}});
    MeshOptions options;
    options.visibility_weight = 2.0;
    std::vector<FacetList> camera(1);
    const DelaunayPoint centre(0.3, 0.3, -5);
    DelaunayCell below;
    for (const DelaunayFacet &h : hull)
        if (orient_tolerant(h.first->vertex(kFacetVertices[h.second][0])->point(),
                            h.first->vertex(kFacetVertices[h.second][1])->point(),
                            h.first->vertex(kFacetVertices[h.second][2])->point(), centre) == 1)
            below = h.first;
    fetch_cell_facets(dt, hull, below, centre, scene, 0, +1, true, camera[0]);
    ASSERT_FALSE(camera[0].empty());
    struct Case {
        double sigma, view_weight, expected;  // on the hull facet under P, crossed at t = -1e-6
    } cases[] = {
        {1e-7, 1.0, 2.0 * (1 - std::exp(-0.5))},          // sigma^2 = 1e-14 counts as 1e-12
        {1e-6, 1.0, 2.0 * (1 - std::exp(-0.5))},          // exactly the floor
        {1e-7, 0.0001, 0.001 * (1 - std::exp(-0.5))},     // alpha floored at 0.001
        {1e-3, 1.0, 2.0 * (1 - std::exp(-0.5 * 1e-6))},
    };
    FacetList a, b;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sigma);
        for (auto cell = dt.all_cells_begin(); cell != dt.all_cells_end(); ++cell) cell->info() = DelaunayCellInfo{};
        add_ray_weights(scene, dt, options, c.sigma, hull, camera, P, {0, c.view_weight}, a, b);
        double under = 0;
        for (const DelaunayFacet &f : camera[0]) under += f.first->info().f[f.second];
        EXPECT_NEAR(under, c.expected, 1e-9 * c.expected);
    }
}

// Rays through the edge N S shared by the eight tetrahedra of a ring, exactly:
// the walk behind the point reaches the edge, circles it (every cell around
// it yields its facets, and facets at the edge share its parameter, which
// the walk behind the point accepts) and must still go on to the point. In
// the second case the ray also lies in the planes of two facets at the edge
// and passes through the edge N r0 of the ring first.
TEST(GrazingRay, WalkThroughAnEdgeOfManyCellsEndsAtThePoint)
{
    struct Case {
        const char *name;
        double ring_phase;  // degrees of the first ring point
    } cases[] = {
        {"through the edge between two cells", 22.5},
        {"along the planes of two facets at the edge", 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Delaunay dt;
        const DelaunayVertex north = dt.insert(DelaunayPoint(0, 0, 0.5)), south = dt.insert(DelaunayPoint(0, 0, -0.5));
        for (int k = 0; k < 8; ++k) {
            const double a = (c.ring_phase + 45.0 * k) * M_PI / 180;
            dt.insert(DelaunayPoint(std::cos(a), std::sin(a), 0));
        }
        for (int k = 0; k < 8; ++k) dt.insert(DelaunayPoint(k & 1 ? 3 : -3, k & 2 ? 3 : -3, k & 4 ? 3 : -3));
        const DelaunayVertex P = dt.insert(DelaunayPoint(-2, 0, 0.125));
        static const dpoint_t dense{};
        P->info().source = &dense;
        P->info().views = {{0, 1.0}};
        FacetList hull;
        number_cells(dt, hull);
        {
            DelaunayCell nc;
            int i, j;
            ASSERT_TRUE(dt.is_edge(north, south, nc, i, j));
            Delaunay::Cell_circulator around = dt.incident_cells(nc, i, j), done = around;
            int n = 0;
            do ++n, ++around;
            while (around != done);
            ASSERT_EQ(n, 8);
        }

        // The camera on the ray's line beyond the box; the end point past the
        // edge, inside the ring's far side.
        Scene scene;
        SceneImage im;
        im.photo_index = 0;
        im.camera_index = -1;
        im.xs = -10, im.ys = 0, im.zs = 0.125;
        scene.images.push_back(im);
        std::vector<FacetList> camera(1);
        DelaunayCell outside;
        for (const DelaunayFacet &h : hull)
            if (orient_tolerant(h.first->vertex(kFacetVertices[h.second][0])->point(),
                                h.first->vertex(kFacetVertices[h.second][1])->point(),
                                h.first->vertex(kFacetVertices[h.second][2])->point(),
                                DelaunayPoint(-10, 0, 0.125)) == 1)
                outside = h.first;
        fetch_cell_facets(dt, hull, outside, DelaunayPoint(-10, 0, 0.125), scene, 0, +1, true, camera[0]);
        ASSERT_FALSE(camera[0].empty());
        MeshOptions options;
        const double sigma = 3;  // E = (1, 0, 0.125)
        FacetList a, b;
        add_ray_weights(scene, dt, options, sigma, hull, camera, P, {0, 1.0}, a, b);

        // The sink behind the point; every weighted facet at the parameter
        // where the ray meets its plane, those behind the point (t > 0) up to
        // sigma.
        const DelaunayCell end = dt.locate(DelaunayPoint(1, 0, 0.125));
        EXPECT_EQ(end->info().t, 1.0);
        const double origin[3] = {-2, 0, 0.125}, d[3] = {1, 0, 0};
        std::vector<double> behind;
        int at_edge = 0;
        for (auto cell = dt.all_cells_begin(); cell != dt.all_cells_end(); ++cell)
            for (int i = 0; i < 4; ++i) {
                const double w = cell->info().f[i];
                if (w == 0) continue;
                const double t = ray_plane_parameter(dt, {cell, i}, origin, d);
                EXPECT_NEAR(w, weight_of(1.0, t, sigma * sigma), 1e-12 * w);
                if (t <= 0) continue;
                behind.push_back(t);
                int on_edge = 0;
                for (int k = 0; k < 3; ++k) {
                    const DelaunayVertex v = cell->vertex(kFacetVertices[i][k]);
                    on_edge += v == north || v == south;
                }
                if (on_edge == 2) {
                    ++at_edge;
                    EXPECT_NEAR(t, 2.0, 1e-12);
                }
            }
        ASSERT_FALSE(behind.empty());
        std::sort(behind.begin(), behind.end());
        EXPECT_EQ(at_edge, 1);  // the edge is crossed once, through one of its facets
        EXPECT_LT(behind.front(), 2.0);  // and the walk goes on past it
        EXPECT_LE(behind.back(), sigma);
    }
}

TEST(MeshRayDevice, LimitsOfTheDeviceIndices)
{
    struct Case {
        int dimension;
        size_t cells, vertices, ids;
        bool fits;
    } cases[] = {
        {3, (size_t{1} << 30) - 1, (size_t{1} << 31) - 1, 2147483647u, true},
        {3, size_t{1} << 30, 10, 10, false},
        {2, size_t{1} << 30, 10, 10, true},  // below three dimensions the cell count is not checked
        {3, 10, size_t{1} << 31, 10, false},
        {3, 10, 10, 2147483648u, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mesh_rays_fit_device(c.dimension, c.cells, c.vertices, c.ids), c.fits)
            << c.dimension << " " << c.cells << " " << c.vertices << " " << c.ids;
}

TEST_F(SmallTriangulation, WithoutADeviceTheGpuRoutineFallsBack)
{
    const Scene scene = scene_at({{0.3, 0.3, -5}});
    static const dpoint_t dense{};
    Q->info().source = &dense;
    Q->info().views = {{0, 1.0}};
    MeshOptions options;
    options.use_cuda = true;
    std::vector<FacetList> camera(1);
    fetch_cell_facets(dt, hull, hull[0].first, DelaunayPoint(0.3, 0.3, -5), scene, 0, +1, true, camera[0]);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(compute_visibility_weights_cuda(scene, dt, options, 0.1, hull, camera, 1024));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Tessio-like mesh CUDA: CPU fallback: no selected CUDA device\n");
    for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c) {
        EXPECT_EQ(c->info().t, 0);
        for (double f : c->info().f) EXPECT_EQ(f, 0);
    }
}

}  // namespace
}  // namespace varelto::mvs
