/*
 * Exports small hand-made layers and a class map to a scratch folder and reads them back through
 * GDAL, an independent reader, to compare size, type, georeference, no-data value and pixels. The
 * TIFF version is read from the raw header bytes instead. GDALAllRegister must run before a file
 * is opened, and the BigTIFF threshold is process-wide state that a test has to restore.
 */
#include <gtest/gtest.h>

#include <gdal.h>
#include <ogr_srs_api.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "dem.h"
#include "ortho/band_maps/geotiff/band_geotiff.h"
#include "testing/band_sources.h"

namespace varelto::dem {
namespace {

using test::hand_layer;
using test::Workspace;

// The file's TIFF version: 42 classic, 43 BigTIFF.
int layer_tiff_version(const std::string &path)
{
    // The first two bytes give the byte order, "II" for little-endian and "MM" for big-endian, and
    // the next two the version in that order: 2A 00 after "II" is 42. An unreadable file leaves
    // zeros and yields 0.
    std::ifstream f(path, std::ios::binary);
    unsigned char h[4] = {};
    f.read(reinterpret_cast<char *>(h), 4);
    return h[0] == 'I' ? h[2] | h[3] << 8 : h[3] | h[2] << 8;
}

// Closes the dataset at the end of its scope. The handle is null when GDAL cannot open the file,
// so tests check it first.
struct GdalRaster {
    explicit GdalRaster(const std::string &path) : ds(GDALOpen(path.c_str(), GA_ReadOnly)) {}
    ~GdalRaster()
    {
        if (ds) GDALClose(ds);
    }
    GDALDatasetH ds;
};

// Compares the meaning of the two reference systems, since the text GDAL returns may differ in
// wording from the EPSG definition.
bool same_as_epsg(GDALDatasetH ds, int epsg)
{
    OGRSpatialReferenceH a = OSRNewSpatialReference(GDALGetProjectionRef(ds));
    OGRSpatialReferenceH b = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(b, epsg);
    const bool same = a && OSRIsSame(a, b);
    OSRDestroySpatialReference(a);
    OSRDestroySpatialReference(b);
    return same;
}

TEST(BandGeoTiff, LayerAndClassMapReadByGdal)
{
    GDALAllRegister();
    varelto::test::ScratchDir dir;
    // Different width and height, so swapped axes would show.
    const int W = 7, H = 5;
    std::vector<float> v(W * H);
    // Cells 0, 6, 12 and so on have no data; the others are multiples of 0.25, which a float holds
    // exactly, so the pixels can be compared without tolerance.
    for (int i = 0; i < W * H; ++i) v[i] = i % 6 == 0 ? -10000.f : float(i) * 0.25f;
    Workspace w;
    const double x0 = 500000.5, y0 = 5300000.25, cell = 0.5;
    ndvi_layer_t *L = hand_layer(w.ws, v, W, H, -10000.f, x0, y0, cell);
    std::snprintf(L->proj, sizeof L->proj, "%s", test::kUtm32Proj);
    // The space and the non-ASCII letter check that such a path reaches both libtiff and GDAL
    // unharmed.
    const std::string layer_tif = dir.file("layer ü.tif");
    ASSERT_EQ(ndvi_export_layer(&w.ws, 0, layer_tif.c_str()), 1);
    {
        GdalRaster r(layer_tif);
        ASSERT_NE(r.ds, nullptr);
        EXPECT_EQ(GDALGetRasterXSize(r.ds), W);
        EXPECT_EQ(GDALGetRasterYSize(r.ds), H);
        ASSERT_EQ(GDALGetRasterCount(r.ds), 1);
        GDALRasterBandH b = GDALGetRasterBand(r.ds, 1);
        EXPECT_EQ(GDALGetRasterDataType(b), GDT_Float32);
        const char *compression = GDALGetMetadataItem(r.ds, "COMPRESSION", "IMAGE_STRUCTURE");
        EXPECT_STREQ(compression ? compression : "", "LZW");
        double gt[6];
        ASSERT_EQ(GDALGetGeoTransform(r.ds, gt), CE_None);
        // GDAL's order is west edge, cell width, rotation, north edge, rotation, cell height. The
        // north edge is 5300000.25 + 5 * 0.5 = 5300002.75, and the height is negative because rows
        // run south.
        const double want[6] = {x0, cell, 0, y0 + H * cell, 0, -cell};
        for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(gt[i], want[i]) << i;
        int has = 0;
        EXPECT_EQ(GDALGetRasterNoDataValue(b, &has), -10000.0);
        EXPECT_TRUE(has);
        EXPECT_TRUE(same_as_epsg(r.ds, 32632)) << GDALGetProjectionRef(r.ds);
        std::vector<float> back(W * H);
        ASSERT_EQ(GDALRasterIO(b, GF_Read, 0, 0, W, H, back.data(), W, H, GDT_Float32, 0, 0), CE_None);
        for (int row = 0; row < H; ++row)  // the file's first row is the north
            for (int c = 0; c < W; ++c) ASSERT_EQ(back[row * W + c], v[(H - 1 - row) * W + c]) << c << "," << row;
    }
    EXPECT_EQ(layer_tiff_version(layer_tif), 42);

    // The class map: RGB of the class colours, no data in class 0's colour.
    ASSERT_EQ(ndvi_generate_map(&w.ws, L, 4, 0), 1);
    // Changed after the map was generated, so the export has to read the colours from the class
    // table at the time of writing.
    w.ws.classes[2].r = 0;
    w.ws.classes[2].g = 255;
    w.ws.classes[2].b = 0;
    const std::string map_tif = dir.file("map.tif");
    ASSERT_EQ(ndvi_export_map(&w.ws, map_tif.c_str()), 1);
    {
        GdalRaster r(map_tif);
        ASSERT_NE(r.ds, nullptr);
        ASSERT_EQ(GDALGetRasterCount(r.ds), 3);
        EXPECT_EQ(GDALGetRasterDataType(GDALGetRasterBand(r.ds, 1)), GDT_Byte);
        EXPECT_EQ(GDALGetRasterColorInterpretation(GDALGetRasterBand(r.ds, 1)), GCI_RedBand);
        double gt[6];
        ASSERT_EQ(GDALGetGeoTransform(r.ds, gt), CE_None);
        EXPECT_DOUBLE_EQ(gt[3], y0 + H * cell);
        int has = 0;
        EXPECT_EQ(GDALGetRasterNoDataValue(GDALGetRasterBand(r.ds, 1), &has), 0.0);
        EXPECT_TRUE(same_as_epsg(r.ds, 32632));
        std::vector<uint8_t> rgb(size_t(W) * H * 3);
        // Interleaved read: 3 bytes from pixel to pixel, W * 3 from row to row and 1 from band to
        // band, so each pixel's RGB lies together.
        ASSERT_EQ(GDALDatasetRasterIO(r.ds, GF_Read, 0, 0, W, H, rgb.data(), W, H, GDT_Byte, 3, nullptr, 3, W * 3, 1),
                  CE_None);
        int green = 0;
        for (int row = 0; row < H; ++row)
            for (int c = 0; c < W; ++c) {
                // The map is stored from south to north like the layer, hence the flipped row.
                const int k = w.ws.map.data[(H - 1 - row) * W + c];
                const uint8_t *p = &rgb[(size_t(row) * W + c) * 3];
                ASSERT_EQ(p[0], w.ws.classes[k].r);
                ASSERT_EQ(p[1], w.ws.classes[k].g);
                ASSERT_EQ(p[2], w.ws.classes[k].b);
                green += k == 2;
            }
        // Makes sure class 2 occurs at all; otherwise its changed colour would not have been
        // tested.
        EXPECT_GT(green, 0);
    }
}

TEST(BandGeoTiff, BigTiffRuleNoDataTextAndRefusals)
{
    struct Size {
        int64_t w, h;
        const char *mode;
    };
    // The first size is exactly 2^30 cells and stays classic; the third has one row more and does
    // not.
    const Size sizes[] = {{32768, 32768, "w"}, {40000, 30000, "w8"}, {32768, 32769, "w8"}, {1, 1, "w"}};
    for (const Size &s : sizes) EXPECT_STREQ(layer_tiff_mode(s.w, s.h), s.mode) << s.w << " x " << s.h;

    GDALAllRegister();
    varelto::test::ScratchDir dir;
    Workspace w;
    // Six cells, one more than the threshold of 5 set below.
    ndvi_layer_t *L = hand_layer(w.ws, {1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f}, 3, 2, 12.7f);
    // Under a lowered threshold a small layer is written as BigTIFF.
    set_bigtiff_threshold(5);
    const std::string big = dir.file("big.tif");
    // The result is kept and checked only after the threshold is restored, because a failing
    // ASSERT leaves the test at once and later tests would inherit the low value.
    const int written = ndvi_export_layer(&w.ws, 0, big.c_str());
    set_bigtiff_threshold(kBigTiffCells);
    ASSERT_EQ(written, 1);
    EXPECT_EQ(layer_tiff_version(big), 43);
    {
        GdalRaster r(big);
        ASSERT_NE(r.ds, nullptr);
        float back[6];
        ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(r.ds, 1), GF_Read, 0, 0, 3, 2, back, 3, 2, GDT_Float32, 0, 0), CE_None);
        // The northern row 4.5, 5.5, 6.5 comes first in the file and the southern row 1.5, 2.5,
        // 3.5 second, so index 5 is 3.5.
        EXPECT_EQ(back[0], 4.5f);
        EXPECT_EQ(back[5], 3.5f);
        // The no-data text is the value rounded to a whole number.
        int has = 0;
        EXPECT_EQ(GDALGetRasterNoDataValue(GDALGetRasterBand(r.ds, 1), &has), 13.0);
        EXPECT_TRUE(has);
    }

