// The raster exports of block-small's DSM and orthophoto (the ortho step's
// project), judged through GDAL: the DSM cell for cell against the store,
// the orthophoto TIFF against the step's own "dom.tif", the JPEG's quality
// against gdal_translate's of the same pixels.
#include <gtest/gtest.h>

#include <cpl_error.h>
#include <gdal.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "chain.h"
#include "dem.h"
#include "testing/export_judges.h"
#include "testing/ortho_step_project.h"

namespace varelto::dem {
namespace {

using test::OrthoStepProject;

// Exports a real project's DSM and orthophoto, then reopens the files through GDAL and compares
// them with their sources. Dataset owns one open GDAL handle and gives the tests its size,
// georeference, pixel windows and coordinate system; a failed open leaves ds null, so the tests
// check it before using the readers. The DSM test walks the stored tiles, while the orthophoto
// test takes the step's GeoTIFF as reference and reuses the pixels it read to judge the JPEG. Both
// tests reset g_complaints after installing the handler that counts GDAL's warnings and errors,
// and expect zero at the end.
struct Dataset {
    explicit Dataset(const std::string &path, const char *const *options = nullptr)
        : ds(GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, options, nullptr))
    {
    }
    ~Dataset()
    {
        if (ds) GDALClose(ds);
    }
    int width() const { return GDALGetRasterXSize(ds); }
    int height() const { return GDALGetRasterYSize(ds); }
    // The order is west edge, cell width, 0, north edge, 0, negative cell height for a north-up
    // raster.
    std::vector<double> geotransform() const
    {
        std::vector<double> gt(6, 0.0);
        GDALGetGeoTransform(ds, gt.data());
        return gt;
    }
    // A window of band b as doubles.
    std::vector<double> read(int b, int x, int y, int w, int h) const
    {
        // y counts from the raster's top row. A failed read returns an empty vector, which a
        // caller can tell by its size.
        std::vector<double> v(size_t(w) * h);
        if (GDALRasterIO(GDALGetRasterBand(ds, b), GF_Read, x, y, w, h, v.data(), w, h, GDT_Float64, 0, 0) != CE_None)
            v.clear();
        return v;
    }
    // The same coordinate system as `other` (the ortho step's GeoTIFF, whose
    // system the step took from the data set).
    bool same_srs(const Dataset &other) const
    {
        OGRSpatialReferenceH a = OSRNewSpatialReference(GDALGetProjectionRef(ds));
        OGRSpatialReferenceH b = OSRNewSpatialReference(GDALGetProjectionRef(other.ds));
        // Comparing parsed systems rather than WKT text lets two spellings of one system match.
        // The null tests keep a failed allocation or parse from reaching OSRIsSame.
        const bool same = a && b && OSRIsSame(a, b);
        OSRDestroySpatialReference(a);
        OSRDestroySpatialReference(b);
        return same;
    }
    GDALDatasetH ds;
};

// Global because the handler is a plain callback that gets no pointer to a test's own state.
int g_complaints = 0;
void CPL_STDCALL count_complaints(CPLErr level, CPLErrorNum, const char *msg)
{
    if (level >= CE_Warning) {
        ++g_complaints;
        std::fprintf(stderr, "GDAL: %s\n", msg);
    }
}

bool level_plane(const double *p)
{
    // p points at proj1 and is read as an array, so proj1 to proj6 must lie next to each other as
    // doubles. The comparison is exact, so a plane tilted by the slightest amount is not level.
    return p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0 && p[4] == 1 && p[5] == 0;
}

void expect_geotransform(const std::vector<double> &gt, const std::vector<double> &want)
{
    // The tolerance is absolute. Between 4194304 and 8388608, where UTM northings often lie,
    // neighbouring doubles are about 9.3e-10 apart, so 1e-9 leaves room for a single rounding
    // step.
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(gt[i], want[i], 1e-9) << "geotransform " << i;
}

double psnr(const std::vector<double> &a, const std::vector<double> &b)
{
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) se += (a[i] - b[i]) * (a[i] - b[i]);
    // Peak 255 over the mean squared error, in decibels. An error of 5 in each sample gives 65025
    // / 25 = 2601, about 34.15 dB; identical inputs divide by zero and give infinity. b needs at
    // least as many samples as a.
    return 10 * std::log10(255.0 * 255.0 / (se / double(a.size())));
}

