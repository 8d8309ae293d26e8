#include <gtest/gtest.h>

#include <gdal.h>
#include <gdal_alg.h>
#include <ogr_api.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "dem.h"
#include "testing/band_sources.h"
#include "testing/progress_hook.h"

namespace varelto::dem {
namespace {

using test::hand_layer;
using test::Workspace;

struct OutlineSet {
    ~OutlineSet()
    {
        for (int i = 0; i < n; ++i) gpc_free_polygon(&p[i]);
        std::free(p);
    }
    gpc_polygon *p = nullptr;
    int n = 0;
};

std::vector<double> contour_xy(const clip_contour_t &c) { return std::vector<double>(c.points, c.points + 2 * c.npoint); }

double outline_length(const gpc_polygon *p, int n)
{
    double sum = 0;
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < p[i].ncontour; ++k) {
            const clip_contour_t &c = p[i].contours[k];
            for (int j = 1; j < c.npoint; ++j)
                sum += std::hypot(c.points[2 * j] - c.points[2 * j - 2], c.points[2 * j + 1] - c.points[2 * j - 1]);
        }
    return sum;
}

TEST(BandPolygons, SmallCases)
{
    Workspace w;
    ndvi_layer_t *L = hand_layer(w.ws, std::vector<float>(12, 1.f), 4, 3, -1, 100, 200, 0.5);
    Matb m{};
    MatbReset(&m, 4, 3, 1);

    {   // Nothing matches: no polygon.
        OutlineSet out;
        out.n = ndvi_polygonize(nullptr, L, &m, 1, &out.p);
        EXPECT_EQ(out.n, 0);
    }
    {   // One cell at (0, 0): two open strings, the second a hole.
        m.data[0] = 1;
        OutlineSet out;
        out.n = ndvi_polygonize(nullptr, L, &m, 1, &out.p);
        ASSERT_EQ(out.n, 1);
        ASSERT_EQ(out.p[0].ncontour, 2);
        EXPECT_EQ(out.p[0].contours[0].hole, 0);
        EXPECT_EQ(out.p[0].contours[1].hole, 1);
        EXPECT_EQ(contour_xy(out.p[0].contours[0]), (std::vector<double>{100, 200, 100, 200.5, 100.5, 200.5}));
        EXPECT_EQ(contour_xy(out.p[0].contours[1]), (std::vector<double>{100, 200, 100.5, 200, 100.5, 200.5}));
    }
    {   // Three cells in a row: one straight run along the bottom.
        m.data[1] = m.data[2] = 1;
        OutlineSet out;
        out.n = ndvi_polygonize(nullptr, L, &m, 1, &out.p);
        ASSERT_EQ(out.n, 1);
        bool run = false;
        for (int k = 0; k < out.p[0].ncontour; ++k) {
            const auto v = contour_xy(out.p[0].contours[k]);
            for (size_t j = 0; j + 3 < v.size(); j += 2)
                run = run || (v[j] == 100 && v[j + 1] == 200 && v[j + 2] == 101.5 && v[j + 3] == 200);
        }
        EXPECT_TRUE(run);
        EXPECT_DOUBLE_EQ(outline_length(out.p, out.n), 8 * 0.5);
    }
    {   // Corner contact joins regions (8-connected); the other value is
        // traced on its own.
        std::memset(m.data, 0, 12);
        m.data[0] = 1;
        m.data[4 + 1] = 1;
        m.data[8 + 3] = 1;
        m.data[3] = 2;
        OutlineSet out;
        out.n = ndvi_polygonize(nullptr, L, &m, 1, &out.p);
        EXPECT_EQ(out.n, 2);
        EXPECT_DOUBLE_EQ(outline_length(out.p, out.n), 12 * 0.5);
    }
    std::free(m.data);
}

// Region count and boundary length against GDAL's polygons of the same
// 0/1 mask (8-connected), for every class of a class map.
TEST(BandPolygons, ClassMapAgainstGdal)
{
    const int W = 97, H = 71;
    std::mt19937 rng(76);
    std::uniform_real_distribution<float> noise(-0.4f, 0.4f);
    std::vector<float> v(size_t(W) * H);
    for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c)
            v[size_t(r) * W + c] = std::sin(c * 0.21f) + std::cos(r * 0.17f + c * 0.05f) + noise(rng);
    Workspace w;
    const double cell = 0.25, x0 = 1000, y0 = 2000;  // exact in binary: lengths compare to 1e-9 cell
    ndvi_layer_t *L = hand_layer(w.ws, v, W, H, -9999, x0, y0, cell);
    ASSERT_EQ(ndvi_generate_map(&w.ws, L, 5, 0), 1);
    vexa_t *ctx = static_cast<vexa_t *>(std::calloc(1, sizeof(vexa_t)));
    vexa_init(ctx);
    test::ProgressHook hook;
    int begun = 0, steps = 0;
    hook.on_begin = [&](vexa_t *c) {
        ++begun;
        EXPECT_STREQ(c->prog.msg, "Generating contour polygon...");
        EXPECT_EQ(c->prog.total, 2 * H);
    };
    hook.on_step = [&](vexa_t *) { ++steps; };

