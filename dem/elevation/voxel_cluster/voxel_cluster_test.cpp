#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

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

TEST(VoxelCluster, CasesKeepTheHighestCellOfEachColumn)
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
        // point beside it. Only the top cell's points are kept.
        Case c{"wall under a roof", {}, 0.5f, 2.0f, 4, {0, 0, 0, 2, 2}};
        c.cloud.add(0.1, 0.1, 0.0);
        c.cloud.add(0.1, 0.1, 2.0);
        c.cloud.add(0.1, 0.1, 4.0);
        c.cloud.add(0.1, 0.1, 6.2);
        c.cloud.add(0.3, 0.3, 6.3);
        cases.push_back(c);
    }
    {
        // A cell whose widened box reaches into the next column still
        // belongs to its own column: the point at x 1.9 stays beside a
        // higher point in the column of x 2.1.
        Case c{"box reaching into the next column", {}, 0.5f, 2.0f, 2, {2, 2, 2}};
        c.cloud.add(1.9, 0.1, 0.1);
        c.cloud.add(2.1, 0.1, 3.0);
        c.cloud.add(0.0, 0.0, 0.0);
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
