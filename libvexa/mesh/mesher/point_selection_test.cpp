#include "mesh/mesher/point_selection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <set>

#include "densestore/testing/densestore_fixture.h"

namespace varelto::mvs {
namespace {

using varelto::test::lay_grid;
using varelto::test::Project;

dpoint_t dense_point(int id, double x, double y, double z, int support)
{
    dpoint_t p{};
    p.id = id;
    p.x = x, p.y = y, p.z = z;
    p.nz = 1;
    p.support = support;
    return p;
}

// Three 10 m tiles along x in the folder layout. Tile 0 holds points near
// its right face, tile 1 the target tile's own points, tile 2 points beyond
// the widened box only; tile 2's dense file is unreadable.
class TilePoints : public testing::Test {
protected:
    TilePoints() : pr(2, 0) {}
    void SetUp() override
    {
        ASSERT_TRUE(pr.ok);
        lay_grid(ctx(), 3, 1, 1);
        points[0] = {dense_point(1, 8.0, 5, 5, 4), dense_point(2, 7.99, 5, 5, 4), dense_point(3, 9, -2, 12, 6)};
        points[1] = {dense_point(1, 10.0, 5, 5, 2), dense_point(2, 15, 5, 5, 7), dense_point(3, 20, 10, 10, 0)};
        points[2] = {dense_point(1, 25, 5, 5, 9), dense_point(2, 29, 5, 5, 9)};
        std::vector<vexa_dpoint_view_t> views[3];
        views[0] = {{1, 5, 0.5f}, {3, 2, 1.0f}};
        views[1] = {{1, 70, 0.5f}, {1, -1, 0.25f}, {1, 3, 2.0f}, {1, 0, 1.0f}, {2, 63, 1.5f}};
        vexa_begin_export_dpt(ctx());
        for (int t = 0; t < 2; ++t) {
            set_points(t);
            ASSERT_EQ(vexa_clear_export_dpt(ctx(), t), 1);
            ASSERT_EQ(vexa_clear_export_dpt_views(ctx(), t), 1);
            ASSERT_EQ(vexa_append_export_dpt(ctx(), t), 1);
            ASSERT_EQ(vexa_append_export_dpt_views(ctx(), t, views[t].data(), static_cast<int>(views[t].size())), 1);
        }
        vexa_end_export_dpt(ctx());
        set_points(2);
        std::ofstream(pr.dat_path(VEXA_DAT_DENSE) + "3.qvb") << "not a data file";
    }
    void set_points(int t)
    {
        vexa_free_dpt(ctx(), t);
        ASSERT_EQ(vexa_reserve_dpt(ctx(), t, static_cast<int>(points[t].size())), 1);
        for (size_t k = 0; k < points[t].size(); ++k) ctx()->tile[t].dpt[k] = points[t][k];
        ctx()->tile[t].ndpt = static_cast<int>(points[t].size());
    }
    vexa_t *ctx() { return pr.ctx.get(); }
    const MeshPoint *find(const std::vector<MeshPoint> &sel, int tile, int id)
    {
        for (const MeshPoint &p : sel)
            if (p.tile == tile && p.id == id) return &p;
        return nullptr;
    }

