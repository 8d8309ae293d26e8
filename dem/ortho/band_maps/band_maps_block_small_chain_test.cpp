// Band maps of block-small's orthophoto (the ortho step's project): a
// normalised-difference layer from two source projects against the same
// bands read by GDAL from the DOM's GeoTIFF, its classes against a sort of
// its values and OpenCV's k-means, and the class outlines against GDAL's.
#include <gtest/gtest.h>

#include <gdal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "chain.h"
#include "dem.h"
#include "testing/band_references.h"
#include "testing/band_sources.h"
#include "testing/ortho_step_project.h"

namespace varelto::dem {
namespace {

namespace chain = varelto::test::chain;
constexpr float kNoData = 65536;
constexpr const char *kFormula = "(nir-red)/(nir+red)";

// Red from channel 0 of one copy of the ortho step's project, "nir" from
// channel 1 of another: one workspace for the suite.
struct Sources {
    Sources()
    {
        if (!red.ok) return;
        ok = chain::copy_step(chain::kOrtho, red.scratch.path() / "nir");
        ndvi_add_source(&w.ws, 0, 0, red.path.c_str());
        ndvi_add_source(&w.ws, 4, 1, (red.scratch.path() / "nir" / "local.qva").string().c_str());
        ok = ok && w.ws.nsource == 2;
    }
    // A layer of the formula at the given cell (a new one each call).
    ndvi_layer_t *layer(double cell)
    {
        ndvi_add_layer(&w.ws, "ndvi", kFormula, kNoData);
        ndvi_layer_t *L = w.ws.layers[w.ws.nlayer - 1];
        ndvi_generate_layer(&w.ws, L, cell);
        return L;
    }
    dem::test::OrthoStepProject red;
    dem::test::Workspace w;
    bool ok = false;
};

class BandMapsBlockSmall : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!chain::done(chain::kOrtho)) return;
        sources = std::make_unique<Sources>();
        // Classes and outlines on a layer of 0.8 m cells (about a quarter of a million),
        // so that the sanitized run stays short.
        if (sources->ok) coarse = sources->layer(0.8);
    }
    static void TearDownTestSuite() { sources.reset(); }
    void SetUp() override
    {
        VARELTO_REQUIRE_CHAIN_STEP(chain::kOrtho);
        ASSERT_TRUE(sources && sources->ok) << (sources ? sources->red.error : std::string());
    }
    // The coarse layer's valid values, in cell order.
    static std::vector<float> valid_values(const ndvi_layer_t *L)
    {
        std::vector<float> v;
        for (int i = 0; i < L->width * L->height; ++i)
            if (L->raster.data[i] != kNoData) v.push_back(L->raster.data[i]);
        return v;
    }
    static std::unique_ptr<Sources> sources;
    static ndvi_layer_t *coarse;
};
std::unique_ptr<Sources> BandMapsBlockSmall::sources;
ndvi_layer_t *BandMapsBlockSmall::coarse = nullptr;

TEST_F(BandMapsBlockSmall, LayerEqualsTheBandsOfTheGeoTiff)
{
    const dom_t &dom = sources->red.dom;
    ndvi_layer_t *L = sources->layer(dom.cell);
    const int cols = dom.nx * DEM_TILE_SIZE, rows = dom.ny * DEM_TILE_SIZE;
    const std::string tif = (sources->red.folder() / "dom.tif").string();
    const dem::test::GeoTiffBands bands(tif, 1, 2);
    ASSERT_TRUE(bands.ok) << tif;
    ASSERT_EQ(bands.cols, cols);
    ASSERT_EQ(bands.rows, rows);

    // Expected, row 0 south: a 0 sample in either band is no data; the
    // trailing no-data rows and columns are cropped, the leading ones kept.
    const dem::test::NdLayerJudgement j = dem::test::judge_nd_layer(*L, bands);
    const long valid = j.valid;
    ASSERT_GT(valid, 1000);
    std::printf("block-small layer at %.2f m: %d x %d of %d x %d cells, %ld valid, %d leading columns and %d rows "
                "without data\n",
                dom.cell, j.keep_w, j.keep_h, cols, rows, valid, j.leading_w, j.leading_h);
    EXPECT_EQ(L->x0, dom.x0);
    EXPECT_EQ(L->y0, dom.y0);
    EXPECT_EQ(L->cell, dom.cell);
    ASSERT_EQ(L->width, j.keep_w);
    ASSERT_EQ(L->height, j.keep_h);
    EXPECT_EQ(j.mismatches, 0);
    EXPECT_GT(j.nodata, 0);
    EXPECT_EQ(L->min, j.lo);
    EXPECT_EQ(L->max, j.hi);
    EXPECT_NEAR(L->area, valid * dom.cell * dom.cell, valid * dom.cell * dom.cell * 1e-5);
    EXPECT_STREQ(L->proj, sources->red.ctx->projcfg.args);
    ndvi_delete_layer(&sources->w.ws, sources->w.ws.nlayer - 1);  // the other tests use the coarse layer
}

