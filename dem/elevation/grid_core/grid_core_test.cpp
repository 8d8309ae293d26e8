/*
 * Checks the point gridding against small grids worked out by hand, against sizes that must be
 * refused, and against GDAL on a shared point set. Apart from the refused sizes, each grid is set
 * up by init, fed with one update per point and finished by a single calculate before its nodes
 * are read. GDAL supplies the minimum, maximum, mean and inverse-distance mean, while the standard
 * deviation is recomputed directly from the points around each node.
 */
#include <gtest/gtest.h>

#include <gdal.h>
#include <gdal_alg.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "densestore/testing/densestore_fixture.h"
#include "dem.h"

namespace varelto::dem {
namespace {

// Ties the node arrays to a scope: init in the constructor, free in the destructor. Cells are
// square, and at(i, j) takes the column along x first and checks no bounds.
struct Grid {
    core_interp_t ip{};
    Grid(double cell, int nx, int ny, double radius, int window)
    {
        EXPECT_EQ(core_interp_init(&ip, cell, cell, nx, ny, radius, 1, 2, 3, 4, window), 1);
    }
    ~Grid() { core_interp_free(&ip); }
    core_interp_cell_t &at(int i, int j) { return ip.nodes[i][j]; }
};

TEST(GridCore, PointsOnNodesAndEmptyNodes)
{
    // Four by three nodes one unit apart; window 0 switches the filling off, so empty nodes stay
    // empty.
    Grid g(1.0, 4, 3, 1.5, 0);
    EXPECT_EQ(g.ip.param[2], 3);
    EXPECT_EQ(g.ip.radius2, 2.25);
    core_interp_update(&g.ip, 1, 1, 7);    // on node (1, 1)
    core_interp_update(&g.ip, 1.5, 1, 9);  // 0.5 from it, later
    // Its column, 40, is greater than nodesX = 4, so the update returns before any walk.
    core_interp_update(&g.ip, 40, 1, 99);  // beyond the far side: ignored
    core_interp_calculate(&g.ip);
    const core_interp_cell_t &c = g.at(1, 1);
    EXPECT_EQ(c.hits, 2u);
    EXPECT_EQ(c.idwZ, 7);  // the height on the node, whatever follows
    EXPECT_EQ(c.weightSum, -1);
    EXPECT_EQ(c.minZ, 7);
    EXPECT_EQ(c.maxZ, 9);
    EXPECT_EQ(c.meanZ, 8);
    // The running mean goes 7, 8 and the squared deviations sum to 2, so the result is sqrt(2 / 2)
    // = 1, the deviation over n and not n - 1.
    EXPECT_DOUBLE_EQ(c.devZ, 1);
    // Node (2, 1): 0.5 from the second point, 1 from the first.
    EXPECT_DOUBLE_EQ(g.at(2, 1).idwZ, (7 / 1.0 + 9 / 0.25) / (1 / 1.0 + 1 / 0.25));
    // Node (3, 0) is beyond the radius of both: all zero.
    const core_interp_cell_t &e = g.at(3, 0);
    // Its squared distances are 5 from (1, 1) and 3.25 from (1.5, 1), both above 2.25.
    EXPECT_EQ(e.hits, 0u);
    EXPECT_EQ(e.hasData, 0);
    EXPECT_EQ(e.minZ + e.maxZ + e.meanZ + e.idwZ + e.devZ, 0);
    EXPECT_EQ(e.windowFilled, 0);

    // A radius shorter than the distance to every node changes nothing.
    Grid far(1.0, 3, 3, 0.2, 3);
    // The nearest nodes lie at a squared distance of 0.5, far above 0.04, so each of the four
    // walks ends at its first node. With no node holding data, the window of 3 has nothing to fill
    // from either.
    core_interp_update(&far.ip, 1.5, 1.5, 5);
    core_interp_calculate(&far.ip);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(far.at(i, j).hits + far.at(i, j).windowFilled, 0u);
}

TEST(GridCore, WindowFillByHand)
{
    // 5 x 5 nodes; points only on (0, 0) = 2, (2, 2) = 6 and (4, 1) = 10, each
    // reaching its own node alone.
    for (int window : {1, 3, 5}) {
        SCOPED_TRACE(window);
        Grid g(1.0, 5, 5, 0.1, window);
        core_interp_update(&g.ip, 0, 0, 2);
        core_interp_update(&g.ip, 2, 2, 6);
        core_interp_update(&g.ip, 4, 1, 10);
        core_interp_calculate(&g.ip);
        // windowFilled is 0 or 1, so its sum counts the filled nodes.
        int filled = 0;
        for (int i = 0; i < 5; ++i)
            for (int j = 0; j < 5; ++j) filled += g.at(i, j).windowFilled;
        if (window == 1) {
            EXPECT_EQ(filled, 0);  // the window is the node itself
            continue;
        }
        if (window == 3) {
            // (1, 1): (0, 0) and (2, 2) at ring 1, weight 1 each.
            EXPECT_DOUBLE_EQ(g.at(1, 1).meanZ, (2 + 6) / 2.0);
            // (3, 1): (2, 2) and (4, 1) at ring 1.
            EXPECT_DOUBLE_EQ(g.at(3, 1).idwZ, (6 + 10) / 2.0);
            // Its neighbours (0, 3), (1, 3) and (1, 4) hold no data, so the weight sum stays 0 and
            // the node keeps its zeros.
            EXPECT_EQ(g.at(0, 4).windowFilled, 0);  // nothing within one node
            EXPECT_EQ(g.at(0, 4).meanZ, 0);
        } else {
            // (0, 4): (2, 2) at ring 2 (weight 1/4); (0, 0) and (4, 1) beyond h = 2.
            EXPECT_DOUBLE_EQ(g.at(0, 4).maxZ, 6);
            // (1, 0): (0, 0) ring 1 (1), (2, 2) ring 2 (1/4); (4, 1) ring 3: out.
            EXPECT_DOUBLE_EQ(g.at(1, 0).minZ, (2 * 1 + 6 * 0.25) / 1.25);
            // With a single point on a node, runMean equals its height, so the same weighted mean
            // is expected as for minZ.
            EXPECT_DOUBLE_EQ(g.at(1, 0).runMean, (2 * 1 + 6 * 0.25) / 1.25);
        }
        EXPECT_EQ(g.at(2, 2).windowFilled, 0);  // a node with data is kept
        EXPECT_EQ(g.at(2, 2).meanZ, 6);
    }
}

TEST(GridCore, RefusedSizesLeaveNoNodes)
{
    core_interp_t ip{};
    // No columns are asked for, so init fails after it has set the node pointer to null.
    EXPECT_EQ(core_interp_init(&ip, 1, 1, 0, 5, 2, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(ip.nodes, nullptr);
    // This call and the next two must return at their null checks without touching any node.
    EXPECT_EQ(core_interp_update(&ip, 1, 1, 1), 0);
    core_interp_calculate(&ip);
    core_interp_free(&ip);
    // Here the counts are valid and the cell width of 0 is what gets refused.
    EXPECT_EQ(core_interp_init(&ip, 0, 1, 4, 5, 2, 0, 0, 0, 0, 0), 0);
}

// block-small's surface sample gridded by us and by GDAL's gridding (the
// library behind gdal_grid) with the same search circle and node centres.
TEST(GridCore, EqualsGdalGridOnBlockSmall)
{
    const truth::Block *b = varelto::test::small_block();
    VARELTO_REQUIRE(b, "shared data set 'block-small' is absent");
    double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
    for (const truth::Point &p : b->points) {
        x0 = std::min(x0, p.x);
        y0 = std::min(y0, p.y);
        x1 = std::max(x1, p.x);
        y1 = std::max(y1, p.y);
    }
    // Rounding the origin down keeps all shifted coordinates at 0 or above, which the unsigned
    // bucket indices further down rely on.
    x0 = std::floor(x0);
    y0 = std::floor(y0);
    const double cell = 2.0, radius = 2.7;
    // The extra node puts the last one at or beyond the farthest point: an extent of 7 with cells
    // of 2 gives 4 + 1 = 5 nodes, the last at 8.
    const int nx = static_cast<int>(std::ceil((x1 - x0) / cell)) + 1, ny = static_cast<int>(std::ceil((y1 - y0) / cell)) + 1;
    std::vector<double> x, y, z;
    for (const truth::Point &p : b->points) {
        x.push_back(p.x - x0);
        y.push_back(p.y - y0);
        z.push_back(p.z);
    }
    // Window 0 again, because filled nodes would have no counterpart in GDAL's output.
    Grid g(cell, nx, ny, radius, 0);
    for (size_t k = 0; k < x.size(); ++k) core_interp_update(&g.ip, x[k], y[k], z[k]);
    core_interp_calculate(&g.ip);

    const double nodata = -99999;
    // Runs one GDAL algorithm over the same shifted points and returns its nodes row by row, node
    // (i, j) at i + j * nx.
    const auto gdal = [&](GDALGridAlgorithm alg, const void *opt) {
        std::vector<double> out(static_cast<size_t>(nx) * ny);
        // GDAL computes at cell centres, so the extent begins half a cell before the first node:
        // centre i falls on -1 + (i + 0.5) * 2 = 2i, which is our node i.
        EXPECT_EQ(GDALGridCreate(alg, opt, static_cast<GUInt32>(x.size()), x.data(), y.data(), z.data(), -cell / 2,
                                 (nx - 0.5) * cell, -cell / 2, (ny - 0.5) * cell, nx, ny, GDT_Float64, out.data(),
                                 nullptr, nullptr),
                  CE_None);
        return out;
    };
    GDALGridDataMetricsOptions metric{};
    metric.nSizeOfStructure = sizeof metric;
    metric.dfRadius1 = metric.dfRadius2 = radius;
    metric.dfNoDataValue = nodata;
    GDALGridInverseDistanceToAPowerOptions idw{};
    idw.nSizeOfStructure = sizeof idw;
    // Power 2 matches our weight of 1 / d2. The smoothing stays 0 from the braces, so nothing is
    // added to the distances.
    idw.dfPower = 2;
    idw.dfAnisotropyRatio = 1;
    idw.dfRadius1 = idw.dfRadius2 = radius;
    idw.dfNoDataValue = nodata;
    GDALGridMovingAverageOptions average{};
    average.nSizeOfStructure = sizeof average;
    average.dfRadius1 = average.dfRadius2 = radius;
    average.dfNoDataValue = nodata;
    const std::vector<double> mn = gdal(GGA_MetricMinimum, &metric), mx = gdal(GGA_MetricMaximum, &metric),
                              avg = gdal(GGA_MovingAverage, &average), inv = gdal(GGA_InverseDistanceToAPower, &idw);

    // The standard deviation directly, from the points of each node's circle.
    const int bx = nx + 1;
    std::vector<std::vector<int>> bucket(static_cast<size_t>(bx) * (ny + 1));
    for (size_t k = 0; k < x.size(); ++k)
        bucket[static_cast<size_t>(std::floor(x[k] / cell)) + static_cast<size_t>(std::floor(y[k] / cell)) * bx].push_back(static_cast<int>(k));
    int compared = 0, empty = 0;
    // Relative to the expected value, but absolute for values under 1: 500 may differ by 5e-7, 0.1
    // by 1e-9.
    const auto rel = [](double a, double e) { return std::fabs(a - e) <= 1e-9 * std::max(1.0, std::fabs(e)); };
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
            const size_t o = static_cast<size_t>(i) + static_cast<size_t>(j) * nx;
            const core_interp_cell_t &c = g.at(i, j);
            if (!c.hasData) {
                ++empty;
                // Where we found no point, GDAL must have found none either.
                EXPECT_EQ(mn[o], nodata);
                continue;
            }
            ++compared;
            ASSERT_TRUE(rel(c.minZ, mn[o])) << i << "," << j << " " << c.minZ << " " << mn[o];
            ASSERT_TRUE(rel(c.maxZ, mx[o])) << i << "," << j;
            ASSERT_TRUE(rel(c.meanZ, avg[o])) << i << "," << j;
            ASSERT_TRUE(rel(c.idwZ, inv[o])) << i << "," << j << " " << c.idwZ << " " << inv[o];
            std::vector<double> in;
            // The radius is 1.35 cells, so the circle of node i spans i - 1.35 to i + 1.35, which
            // falls in buckets i - 2 to i + 1. A larger radius needs a wider scan.
            for (int v = std::max(0, j - 2); v <= std::min(ny, j + 1); ++v)
                for (int u = std::max(0, i - 2); u <= std::min(nx, i + 1); ++u)
                    for (int k : bucket[static_cast<size_t>(u) + static_cast<size_t>(v) * bx]) {
                        const double dx = x[static_cast<size_t>(k)] - i * cell, dy = y[static_cast<size_t>(k)] - j * cell;
                        if (dx * dx + dy * dy <= radius * radius) in.push_back(z[static_cast<size_t>(k)]);
                    }
            // Equal counts show that both sides took the same number of points. As hits is above 0
            // here, the divisions by in.size() are defined.
            ASSERT_EQ(in.size(), c.hits);
            double m = 0, s = 0;
            for (double v : in) m += v;
            m /= in.size();
            for (double v : in) s += (v - m) * (v - m);
            ASSERT_NEAR(c.devZ, std::sqrt(s / in.size()), 1e-9);
        }
    std::printf("grid core: %d nodes equal to GDAL's, %d empty\n", compared, empty);
    // Guards against a comparison that passes because nearly every node was empty.
    EXPECT_GT(compared, nx * ny / 2);
}

}  // namespace
}  // namespace varelto::dem