TEST(RasterExportChain, DsmCellForCell)
{
    VARELTO_REQUIRE_CHAIN_STEP(varelto::test::chain::kOrtho);
    OrthoStepProject p;
    ASSERT_TRUE(p.ok) << p.error;
    vexa_t *ctx = p.ctx.get();
    dsm_t dsm{};
    ASSERT_GT(vexa_import_dsm(ctx, &dsm), 0);
    GDALAllRegister();
    CPLPushErrorHandler(count_complaints);
    g_complaints = 0;
    const std::string tif = p.scratch.file("dsm.tif");
    ASSERT_EQ(vexa_export_dsm_tiff(ctx, &dsm, tif.c_str()), 1);
    Dataset r(tif);
    ASSERT_NE(r.ds, nullptr);
    const int W = r.width(), H = r.height();
    GDALRasterBandH b = GDALGetRasterBand(r.ds, 1);
    EXPECT_EQ(GDALGetRasterDataType(b), GDT_Float32);
    int bx = 0, by = 0, has = 0;
    GDALGetBlockSize(b, &bx, &by);
    EXPECT_EQ(bx, 256);
    EXPECT_EQ(by, 256);
    EXPECT_EQ(GDALGetRasterNoDataValue(b, &has), -32768.0);
    const char *compression = GDALGetMetadataItem(r.ds, "COMPRESSION", "IMAGE_STRUCTURE");
    EXPECT_STREQ(compression ? compression : "", "LZW");
    const Dataset step((p.folder() / "dom.tif").string());
    ASSERT_NE(step.ds, nullptr);
    EXPECT_TRUE(r.same_srs(step));
    const bool level = level_plane(&dsm.proj1);
    // The expected corner below adds the plane's centre, which holds only for a level plane.
    ASSERT_TRUE(level);
    // y0 is the south edge, so the top edge lies H cells above it: 512 rows of 0.25 m put it 128 m
    // higher.
    const std::vector<double> want = {dsm.x0 + dsm.proj7, dsm.cell, 0, dsm.y0 + dsm.proj8 + H * dsm.cell, 0, -dsm.cell};
    expect_geotransform(r.geotransform(), want);
    {
        // Restricts GDAL to the world file. Otherwise the GeoTIFF keys would supply the position
        // and hide a wrong or absent one.
        const char *worldfile[] = {"GEOREF_SOURCES=WORLDFILE", nullptr};
        Dataset w(tif, worldfile);
        ASSERT_NE(w.ds, nullptr);
        expect_geotransform(w.geotransform(), want);
    }
    // Every cell against the stored tiles (tile (c, r) holds grid columns
    // from 4096 c and rows from 4096 r, row 0 south).
    const std::vector<double> v = r.read(1, 0, 0, W, H);
    ASSERT_EQ(v.size(), size_t(W) * H);
    ASSERT_EQ(vexa_begin_import_dsm(ctx), 1);
    size_t bad = 0, data = 0;
    for (int t = 0; t < dsm.nx * dsm.ny; ++t) {
        const dsm_tile_t &tile = dsm.tiles[t];
        // Prefilled, so a cell the read does not set counts as no data.
        std::vector<float> cells(size_t(tile.nx) * tile.ny, DEM_NO_DATA);
        dsm_import_index_data(ctx, &dsm, t, cells.data());
        const int c0 = (t % dsm.nx) * 4096, r0 = (t / dsm.nx) * 4096;
        for (int j = 0; j < tile.ny; ++j)
            for (int i = 0; i < tile.nx; ++i) {
                const float h = cells[size_t(j) * tile.nx + i];
                // The raster's row 0 is north and the grid's is south. With H = 512, grid row 0
                // lands in raster row 511.
                const int x = c0 + i, y = H - 1 - (r0 + j);
                // The export trims the grid to its data, so a cell outside the raster is fine only
                // if it holds none.
                if (x >= W || y < 0) {
                    if (h != DEM_NO_DATA && bad++ < 5) ADD_FAILURE() << "data cell " << i << "," << j << " left out";
                    continue;
                }
                const double got = v[size_t(y) * W + x];
                // The centre's height is added first and the sum rounded to float, as the raster
                // stores it, so the comparison can be exact.
                const double expect = h == DEM_NO_DATA ? -32768.0 : double(float(h + dsm.proj9));
                data += h != DEM_NO_DATA;
                // Each mismatch is counted but only the first five are printed; the check on bad
                // after the loop still sees them all.
                if (got != expect && bad++ < 5) ADD_FAILURE() << "cell " << x << "," << y << ": " << got << " for " << expect;
            }
    }
    vexa_end_import_dsm(ctx);
    EXPECT_EQ(bad, 0u);
    // Keeps the test from passing on a grid that is nearly all no data.
    EXPECT_GT(data, 100000u);
    CPLPopErrorHandler();
    EXPECT_EQ(g_complaints, 0);
    vexa_free_dsm(&dsm);
}

