/*
 * Checks the mesh generators from the case tables up to failing allocations, mostly on fields
 * whose surface is known in advance: single cubes, spheres and sums of Gaussian blobs. Node (x, y,
 * z) of a grid sits at x + nx * (y + ny * z), and a negative value means inside. In a mesh both
 * counts are array entries, so vertex_count / 3 is the number of vertices and index_count / 3 that
 * of triangles. Meshes and clouds are mostly held in unique_ptr, which frees them when an ASSERT
 * leaves a test early.
 */
#include "vexa/mesh.h"

#include "mesh/heap/mesh_heap.h"
#include "mesh/marching_cubes/cube_tables.h"
#include "mesh/testing/mesh_topology.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <limits>
#include <random>
#include <vector>

using namespace varelto::mesh;
using namespace varelto::mesh::test;

namespace {

// freeMCM takes the address of the pointer, so the deleter passes that of its own parameter.
// unique_ptr does not call it for null, which lets a refused call be wrapped like a successful
// one.
struct MeshDeleter {
    void operator()(MCM *m) const { freeMCM(&m); }
};
using MeshPtr = std::unique_ptr<MCM, MeshDeleter>;

// The signed distance to a sphere on an n^3 grid of unit voxels.
struct SphereGrid {
    int n;
    double cx, cy, cz, r;
    std::vector<float> values;
    SphereGrid(int n_, double cx_, double cy_, double cz_, double r_) : n(n_), cx(cx_), cy(cy_), cz(cz_), r(r_)
    {
        // The cast comes first so that the whole product is formed in size_t; n = 64 gives 262144
        // values.
        values.resize(static_cast<size_t>(n) * n * n);
        for (int z = 0; z < n; ++z)
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x) values[x + n * (y + n * z)] = static_cast<float>(at(x, y, z));
    }
    // Negative inside, positive outside, in voxels. It takes real coordinates because the tests
    // evaluate it at mesh vertices as well as at nodes.
    double at(double x, double y, double z) const
    {
        return std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz)) - r;
    }
};

// The sphere spans 6.4 to 57.0 in x, 6.9 to 57.5 in y and 6.6 to 57.2 in z. It therefore stays
// clear of the grid border at 0 and 63, without which the mesh could not be closed.
SphereGrid issue_sphere() { return SphereGrid(64, 31.7, 32.2, 31.9, 25.3); }

// Grid edges between a node below zero and one that is not.
int64_t sign_changing_edges(const std::vector<float> &v, int n)
{
    int64_t count = 0;
    // A value of exactly zero counts as outside, and so does NaN, since the comparison is then
    // false.
    auto below = [&](int x, int y, int z) { return v[x + n * (y + n * z)] < 0.0f; };
    for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                // Each edge is counted from its lower end only, so none is counted twice; the
                // bound check comes first and keeps the read of the next node inside the grid.
                if (x + 1 < n && below(x, y, z) != below(x + 1, y, z)) ++count;
                if (y + 1 < n && below(x, y, z) != below(x, y + 1, z)) ++count;
                if (z + 1 < n && below(x, y, z) != below(x, y, z + 1)) ++count;
            }
    return count;
}

// Here t is an offset into the index array, a multiple of three, and not a triangle number.
bool degenerate(const MCM *m, int t)
{
    const int32_t *i = m->indices + t;
    if (i[0] == i[1] || i[1] == i[2] || i[0] == i[2]) return true;
    const double *a = m->vertices + 3 * i[0], *b = m->vertices + 3 * i[1], *c = m->vertices + 3 * i[2];
    const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, w[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const double x = u[1] * w[2] - u[2] * w[1], y = u[2] * w[0] - u[0] * w[2], z = u[0] * w[1] - u[1] * w[0];
    // The length of the cross product is twice the area, so triangles below an area of 5e-13 count
    // as degenerate.
    return std::sqrt(x * x + y * y + z * z) < 1e-12;
}

// A closed surface: every edge in two triangles, every vertex a disc, genus 0.
void expect_closed_sphere(const MCM *m)
{
    const auto census = edge_census(m->indices, m->index_count);
    EXPECT_EQ(census.border, 0);
    EXPECT_EQ(census.more, 0);
    EXPECT_TRUE(vertex_manifold(m->indices, m->index_count, m->vertex_count / 3));
    // V - E + F is 2 for one sphere, 0 for a torus and 4 for two separate spheres, so this also
    // catches a stray second component.
    EXPECT_EQ(euler_characteristic(m->indices, m->index_count), 2);
}

}  // namespace