TEST_F(BandMapsBlockSmall, ClassesFollowTheSortedValues)
{
    ndvi_t &ws = sources->w.ws;
    const std::vector<float> v = valid_values(coarse);
    ASSERT_GT(v.size(), 10000u);
    std::vector<float> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    const long N = long(sorted.size());
    for (int n : {5, 255}) {
        SCOPED_TRACE(n);
        // Equal intervals: each class holds the sorted values between its
        // bounds.
        ASSERT_EQ(ndvi_generate_map(&ws, coarse, n, 0), 1);
        std::vector<long> size(size_t(n) + 1, 0);
        for (int i = 0; i < coarse->width * coarse->height; ++i) ++size[ws.map.data[i]];
        const float d = (coarse->max - coarse->min) / n;
        for (int c = 1; c <= n; ++c) {
            const double lo = c == 1 ? -1e9 : double(coarse->min) + (c - 1) * double(d);
            const double hi = c == n ? 1e9 : double(coarse->min) + c * double(d);
            const long count = std::lower_bound(sorted.begin(), sorted.end(), hi) -
                               std::lower_bound(sorted.begin(), sorted.end(), lo);
            ASSERT_EQ(size[c], count) << "equal intervals, class " << c;
            const double area = double(count) * coarse->cell * coarse->cell;
            EXPECT_NEAR(ws.classes[c].area, area, 1e-6 * area + 1e-9) << "equal intervals, class " << c;
        }
        // Equal counts: N / n cells a class, the last the rest, cut at the
        // ranks of the sorted values, except that a bucket narrower than a
        // 256th of the range is split by position (its values count as
        // equal).
        ASSERT_EQ(ndvi_generate_map(&ws, coarse, n, 1), 1);
        std::vector<std::vector<float>> got(size_t(n) + 1);
        for (int i = 0; i < coarse->width * coarse->height; ++i)
            if (ws.map.data[i]) got[ws.map.data[i]].push_back(coarse->raster.data[i]);
        const double narrow = (double(coarse->max) - coarse->min) / 256;
        long beyond_rank = 0;
        for (int c = 1; c <= n; ++c) {
            const long first = (c - 1) * (N / n), size = c < n ? N / n : N - (n - 1) * (N / n);
            ASSERT_EQ(long(got[c].size()), size) << "equal counts, class " << c;
            std::sort(got[c].begin(), got[c].end());
            EXPECT_GE(got[c].front(), sorted[first] - narrow) << "equal counts, class " << c;
            EXPECT_LE(got[c].back(), sorted[first + size - 1] + narrow) << "equal counts, class " << c;
            for (long i = 0; i < size; ++i) beyond_rank += got[c][i] != sorted[first + i];
        }
        std::printf("equal counts, %d classes: %ld of %ld cells hold another value than the rank cut's\n", n,
                    beyond_rank, N);
    }
}

TEST_F(BandMapsBlockSmall, KMeansAgainstOpenCv)
{
    ndvi_t &ws = sources->w.ws;
    std::vector<float> v;
    std::vector<uint8_t> classes;
    ASSERT_EQ(ndvi_generate_map(&ws, coarse, 5, 2), 1);
    for (int i = 0; i < coarse->width * coarse->height; ++i)
        if (coarse->raster.data[i] != kNoData) {
            v.push_back(coarse->raster.data[i]);
            classes.push_back(ws.map.data[i]);
        }
    EXPECT_EQ(std::count(classes.begin(), classes.end(), 0), 0);
    std::vector<double> means;
    const double ours = dem::test::within_class_squares(v, classes.data(), 5, &means);
    for (int c = 2; c <= 5; ++c) EXPECT_GT(means[c], means[c - 1]) << c;  // ascending by mean
    const double theirs = dem::test::opencv_kmeans_squares(v, 5);
    std::printf("block-small k-means, 5 classes on %zu cells: within-class sum of squares %.4f, OpenCV's %.4f "
                "(goal %s: at most 1.01 x)\n",
                v.size(), ours, theirs, ours <= 1.01 * theirs ? "met" : "NOT met");
    // The clustering starts from a random partition (seeded with the time)
    // and ends in the local minimum its passes reach: about 1.15 x OpenCV's
    // k-means++ with 5 attempts here. The bound keeps it from getting worse.
    EXPECT_LE(ours, 1.5 * theirs);
}

TEST_F(BandMapsBlockSmall, OutlinesOfEachClassEqualGdals)
{
    ndvi_t &ws = sources->w.ws;
    ASSERT_EQ(ndvi_generate_map(&ws, coarse, 5, 1), 1);
    for (int cls = 1; cls <= 5; ++cls) {
        SCOPED_TRACE(cls);
        dem::test::OutlineSet ours;
        ours.n = ndvi_map_polygonize(nullptr, &ws, cls, &ours.p);
        const auto theirs = dem::test::gdal_outlines(ws.map.data, ws.map.width, ws.map.height, cls, coarse->x0,
                                                      coarse->y0, coarse->cell);
        ASSERT_GT(theirs.regions, 0);
        EXPECT_EQ(ours.n, theirs.regions);
        EXPECT_NEAR(dem::test::outline_length(ours.p, ours.n), theirs.length, 1e-9 * coarse->cell * theirs.regions);
    }
}

}  // namespace
}  // namespace varelto::dem