    GDALAllRegister();
    GDALDriverH mem = GDALGetDriverByName("MEM");
    OGRSFDriverH omem = OGRGetDriverByName("Memory");
    ASSERT_TRUE(mem && omem);
    for (int cls = 1; cls <= 5; ++cls) {
        SCOPED_TRACE(cls);
        OutlineSet out;
        steps = 0;
        out.n = ndvi_map_polygonize(ctx, &w.ws, cls, &out.p);
        EXPECT_GE(steps, 2 * H);

        GDALDatasetH ds = GDALCreate(mem, "", W, H, 1, GDT_Byte, nullptr);
        std::vector<uint8_t> bits(size_t(W) * H);
        for (int r = 0; r < H; ++r)  // GDAL's row 0 is the north
            for (int c = 0; c < W; ++c) bits[size_t(H - 1 - r) * W + c] = w.ws.map.data[size_t(r) * W + c] == cls;
        GDALRasterBandH band = GDALGetRasterBand(ds, 1);
        ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, W, H, bits.data(), W, H, GDT_Byte, 0, 0), CE_None);
        double gt[6] = {x0, cell, 0, y0 + H * cell, 0, -cell};
        GDALSetGeoTransform(ds, gt);
        OGRDataSourceH ods = OGR_Dr_CreateDataSource(omem, "p", nullptr);
        OGRLayerH layer = OGR_DS_CreateLayer(ods, "p", nullptr, wkbPolygon, nullptr);
        OGRFieldDefnH fd = OGR_Fld_Create("v", OFTInteger);
        OGR_L_CreateField(layer, fd, TRUE);
        OGR_Fld_Destroy(fd);
        char *opts[] = {const_cast<char *>("8CONNECTED=8"), nullptr};
        ASSERT_EQ(GDALPolygonize(band, band, layer, 0, opts, nullptr, nullptr), CE_None);
        int regions = 0;
        double perimeter = 0;
        OGR_L_ResetReading(layer);
        while (OGRFeatureH f = OGR_L_GetNextFeature(layer)) {
            ++regions;
            OGRGeometryH g = OGR_F_GetGeometryRef(f);
            OGRGeometryH b = OGR_G_Boundary(g);
            perimeter += OGR_G_Length(b);
            OGR_G_DestroyGeometry(b);
            OGR_F_Destroy(f);
        }
        OGR_DS_Destroy(ods);
        GDALClose(ds);
        EXPECT_GT(regions, 0);
        EXPECT_EQ(out.n, regions);
        EXPECT_NEAR(outline_length(out.p, out.n), perimeter, 1e-9 * cell);
    }
    EXPECT_EQ(begun, 5);
    vexa_final(ctx);
    std::free(ctx);
}

TEST(BandPolygons, MaskAndOutputOrder)
{
    // Regions finished by row 7 come out at row 7, before any region of
    // higher id that is still open; the rest at the end.
    const int W = 6, H = 20;
    Workspace w;
    ndvi_layer_t *L = hand_layer(w.ws, std::vector<float>(size_t(W) * H, 1.f), W, H);
    ndvi_mask_reset(&w.ws, L);
    auto set = [&](int c, int r) { w.ws.mask.data[r * W + c] = 1; };
    for (int r = 0; r < 20; ++r) set(0, r);  // id 0: a column over all rows
    set(3, 1);                               // id 1: a cell low down
    set(5, 15);                              // id 2: a cell high up
    OutlineSet out;
    out.n = ndvi_mask_polygonize(nullptr, &w.ws, 1, &out.p);
    ASSERT_EQ(out.n, 3);
    EXPECT_EQ(out.p[0].contours[0].points[0], 3);  // the low cell first
    EXPECT_EQ(out.p[1].contours[0].points[0], 0);  // then by id: the column
    EXPECT_EQ(out.p[2].contours[0].points[0], 5);
    Workspace none;
    EXPECT_EQ(ndvi_mask_polygonize(nullptr, &none.ws, 1, &out.p), 0);
    EXPECT_EQ(ndvi_map_polygonize(nullptr, &none.ws, 1, &out.p), 0);
}

}  // namespace
}  // namespace varelto::dem
