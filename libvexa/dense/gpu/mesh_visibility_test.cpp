// The mesh-ray workspace with fake devices: every refusal of preparation
// and of a batch, the empty batch, the totals of the compacted crossings,
// and the ray walk on a small tetrahedralisation.

#include "dense/gpu/mesh_visibility.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "dense/gpu/mesh_ray_walk.h"
#include "dense/testing/fake_cuda_runtime.h"

namespace varelto::mvs::cuda {
namespace {

using fake::ScopedFakeGpu;

// Lets a test that leaves early through an ASSERT still release its workspace.
struct WorkspaceDeleter {
    void operator()(MeshVisibilityWorkspace *w) const { destroy_mesh_visibility_workspace(w); }
};
using Workspace = std::unique_ptr<MeshVisibilityWorkspace, WorkspaceDeleter>;

// One finite tetrahedron and its four infinite neighbours.
struct Tetrahedron {
    std::vector<MeshRayPoint> points{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    std::vector<MeshRayCell> cells;
    // Ids are cell × 4 + facet, so these are the four facets of the finite cell 0.
    std::vector<uint32_t> facets{0, 1, 2, 3};
    // Image 0 sees the four facets and image 1 just the first, which makes 2 the lowest image
    // index out of range.
    std::vector<MeshRayRange> ranges{{0, 4}, {0, 1}};

    Tetrahedron()
    {
        // Across facet i lies infinite cell i + 1, whose facet back to this cell is also number i.
        cells.push_back({{0, 1, 2, 3}, {1, 2, 3, 4}, {0, 1, 2, 3}});
        // Infinite cell k + 1 replaces vertex k of the finite cell by −1; its
        // facet opposite vertex i ≠ k is shared with infinite cell i + 1.
        for (int k = 0; k < 4; ++k) {
            MeshRayCell c{{0, 1, 2, 3}, {0, 0, 0, 0}, {0, 0, 0, 0}};
            c.vertex[k] = -1;
            for (int i = 0; i < 4; ++i) {
                // For k = 1 this is cell 2 with neighbours 1, 0, 3, 4 and mirrors of 1 throughout:
                // seen from cell i + 1, the shared facet is the one opposite vertex k.
                c.neighbor[i] = i == k ? 0 : 1 + i;
                c.mirror[i] = k;
            }
            cells.push_back(c);
        }
    }
};

// Each case spoils one input of an otherwise valid preparation and compares the error text, so a
// case also shows that the checks ahead of its own let the input through.
TEST(MeshVisibilityWorkspace, PreparationRefusals)
{
    ScopedFakeGpu gpu(2);
    const Tetrahedron t;
    struct Case {
        const char *name;
        // Receives the mesh, the device text, the ray capacity and the crossing capacity, in that
        // order.
        std::function<void(Tetrahedron &, std::string &, int &, int &)> change;
        const char *error;
    } cases[] = {
        {"no points", [](Tetrahedron &m, std::string &, int &, int &) { m.points.clear(); }, "invalid mesh workspace"},
        {"ray capacity", [](Tetrahedron &, std::string &, int &r, int &) { r = 8193; }, "invalid mesh workspace"},
        {"crossing capacity", [](Tetrahedron &, std::string &, int &, int &c) { c = 0; }, "invalid mesh workspace"},
        {"vertex", [](Tetrahedron &m, std::string &, int &, int &) { m.cells[0].vertex[2] = 4; },
         "invalid mesh topology"},
        {"neighbour", [](Tetrahedron &m, std::string &, int &, int &) { m.cells[1].neighbor[0] = 5; },
         "invalid mesh topology"},
        {"mirror", [](Tetrahedron &m, std::string &, int &, int &) { m.cells[0].mirror[1] = 4; },
         "invalid mesh topology"},
        {"facet", [](Tetrahedron &m, std::string &, int &, int &) { m.facets[1] = 20; }, "invalid camera facet"},
        {"range", [](Tetrahedron &m, std::string &, int &, int &) { m.ranges[1] = {3, 2}; },
         "invalid camera facet range"},
        {"cpu", [](Tetrahedron &, std::string &d, int &, int &) { d = " cpu\n"; }, "CPU selected"},
        {"empty token", [](Tetrahedron &, std::string &d, int &, int &) { d = "1,,0"; },
         "invalid CUDA device selection"},
        {"letters", [](Tetrahedron &, std::string &d, int &, int &) { d = "x"; }, "invalid CUDA device selection"},
        {"negative", [](Tetrahedron &, std::string &d, int &, int &) { d = "-3"; }, "invalid CUDA device selection"},
        {"missing device", [](Tetrahedron &, std::string &d, int &, int &) { d = "5"; },
         "no requested CUDA device is available"},
        {"too big", [](Tetrahedron &, std::string &d, int &r, int &c) { r = 8192, c = 4096; },
         "mesh workspace exceeds half of available VRAM"},
    };
    for (const Case &c : cases) {
        // A fresh copy for each case, so that one case's damage does not reach the next.
        Tetrahedron m = t;
        std::string devices = "auto";
        // Valid on their own: 1024 rays with 1024 crossings need about 8.5 MB, far under the
        // memory limit.
        int rays = 1024, crossings = 1024;
        c.change(m, devices, rays, crossings);
        // Half of 400 MiB is 200 MiB, below the roughly 257 MiB that the largest capacities need.
        // Those capacities are themselves in range, so the memory check is what refuses them.
        gpu.gpu().devices[0].free_bytes = size_t(400) << 20;
        Workspace ws(create_mesh_visibility_workspace());
        std::string error;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(prepare_mesh_visibility_workspace(ws.get(), m.points, m.cells, m.facets, m.ranges, devices, rays,
                                                       crossings, &error))
            << c.name;
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(error, c.error) << c.name;
    }
    // With no devices left, the empty text still parses as an automatic choice, so the refusal
    // comes from the lack of a device and not from the selection.
    gpu.gpu().devices.clear();
    Workspace ws(create_mesh_visibility_workspace());
    std::string error;
    EXPECT_FALSE(prepare_mesh_visibility_workspace(ws.get(), t.points, t.cells, t.facets, t.ranges, "", 16, 16,
                                                   &error));
    EXPECT_EQ(error, "no selected CUDA device");
}

// Follows one workspace through preparation, refused batches and a traced batch, with capacities
// of 8 rays and 4 crossings so that both limits are easy to pass.
TEST(MeshVisibilityWorkspace, BatchesAndCompactedTotals)
{
    ScopedFakeGpu gpu(2);
    const Tetrahedron t;
    Workspace ws(create_mesh_visibility_workspace());
    EXPECT_EQ(mesh_visibility_workspace_device(ws.get()), -1);
    std::string error;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(prepare_mesh_visibility_workspace(ws.get(), t.points, t.cells, t.facets, t.ranges, " 1 ", 8, 4,
                                                  &error))
        << error;
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(mesh_visibility_workspace_device(ws.get()), 1);
    EXPECT_EQ(fake::fake_current_device, 0) << "the caller's device comes back";
    // The stream left by the first preparation causes this refusal, before the arguments are
    // looked at any further.
    EXPECT_FALSE(prepare_mesh_visibility_workspace(ws.get(), t.points, t.cells, t.facets, t.ranges, "", 8, 4,
                                                   &error))
        << "prepared once";
    EXPECT_EQ(error, "invalid mesh workspace");

    // Filled beforehand, so the empty batch has to clear them for the check to pass.
    std::vector<MeshRayResult> results(3);
    std::vector<uint32_t> ids(5);
    const int launches = gpu.gpu().launches;
    EXPECT_TRUE(trace_mesh_rays(ws.get(), {}, &results, &ids, &error));
    EXPECT_TRUE(results.empty() && ids.empty());
    EXPECT_EQ(gpu.gpu().launches.load(), launches) << "no device work for no rays";

    MeshVisibilityRay ray{};
    ray.end_cell = -1;
    std::vector<MeshVisibilityRay> rays(3, ray);
    // Two ranges exist, so image 2 is the first one out of range.
    rays[2].image_index = 2;
    EXPECT_FALSE(trace_mesh_rays(ws.get(), rays, &results, &ids, &error));
    EXPECT_EQ(error, "invalid mesh ray indices");
    rays[2].image_index = 1;
    // The mesh has cells 0 to 4. Image 1 was made valid just above, which leaves the end cell as
    // the sole reason for refusal.
    rays[1].end_cell = 5;
    EXPECT_FALSE(trace_mesh_rays(ws.get(), rays, &results, &ids, &error));
    EXPECT_EQ(error, "invalid mesh ray indices");
    // Repairs the batch for the traced run further down; the nine rays of the next call are a
    // separate vector that exceeds the capacity of 8.
    rays[1].end_cell = 4;
    EXPECT_FALSE(trace_mesh_rays(ws.get(), std::vector<MeshVisibilityRay>(9, ray), &results, &ids, &error));
    EXPECT_EQ(error, "invalid mesh ray batch");
    EXPECT_FALSE(trace_mesh_rays(ws.get(), rays, nullptr, &ids, &error));

    // Ray i crosses 2 i + 1 facets; the last one overflows its 4 slots.
    gpu.gpu().trace_rays = [](const MeshVisibilityRay *, int count, int capacity, MeshRayResult *r, uint32_t *slots) {
        for (int i = 0; i < count; ++i) {
            const int n = 2 * i + 1;
            // For i = 2, n is 5, more than the 4 slots, so the count is cut to 4 and the status
            // becomes overflow. The offset stays 0 here and is filled in by the later offset pass.
            r[i] = {std::min(n, capacity), 1, 1, n > capacity ? kMeshRayOverflow : kMeshRayTraced, 0};
            // The value 10 i + k tells which ray and slot an id came from once the lists are
            // packed.
            for (int k = 0; k < r[i].crossed_count; ++k) slots[size_t(i) * capacity + k] = uint32_t(10 * i + k);
        }
    };
    ASSERT_TRUE(trace_mesh_rays(ws.get(), rays, &results, &ids, &error)) << error;
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[2].status, kMeshRayOverflow);
    // Rays 0 and 1 crossed 1 and 3 facets, so the third ray's offset is 4 although it adds no ids
    // of its own.
    EXPECT_EQ(results[2].offset, 4u);
    EXPECT_EQ(ids, (std::vector<uint32_t>{0, 10, 11, 12})) << "the overflowed ray adds nothing";
}

TEST(MeshRayWalk, CrossesTheTetrahedronFromOutside)
{
    const Tetrahedron t;
    // From outside the face x + y + z = 1 through it to the vertex at the
    // origin, then on below the tetrahedron.
    MeshVisibilityRay ray{};
    // The ray meets the plane x + y + z = 1 at (1/3, 1/3, 1/3), inside the face opposite vertex 0.
    const double C[3] = {1, 1, 1}, P[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
        ray.camera[k] = C[k];
        ray.point[k] = P[k];
        ray.end[k] = -0.1;
        // Three equal components of −1/√3 give a direction of unit length towards the origin.
        ray.direction[k] = -1 / std::sqrt(3.0);
    }
    ray.end_cell = -1;
    uint32_t slots[8] = {};
    MeshRayResult r = walk_mesh_ray(t.points.data(), t.cells.data(), t.facets.data(), t.ranges[0], ray, 8, slots);
    EXPECT_EQ(r.status, kMeshRayTraced);
    ASSERT_EQ(r.crossed_count, 1);
    EXPECT_EQ(r.front_count, 1);
    EXPECT_EQ(slots[0], 1u * 4u + 0u) << "the outside cell's facet opposite its infinite vertex";
    EXPECT_EQ(r.valid, 0) << "no end cell";

    // A capacity of nothing overflows; a ray that misses every camera facet
    // is outside.
    r = walk_mesh_ray(t.points.data(), t.cells.data(), t.facets.data(), t.ranges[0], ray, 0, slots);
    EXPECT_EQ(r.status, kMeshRayOverflow);
    // From (5, −1, −1) to the origin the ray meets that plane at (5/3, −1/3, −1/3), outside the
    // triangle, and the range offers no other facet to enter by.
    for (int k = 0; k < 3; ++k) ray.camera[k] = -1;
    ray.camera[0] = 5;
    r = walk_mesh_ray(t.points.data(), t.cells.data(), t.facets.data(), MeshRayRange{0, 1}, ray, 8, slots);
    EXPECT_EQ(r.status, kMeshRayOutside);
}

// Traces 40 rays on a real device and repeats each with the host function, comparing status,
// count, offset and ids.
TEST(MeshRayWalkDevice, DeviceWalkEqualsTheHostWalk)
{
    if (!cuda_runtime() || cuda_device_count() <= 0) GTEST_SKIP() << "no CUDA device";
    const Tetrahedron t;
    Workspace ws(create_mesh_visibility_workspace());
    std::string error;
    ASSERT_TRUE(prepare_mesh_visibility_workspace(ws.get(), t.points, t.cells, t.facets, t.ranges, "auto", 64, 16,
                                                  &error))
        << error;
    std::vector<MeshVisibilityRay> rays;
    for (int k = 0; k < 40; ++k) {
        MeshVisibilityRay r{};
        // The camera moves from (1, 0.8, 1.2) to (2.95, 1.19, 1.2) while the target stays at the
        // origin, so the rays enter at different places.
        const double C[3] = {1 + 0.05 * k, 0.8 + 0.01 * k, 1.2}, P[3] = {0, 0, 0};
        for (int i = 0; i < 3; ++i) r.camera[i] = C[i], r.point[i] = P[i], r.end[i] = -0.05 * C[i];
        r.end_cell = -1;
        rays.push_back(r);
    }
    std::vector<MeshRayResult> results;
    std::vector<uint32_t> ids;
    ASSERT_TRUE(trace_mesh_rays(ws.get(), rays, &results, &ids, &error)) << error;
    // Rebuilds the packed offsets on the host: it grows by the count of traced rays alone, and
    // must match the device's offset even for a ray that was not traced.
    uint32_t offset = 0;
    for (size_t k = 0; k < rays.size(); ++k) {
        // The size equals the crossing capacity given at preparation; with another size the two
        // walks could differ in when they overflow.
        uint32_t slots[16];
        const MeshRayResult host = walk_mesh_ray(t.points.data(), t.cells.data(), t.facets.data(), t.ranges[0],
                                                 rays[k], 16, slots);
        EXPECT_EQ(results[k].status, host.status) << k;
        EXPECT_EQ(results[k].crossed_count, host.crossed_count) << k;
        EXPECT_EQ(results[k].offset, offset) << k;
        if (host.status != kMeshRayTraced) continue;
        for (int i = 0; i < host.crossed_count; ++i) EXPECT_EQ(ids[offset + uint32_t(i)], slots[i]) << k;
        offset += uint32_t(host.crossed_count);
    }
}

}  // namespace
}  // namespace varelto::mvs::cuda
