#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "elevation/gridding/gridding.h"
#include "voxel_cluster.h"

namespace varelto::dem {
namespace {

struct ClusterCloud {
    std::vector<double> x, y, z;
    void add(double a, double b, double c)
    {
        x.push_back(a);
        y.push_back(b);
        z.push_back(c);
    }
    std::vector<int> cluster(float voxel, float cell, int *cells = nullptr) const
    {
        std::vector<int> labels(x.size(), -7);
        const int n = voxel_cluster_point_cloud(static_cast<int>(x.size()), x.data(), y.data(), z.data(),
                                                labels.data(), voxel, cell);
        if (cells) *cells = n;
        return labels;
    }
};

struct Case {
    std::string name;
    ClusterCloud cloud;
    float voxel, cell;
    int cells;
    std::vector<int> labels;
};

TEST(VoxelCluster, CasesKeepTheTopSurface)
{
    std::vector<Case> cases;
    {
        Case c{"single point", {}, 0.5f, 2.0f, 1, {2}};
        c.cloud.add(3, 4, 5);
        cases.push_back(c);
    }
    {
        // Same column, one cell apart in height: only the upper point stays.
        Case c{"two heights in one column", {}, 0.5f, 2.0f, 2, {0, 2}};
        c.cloud.add(0.1, 0.1, 0.1);
        c.cloud.add(0.2, 0.2, 2.1);
        cases.push_back(c);
    }
    {
        // Two columns side by side: both stay.
        Case c{"two columns", {}, 0.5f, 2.0f, 2, {2, 2}};
        c.cloud.add(0.1, 0.1, 0.1);
        c.cloud.add(2.3, 0.1, 0.1);
        cases.push_back(c);
    }
    {
        // A wall: points from the ground to the roof in one column, a roof
        // point beside it. Only the roof's points are kept.
        Case c{"wall under a roof", {}, 0.5f, 2.0f, 4, {0, 0, 0, 2, 2}};
        c.cloud.add(0.1, 0.1, 0.0);
        c.cloud.add(0.1, 0.1, 2.0);
        c.cloud.add(0.1, 0.1, 4.0);
        c.cloud.add(0.1, 0.1, 6.2);
        c.cloud.add(0.3, 0.3, 6.3);
        cases.push_back(c);
    }
    {
        // A point 0.2 m beside one 2.9 m higher lies under the surface (the
        // foot of a wall), whichever cell column it falls in; the lone point
        // 2.1 m away stays.
        Case c{"foot of a wall in the next column", {}, 0.5f, 2.0f, 2, {0, 2, 2}};
        c.cloud.add(1.9, 0.1, 0.1);
        c.cloud.add(2.1, 0.1, 3.0);
        c.cloud.add(0.0, 0.0, 0.0);
        cases.push_back(c);
    }
    {
        // Ground 1.4 m beside a roof in the same cell column keeps its
        // points.
        Case c{"ground beside a roof in its column", {}, 0.5f, 2.0f, 2, {2, 2, 2}};
        c.cloud.add(0.1, 0.1, 6.0);
        c.cloud.add(0.4, 0.1, 6.0);
        c.cloud.add(1.8, 0.1, 0.0);
        cases.push_back(c);
    }
    for (const Case &c : cases) {
        int cells = 0;
        EXPECT_EQ(c.cloud.cluster(c.voxel, c.cell, &cells), c.labels) << c.name;
        EXPECT_EQ(cells, c.cells) << c.name;
    }
}

TEST(VoxelCluster, NoPointsLeavesTheLabels)
{
    int labels[2] = {5, 6};
    double v = 0;
    EXPECT_EQ(voxel_cluster_point_cloud(0, &v, &v, &v, labels, 1.0f, 4.0f), 0);
    EXPECT_EQ(voxel_cluster_point_cloud(-3, &v, &v, &v, labels, 1.0f, 4.0f), 0);
    EXPECT_EQ(labels[0], 5);
    EXPECT_EQ(labels[1], 6);
}

// A sloping field with a house (walls sampled from the ground to the flat
// roof) and a tree crown (a sphere sampled all round, ground under it), at
// the sizes of a level-2 product (voxel 1.38 m, cell 5.54 m) and a 0.35 m
// point spacing. The cell grid starts at a lone far point, so moving the
// scene moves it against the grid: however the grid falls, the same points
// are kept, the ground beside the house and the tree keeps its height, and
// roof and crown keep theirs.
TEST(VoxelCluster, TopSurfaceWhereverTheGridFalls)
{
    const double base = 0.346, voxel = 4 * base, cell = 16 * base;
    const double hx0 = 14, hx1 = 24, hy0 = 16, hy1 = 24, roof = 8;  // house footprint and roof height
    const double tx = 31, ty = 9, tr = 3, tz = 7;                    // crown centre and radius
    const auto ground = [](double x, double y) { return 0.1 * x + 0.02 * y; };
    const auto out_of_house = [&](double x, double y) {
        return std::hypot(std::max({hx0 - x, 0.0, x - hx1}), std::max({hy0 - y, 0.0, y - hy1}));
    };
    const auto in_house = [&](double x, double y) { return std::min({x - hx0, hx1 - x, y - hy0, hy1 - y}); };
    const auto top = [&](double x, double y) {
        if (in_house(x, y) >= 0) return roof;
        const double d = std::hypot(x - tx, y - ty);
        return d < tr ? tz + std::sqrt(tr * tr - d * d) : ground(x, y);
    };

    std::mt19937 rng(68);
    std::uniform_real_distribution<double> jitter(-0.1, 0.1), turn(0, 2 * M_PI), u(-1, 1);
    const double step = 0.35;
    std::vector<std::array<double, 3>> scene;
    for (double x = 0; x <= 40; x += step)
        for (double y = 0; y <= 32; y += step) {
            const double px = x + jitter(rng), py = y + jitter(rng);
            scene.push_back({px, py, in_house(px, py) >= 0 ? roof : ground(px, py)});
        }
    const int walls_from = static_cast<int>(scene.size());
    for (double s = 0; s < 36; s += step) {  // around the footprint
        const double x = s < 10 ? hx0 + s : s < 18 ? hx1 : s < 28 ? hx1 - (s - 18) : hx0;
        const double y = s < 10 ? hy0 : s < 18 ? hy0 + (s - 10) : s < 28 ? hy1 : hy1 - (s - 28);
        for (double z = ground(x, y) + step; z < roof; z += step) scene.push_back({x, y, z + jitter(rng)});
    }
    const int crown_from = static_cast<int>(scene.size());
    for (int k = 0; k < 900; ++k) {  // uniform on the sphere
        const double c = u(rng), a = turn(rng), r = std::sqrt(1 - c * c);
        scene.push_back({tx + tr * r * std::cos(a), ty + tr * r * std::sin(a), tz + tr * c});
    }

    std::vector<int> first;
    for (const std::array<double, 3> shift :
         {std::array<double, 3>{0, 0, 0}, {cell / 2, 0, 0}, {0, cell / 2, cell / 2}, {cell / 3, cell / 4, cell / 5}}) {
        ClusterCloud cloud;
        cloud.add(-20, -20, -5);
        for (const auto &p : scene) cloud.add(p[0] + shift[0], p[1] + shift[1], p[2] + shift[2]);
        const std::vector<int> all = cloud.cluster(static_cast<float>(voxel), static_cast<float>(cell));
        const std::vector<int> labels(all.begin() + 1, all.end());
        const std::string where = "scene moved by (" + std::to_string(shift[0]) + ", " + std::to_string(shift[1]) +
                                  ", " + std::to_string(shift[2]) + ")";

        int ground_lost = 0, walls_kept = 0, underside_kept = 0;
        for (size_t i = 0; i < scene.size(); ++i) {
            const auto &p = scene[i];
            const double crown_gap = std::hypot(p[0] - tx, p[1] - ty) - tr;
            const bool kept = labels[i] == 2;
            if (static_cast<int>(i) < walls_from) {
                if (in_house(p[0], p[1]) < 0 && out_of_house(p[0], p[1]) >= 1.5 && crown_gap >= 1.5)
                    ground_lost += !kept;
                if (crown_gap <= -1) underside_kept += kept;  // ground under the crown
            } else if (static_cast<int>(i) < crown_from) {
                walls_kept += kept && p[2] < roof - 1.5;
            } else {
                underside_kept += kept && p[2] < tz - 1;
            }
        }
        EXPECT_EQ(ground_lost, 0) << where;
        EXPECT_EQ(walls_kept, 0) << where;
        EXPECT_EQ(underside_kept, 0) << where;
        if (first.empty())
            first = labels;
        else
            EXPECT_EQ(labels, first) << where;

        // The DSM gridded from the kept points as the products grid them.
        std::vector<double> x, y, z;
        for (size_t i = 0; i < scene.size(); ++i)
            if (labels[i] > 0) {
                x.push_back(scene[i][0]);
                y.push_back(scene[i][1]);
                z.push_back(scene[i][2]);
            }
        dsm_tile_t tile{};
        tile.cell = base;
        tile.nx = static_cast<int>(40 / base);
        tile.ny = static_cast<int>(32 / base);
        std::vector<float> h(static_cast<size_t>(tile.nx) * tile.ny);
        grid_points(x.data(), y.data(), z.data(), nullptr, static_cast<int>(x.size()), 1,
                    GridParams{16 * base, 64 * base, 16, 4, 2.0, -32768.0}, tile, h.data());
        double ground_worst = 0, roof_worst = 0, crown_worst = 0;
        for (int j = 0; j < tile.ny; ++j)
            for (int i = 0; i < tile.nx; ++i) {
                const double cx = (i + 0.5) * base, cy = (j + 0.5) * base;
                const double err = std::fabs(h[static_cast<size_t>(i) + static_cast<size_t>(j) * tile.nx] -
                                             top(cx, cy));
                const double crown_gap = std::hypot(cx - tx, cy - ty) - tr;
                if (in_house(cx, cy) >= 1)
                    roof_worst = std::max(roof_worst, err);
                else if (crown_gap <= -1)
                    crown_worst = std::max(crown_worst, err);
                else if (in_house(cx, cy) < 0 && out_of_house(cx, cy) >= 1.5 && crown_gap >= 1.5 && cx > 1 &&
                         cy > 1 && cx < 39 && cy < 31)
                    ground_worst = std::max(ground_worst, err);
            }
        std::printf("%s: worst ground %.3f m, roof %.3f m, crown %.3f m\n", where.c_str(), ground_worst, roof_worst,
                    crown_worst);
        EXPECT_LE(ground_worst, 0.05) << where;
        EXPECT_LE(roof_worst, 0.05) << where;
        EXPECT_LE(crown_worst, 0.3) << where;
    }
}

// A cell ratio whose slot cube passes the cap goes through the hashed cells:
// the labels are those of the cube.
TEST(VoxelCluster, HashedCellsLabelLikeTheCube)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0, 1);
    ClusterCloud cloud;
    for (int i = 0; i < 20000; ++i) {
        const double x = 40 * u(rng), y = 40 * u(rng);
        const bool roof = x > 10 && x < 20 && y > 10 && y < 20;
        cloud.add(x, y, roof ? (u(rng) < 0.5 ? 8 * u(rng) : 8.0) : 0.05 * u(rng));
    }
    std::vector<int> cube(20000), hashed(20000);
    const int n_cube = voxel_cluster(20000, cloud.x.data(), cloud.y.data(), cloud.z.data(), cube.data(), 0.5f, 2.0f,
                                     kSlotCap);
    const int n_hash = voxel_cluster(20000, cloud.x.data(), cloud.y.data(), cloud.z.data(), hashed.data(), 0.5f,
                                     2.0f, 0);
    EXPECT_EQ(n_cube, n_hash);
    EXPECT_EQ(cube, hashed);
    int walls = 0;
    for (size_t i = 0; i < cube.size(); ++i) walls += cloud.z[i] > 0.1 && cloud.z[i] < 6 && cube[i] == 2;
    EXPECT_EQ(walls, 0);
    // Extent 40 over a cell of 0.1 makes n^3 = 64.5 M slots, above the cap:
    // the public entry takes the hashed road without failing.
    const std::vector<int> fine = cloud.cluster(0.025f, 0.1f);
    EXPECT_GT(std::count(fine.begin(), fine.end(), 2), 100);
}

}  // namespace
}  // namespace varelto::dem
