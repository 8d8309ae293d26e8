#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "dem.h"
#include "elevation/cloth/csf.h"
#include "test_support.h"
#include "testing/tagged_cloud.h"
#include "testing/truth_terrain.h"

namespace varelto::dem {
namespace {

namespace fs = std::filesystem;

int spring_count(Cloth &c)
{
    size_t ends = 0;
    for (int i = 0; i < c.getSize(); ++i) ends += c.getParticle1d(i).neighbours.size();
    return static_cast<int>(ends / 2);
}

// Index (x + y numX) of every neighbour of particle (x, y), in spring order.
std::vector<int> neighbour_indices(Cloth &c, int x, int y)
{
    std::vector<int> out;
    for (Particle *n : c.getParticle(x, y).neighbours) out.push_back(n->gridX + n->gridY * c.numX);
    return out;
}

Cloth flat_cloth(int nx, int ny)
{
    return Cloth(Vec3(0, 0, 0), nx, ny, 1.0, 1.0, 0.3, 9999, 3, 0.65);
}

TEST(ClothModel, SpringsAndTheirOrder)
{
    struct Case {
        int nx, ny, springs;
        std::vector<int> first;  // neighbours of particle (0, 0)
    };
    const Case cases[] = {
        {1, 1, 0, {}},
        {2, 1, 1, {1}},
        {2, 2, 6, {1, 2, 3}},
        // Width 2: no bending springs along the rows; 3 rows: one column bending spring.
        {2, 3, 13, {1, 2, 3, 4}},
        {3, 3, 28, {1, 3, 4, 2, 6, 8}},
    };
    for (const Case &k : cases) {
        Cloth c = flat_cloth(k.nx, k.ny);
        SCOPED_TRACE(std::to_string(k.nx) + "x" + std::to_string(k.ny));
        EXPECT_EQ(spring_count(c), k.springs);
        EXPECT_EQ(neighbour_indices(c, 0, 0), k.first);
        EXPECT_EQ(c.getParticle(k.nx - 1, k.ny - 1).pos.x, k.nx - 1.0);
        EXPECT_EQ(c.getParticle(k.nx - 1, k.ny - 1).pos.z, k.ny - 1.0);
    }
    // The shear spring between (1, 0) and (0, 1) comes after (0, 0)'s own.
    Cloth c = flat_cloth(2, 2);
    EXPECT_EQ(neighbour_indices(c, 1, 0), (std::vector<int>{0, 2, 3}));
}

csf::PointCloud cloud(std::initializer_list<csf::Point> pts)
{
    csf::PointCloud pc;
    for (const csf::Point &p : pts) pc.push_back(p);
    return pc;
}

TEST(ClothModel, TerrainUnderParticles)
{
    {
        // Two points at the same distance from particle (2, 1): the first stays.
        Cloth c = flat_cloth(5, 5);
        Rasterization::RasterTerrian(c, cloud({{1.6, 5, 1}, {2.4, 6, 1}}), c.getHeightvals());
        EXPECT_EQ(c.heightvals[2 + 5], 5);
    }
    {
        // An empty cell looks along its row towards the last column first,
        // even with a height right next to it in its column.
        Cloth c = flat_cloth(5, 5);
        Rasterization::RasterTerrian(c, cloud({{3, 9, 0}, {0, 4, 1}}), c.getHeightvals());
        EXPECT_EQ(c.heightvals[0], 9);
        EXPECT_EQ(c.heightvals[4], 9);  // then towards column 0
        EXPECT_EQ(c.heightvals[0 + 2 * 5], 4);  // then towards row 0
    }
    {
        // The corners of a cloth with a margin of two find nothing along
        // their row or column and take the first height the springs reach.
        Cloth c = flat_cloth(5, 5);
        Rasterization::RasterTerrian(c, cloud({{2, 3, 2}, {3, 8, 3}}), c.getHeightvals());
        EXPECT_EQ(c.heightvals[0], 3);
        EXPECT_EQ(c.heightvals[4 + 4 * 5], 8);
        for (int i = 0; i < c.getSize(); ++i) EXPECT_FALSE(c.getParticle1d(i).visited);
    }
    {
        // Points beyond a cloth smaller than the cloud are left out.
        Cloth c = flat_cloth(2, 2);
        Rasterization::RasterTerrian(c, cloud({{5, 1, 0}, {0, 2, 7}, {-3, 4, 0}, {1, 6, 1}}), c.getHeightvals());
        EXPECT_EQ(c.heightvals, (std::vector<double>(4, 6)));
    }
    {
        Cloth c = flat_cloth(3, 3);
        csf::PointCloud empty;
        csf::Point lo{1, 1, 1}, hi{1, 1, 1};
        empty.computeBoundingBox(lo, hi);
        EXPECT_EQ(lo.x + lo.y + lo.z + hi.x + hi.y + hi.z, 0);
        Rasterization::RasterTerrian(c, empty, c.getHeightvals());
        EXPECT_EQ(c.heightvals, std::vector<double>(9, kNoHeight));
    }
}

TEST(ClothModel, SpringFactorsByRigidness)
{
    struct Case {
        int rigidness;
        double single, both;
    };
    for (const Case &k : {Case{0, 0, 0}, Case{-2, 0, 0}, Case{3, 0.657, 0.468}, Case{14, 0.99322, 0.5},
                          Case{15, 1.0, 0.5}, Case{40, 1.0, 0.5}}) {
        SCOPED_TRACE(k.rigidness);
        Cloth one = flat_cloth(2, 1);
        one.getParticle(1, 0).pos.y = 1;
        one.getParticle(1, 0).makeUnmovable();
        one.getParticle(0, 0).satisfyConstraintSelf(k.rigidness);
        EXPECT_DOUBLE_EQ(one.getParticle(0, 0).pos.y, k.single);

        Cloth both = flat_cloth(2, 1);
        both.getParticle(1, 0).pos.y = 1;
        both.getParticle(0, 0).satisfyConstraintSelf(k.rigidness);
        EXPECT_DOUBLE_EQ(both.getParticle(0, 0).pos.y, k.both);
        EXPECT_DOUBLE_EQ(both.getParticle(1, 0).pos.y, 1 - k.both);
        EXPECT_EQ(both.getParticle(1, 0).pos.x, 1);  // only heights move
    }
}

// A 12 x 12 cloth, fixed at height 0 except a patch of `n` movable particles
// hanging 1 above flat terrain.
int movable_after_filter(int n)
{
    Cloth c = flat_cloth(12, 12);
    c.heightvals.assign(144, 0.0);
    for (int i = 0; i < 144; ++i) c.getParticle1d(i).makeUnmovable();
    for (int k = 0; k < n; ++k) {
        Particle &p = c.getParticle(1 + k % 10, 1 + k / 10);
        p.movable = true;
        p.pos.y = 1;
    }
    c.movableFilter();
    int movable = 0;
    for (int i = 0; i < 144; ++i) movable += c.getParticle1d(i).isMovable();
    return movable;
}

TEST(ClothModel, OnlyPatchesOfMoreThanFiftyAreSnapped)
{
    EXPECT_EQ(movable_after_filter(50), 50);
    EXPECT_EQ(movable_after_filter(51), 0);

    // A step in the terrain of 0.3 or more stops the spreading.
    Cloth c = flat_cloth(12, 12);
    c.heightvals.assign(144, 0.0);
    for (int i = 0; i < 144; ++i) c.getParticle1d(i).makeUnmovable();
    for (int y = 1; y < 11; ++y)
        for (int x = 1; x < 11; ++x) {
            c.getParticle(x, y).movable = true;
            c.getParticle(x, y).pos.y = 2;
            if (x >= 4 && x <= 7 && y >= 4 && y <= 7) c.heightvals[static_cast<size_t>(x + 12 * y)] = 1.0;
        }
    c.movableFilter();
    EXPECT_TRUE(c.getParticle(5, 5).isMovable());
    EXPECT_EQ(c.getParticle(5, 5).pos.y, 2);
    EXPECT_FALSE(c.getParticle(2, 2).isMovable());
    EXPECT_EQ(c.getParticle(2, 2).pos.y, 0);
}

TEST(ClothModel, GroundIsStrictlyWithinTheDistance)
{
    Cloth c = flat_cloth(4, 4);
    const csf::PointCloud pc = cloud({{1.5, 0.5, 1.5}, {1.5, -0.5, 1.5}, {1.2, 0.49, 1.7}, {0.3, -0.4999, 2.2}});
    std::vector<int> ground{99}, off{98};
    c2cdist(0.5).calCloud2CloudDist(c, pc, ground, off);
    EXPECT_EQ(ground, (std::vector<int>{2, 3}));
    EXPECT_EQ(off, (std::vector<int>{0, 1}));
}

TEST(ClothFilter, EmptyCloudFallsForEveryStep)
{
    for (int steps : {1, 7}) {
        CSF csf;
        csf.maxSteps = steps;
        testing::internal::CaptureStdout();
        const std::vector<double> nodes = csf.do_cloth_export();
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "[0] Configuring terrain...\n[0] Configuring cloth...\n[0]  - width: 4 height: 4\n"
                  "[0] Rasterizing...\n[0] Simulating...\n[0]  - post handle...\n");
        ASSERT_EQ(nodes.size(), 48u);
        // Free fall from 0.05 above the (empty) box; the height is reported negated.
        const double g = -0.2 * std::pow(0.65, 4);
        double y = 0.05, v = 0;
        for (int k = 0; k < steps; ++k) {
            v = 0.99 * v + g;
            y += v;
        }
        for (size_t i = 0; i < 16; ++i) EXPECT_NEAR(nodes[3 * i + 2], -y, 1e-12);
        EXPECT_EQ(nodes[0], -2.0);
        EXPECT_EQ(nodes[3 * 15 + 1], 1.0);
    }
}

TEST(ClothFilter, PointCloudOverloads)
{
    CSF csf(3);
    const double cols[] = {1, 2, 10, 20, 100, 200};  // x x y y z z
    csf.setPointCloud(cols, 2);
    csf.setPointCloud(cols, 2);
    ASSERT_EQ(csf.points.size(), 4u);
    EXPECT_EQ(csf.points[3].x, 2);
    EXPECT_EQ(csf.points[3].y, -200);
    EXPECT_EQ(csf.points[3].z, 20);

    csf.setPointCloud(std::vector<std::array<float, 3>>{{1, 2, 3}});
    ASSERT_EQ(csf.points.size(), 1u);
    EXPECT_EQ(csf.points[0].y, -3);
    EXPECT_EQ(csf.points[0].z, 2);

    const double x[] = {1}, y[] = {2}, z[] = {3};
    csf.setPointCloud(1, x, y, z, true);
    EXPECT_EQ(csf.points[0].y, 3);
    csf.setPointCloud(std::vector<csf::Point>{{4, 5, 6}, {7, 8, 9}});
    ASSERT_EQ(csf.points.size(), 2u);
    EXPECT_EQ(csf.points[1].y, -9);
    EXPECT_EQ(csf.points[1].z, 8);
}

struct TempCwd {
    fs::path dir, old;
    TempCwd()
    {
        old = fs::current_path();
        dir = fs::temp_directory_path() / ("cloth_test_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        fs::current_path(dir);
    }
    ~TempCwd()
    {
        fs::current_path(old);
        fs::remove_all(dir);
    }
};

std::string slurp(const fs::path &p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(ClothFilter, TextFilesInTheCLocale)
{
    TempCwd cwd;
    // A locale with decimal commas, as a GUI may set, must not leak in.
    const std::string before = std::setlocale(LC_NUMERIC, nullptr);
    const bool comma = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");

    {
        std::ofstream in("in.txt");
        in << "1.5 2.25 -3\n"
           << "4 5.5\n"     // the missing word is the previous line's
           << "abc 7 8e1\n"  // not a number: 0
           << std::string(600, '9') << "\n"
           << "9 9 9\n";
    }
    CSF csf;
    csf.readPointsFromFile("in.txt");
    ASSERT_EQ(csf.points.size(), 3u);
    EXPECT_EQ(csf.points[0].x, 1.5);
    EXPECT_EQ(csf.points[0].y, 3);  // internal y is the negated height
    EXPECT_EQ(csf.points[0].z, 2.25);
    EXPECT_EQ(csf.points[1].y, 3);
    EXPECT_EQ(csf.points[1].z, 5.5);
    EXPECT_EQ(csf.points[2].x, 0);
    EXPECT_EQ(csf.points[2].y, -80);

    const auto files = [&] { return std::distance(fs::directory_iterator(cwd.dir), fs::directory_iterator()); };
    const auto before_save = files();
    csf.savePoints({2, 0}, "");
    EXPECT_EQ(files(), before_save);
    csf.savePoints({2, 0}, "out.txt");
    EXPECT_EQ(slurp("out.txt"), "0.00000000\t7.00000000\t80.00000000\n1.50000000\t2.25000000\t-3.00000000\n");

    std::vector<int> ground, off;
    csf.maxSteps = 3;
    testing::internal::CaptureStdout();
    csf.do_filtering(ground, off, true);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ground.size() + off.size(), 3u);
    EXPECT_TRUE(fs::exists("cloth_nodes.txt"));
    csf::PointCloud back;
    read_xyz("cloth_nodes.txt", back);
    ASSERT_GT(back.size(), 16u);
    EXPECT_EQ(back[0].x, -2);  // origin: least x minus two spacings
    EXPECT_EQ(back[0].z, 0.25);  // least caller y minus two spacings

    std::setlocale(LC_NUMERIC, before.c_str());
    if (!comma) GTEST_LOG_(INFO) << "no decimal-comma locale installed: the C locale was the only one tried";
}

TEST(ClothFilter, EntryRefusesWhatCannotBeBuilt)
{
    const double v[3] = {0, 1, 2};
    int labels[3] = {7, 7, 7};
    EXPECT_EQ(csf_filter_dsm(3, v, v, v, labels, 0.0f, false), 0);
    EXPECT_EQ(csf_filter_dsm(3, v, v, v, labels, NAN, false), 0);
    const double far[3] = {0, 1e7, 2e7};
    EXPECT_EQ(csf_filter_dsm(3, far, far, v, labels, 0.01f, false), 0);
    EXPECT_EQ(labels[0], 7);
    EXPECT_EQ(csf_filter_dsm(0, nullptr, nullptr, nullptr, nullptr, 1.0f, false), 1);
}

// Ground, a 10 x 10 x 6.5 m box house with wall points, and a crown (a
// sphere of radius 3, centre 5 m up). Parts: 0 ground, 1 roof 1 m or more
// from its edge, 2 wall, 3 crown top (within 1.5 m of its axis), 4 crown
// underside, 5 crown flanks, 6 roof rim, 7 ground under the crown (hollow
// scene only).
using Scene = test::TaggedCloud;

// The crown as an even sample of a hollow sphere over ground that goes on
// beneath it.
Scene synthetic_scene(double step, bool hollow = false)
{
    Scene s;
    const auto ground_h = [](double a, double b) { return 0.02 * a + 0.01 * b; };
    const auto in_house = [](double a, double b) { return a >= 10 && a <= 20 && b >= 10 && b <= 20; };
    for (double a = -20; a <= 60; a += step)
        for (double b = -15; b <= 45; b += step) {
            if (in_house(a, b))
                s.add(a, b, 6.5, a >= 11 && a <= 19 && b >= 11 && b <= 19 ? 1 : 6);
            else if ((a - 30) * (a - 30) + (b - 15) * (b - 15) < 9 && !hollow)
                continue;  // hidden under the crown
            else if ((a - 30) * (a - 30) + (b - 15) * (b - 15) < 9)
                s.add(a, b, ground_h(a, b), 7);
            else
                s.add(a, b, ground_h(a, b), 0);
        }
    for (double t = 10; t <= 20; t += step)
        for (double h = 0.5; h < 6.5; h += step) {
            s.add(t, 10, h, 2);
            s.add(t, 20, h, 2);
            s.add(10, t, h, 2);
            s.add(20, t, h, 2);
        }
    const double cx = 30, cy = 15, cz = 5, r = 3;
    if (hollow) {
        for (double th = step / (2 * r); th < M_PI; th += step / r)
            for (double ph = 0; ph < 2 * M_PI; ph += step / (r * std::sin(th))) {
                const double a = cx + r * std::sin(th) * std::cos(ph), b = cy + r * std::sin(th) * std::sin(ph);
                const bool top = th < M_PI / 2 && (a - cx) * (a - cx) + (b - cy) * (b - cy) < 2.25;
                s.add(a, b, cz + r * std::cos(th), top ? 3 : th > 2 * M_PI / 3 ? 4 : 5);
            }
        return s;
    }
    // The crown as a surface sample sees it: its top on the scene's grid,
    // its flanks and underside more sparsely.
    for (double a = cx - r; a <= cx + r; a += step)
        for (double b = cy - r; b <= cy + r; b += step) {
            const double d2 = (a - cx) * (a - cx) + (b - cy) * (b - cy);
            if (d2 < r * r) s.add(a, b, cz + std::sqrt(r * r - d2), d2 < 2.25 ? 3 : 5);
        }
    for (double th = M_PI / 2; th < M_PI; th += 2 * step / r)
        for (double ph = 0; ph < 2 * M_PI; ph += 2 * step / (r * std::sin(th) + 0.1))
            s.add(cx + r * std::sin(th) * std::cos(ph), cy + r * std::sin(th) * std::sin(ph), cz + r * std::cos(th),
                  th > 2 * M_PI / 3 ? 4 : 5);
    return s;
}

// The gridding's entry at a 0.5 m cloth; empty when it refuses.
std::vector<int> classify(const Scene &s, bool topSurface)
{
    std::vector<int> labels(s.x.size(), -1);
    testing::internal::CaptureStdout();
    const int ok = csf_filter_dsm(s.size(), s.x.data(), s.y.data(), s.z.data(), labels.data(), 0.5f, topSurface);
    testing::internal::GetCapturedStdout();
    return ok == 1 ? labels : std::vector<int>{};
}

TEST(ClothFilter, TopSurfaceDrapesRoofGroundAndCrownTop)
{
    const Scene s = synthetic_scene(0.4);
    const std::vector<int> labels = classify(s, true);
    ASSERT_EQ(labels.size(), s.x.size());
    int counts[8][2] = {};
    for (size_t i = 0; i < labels.size(); ++i) {
        ASSERT_TRUE(labels[i] == 0 || labels[i] == 2);
        ++counts[s.part[i]][labels[i] == 2];
    }
    const auto share = [&](int k) { return counts[k][1] / double(counts[k][0] + counts[k][1]); };
    EXPECT_GT(share(0), 0.97);  // ground beside the house
    EXPECT_GT(share(1), 0.97);  // roof
    EXPECT_GT(share(3), 0.9);   // crown top
    EXPECT_EQ(counts[4][1], 0);  // crown underside
    EXPECT_LT(share(2), 0.2);    // walls only near their top edge
}

// A crown sampled evenly all round, over ground: each particle's terrain is
// the point nearest to it in plan, which over the crown is as often a point
// of its underside or of the ground beneath as one of its top, so the cloth
// falls through the crown and only part of the crown top meets it. Roof,
// ground and underside are labelled as on the sampled crown.
TEST(ClothFilter, TopSurfaceOverAHollowCrown)
{
    const Scene s = synthetic_scene(0.4, true);
    const std::vector<int> labels = classify(s, true);
    ASSERT_EQ(labels.size(), s.x.size());
    int counts[8][2] = {};
    for (size_t i = 0; i < labels.size(); ++i) ++counts[s.part[i]][labels[i] == 2];
    const auto share = [&](int k) { return counts[k][1] / double(counts[k][0] + counts[k][1]); };
    std::printf("hollow crown: top %d of %d on the cloth\n", counts[3][1], counts[3][0] + counts[3][1]);
    EXPECT_GT(share(0), 0.97);
    EXPECT_GT(share(1), 0.97);
    EXPECT_EQ(counts[4][1], 0);
}

TEST(ClothFilter, InvertedCloudFindsTheGround)
{
    const Scene s = synthetic_scene(0.4);
    const std::vector<int> labels = classify(s, false);
    ASSERT_EQ(labels.size(), s.x.size());
    int right = 0;
    for (size_t i = 0; i < labels.size(); ++i) right += (labels[i] == 2) == (s.part[i] == 0);
    EXPECT_GT(right / double(labels.size()), 0.97);
}

// block-small's top surface at 0.4 m, judged against the truth labels.
struct TruthCloud {
    test::TruthTerrain truth;
    std::vector<double> x, y, z;
    std::vector<char> ground;
    bool load()
    {
        if (!truth.load(varelto::test::shared_data_dir() / "block-small")) return false;
        std::vector<double> xyz;
        std::vector<int64_t> px;
        truth.cell_centres(2, xyz, px);
        for (size_t i = 0; i < px.size(); ++i) {
            x.push_back(xyz[3 * i]);
            y.push_back(xyz[3 * i + 1]);
            z.push_back(xyz[3 * i + 2]);
            ground.push_back(!truth.non_ground[static_cast<size_t>(px[i])]);
        }
        return true;
    }
};

TEST(ClothFilter, BlockSmallTopSurface)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    TruthCloud c;
    ASSERT_TRUE(c.load());
    const int n = static_cast<int>(c.x.size());