    // Refusals: bad index, empty layer, no class map, a file that cannot be
    // created, an over-long path.
    EXPECT_EQ(ndvi_export_layer(&w.ws, 1, dir.file("x.tif").c_str()), 0);
    EXPECT_EQ(ndvi_export_layer(&w.ws, -1, dir.file("x.tif").c_str()), 0);
    ndvi_add_layer(&w.ws, "empty", "nir", 0);
    // Index 1 was out of range above; with the added layer it is refused for having no raster.
    EXPECT_EQ(ndvi_export_layer(&w.ws, 1, dir.file("x.tif").c_str()), 0);
    EXPECT_EQ(ndvi_export_map(&w.ws, dir.file("x.tif").c_str()), 0);
    EXPECT_EQ(ndvi_export_layer(&w.ws, 0, dir.file("no/such/folder/x.tif").c_str()), 0);
    EXPECT_EQ(ndvi_export_layer(&w.ws, 0, (dir.file("") + std::string(1100, 'a')).c_str()), 0);
    // The bytes FF and FE do not occur in UTF-8, so this name is not valid text.
    EXPECT_EQ(ndvi_export_layer(&w.ws, 0, "\xff\xfe.tif"), 0);
    EXPECT_EQ(ndvi_export_layer(&w.ws, 0, nullptr), 0);
    (void)L;
}

}  // namespace
}  // namespace varelto::dem