TEST(MarchingCubesTables, StandardTablesForOurCornerNumbering)
{
    // Bit e of an entry stands for edge e: 0x109 has bits 0, 3 and 8 set, the three edges that row
    // 1 of the triangle table joins.
    EXPECT_EQ(kEdgeTable[1], 0x109);
    EXPECT_EQ(kEdgeTable[3], 0x30a);
    EXPECT_EQ(std::vector<int>(kTriangleTable[1].begin(), kTriangleTable[1].begin() + 4),
              (std::vector<int>{0, 8, 3, -1}));
    EXPECT_EQ(std::vector<int>(kTriangleTable[3].begin(), kTriangleTable[3].begin() + 7),
              (std::vector<int>{1, 8, 3, 9, 8, 1, -1}));
    // Case 254 is the complement of case 1: inside and outside swap, so the same three edges
    // appear in the opposite winding.
    EXPECT_EQ(std::vector<int>(kTriangleTable[254].begin(), kTriangleTable[254].begin() + 4),
              (std::vector<int>{0, 3, 8, -1}));
    // Every row uses exactly the edges its case crosses, in whole triangles,
    // and a case and its complement use the same edges.
    for (int cube = 0; cube < 256; ++cube) {
        int len = 0;
        uint16_t used = 0;
        while (len < 16 && kTriangleTable[cube][len] >= 0) used |= 1u << kTriangleTable[cube][len++];
        // After the first negative entry the rest of the row must be -1 too, so a reader may stop
        // at the first one.
        for (int k = len; k < 16; ++k) EXPECT_EQ(kTriangleTable[cube][k], -1) << cube;
        EXPECT_EQ(len % 3, 0) << cube;
        EXPECT_LE(len, 15) << cube;
        EXPECT_EQ(used, kEdgeTable[cube]) << cube;
        // 255 - cube flips all eight corner signs, which leaves the set of crossed edges
        // unchanged.
        EXPECT_EQ(kEdgeTable[cube], kEdgeTable[255 - cube]) << cube;
    }
}

TEST(MarchingCubes, OneNegativeCornerGivesOneTriangleOnEdges0_8_3)
{
    std::vector<float> v(8, 1.0f);
    v[0] = -1.0f;
    MeshPtr m(generateMeshFromTSDF(v.data(), 2, 2, 2, 2.0));
    ASSERT_TRUE(m);
    ASSERT_EQ(m->index_count, 3);
    ASSERT_EQ(m->vertex_count, 9);
    // Edge 0 along x, edge 8 along y, edge 3 along z, crossed halfway.
    const double expected[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // k / 3 picks the triangle's corner and k % 3 the coordinate. Going through the indices fixes
    // the winding but leaves the numbering of the vertices free. With values -1 and 1 the crossing
    // is half a voxel out, which is 1 at a voxel size of 2.
    for (int k = 0; k < 9; ++k) EXPECT_DOUBLE_EQ(m->vertices[m->indices[k / 3] * 3 + k % 3], expected[k]) << k;
}

TEST(MarchingCubes, RandomBlobFieldsGiveClosedMeshesWithOneVertexPerCrossedEdge)
{
    std::mt19937 rng(66);
    std::uniform_real_distribution<double> centre(10.0, 21.0), sigma(1.2, 2.6);
    const int n = 32;
    for (int field = 0; field < 20; ++field) {
        double blobs[20][4];
        // The centres keep away from the grid border, and each blob is wide enough to hold a node
        // inside: the nearest node is at most 0.87 away, where a sigma of 1.2 still gives about
        // 0.77, above the level of 0.5. That is why an empty mesh is a failure below.
        for (auto &b : blobs) b[0] = centre(rng), b[1] = centre(rng), b[2] = centre(rng), b[3] = sigma(rng);
        std::vector<float> v(n * n * n);
        for (int z = 0; z < n; ++z)
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x) {
                    double s = 0.0;
                    for (const auto &b : blobs) {
                        const double d2 = (x - b[0]) * (x - b[0]) + (y - b[1]) * (y - b[1]) + (z - b[2]) * (z - b[2]);
                        s += std::exp(-d2 / (2 * b[3] * b[3]));
                    }
                    // Forcing the outer layer positive keeps the surface from running out of the
                    // grid, which would leave open edges. No Euler number is checked here, because
                    // blobs may merge, stay apart or enclose tunnels.
                    const bool border = x == 0 || y == 0 || z == 0 || x == n - 1 || y == n - 1 || z == n - 1;
                    v[x + n * (y + n * z)] = border ? 0.5f : static_cast<float>(0.5 - s);
                }
        MeshPtr m(generateMeshFromTSDF(v.data(), n, n, n, 1.0));
        ASSERT_TRUE(m);
        ASSERT_GT(m->index_count, 0);
        const auto census = edge_census(m->indices, m->index_count);
        EXPECT_EQ(census.border, 0) << "field " << field;
        EXPECT_EQ(census.more, 0) << "field " << field;
        // Cubes that share a crossed edge must share its vertex; a vertex made once per cube would
        // push the count above the number of crossed edges.
        EXPECT_EQ(m->vertex_count / 3, sign_changing_edges(v, n)) << "field " << field;
    }
}