    Project pr;
    std::vector<dpoint_t> points[3];
};

TEST_F(TilePoints, SelectsWidenedBoxAndMarksTargets)
{
    MeshOptions options;
    options.overlap = 0.2;  // tile 1 widened: x 8..22, y and z -2..12
    int sources = -1;
    const std::vector<MeshPoint> sel = select_tile_points(ctx(), 1, options, &sources);
    EXPECT_EQ(sources, 3);  // tile 2 meets the widened box with none of its points inside
    struct Case {
        int tile, id;
        bool selected, target;
    } cases[] = {
        {0, 1, true, false},   // on the widened box's face
        {0, 2, false, false},  // just outside it
        {0, 3, true, false},   // on a corner of the widened box
        {1, 1, true, true},    // on the tile's own face
        {1, 2, true, true},
        {1, 3, true, true},    // on the tile's far corner
        {2, 1, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "tile " << c.tile << " id " << c.id);
        const MeshPoint *p = find(sel, c.tile, c.id);
        ASSERT_EQ(p != nullptr, c.selected);
        if (!p) continue;
        EXPECT_EQ(p->target, c.target);
        EXPECT_EQ(p->point, &ctx()->tile[c.tile].dpt[c.id - 1]);
        EXPECT_EQ(p->support, p->point->support);
        EXPECT_EQ(p->confidence, std::max(p->point->support, 1));
    }
    EXPECT_EQ(sel.size(), 5u);

    // Bad tile numbers select nothing.
    for (int bad : {-1, 3}) {
        EXPECT_TRUE(select_tile_points(ctx(), bad, options, &sources).empty());
        EXPECT_EQ(sources, 0);
    }
}

TEST_F(TilePoints, LoadsViewRowsFromTheStore)
{
    MeshOptions options;
    options.overlap = 1.0;  // every tile's points
    std::vector<MeshPoint> sel = select_tile_points(ctx(), 1, options, nullptr);
    ASSERT_EQ(sel.size(), 8u);
    int rows = -1, viewed = -1;
    EXPECT_EQ(load_point_views(ctx(), sel, &rows, &viewed), 7);
    EXPECT_EQ(rows, 7);
    EXPECT_EQ(viewed, 4);

    const MeshPoint *a = find(sel, 1, 1);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->support, 4);  // the negative index counts here ...
    EXPECT_DOUBLE_EQ(a->confidence, 3.75);
    EXPECT_EQ(a->view_mask, (uint64_t{1} << 0) | (uint64_t{1} << 3));  // ... and 70 only in the views
    ASSERT_EQ(a->views.size(), 3u);
    EXPECT_EQ(a->views[0].view, 0);
    EXPECT_EQ(a->views[1].view, 3);
    EXPECT_EQ(a->views[2].view, 70);
    EXPECT_DOUBLE_EQ(a->views[2].weight, 0.5);

    const MeshPoint *b = find(sel, 1, 2);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->view_mask, uint64_t{1} << 63);
    EXPECT_EQ(b->support, 1);

    // No rows: the stored support comes back, confidence at least 1.
    const MeshPoint *c = find(sel, 1, 3);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->support, 0);
    EXPECT_EQ(c->confidence, 1);
    EXPECT_TRUE(c->views.empty());
    // Tile 2's file cannot be read: its points keep their stored support.
    for (int id : {1, 2}) {
        const MeshPoint *p = find(sel, 2, id);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->support, 9);
        EXPECT_EQ(p->confidence, 9);
        EXPECT_EQ(p->view_mask, 0u);
    }
    // Points without an id or with a bad tile are left as they are.
    std::vector<MeshPoint> odd(2, *c);
    odd[0].id = 0;
    odd[1].tile = 7;
    for (MeshPoint &p : odd) p.support = 0, p.confidence = 0.5, p.views = {{4, 1.0}};
    EXPECT_EQ(load_point_views(ctx(), odd, nullptr, nullptr), 0);
    for (const MeshPoint &p : odd) {
        EXPECT_EQ(p.support, 0);
        EXPECT_EQ(p.confidence, 0.5);
        EXPECT_EQ(p.views.size(), 1u);
    }
    // Loading again gives the same, not twice the rows.
    EXPECT_EQ(load_point_views(ctx(), sel, nullptr, nullptr), 7);
    EXPECT_EQ(find(sel, 1, 1)->support, 4);
}

std::vector<MeshPoint> mesh_points(const std::vector<dpoint_t> &dense, const std::vector<bool> &targets)
{
    std::vector<MeshPoint> out;
    for (size_t k = 0; k < dense.size(); ++k) {
        MeshPoint p;
        p.point = &dense[k];
        p.id = dense[k].id;
        p.support = dense[k].support;
        p.confidence = dense[k].support;
        p.target = targets[k];
        out.push_back(p);
    }
    return out;
}

