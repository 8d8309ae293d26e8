#include "mesh/mesher/visibility_weights.h"

#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/AABB_triangle_primitive.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <random>

#include "dense/scene/projection.h"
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
    int rays = 0, skipped = 0, outside_end = 0, images_seen[3] = {0, 0, 0};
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
        if (dt.is_infinite(end_cell)) ++outside_end;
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
        EXPECT_EQ(end_cell->info().t, front.empty() ? 0.0 : 0.7);
        end_cell->info().t = 0;
        // Whatever was not expected is still there: look every 25 rays.
        if (rays % 25 == 0) {
            ASSERT_TRUE(all_zero()) << "a weight beyond the expected facets";
        }
    }
    EXPECT_LT(skipped, 20);
    EXPECT_GT(outside_end, 0);
    for (int n : images_seen) EXPECT_GT(n, 600);
    EXPECT_TRUE(all_zero());
    // The rays leave the camera capacities as they were.
    for (const FacetList &list : camera)
        for (const DelaunayFacet &f : list) EXPECT_EQ(f.first->info().s, options.camera_cell_capacity);
}

}  // namespace
}  // namespace varelto::mvs