    CSF csf;
    csf.clothSpacing = 0.5;
    csf.groundDistance = 0.5;
    csf.rigidness = 3;
    csf.setPointCloud(n, c.x.data(), c.y.data(), c.z.data(), false);
    std::vector<int> ground, off;
    testing::internal::CaptureStdout();
    csf.do_filtering(ground, off, false);
    testing::internal::GetCapturedStdout();
    std::vector<char> found(static_cast<size_t>(n), 0);
    for (int i : ground) found[static_cast<size_t>(i)] = 1;
    int right = 0, truth_ground = 0, recalled = 0;
    for (size_t i = 0; i < found.size(); ++i) {
        right += found[i] == c.ground[i];
        truth_ground += c.ground[i];
        recalled += c.ground[i] && found[i];
    }
    const double accuracy = right / double(n), recall = recalled / double(truth_ground);
    std::printf("cloth 0.5 m: accuracy %.4f ground recall %.4f of %d points\n", accuracy, recall, n);
    EXPECT_GE(accuracy, 0.97);
    EXPECT_GE(recall, 0.98);

    // The gridding's entry at four base cells, on the western half.
    std::vector<double> hx, hy, hz;
    std::vector<char> hg;
    const double mid = 0.5 * (c.x.front() + c.x[static_cast<size_t>(c.truth.w / 2 - 1)]);
    for (size_t i = 0; i < c.x.size(); ++i)
        if (c.x[i] < mid) {
            hx.push_back(c.x[i]);
            hy.push_back(c.y[i]);
            hz.push_back(c.z[i]);
            hg.push_back(c.ground[i]);
        }
    const int m = static_cast<int>(hx.size());
    std::vector<int> labels(static_cast<size_t>(m), -1);
    testing::internal::CaptureStdout();
    ASSERT_EQ(csf_filter_dsm(m, hx.data(), hy.data(), hz.data(), labels.data(), 0.4f, false), 1);
    testing::internal::GetCapturedStdout();
    right = 0;
    for (size_t i = 0; i < labels.size(); ++i) right += (labels[i] == 2) == (hg[i] != 0);
    std::printf("csf_filter_dsm 0.4 m: accuracy %.4f of %d points\n", right / double(m), m);
    EXPECT_GE(right / double(m), 0.95);
}

}  // namespace
}  // namespace varelto::dem