TEST(VoxelMerge, KeepsTheBestPointOfEachVoxel)
{
    struct Case {
        const char *name;
        dpoint_t a, b;
        bool target_a, target_b;
        size_t kept;
        int kept_id;  // of the first output point
    } cases[] = {
        {"higher support wins", dense_point(1, 0.2, 0.2, 0.2, 3), dense_point(2, 0.7, 0.7, 0.7, 5), false, false, 1, 2},
        {"first kept on a tie", dense_point(1, 0.2, 0.2, 0.2, 5), dense_point(2, 0.7, 0.7, 0.7, 5), false, false, 1, 1},
        {"target beats support", dense_point(1, 0.2, 0.2, 0.2, 1), dense_point(2, 0.7, 0.7, 0.7, 900), true, false, 1,
         1},
        // Both voxels' hash keys are 2897364570; they are still two voxels.
        {"equal hash keys", dense_point(1, 56.5, 23.5, 13.5, 1), dense_point(2, 22.5, 17.5, 45.5, 9), false, false, 2,
         1},
        {"negative indices", dense_point(1, -0.5, 0.5, 0.5, 1), dense_point(2, 0.5, 0.5, 0.5, 1), false, false, 2, 1},
    };
    MeshOptions options;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<dpoint_t> dense = {c.a, c.b};
        const auto out = voxel_merge(mesh_points(dense, {c.target_a, c.target_b}), {0, 0, 0}, options, 1.0);
        ASSERT_EQ(out.size(), c.kept);
        EXPECT_EQ(out[0].id, c.kept_id);
    }
}

TEST(MergePoints, GrowsTheVoxelUntilTheTargetIsMet)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> xy(0, 10), z(0, 0.3);
    std::vector<dpoint_t> dense;
    for (int k = 0; k < 20000; ++k) dense.push_back(dense_point(k + 1, xy(rng), xy(rng), z(rng), 1 + k % 3));
    const auto points = mesh_points(dense, std::vector<bool>(dense.size(), true));
    MeshOptions options;
    options.max_points = 15000;
    const double spacing = planar_spacing(points, projection_axes(points));
    EXPECT_NEAR(spacing, 10 / std::sqrt(20000.0), 1e-3);

    double cell = -1;
    std::vector<double> tried;
    const auto out = merge_points(points, options, spacing, &cell, &tried);
    ASSERT_GE(tried.size(), 2u);
    EXPECT_LE(tried.size(), 7u);  // the first grid and at most six retries
    EXPECT_DOUBLE_EQ(tried.front(), spacing * 0.55);
    for (size_t k = 1; k < tried.size(); ++k) EXPECT_GE(tried[k], tried[k - 1] * 1.1 * (1 - 1e-12));
    EXPECT_EQ(cell, tried.back());
    EXPECT_TRUE(out.size() <= 15000u || tried.size() == 7u);
    EXPECT_LT(out.size(), 20000u);

    // A merge factor under the floor counts as 0.05; six retries at most even
    // when the target cannot be met.
    options.merge_factor = 0.001;
    options.max_points = 1;
    const std::vector<dpoint_t> far = {dense_point(1, 0, 0, 0, 1), dense_point(2, 1e6, 0, 0, 1)};
    EXPECT_EQ(merge_points(mesh_points(far, {true, true}), options, 1.0, &cell, &tried).size(), 2u);
    EXPECT_DOUBLE_EQ(tried.front(), 0.05);
    EXPECT_EQ(tried.size(), 7u);
    EXPECT_EQ(merge_points(points, options, spacing, &cell, &tried).size(), 1u);

    // One point per occupied voxel, also when the voxel table grows from its
    // smallest size.
    for (double edge : {0.02, 0.3}) {
        SCOPED_TRACE(edge);
        std::set<std::array<long long, 3>> occupied;
        for (const dpoint_t &d : dense)
            occupied.insert({static_cast<long long>(std::floor(d.x / edge)), static_cast<long long>(std::floor(d.y / edge)),
                             static_cast<long long>(std::floor(d.z / edge))});
        const auto kept = voxel_merge(points, {0, 0, 0}, options, edge);
        std::set<std::array<long long, 3>> seen;
        for (const MeshPoint &p : kept)
            seen.insert({static_cast<long long>(std::floor(p.point->x / edge)),
                         static_cast<long long>(std::floor(p.point->y / edge)),
                         static_cast<long long>(std::floor(p.point->z / edge))});
        EXPECT_EQ(kept.size(), occupied.size());
        EXPECT_EQ(seen, occupied);
    }

    // No thinning: a copy and no cell.
    for (int max_points : {0, -5, 20000}) {
        options.max_points = max_points;
        EXPECT_EQ(merge_points(points, options, spacing, &cell, &tried).size(), points.size());
        EXPECT_EQ(cell, 0);
        EXPECT_TRUE(tried.empty());
    }
    options.max_points = 10;
    EXPECT_TRUE(merge_points({}, options, spacing, &cell).empty());
    EXPECT_EQ(cell, 0);
}

