#include "mesh/texture_scene/texture_scene.h"

#include <gtest/gtest.h>

#include <numeric>

#include "densestore/testing/tin_records.h"
#include "mesh/testing/camera_project.h"
#include "mesh/texture_images/texture_image_cache.h"

namespace varelto::mvs {
namespace {

// Tile 0 of a 10 m grid around the origin, photos above it looking down at
// the origin.
struct SceneProject : mesh::test::CameraProject {
    SceneProject()
    {
        varelto::test::lay_grid(ctx(), 1, 1, 1, 10.0, -5, -5, -5);
        add_camera({0, 0, 20});
        add_camera({3, 0, 20});
    }
    int vertex(double x, double y, double z = 0) { return varelto::test::add_vertex(ctx(), 0, x, y, z); }
    void tri(int a, int b, int c, int level = 0) { varelto::test::add_tri(ctx(), 0, a, b, c, level); }
    void view_row(int vertex, int image)
    {
        vexa_vertex_view_t row{vertex, image, 1.0f};
        vexa_insert_vertex_view(ctx(), 0, &row);
    }
};

TEST(TextureScene, BuildsTheLevelsFacesAndViews)
{
    SceneProject pr;
    const int a = pr.vertex(-1, -1), b = pr.vertex(1, -1), c = pr.vertex(1, 1), d = pr.vertex(-1, 1);
    const int e = pr.vertex(-5, 5, -5);  // the tile's corner (min x, max y, min z)
    pr.tri(a, b, c);
    pr.tri(a, a, d);     // repeated id: dropped, its vertices stay
    pr.tri(a, c, d, 1);  // another level
    pr.tri(c, d, e);
    TextureScene s;
    ASSERT_TRUE(build_texture_scene(pr.ctx(), 0, 0, s));
    ASSERT_EQ(s.faces.size(), 2u);
    EXPECT_EQ(s.vertices.size(), 5u);
    EXPECT_EQ(s.vertices[s.faces[1].c].tin_id, e);
    EXPECT_EQ(s.vertices[s.vertex_map[e]].border_flags, 25);
    EXPECT_EQ(s.vertices[s.vertex_map[a]].border_flags, 0);
    EXPECT_EQ(s.vertex_map[0], -1);
    EXPECT_DOUBLE_EQ(s.vertices[0].rx, 4.0);
    // Counter-clockwise from above: the first face's normal points up
    // (tilted by the vertex normals it shares with the sloping face).
    EXPECT_GT(s.face_normals[0][2], 0.8);
    EXPECT_NEAR(std::hypot(s.face_normals[0][0], s.face_normals[0][1], s.face_normals[0][2]), 1.0, 1e-12);
    ASSERT_EQ(s.views.size(), 2u);
    EXPECT_EQ(s.views[1].image_index, 1);
    EXPECT_EQ(s.views[1].width, 640);

    // Level 1 alone; a negative level means level 0.
    TextureScene l1;
    ASSERT_TRUE(build_texture_scene(pr.ctx(), 0, 1, l1));
    EXPECT_EQ(l1.faces.size(), 1u);
    TextureScene neg;
    ASSERT_TRUE(build_texture_scene(pr.ctx(), 0, -3, neg));
    EXPECT_EQ(neg.level, 0);

    // A copy shares the cache; a move leaves the source empty.
    s.image_cache = std::make_shared<TextureImageCache>(pr.ctx(), 0);
    TextureScene copy = s;
    EXPECT_EQ(copy.image_cache, s.image_cache);
    TextureScene moved = std::move(s);
    EXPECT_TRUE(s.faces.empty());
    EXPECT_FALSE(s.image_cache);
    EXPECT_EQ(moved.faces.size(), 2u);
}

TEST(TextureScene, FailsWithoutFacesOrViews)
{
    {
        SceneProject pr;  // the only triangle names vertex 0
        const int a = pr.vertex(0, 0), b = pr.vertex(1, 0);
        pr.tri(0, a, b);
        TextureScene s;
        EXPECT_FALSE(build_texture_scene(pr.ctx(), 0, 0, s));
        EXPECT_TRUE(s.faces.empty());
        EXPECT_EQ(s.vertices.size(), 0u);
        EXPECT_FALSE(build_texture_scene(pr.ctx(), 1, 0, s));
        EXPECT_FALSE(build_texture_scene(nullptr, 0, 0, s));
    }
    {
        // Both photos look at a point far from the tile: no view even for a
        // photo the mesh names as its provenance.
        SceneProject pr;
        for (int k = 0; k < pr.ctx()->npht; ++k) pr.ctx()->pht[k].ori.xs += 1000;
        const int a = pr.vertex(-1, -1), b = pr.vertex(1, -1), c = pr.vertex(1, 1);
        pr.tri(a, b, c);
        pr.view_row(a, 0);
        TextureScene s;
        EXPECT_FALSE(build_texture_scene(pr.ctx(), 0, 0, s));
        EXPECT_EQ(s.faces.size(), 1u);
        EXPECT_TRUE(s.views.empty());
    }
}

TEST(TextureScene, RanksViewsUnderTheCap)
{
    std::vector<int> scores(400);
    for (int i = 0; i < 400; ++i) scores[i] = 1 + (i * 37) % 500;
    std::set<int> provenance;
    for (int i = 390; i < 400; ++i) provenance.insert(i);
    scores[395] = 0;  // seen by no sampled vertex: never a view
    struct Case {
        const char *name;
        size_t faces;
        size_t kept;
        bool image_order;
    } cases[] = {
        {"300,000 faces: the best 256", 300000, 256, false},
        {"200,000 faces: all in image order", 200000, 399, true},
        {"250,000 faces is not above the cap", 250000, 399, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int> kept = rank_texture_views(scores, provenance, c.faces);
        ASSERT_EQ(kept.size(), c.kept);
        EXPECT_EQ(std::count(kept.begin(), kept.end(), 395), 0);
        EXPECT_EQ(std::is_sorted(kept.begin(), kept.end()), c.image_order);
        if (c.image_order) continue;
        for (int k = 0; k < 9; ++k) EXPECT_TRUE(provenance.count(kept[k])) << k;  // provenance first
        for (size_t k = 10; k < kept.size(); ++k) {
            EXPECT_GE(scores[kept[k - 1]], scores[kept[k]]);
            if (scores[kept[k - 1]] == scores[kept[k]]) {
                EXPECT_LT(kept[k - 1], kept[k]);  // ties by index
            }
        }
    }
}

}  // namespace
}  // namespace varelto::mvs
