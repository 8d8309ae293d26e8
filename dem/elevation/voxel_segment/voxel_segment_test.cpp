#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "densestore/testing/densestore_fixture.h"
#include "dem.h"
#include "testing/tagged_cloud.h"

namespace varelto::dem {
namespace {

using Cloud = test::TaggedCloud;

int segment(const Cloud &c, std::vector<int> &labels, float voxel, float radius, std::string *out = nullptr)
{
    labels.assign(c.x.size(), 0);
    testing::internal::CaptureStdout();
    const int g = voxel_segment_point_cloud(c.size(), c.x.data(), c.y.data(), c.z.data(), labels.data(), voxel, radius);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (out) *out = printed;
    return g;
}

TEST(VoxelSegment, SinglePointEmptyCloudAndNoNeighbourhood)
{
    Cloud one;
    one.add(3, 4, 5, 0);
    std::vector<int> labels;
    std::string printed;
    EXPECT_EQ(segment(one, labels, 1.0f, 1.0f, &printed), 2);
    EXPECT_EQ(printed, "npt=1,cell_count=1\nnum_cluster=2\n");
    EXPECT_EQ(labels[0], 1);

    Cloud none;
    EXPECT_EQ(segment(none, labels, 1.0f, 1.0f, &printed), 1);
    EXPECT_EQ(printed, "npt=0,cell_count=0\nnum_cluster=1\n");

    // A radius that reaches no neighbouring voxel, or no voxel size: refused.
    for (float radius : {0.0f, -1.0f}) {
        labels.assign(1, 7);
        testing::internal::CaptureStdout();
        EXPECT_EQ(voxel_segment_point_cloud(1, one.x.data(), one.y.data(), one.z.data(), labels.data(), 1.0f, radius), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(labels[0], 7);
    }
    EXPECT_EQ(voxel_segment_point_cloud(1, one.x.data(), one.y.data(), one.z.data(), labels.data(), 0.0f, 1.0f), 0);
}

// Voxels 1,024 apart along an axis are distinct: two points far apart stay
// in two voxels.
TEST(VoxelSegment, DistantVoxelsKeepTheirOwnKeys)
{
    Cloud c;
    c.add(0, 0, 0, 0);
    c.add(0, 0, 1024.5, 0);
    c.add(0, 1024.5, 0, 0);
    std::vector<int> labels;
    std::string printed;
    EXPECT_EQ(segment(c, labels, 1.0f, 1.0f, &printed), 4);
    EXPECT_EQ(printed, "npt=3,cell_count=3\nnum_cluster=4\n");
    EXPECT_EQ((std::vector<int>(labels.begin(), labels.end())), (std::vector<int>{1, 2, 3}));  // ordered by x, y, z
}

// Ground (a gentle slope), a 10 x 10 x 6 m box house with its walls and flat
// roof, and a sphere crown, sampled every 0.2 m with a little noise.
enum Part { kGround, kRoof, kWall, kCrown };

Cloud scene()
{
    Cloud c;
    std::mt19937 rng(116);
    std::uniform_real_distribution<double> jitter(-0.01, 0.01);
    const double s = 0.2;
    const auto ground = [](double a, double b) { return 0.02 * a + 0.01 * b; };
    for (double a = 0; a < 40; a += s)
        for (double b = 0; b < 30; b += s) {
            const bool house = a > 10.5 && a < 20.5 && b > 10.5 && b < 20.5;
            if (house)
                c.add(a, b, 7 + jitter(rng), kRoof);
            else
                c.add(a, b, ground(a, b) + jitter(rng), kGround);
        }
    // Walls in the middle of a voxel column.
    for (double t = 10.5; t < 20.5; t += s)
        for (double h = 0.8; h < 6.6; h += s) {
            c.add(t, 10.5 + jitter(rng), h, kWall);
            c.add(t, 20.5 + jitter(rng), h, kWall);
            c.add(10.5 + jitter(rng), t, h, kWall);
            c.add(20.5 + jitter(rng), t, h, kWall);
        }
    const double cx = 30, cy = 15, cz = 7, r = 3;
    for (double th = 0; th < M_PI; th += s / r)
        for (double ph = 0; ph < 2 * M_PI; ph += s / (r * std::sin(th) + 0.05))
            c.add(cx + r * std::sin(th) * std::cos(ph), cy + r * std::sin(th) * std::sin(ph), cz + r * std::cos(th),
                  kCrown);
    return c;
}

TEST(VoxelSegment, HouseGroundAndCrown)
{
    const Cloud c = scene();
    std::vector<int> labels;
    std::string printed;
    const int g = segment(c, labels, 1.0f, 1.0f, &printed);
    EXPECT_EQ(printed.rfind("npt=" + std::to_string(c.size()) + ",cell_count=", 0), 0u) << printed;
    EXPECT_NE(printed.find("\nnum_cluster=" + std::to_string(g) + "\n"), std::string::npos) << printed;

    int wall_negative = 0, walls = 0, flat_negative = 0, flat = 0;
    for (size_t i = 0; i < labels.size(); ++i) {
        EXPECT_NE(labels[i], 0);
        EXPECT_LT(std::abs(labels[i]), g);
        // Wall points away from the roof's and the ground's edges.
        if (c.part[i] == kWall && c.z[i] > 1.5 && c.z[i] < 6) {
            ++walls;
            wall_negative += labels[i] < 0;
        }
        if (c.part[i] == kGround || c.part[i] == kRoof) {
            ++flat;
            flat_negative += labels[i] < 0;
        }
    }
    std::printf("segments %d; wall points negative %d of %d; roof and ground negative %d of %d\n", g - 1, wall_negative,
                walls, flat_negative, flat);
    EXPECT_GT(wall_negative, 0.95 * walls);
    EXPECT_LT(flat_negative, 0.01 * flat);

    // Segments join voxels that chose each other and are numbered around
    // one voxel at a time: small pieces, never mixing roof or crown with ground.
    std::map<int, std::set<int>> parts_of;
    for (size_t i = 0; i < labels.size(); ++i) parts_of[labels[i]].insert(c.part[i]);
    int mixed_roof = 0, mixed_crown = 0;
    for (auto &[label, parts] : parts_of) {
        mixed_roof += parts.count(kGround) && parts.count(kRoof);
        mixed_crown += parts.count(kGround) && parts.count(kCrown);
    }
    EXPECT_EQ(mixed_roof, 0);
    EXPECT_EQ(mixed_crown, 0);
}

// How pure the segments of block-small's surface sample are against its
// kinds (terrain, building, crown, trunk), on a 60 m square.
TEST(VoxelSegment, PurityOnBlockSmall)
{
    const truth::Block *b = varelto::test::small_block();
    VARELTO_REQUIRE(b, "shared data set 'block-small' is absent");
    Cloud c;
    for (const truth::Point &p : b->points)
        if (std::fabs(p.x - b->origin[0]) < 30 && std::fabs(p.y - b->origin[1]) < 30) c.add(p.x, p.y, p.z, p.kind);
    ASSERT_GT(c.size(), 1000);
    std::vector<int> labels;
    const int g = segment(c, labels, 1.0f, 1.0f);
    std::map<int, std::map<int, int>> kinds;  // segment -> kind -> count
    for (size_t i = 0; i < labels.size(); ++i) ++kinds[std::abs(labels[i])][c.part[i]];
    int pure = 0;
    for (auto &[seg, count] : kinds) {
        int best = 0;
        for (auto &[kind, n] : count) best = std::max(best, n);
        pure += best;
    }
    const double purity = pure / double(c.size());
    std::printf("block-small: %d points, %d segments, purity %.4f\n", c.size(), g - 1, purity);
    EXPECT_GT(purity, 0.9);
}

}  // namespace
}  // namespace varelto::dem