// Every pass's voxels and the points kept must be voxel_merge's at the same
// edge: clouds with many equal coordinates, points on voxel faces, equal
// scores, negative coordinates and a flat wall.
TEST(MergePoints, KeepsWhatVoxelMergeKeepsAtTheLastEdge)
{
    struct Cloud {
        const char *name;
        double step;   // coordinates are multiples of it (0: continuous)
        double wall;   // extent in z (0: all points at one z)
        int max_points;
    } clouds[] = {{"lattice", 0.05, 1.0, 900}, {"continuous", 0, 0.4, 2500}, {"flat wall", 0.01, 0, 400},
                  {"one retry short", 0.02, 0.2, 1}};
    for (const Cloud &c : clouds) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(11);
        std::uniform_real_distribution<double> u(-2, 3);
        auto at = [&](double extent) {
            const double v = u(rng) * extent;
            return c.step > 0 ? std::round(v / c.step) * c.step : v;
        };
        std::vector<dpoint_t> dense;
        std::vector<bool> targets;
        for (int k = 0; k < 5000; ++k) {
            dense.push_back(dense_point(k + 1, at(1), at(0.5), at(c.wall), 1 + static_cast<int>(rng() % 3)));
            targets.push_back(rng() % 4 != 0);
        }
        const auto points = mesh_points(dense, targets);
        MeshOptions options;
        options.max_points = c.max_points;
        const double spacing = planar_spacing(points, projection_axes(points));
        double cell = 0;
        std::vector<double> tried;
        const auto out = merge_points(points, options, spacing, &cell, &tried);

        std::array<double, 3> origin = {1e300, 1e300, 1e300};
        for (const dpoint_t &d : dense)
            origin = {std::min(origin[0], d.x), std::min(origin[1], d.y), std::min(origin[2], d.z)};
        for (size_t k = 0; k + 1 < tried.size(); ++k)
            EXPECT_GT(voxel_merge(points, origin, options, tried[k]).size(), static_cast<size_t>(c.max_points));
        const auto reference = voxel_merge(points, origin, options, cell);
        ASSERT_EQ(out.size(), reference.size());
        for (size_t k = 0; k < out.size(); ++k) ASSERT_EQ(out[k].point, reference[k].point) << k;
    }
}

TEST(ProjectionAxes, FollowsTheSummedTargetNormals)
{
    struct Case {
        const char *name;
        double n[3];
        std::array<int, 3> axes;
    } cases[] = {
        {"x", {-0.9, 0.3, 0.2}, {1, 2, 0}},
        {"y", {0.1, 0.8, -0.5}, {0, 2, 1}},
        {"z", {0.1, 0.2, -0.9}, {0, 1, 2}},
        {"x on a tie with y", {0.6, 0.6, 0.1}, {1, 2, 0}},
        {"none", {0, 0, 1e-7}, {0, 1, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dpoint_t d = dense_point(1, 0, 0, 0, 1);
        d.nx = c.n[0], d.ny = c.n[1], d.nz = c.n[2];
        dpoint_t off = dense_point(2, 0, 0, 0, 1);  // a non-target point never counts
        off.nx = 0, off.ny = 0, off.nz = 0;
        off.nx = 50;
        const std::vector<dpoint_t> dense = {d, off};
        EXPECT_EQ(projection_axes(mesh_points(dense, {true, false})), c.axes);
    }
    EXPECT_EQ(projection_axes({}), (std::array<int, 3>{0, 1, 2}));
}

TEST(PlanarSpacing, IsTheSideOfTheMeanSquare)
{
    std::vector<dpoint_t> dense;
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 10; ++j) dense.push_back(dense_point(1, i * 10.0 / 9, 3.0, j * 10.0 / 9, 1));
    const auto points = mesh_points(dense, std::vector<bool>(dense.size(), true));
    EXPECT_NEAR(planar_spacing(points, {0, 2, 1}), 1.0, 1e-12);
    EXPECT_EQ(planar_spacing(points, {0, 1, 2}), 0);  // a line in (x, y): no area
    EXPECT_EQ(planar_spacing({}, {0, 1, 2}), 0);
}

}  // namespace
}  // namespace varelto::mvs