TEST(MarchingCubes, SphereIsClosedManifoldAndOnTheSurface)
{
    const SphereGrid g = issue_sphere();
    MeshPtr m(generateMeshFromTSDF(g.values.data(), g.n, g.n, g.n, 1.0));
    ASSERT_TRUE(m);
    // The two counts fit a closed genus 0 mesh: with E = 3F / 2, V = 2 + F / 2 = 2 + 12064 =
    // 12066.
    EXPECT_EQ(m->vertex_count / 3, 12066);
    EXPECT_EQ(m->index_count / 3, 24128);
    expect_closed_sphere(m.get());
    int degenerates = 0;
    for (int t = 0; t < m->index_count; t += 3) degenerates += degenerate(m.get(), t);
    EXPECT_EQ(degenerates, 0);
    double worst = 0.0;
    for (int i = 0; i < m->vertex_count; i += 3)
        worst = std::max(worst, std::fabs(g.at(m->vertices[i], m->vertices[i + 1], m->vertices[i + 2])));
    // Linear interpolation over a unit edge errs by at most 1/8 of the second derivative, which is
    // about 1 / r for a distance field. That gives roughly 1 / (8 * 25.3) = 0.005 voxels, half the
    // bound.
    EXPECT_LT(worst, 0.01);
    // Every triangle winds counter-clockwise seen from outside.
    int inward = 0;
    for (int t = 0; t < m->index_count; t += 3) {
        const double *a = m->vertices + 3 * m->indices[t], *b = m->vertices + 3 * m->indices[t + 1],
                     *c = m->vertices + 3 * m->indices[t + 2];
        const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, w[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        const double nrm[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
        const double out[3] = {a[0] - g.cx, a[1] - g.cy, a[2] - g.cz};
        // The normal must point the same way as the ray from the centre to corner a. A product of
        // zero counts as inward, so a triangle without area fails as well.
        inward += nrm[0] * out[0] + nrm[1] * out[1] + nrm[2] * out[2] <= 0.0;
    }
    EXPECT_EQ(inward, 0);
}

TEST(MarchingCubes, VoxelSizeScalesTheMesh)
{
    const SphereGrid g(16, 7.3, 8.1, 7.6, 5.2);
    MeshPtr unit(generateMeshFromTSDF(g.values.data(), 16, 16, 16, 1.0));
    MeshPtr scaled(generateMeshFromTSDF(g.values.data(), 16, 16, 16, 0.25));
    ASSERT_TRUE(unit && scaled);
    ASSERT_EQ(unit->vertex_count, scaled->vertex_count);
    // The tolerance leaves room for rounding, since the scale may be applied at a different step
    // than here.
    for (int i = 0; i < unit->vertex_count; ++i) EXPECT_NEAR(scaled->vertices[i], 0.25 * unit->vertices[i], 1e-12);
}

namespace {
// The user pointer carries the grid and the call counter into the callback. sample is static so
// that it can be passed as a plain function pointer, and it reads the same array as the dense
// call.
struct Sampler {
    const SphereGrid *grid;
    int64_t calls = 0;
    static float sample(void *user, int32_t i, int32_t j, int32_t k)
    {
        auto *s = static_cast<Sampler *>(user);
        ++s->calls;
        const int n = s->grid->n;
        return s->grid->values[i + n * (j + n * k)];
    }
};
}  // namespace

TEST(MarchingCubes, SampledGridGivesTheSameMeshWithEightCallsPerCube)
{
    const SphereGrid g = issue_sphere();
    MeshPtr dense(generateMeshFromTSDF(g.values.data(), g.n, g.n, g.n, 0.5));
    Sampler sampler{&g};
    MeshPtr sparse(generateMeshFromTSDFSparse(g.n, g.n, g.n, 0.5, &Sampler::sample, &sampler));
    ASSERT_TRUE(dense && sparse);
    // 64 nodes make 63 cubes along an axis, so 8 * 250047 = 2000376 calls. The LL suffix keeps the
    // product in 64 bits.
    EXPECT_EQ(sampler.calls, 8LL * 63 * 63 * 63);
    ASSERT_EQ(dense->vertex_count, sparse->vertex_count);
    ASSERT_EQ(dense->index_count, sparse->index_count);
    // The comparison is bit for bit, so both entry points must emit the same vertices in the same
    // order with the same rounding.
    EXPECT_EQ(0, std::memcmp(dense->vertices, sparse->vertices, sizeof(double) * dense->vertex_count));
    EXPECT_EQ(0, std::memcmp(dense->indices, sparse->indices, sizeof(int32_t) * dense->index_count));
}

TEST(MarchingCubes, NanCornerSkipsTheCubeAndNearEqualValuesCrossAtTheMidpoint)
{
    // Two cubes side by side along x, both crossed by the plane x = 0.5 and
    // x = 1.5; a NaN at node (0, 0, 0) removes the first cube only.
    std::vector<float> v(3 * 2 * 2);
    // Only the middle layer x = 1 is negative. Each cube then has four crossed edges and two
    // triangles, which makes 12 indices for the pair.
    for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) v[x + 3 * (y + 2 * z)] = x == 1 ? -1.0f : 1.0f;
    MeshPtr both(generateMeshFromTSDF(v.data(), 3, 2, 2, 1.0));
    ASSERT_TRUE(both);
    EXPECT_EQ(both->index_count, 12);
    v[0] = std::numeric_limits<float>::quiet_NaN();
    MeshPtr one(generateMeshFromTSDF(v.data(), 3, 2, 2, 1.0));
    ASSERT_TRUE(one);
    ASSERT_EQ(one->index_count, 6);
    // The remaining cube spans x = 1 to 2 with values -1 and 1, so all its vertices lie at 1.5.
    for (int i = 0; i < one->vertex_count; i += 3) EXPECT_DOUBLE_EQ(one->vertices[i], 1.5);

    const double p1[3] = {0, 0, 0}, p2[3] = {2, 4, 6};
    double out[3];
    interpolateEdge(p1, p2, -1.0f, 3.0f, out);  // a quarter of the way
    EXPECT_DOUBLE_EQ(out[0], 0.5);
    EXPECT_DOUBLE_EQ(out[2], 1.5);
    interpolateEdge(p1, p2, -4e-9f, 4e-9f, out);  // closer than 1e-8: midpoint
    EXPECT_DOUBLE_EQ(out[0], 1.0);
    EXPECT_DOUBLE_EQ(out[1], 2.0);
    // Equal values leave a difference of zero, which the linear formula would divide by; the
    // midpoint of 0 and 6 is expected instead.
    interpolateEdge(p1, p2, 2.0f, 2.0f, out);
    EXPECT_DOUBLE_EQ(out[2], 3.0);
}

TEST(MarchingCubes, BadArgumentsGiveNull)
{
    std::vector<float> v(8, 1.0f);
    struct Case {
        const float *values;
        int nx, ny, nz;
        double voxel;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each case spoils one argument of a valid call. The array holds just 8 values, so the refusal
    // has to come before the grid is read.
    for (const Case &c : {Case{nullptr, 2, 2, 2, 1.0}, Case{v.data(), 1, 2, 2, 1.0}, Case{v.data(), 2, -2, 2, 1.0},
                          Case{v.data(), 2, 2, 32769, 1.0}, Case{v.data(), 2, 2, 2, 0.0}, Case{v.data(), 2, 2, 2, -1.0},
                          Case{v.data(), 2, 2, 2, nan}}) {
        EXPECT_EQ(generateMeshFromTSDF(c.values, c.nx, c.ny, c.nz, c.voxel), nullptr);
        // The user pointer is null and sample would dereference it, so the arguments must be
        // refused before the first callback.
        EXPECT_EQ(generateMeshFromTSDFSparse(c.nx, c.ny, c.nz, c.voxel, c.values ? &Sampler::sample : nullptr,
                                             nullptr),
                  nullptr);
    }
    EXPECT_EQ(initXYZ(-1), nullptr);
    // Here the address itself is null, unlike the pointer to a null mesh that the allocation test
    // hands over.
    freeMCM(nullptr);
    freeXYZ(nullptr);
    // No sign change: an empty mesh without arrays.
    MeshPtr empty(generateMeshFromTSDF(v.data(), 2, 2, 2, 1.0));
    // An empty result is a valid mesh object, which tells it apart from the null of a refused
    // call.
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->vertices, nullptr);
    EXPECT_EQ(empty->index_count, 0);
}

// ---------------------------------------------------------------------------
// Surfaces of oriented clouds

namespace {

struct CloudDeleter {
    void operator()(XYZ *c) const { freeXYZ(&c); }
};
using CloudPtr = std::unique_ptr<XYZ, CloudDeleter>;

// n jittered samples of a sphere with outward normals (a Fibonacci spiral).
CloudPtr sphere_cloud(int n, const double *centre, double radius, unsigned seed)
{
    CloudPtr cloud(initXYZ(n));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> jitter(-0.3, 0.3);
    const double golden = M_PI * (3.0 - std::sqrt(5.0));
    for (int i = 0; i < n; ++i) {
        // The jitter is at most 0.3 of a step, so sample i stays between i + 0.2 and i + 0.8:
        // heights never swap order, and z stays within -1 and 1.
        const double z = 1.0 - 2.0 * (i + 0.5 + jitter(rng)) / n;
        const double rho = std::sqrt(std::max(0.0, 1.0 - z * z));
        const double phi = golden * i + jitter(rng) * 0.02;
        const double d[3] = {rho * std::cos(phi), rho * std::sin(phi), std::clamp(z, -1.0, 1.0)};
        const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (int k = 0; k < 3; ++k) {
            cloud->normals[3 * i + k] = d[k] / len;
            // Each point is the centre plus radius times its normal, a relation the test of the
            // untouched cloud uses.
            cloud->points[3 * i + k] = centre[k] + radius * d[k] / len;
        }
    }
    return cloud;
}

}  // namespace

TEST(MarchingCubesCloud, SphereFarFromTheOriginIsClosedAndMappedBack)
{
    const double centre[3] = {1000.0, 2000.0, 300.0};
    const double radius = 10.0;
    CloudPtr cloud = sphere_cloud(20000, centre, radius, 7);
    const double a = 1.0, b = 1.0 / 64;
    MeshPtr m(generateMeshFromXYZ(cloud.get(), a, b));
    ASSERT_TRUE(m);
    ASSERT_GT(m->index_count, 0);
    expect_closed_sphere(m.get());
    // The cell in the cloud's frame: a * b of the largest extent (2 r).
    const double cell = a * b * 2 * radius;
    double worst = 0.0;
    for (int i = 0; i < m->vertex_count; i += 3) {
        const double *v = m->vertices + i;
        const double d = std::sqrt((v[0] - centre[0]) * (v[0] - centre[0]) + (v[1] - centre[1]) * (v[1] - centre[1]) +
                                   (v[2] - centre[2]) * (v[2] - centre[2]));
        worst = std::max(worst, std::fabs(d - radius));
    }
    // The cell is 20 / 64 = 0.3125, so the mesh may stray 0.625 from the sphere; a lost offset or
    // scale would miss by far more.
    EXPECT_LT(worst, 2 * cell);
    // The cloud itself is left as it was.
    EXPECT_NEAR(cloud->points[2] - centre[2], radius * cloud->normals[2], 1e-9);
}

TEST(MarchingCubesCloud, CloudInsideTheUnitCubeIsNotScaled)
{
    // With radius 0.3 the cloud spans 0.2 to 0.8, 0.15 to 0.75 and 0.25 to 0.85, all within the
    // unit cube.
    const double centre[3] = {0.5, 0.45, 0.55};
    CloudPtr cloud = sphere_cloud(4000, centre, 0.3, 3);
    const double a = 2.0, b = 1.0 / 64;  // an absolute cell of 1/32
    MeshPtr m(generateMeshFromXYZ(cloud.get(), a, b));
    ASSERT_TRUE(m);
    expect_closed_sphere(m.get());
    // Unscaled, every vertex lies on a grid edge of the absolute grid: two of
    // its coordinates are whole multiples of the cell.
    const double cell = a * b;
    for (int i = 0; i < m->vertex_count; i += 3) {
        int on_grid = 0;
        for (int k = 0; k < 3; ++k) {
            const double q = m->vertices[i + k] / cell;
            on_grid += std::fabs(q - std::round(q)) < 1e-9;
        }
        // At least two and not exactly two, because a crossing that falls on a node has all three
        // coordinates on the grid.
        ASSERT_GE(on_grid, 2) << "vertex " << i / 3;
    }
}

TEST(MarchingCubesCloud, RefusedArgumentsAllocateNothing)
{
    const double centre[3] = {0.5, 0.5, 0.5};
    CloudPtr cloud = sphere_cloud(100, centre, 0.2, 1);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double a, b;
    };
    for (const Case &c : {Case{0.0, 0.1}, Case{-1.0, 0.1}, Case{1.0, -0.1}, Case{nan, 0.1}, Case{1.0, 1.0 / 1998}}) {
        // The counter is read anew for each case, so an unchanged value shows that this refusal
        // came before any counted allocation.
        const uint64_t before = allocation_count();
        EXPECT_EQ(generateMeshFromXYZ(cloud.get(), c.a, c.b), nullptr) << c.a << " " << c.b;
        EXPECT_EQ(allocation_count(), before);
    }
    EXPECT_EQ(generateMeshFromXYZ(nullptr, 1.0, 0.1), nullptr);
    // This spoils the y of the second point for good, so it has to follow the cases that need a
    // valid cloud.
    cloud->points[4] = nan;
    EXPECT_EQ(generateMeshFromXYZ(cloud.get(), 1.0, 0.1), nullptr);
    CloudPtr empty(initXYZ(0));
    MeshPtr m(generateMeshFromXYZ(empty.get(), 1.0, 0.1));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->index_count, 0);
    EXPECT_EQ(m->vertices, nullptr);
}