TEST(RasterExportChain, OrthophotoTiffAndJpeg)
{
    VARELTO_REQUIRE_CHAIN_STEP(varelto::test::chain::kOrtho);
    OrthoStepProject p;
    ASSERT_TRUE(p.ok) << p.error;
    vexa_t *ctx = p.ctx.get();
    // Three 8-bit channels are what the band count and the alpha value of 255 below depend on.
    ASSERT_EQ(p.dom.channels, 3);
    ASSERT_EQ(p.dom.type, 1);
    ASSERT_TRUE(level_plane(&p.dom.proj1));
    GDALAllRegister();
    CPLPushErrorHandler(count_complaints);
    g_complaints = 0;
    const std::string tif = p.scratch.file("ortho.tif");
    ASSERT_EQ(vexa_export_dom_tiff(ctx, &p.dom, tif.c_str(), 0), 1);
    Dataset ours(tif), step((p.folder() / "dom.tif").string());
    ASSERT_NE(ours.ds, nullptr);
    ASSERT_NE(step.ds, nullptr);
    ASSERT_EQ(GDALGetRasterCount(ours.ds), 4);
    EXPECT_EQ(GDALGetRasterColorInterpretation(GDALGetRasterBand(ours.ds, 4)), GCI_AlphaBand);
    EXPECT_TRUE(ours.same_srs(step));
    const int W = ours.width(), H = ours.height(), rows = step.height();
    ASSERT_LE(W, step.width());
    ASSERT_LE(H, rows);
    // The trimmed raster is the south-west W x H of the step's full grid.
    std::vector<double> want = step.geotransform();
    // The rows cut off lie in the north, so the top edge drops while the west edge stays. Cutting
    // 4096 rows to 512 at 0.1 m lowers it by 358.4 m.
    want[3] -= (rows - H) * p.dom.cell;
    expect_geotransform(ours.geotransform(), want);
    std::vector<std::vector<double>> rgb(3), ref(3);
    for (int b = 0; b < 3; ++b) {
        rgb[b] = ours.read(b + 1, 0, 0, W, H);
        ref[b] = step.read(b + 1, 0, rows - H, W, H);
        ASSERT_EQ(rgb[b], ref[b]) << "band " << b + 1;
    }
    const std::vector<double> alpha = ours.read(4, 0, 0, W, H);
    size_t bad = 0, empty = 0, data_rows = 0, data_cols = 0;
    for (size_t i = 0; i < alpha.size(); ++i) {
        // A pixel is empty when all three colours are 0, so a truly black one counts as empty as
        // well.
        const bool has = rgb[0][i] != 0 || rgb[1][i] != 0 || rgb[2][i] != 0;
        empty += !has;
        if (alpha[i] != (has ? 255 : 0) && bad++ < 5) ADD_FAILURE() << "alpha at " << i << ": " << alpha[i];
        if (has) {
            // i / W is the row from the top, so H minus it is the height of data above the south
            // edge: row 10 of 256 gives 246. The maxima give the window the JPEG must cover.
            data_rows = std::max(data_rows, size_t(H) - i / size_t(W));
            data_cols = std::max(data_cols, i % size_t(W) + 1);
        }
    }
    EXPECT_EQ(bad, 0u);
    // Without an empty pixel the transparent case would go untested.
    EXPECT_GT(empty, 0u);

    // The JPEG: the data window through the .jgw, and its quality next to
    // gdal_translate's JPEG of the same pixels (empty pixels black).
    const std::string jpg = p.scratch.file("ortho.jpg");
    // Background 2 leaves empty pixels black, so the TIFF's colours can serve unchanged as the
    // JPEG's source.
    ASSERT_EQ(vexa_export_dom_jpg(ctx, &p.dom, jpg.c_str(), 2), 1);
    Dataset j(jpg);
    ASSERT_NE(j.ds, nullptr);
    ASSERT_EQ(j.width(), int(data_cols));
    ASSERT_EQ(j.height(), int(data_rows));
    std::vector<double> jwant = want;
    // The JPEG ends at the highest data row, not at a multiple of the TIFF's tile size, so its top
    // edge is lower by the empty rows above.
    jwant[3] = want[3] - (H - int(data_rows)) * p.dom.cell;
    expect_geotransform(j.geotransform(), jwant);
    const int dw = int(data_cols), dh = int(data_rows), top = H - dh;
    // The same pixels, uncompressed, for gdal_translate.
    const std::string plain = p.scratch.file("plain.tif"), peer = p.scratch.file("peer.jpg");
    {
        GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), plain.c_str(), dw, dh, 3, GDT_Byte, nullptr);
        ASSERT_NE(ds, nullptr);
        for (int b = 0; b < 3; ++b) {
            std::vector<uint8_t> px(size_t(dw) * dh);
            for (int y = 0; y < dh; ++y)
                for (int x = 0; x < dw; ++x) px[size_t(y) * dw + x] = uint8_t(rgb[b][size_t(y + top) * W + x]);
            ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, b + 1), GF_Write, 0, 0, dw, dh, px.data(), dw, dh, GDT_Byte, 0, 0),
                      CE_None);
        }
        // The file must be closed, and so flushed, before gdal_translate reads it.
        GDALClose(ds);
    }
    const test::ToolRun tr = test::run_tool("gdal_translate -q -of JPEG -co QUALITY=90 " + test::shell_quote(plain) + " " +
                                            test::shell_quote(peer));
    ASSERT_TRUE(tr.ok) << tr.out;
    Dataset pj(peer);
    ASSERT_NE(pj.ds, nullptr);
    // All three are filled band after band in the same row order, because psnr() pairs samples by
    // index.
    std::vector<double> src, a, b;
    for (int band = 0; band < 3; ++band) {
        const std::vector<double> x = j.read(band + 1, 0, 0, dw, dh), y = pj.read(band + 1, 0, 0, dw, dh);
        a.insert(a.end(), x.begin(), x.end());
        b.insert(b.end(), y.begin(), y.end());
        for (int yy = 0; yy < dh; ++yy)
            for (int xx = 0; xx < dw; ++xx) src.push_back(rgb[band][size_t(yy + top) * W + xx]);
    }
    const double ours_db = psnr(a, src), peer_db = psnr(b, src);
    std::printf("JPEG PSNR: ours %.3f dB, gdal_translate %.3f dB\n", ours_db, peer_db);
    // The bound works both ways: a JPEG clearly better than the peer's at quality 90 fails just
    // like a worse one.
    EXPECT_NEAR(ours_db, peer_db, 0.2);
    CPLPopErrorHandler();
    EXPECT_EQ(g_complaints, 0);
}

}  // namespace
}  // namespace varelto::dem