TEST(MarchingCubes, EveryAllocationFailureGivesNullAndLeaksNothing)
{
    const SphereGrid g(6, 2.6, 2.4, 2.5, 1.7);
    const double centre[3] = {5.0, -3.0, 2.0};
    CloudPtr cloud = sphere_cloud(100, centre, 2.0, 5);
    // Fail the first, second, ... allocation until a call runs through.
    for (int which = 0; which < 2; ++which) {
        bool succeeded = false;
        // The round with n lets n allocations pass, so the failure moves one step further each
        // time. The upper limit ends the loop if no round succeeds, and the check after it then
        // fails.
        for (int n = 0; n < 100000 && !succeeded; ++n) {
            fail_allocation_after(n);
            MCM *m = which == 0 ? generateMeshFromTSDF(g.values.data(), g.n, g.n, g.n, 1.0)
                                : generateMeshFromXYZ(cloud.get(), 1.0, 1.0 / 6);
            // Injection is switched off before the result is examined, so that it hits only the
            // call under test.
            fail_allocation_after(-1);
            succeeded = m != nullptr;
            if (succeeded) {
                // A failure that was swallowed and returned as an empty mesh would be caught here.
                EXPECT_GT(m->index_count, 0);
            }
            freeMCM(&m);
        }
        EXPECT_TRUE(succeeded);
    }
}
