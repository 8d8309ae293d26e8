#include "export/raster/raster_export.h"

#include <gtest/gtest.h>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal.h>
#include <ogr_srs_api.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/testing/project_fixture.h"
#include "dem.h"
#include "testing/band_sources.h"
#include "testing/dsm_fixture.h"
#include "testing/progress_hook.h"
#include "test_support.h"
#include "truth/truth.h"

namespace varelto::dem {
namespace {

namespace fs = std::filesystem;
using test::DomSource;
using test::kUtm32Proj;
using varelto::test::Project;

// GDAL's complaints while a file is read: any is a fault of the writer.
struct GdalComplaints {
    static int &count()
    {
        static int n = 0;
        return n;
    }
    static void CPL_STDCALL handler(CPLErr level, CPLErrorNum, const char *msg)
    {
        if (level >= CE_Warning) {
            ++count();
            std::fprintf(stderr, "GDAL: %s\n", msg);
        }
    }
    GdalComplaints()
    {
        GDALAllRegister();
        count() = 0;
        CPLPushErrorHandler(handler);
    }
    ~GdalComplaints() { CPLPopErrorHandler(); }
};

// A raster opened through GDAL, with the options given (e.g. where the
// georeference comes from).
struct Opened {
    explicit Opened(const std::string &path, const char *const *options = nullptr)
        : ds(GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, options, nullptr))
    {
    }
    ~Opened()
    {
        if (ds) GDALClose(ds);
    }
    std::vector<double> geotransform() const
    {
        std::vector<double> gt(6, 0.0);
        GDALGetGeoTransform(ds, gt.data());
        return gt;
    }
    std::vector<double> band(int b) const
    {
        const int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds);
        std::vector<double> v(size_t(w) * h);
        EXPECT_EQ(GDALRasterIO(GDALGetRasterBand(ds, b), GF_Read, 0, 0, w, h, v.data(), w, h, GDT_Float64, 0, 0),
                  CE_None);
        return v;
    }
    bool is_epsg(int epsg) const
    {
        OGRSpatialReferenceH a = OSRNewSpatialReference(GDALGetProjectionRef(ds));
        OGRSpatialReferenceH b = OSRNewSpatialReference(nullptr);
        OSRImportFromEPSG(b, epsg);
        const bool same = a && OSRIsSame(a, b);
        OSRDestroySpatialReference(a);
        OSRDestroySpatialReference(b);
        return same;
    }
    GDALDatasetH ds;
};

void expect_geotransform(const std::vector<double> &gt, const std::vector<double> &want)
{
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(gt[i], want[i], 1e-9) << "geotransform " << i;
}

// The file's TIFF version: 42 classic, 43 BigTIFF.
int tiff_version(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    unsigned char h[4] = {};
    f.read(reinterpret_cast<char *>(h), 4);
    return h[0] == 'I' ? h[2] | h[3] << 8 : h[3] | h[2] << 8;
}

// Stores the record as the project's DSM (or DEM) and returns its layout
// read back, as the main program holds it.
dsm_t store_elevation(Project &p, dsm_t &rec, bool as_dem)
{
    vexa_t *ctx = p.ctx.get();
    dsm_t back{};
    const int n = rec.nx * rec.ny;
    if (!as_dem) {
        EXPECT_EQ(vexa_export_dsm_info(ctx, &rec), 1);
        vexa_begin_export_dsm(ctx);
        void *buf = nullptr;
        int cap = 0;
        for (int t = 0; t < n; ++t) EXPECT_EQ(vexa_export_dsm(ctx, &rec, t, &cap, &buf), 1);
        safe_free(buf);
        vexa_end_import_dsm(ctx);
        EXPECT_EQ(vexa_import_dsm(ctx, &back), n);
    } else {
        rec.type = 10;
        EXPECT_EQ(vexa_export_dem_info(ctx, &rec), 1);
        vexa_begin_export_dem(ctx);
        for (int t = 0; t < n; ++t) EXPECT_EQ(vexa_export_dem(ctx, &rec, t), 1);
        vexa_end_export_dem(ctx);
        EXPECT_EQ(vexa_import_dem(ctx, &back), n);
        for (int k = 0; k < 9; ++k) (&back.proj1)[k] = (&rec.proj1)[k];  // the DEM reader leaves the plane
    }
    return back;
}

struct ElevationCase {
    const char *name;
    int tiles_x, tiles_y, east_width;  // the last tile column's cells
    bool dem;
    bool tilted;
    int data_w, data_h;                // data in the south-west cells of the last tile column
    int want_w, want_h;                // raster size, 0: no file
    int64_t bigtiff_tiles;             // lowered threshold, 0: the default
};

// Synthetic elevation products through the stores: the raster's size and
// values, its georeference (through the GeoTIFF keys and the .TFW alone),
// no data above and east of the data, the plane's centre added.
TEST(RasterExport, ElevationTable)
{
    const ElevationCase cases[] = {
        {"south-west 300 x 100", 1, 1, 4096, false, false, 300, 100, 512, 256, 0},
        {"no data", 1, 1, 4096, false, false, 0, 0, 0, 0, 0},
        {"DEM in the east tile of 4096 + 64", 2, 1, 64, true, false, 40, 10, 4096 + 256, 256, 0},
        {"BigTIFF at a lowered threshold", 1, 2, 4096, false, false, 600, 700, 768, 4096 + 768, 4},
        {"tilted plane", 1, 1, 4096, false, true, 20, 30, 256, 256, 0},
    };
    GdalComplaints complaints;
    for (const ElevationCase &c : cases) {
        SCOPED_TRACE(c.name);
        Project p(1, 0);
        ASSERT_TRUE(p.ok);
        vexa_t *ctx = p.ctx.get();
        std::snprintf(ctx->projcfg.args, sizeof ctx->projcfg.args, "%s", kUtm32Proj);
        const double cell = 0.25, x0 = 500000.5, y0 = 5300000.25;
        const int last_col = c.tiles_x - 1;
        // Heights carry their cell's position; the data sit in the south-west
        // cells of the north-eastern tile.
        auto height = [&](int t, int i, int j) -> float {
            const int tc = t % c.tiles_x, tr = t / c.tiles_x;
            if (tc != last_col || tr != c.tiles_y - 1 || i >= c.data_w || j >= c.data_h) return DEM_NO_DATA;
            if (i == 3 && j == 2) return NAN;  // NaN counts as data
            return float(100 + i * 0.5 + j * 0.125 + tr);
        };
        dsm_t rec = make_dsm(c.tiles_x, c.tiles_y, 4096, 4096, cell, height, x0, y0);
        for (int r = 0; r < c.tiles_y; ++r) rec.tiles[r * c.tiles_x + last_col].nx = c.east_width;
        if (c.tilted) {
            rec.proj1 = 0.6, rec.proj2 = 0, rec.proj3 = 0.8, rec.proj4 = 0, rec.proj5 = 1, rec.proj6 = 0;
        }
        // Tiles narrower than 4096 keep their first cells.
        for (int t = 0; t < c.tiles_x * c.tiles_y; ++t) {
            dsm_tile_t &tile = rec.tiles[t];
            if (tile.nx == 4096) continue;
            for (int j = 0; j < tile.ny; ++j)
                for (int i = 0; i < tile.nx; ++i) tile.data[i + j * tile.nx] = height(t, i, j);
        }
        dsm_t back = store_elevation(p, rec, c.dem);
        const std::string tif = p.dir.file("out.tif");
        if (c.bigtiff_tiles) set_raster_bigtiff_tiles(c.bigtiff_tiles);
        const int done = c.dem ? vexa_export_dem_tiff(ctx, &back, tif.c_str()) : vexa_export_dsm_tiff(ctx, &back, tif.c_str());
        set_raster_bigtiff_tiles(kRasterBigTiffTiles);
        if (!c.want_w) {
            EXPECT_EQ(done, 0);
            EXPECT_FALSE(fs::exists(tif));
            EXPECT_FALSE(fs::exists(p.dir.file("out.TFW")));
            vexa_free_dsm(&back);
            vexa_free_dsm(&rec);
            continue;
        }
        ASSERT_EQ(done, 1);
        EXPECT_EQ(tiff_version(tif), c.bigtiff_tiles ? 43 : 42);
        Opened r(tif);
        ASSERT_NE(r.ds, nullptr);
        ASSERT_EQ(GDALGetRasterXSize(r.ds), c.want_w);
        ASSERT_EQ(GDALGetRasterYSize(r.ds), c.want_h);
        GDALRasterBandH b = GDALGetRasterBand(r.ds, 1);
        EXPECT_EQ(GDALGetRasterDataType(b), GDT_Float32);
        int bx = 0, by = 0;
        GDALGetBlockSize(b, &bx, &by);
        EXPECT_EQ(bx, 256);
        EXPECT_EQ(by, 256);
        const char *compression = GDALGetMetadataItem(r.ds, "COMPRESSION", "IMAGE_STRUCTURE");
        EXPECT_STREQ(compression ? compression : "", "LZW");
        int has = 0;
        EXPECT_EQ(GDALGetRasterNoDataValue(b, &has), -32768.0);
        EXPECT_TRUE(has);
        const double dx = c.tilted ? 0 : 12.5, dy = c.tilted ? 0 : -3.25, dz = c.tilted ? 0 : 7;
        const std::vector<double> want = {x0 + dx, cell, 0, y0 + dy + c.want_h * cell, 0, -cell};
        expect_geotransform(r.geotransform(), want);
        EXPECT_EQ(r.is_epsg(32632), !c.tilted);
        if (c.tilted) {
            EXPECT_STREQ(GDALGetProjectionRef(r.ds), "");
        }
        {
            const char *worldfile[] = {"GEOREF_SOURCES=WORLDFILE", nullptr};
            Opened w(tif, worldfile);
            ASSERT_NE(w.ds, nullptr);
            expect_geotransform(w.geotransform(), want);
        }
        // Raster row 0 is the grid's row want_h - 1 from the south.
        const std::vector<double> v = r.band(1);
        size_t bad = 0;
        for (int y = 0; y < c.want_h; ++y) {
            const int gj = c.want_h - 1 - y;
            for (int x = 0; x < c.want_w; ++x) {
                const int tc = x / 4096, tr = gj / 4096;
                const int i = x % 4096, j = gj % 4096;
                float h = DEM_NO_DATA;
                if (i < rec.tiles[tr * c.tiles_x + tc].nx) h = height(tr * c.tiles_x + tc, i, j);
                const double got = v[size_t(y) * c.want_w + x];
                const bool ok = std::isnan(h) ? std::isnan(got)
                                              : got == (h == DEM_NO_DATA ? -32768.0 : double(float(h + dz)));
                if (!ok && bad++ < 5) ADD_FAILURE() << "cell " << x << "," << y << ": " << got << " for " << h;
            }
        }
        EXPECT_EQ(bad, 0u);
        vexa_free_dsm(&back);
        vexa_free_dsm(&rec);
    }
    EXPECT_EQ(GdalComplaints::count(), 0);
}

// block-small's true DSM and DEM stored at their UTM corner: the exported
// data window equals the truth cell for cell, its corners to 1e-6 m.
TEST(RasterExport, BlockSmallTruthThroughTheStores)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    GdalComplaints complaints;
    for (const char *name : {"dsm.tif", "dem.tif"}) {
        SCOPED_TRACE(name);
        truth::Raster truth;
        std::string error;
        ASSERT_TRUE(truth::read_raster(varelto::test::shared_data_dir() / "block-small" / name, truth, error)) << error;
        const double cell = truth.geotransform[1];
        const double x0 = truth.geotransform[0], y0 = truth.geotransform[3] - truth.height * cell;
        Project p(1, 0);
        ASSERT_TRUE(p.ok);
        vexa_t *ctx = p.ctx.get();
        std::snprintf(ctx->projcfg.args, sizeof ctx->projcfg.args, "%s", kUtm32Proj);
        dsm_t rec = dsm_from_raster(truth, x0, y0);
        rec.proj7 = rec.proj8 = rec.proj9 = 0;
        const bool dem = std::string(name) == "dem.tif";
        dsm_t back = store_elevation(p, rec, dem);
        const std::string tif = p.dir.file("out.tif");
        ASSERT_EQ(dem ? vexa_export_dem_tiff(ctx, &back, tif.c_str()) : vexa_export_dsm_tiff(ctx, &back, tif.c_str()), 1);
        Opened r(tif);
        ASSERT_NE(r.ds, nullptr);
        const int W = GDALGetRasterXSize(r.ds), H = GDALGetRasterYSize(r.ds);
        ASSERT_EQ(W, (truth.width + 255) / 256 * 256);
        ASSERT_EQ(H, (truth.height + 255) / 256 * 256);
        EXPECT_TRUE(r.is_epsg(32632));
        const std::vector<double> gt = r.geotransform();
        EXPECT_NEAR(gt[0], truth.geotransform[0], 1e-6);
        EXPECT_NEAR(gt[3] - (H - truth.height) * cell, truth.geotransform[3], 1e-6);  // the data's top edge
        EXPECT_NEAR(gt[1], cell, 1e-12);
        const std::vector<double> v = r.band(1);
        size_t bad = 0;
        for (int y = 0; y < truth.height; ++y)
            for (int x = 0; x < truth.width; ++x) {
                const float t = truth.values[size_t(y) * truth.width + x];
                const double want = truth.has_nodata && t == float(truth.nodata) ? -32768.0 : double(t);
                const double got = v[size_t(y + H - truth.height) * W + x];
                if (got != want && bad++ < 5) ADD_FAILURE() << x << "," << y << ": " << got << " for " << want;
            }
        EXPECT_EQ(bad, 0u);
        vexa_free_dsm(&back);
        vexa_free_dsm(&rec);
    }
    EXPECT_EQ(GdalComplaints::count(), 0);
}

// A cancel during the export ends it with 0 and leaves the earlier file;
// the progress shows the export's message; a cancel flag already set when
// the export starts is an earlier job's and does not stop it.
TEST(RasterExport, CancelKeepsTheEarlierFile)
{
    Project p(1, 0);
    ASSERT_TRUE(p.ok);
    dsm_t rec = make_dsm(2, 1, 64, 64, 0.5, [](int, int i, int j) { return float(i + j); });
    dsm_t back = store_elevation(p, rec, false);
    const std::string tif = p.dir.file("dsm.tif");
    std::ofstream(tif) << "earlier";
    {
        test::ProgressHook hook;
        int steps = 0;
        hook.on_step = [&](vexa_t *ctx) {
            if (++steps == 3) ctx->prog.cancel = 1;  // the user's cancel, at the first tile
        };
        EXPECT_EQ(vexa_export_dsm_tiff(p.ctx.get(), &back, tif.c_str()), 0);
        EXPECT_EQ(hook.shown.rfind("Exporting DSM...", 0), 0u) << hook.shown;
    }
    std::ifstream in(tif);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "earlier");
    EXPECT_FALSE(fs::exists(p.dir.file("dsm.TFW")));
    // A flag an earlier job left set does not stop the next export.
    EXPECT_EQ(vexa_prog_cancelled(p.ctx.get()), 1);
    EXPECT_EQ(vexa_export_dsm_tiff(p.ctx.get(), &back, tif.c_str()), 1);
    EXPECT_TRUE(fs::exists(p.dir.file("dsm.TFW")));
    vexa_free_dsm(&back);
    vexa_free_dsm(&rec);
}

TEST(RasterExport, WorldFileNames)
{
    struct Case {
        const char *path, *ext, *want;
    } cases[] = {
        {"/a/dsm.tif", ".TFW", "/a/dsm.TFW"},
        {"/a/dom.jpg", ".jfw", "/a/dom.jfw"},
        {"/a/x.y.tiff", ".TFW", "/a/x.y.TFW"},
        {"/a.b/dsm", ".TFW", ""},   // a dot in a folder name is no extension
        {"/a/.hidden", ".TFW", ""},
        {"dsm", ".TFW", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(world_file_path(c.path, c.ext), c.want) << c.path;
}

// The sample k of the exported pixel (u, v) of the data window from the
// south-west corner, as the source stores it.
struct DomCase {
    const char *name;
    int channels, type, background;
};

// Orthophoto TIFFs: grey or RGBA, RGB as stored, alpha exactly where a
// pixel holds data, the three backgrounds, 16-bit white at 65535.
TEST(RasterExport, OrthophotoTiffTable)
{
    const DomCase cases[] = {
        {"RGB transparent", 3, 1, 0}, {"RGB white", 3, 1, 1}, {"RGB black", 3, 1, 2},
        {"RGB 16-bit white", 3, 2, 1}, {"grey white", 1, 1, 1}, {"grey 16-bit black", 1, 2, 2},
    };
    GdalComplaints complaints;
    for (const DomCase &c : cases) {
        SCOPED_TRACE(c.name);
        const double x0 = 500000.5, y0 = 5300000.25, cell = 0.1;
        DomSource src(x0, y0, cell, 1, 1, 300, 100, c.channels, c.type, kUtm32Proj);
        ASSERT_TRUE(src.ok);
        vexa_t *ctx = src.p.ctx.get();
        const std::string tif = src.p.dir.file("dom ü.tif");
        ASSERT_EQ(vexa_export_dom_tiff(ctx, &src.dom, tif.c_str(), c.background), 1);
        Opened r(tif);
        ASSERT_NE(r.ds, nullptr);
        const int W = GDALGetRasterXSize(r.ds), H = GDALGetRasterYSize(r.ds);
        ASSERT_EQ(W, 512);
        ASSERT_EQ(H, 256);
        const int bands = c.channels == 3 ? 4 : 1;
        ASSERT_EQ(GDALGetRasterCount(r.ds), bands);
        EXPECT_EQ(GDALGetRasterDataType(GDALGetRasterBand(r.ds, 1)), c.type == 2 ? GDT_UInt16 : GDT_Byte);
        if (bands == 4) {
            EXPECT_EQ(GDALGetRasterColorInterpretation(GDALGetRasterBand(r.ds, 4)), GCI_AlphaBand);
        }
        expect_geotransform(r.geotransform(), {x0, cell, 0, y0 + H * cell, 0, -cell});
        EXPECT_TRUE(r.is_epsg(32632));
        std::vector<std::vector<double>> v;
        for (int b = 1; b <= bands; ++b) v.push_back(r.band(b));
        const double top = c.type == 2 ? 65535 : 255;
        size_t bad = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const size_t at = size_t(y) * W + x;
                const int gv = H - 1 - y;
                bool empty = true;
                std::vector<double> want(bands);
                for (int k = 0; k < c.channels; ++k) {
                    want[k] = src.at(x, gv, k);
                    empty = empty && want[k] == 0;
                }
                if (c.channels == 1) {
                    if (want[0] == 0 && c.background == 1) want[0] = top;
                } else if (!empty) {
                    want[3] = top;
                } else if (c.background == 1) {
                    want = {top, top, top, top};
                } else {
                    want[3] = c.background == 2 ? top : 0;
                }
                for (int b = 0; b < bands; ++b)
                    if (v[b][at] != want[b] && bad++ < 5)
                        ADD_FAILURE() << "pixel " << x << "," << y << " band " << b + 1 << ": " << v[b][at] << " for "
                                      << want[b];
            }
        EXPECT_EQ(bad, 0u);
        EXPECT_TRUE(fs::exists(src.p.dir.file("dom ü.TFW")));
    }
    EXPECT_EQ(GdalComplaints::count(), 0);
}

// The JPEG: its size is the data's, the .jgw (and the .jfw beside it) give
// the data window; a lowered side limit samples every second pixel and
// doubles the world file's pixel; grey stays grey; 16 bits and no data are
// refused without a file.
TEST(RasterExport, OrthophotoJpeg)
{
    GdalComplaints complaints;
    const double x0 = 500000.5, y0 = 5300000.25, cell = 0.1;
    struct Case {
        const char *name;
        int channels, type, limit;
        int tiles, tw, th;   // tiles x tiles of tw x th pixels
        int want_w, want_h;  // 0: refused
        double pixel;
    } cases[] = {
        {"RGB", 3, 1, 0, 1, 300, 100, 300, 100, cell},
        {"grey", 1, 1, 0, 1, 300, 100, 300, 100, cell},
        {"RGB sampled by 2", 3, 1, 150, 1, 300, 100, 150, 50, 2 * cell},
        {"2 x 2 tiles sampled by 2", 3, 1, 2080, 2, 64, 32, 2080, 2064, 2 * cell},
        {"16-bit refused", 3, 2, 0, 1, 300, 100, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DomSource src(x0, y0, cell, c.tiles, c.tiles, c.tw, c.th, c.channels, c.type, kUtm32Proj);
        ASSERT_TRUE(src.ok);
        vexa_t *ctx = src.p.ctx.get();
        const std::string jpg = src.p.dir.file("dom.jpg");
        if (c.limit) set_jpeg_side_limit(c.limit);
        const int done = vexa_export_dom_jpg(ctx, &src.dom, jpg.c_str(), 1);
        set_jpeg_side_limit(kJpegSideLimit);
        if (!c.want_w) {
            EXPECT_EQ(done, 0);
            EXPECT_FALSE(fs::exists(jpg));
            continue;
        }
        ASSERT_EQ(done, 1);
        EXPECT_TRUE(fs::exists(src.p.dir.file("dom.jfw")));
        Opened r(jpg);
        ASSERT_NE(r.ds, nullptr);
        ASSERT_EQ(GDALGetRasterXSize(r.ds), c.want_w);
        ASSERT_EQ(GDALGetRasterYSize(r.ds), c.want_h);
        ASSERT_EQ(GDALGetRasterCount(r.ds), c.channels);
        const int data_h = (c.tiles - 1) * 4096 + c.th;  // rows from the south holding data
        expect_geotransform(r.geotransform(), {x0, c.pixel, 0, y0 + data_h * cell, 0, -c.pixel});
        // The picture: GDAL's JPEG (same library, same quality) of the pixels
        // the export should sample, empty ones white, decodes to the same
        // values give or take the encoders' rounding.
        const int step = c.limit ? 2 : 1;
        GDALDatasetH mem = GDALCreate(GDALGetDriverByName("MEM"), "", c.want_w, c.want_h, c.channels, GDT_Byte, nullptr);
        for (int b = 0; b < c.channels; ++b) {
            std::vector<uint8_t> px(size_t(c.want_w) * c.want_h);
            for (int y = 0; y < c.want_h; ++y)
                for (int x = 0; x < c.want_w; ++x) {
                    bool empty = true;
                    const long u = x * step, v = data_h - 1 - y * step;
                    for (int k = 0; k < c.channels; ++k) empty = empty && src.at(u, v, k) == 0;
                    px[size_t(y) * c.want_w + x] = uint8_t(empty ? 255 : src.at(u, v, b));
                }
            ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(mem, b + 1), GF_Write, 0, 0, c.want_w, c.want_h, px.data(), c.want_w,
                                   c.want_h, GDT_Byte, 0, 0),
                      CE_None);
        }
        const std::string peer = src.p.dir.file("peer.jpg");
        const char *quality[] = {"QUALITY=90", nullptr};
        GDALClose(GDALCreateCopy(GDALGetDriverByName("JPEG"), peer.c_str(), mem, FALSE, const_cast<char **>(quality),
                                 nullptr, nullptr));
        GDALClose(mem);
        Opened ref(peer);
        ASSERT_NE(ref.ds, nullptr);
        double err = 0;
        for (int b = 1; b <= c.channels; ++b) {
            const std::vector<double> got = r.band(b), want = ref.band(b);
            for (size_t i = 0; i < got.size(); ++i) err += std::fabs(got[i] - want[i]);
        }
        EXPECT_LT(err / (double(c.want_w) * c.want_h * c.channels), 0.5);
    }
    // No data at all: nothing written.
    DomSource empty(x0, y0, cell, 1, 1, 0, 0, 3, 1, kUtm32Proj);
    const std::string jpg = empty.p.dir.file("none.jpg");
    EXPECT_EQ(vexa_export_dom_jpg(empty.p.ctx.get(), &empty.dom, jpg.c_str(), 0), 0);
    EXPECT_FALSE(fs::exists(jpg));
    EXPECT_EQ(GdalComplaints::count(), 0);
}

// A failed export leaves an existing file alone; an unwritable folder is
// refused; so is a world file that cannot be written; a path without an
// extension gets no world file.
TEST(RasterExport, FailureKeepsTheFile)
{
    DomSource src(0, 0, 1, 1, 1, 0, 0, 3, 1, kUtm32Proj);  // no pixels stored
    const std::string tif = src.p.dir.file("keep.tif");
    std::ofstream(tif) << "earlier";
    EXPECT_EQ(vexa_export_dom_tiff(src.p.ctx.get(), &src.dom, tif.c_str(), 0), 0);
    std::ifstream in(tif);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "earlier");
    EXPECT_EQ(vexa_export_dom_tiff(src.p.ctx.get(), &src.dom, "/nonexistent/folder/x.tif", 0), 0);
    // A world file that cannot be written fails the export (the raster stands).
    DomSource data(0, 0, 1, 1, 1, 30, 20, 3, 1, kUtm32Proj);
    ASSERT_TRUE(data.ok);
    fs::create_directory(data.p.dir.file("blocked.TFW"));
    fs::create_directory(data.p.dir.file("blocked.jgw"));
    EXPECT_EQ(vexa_export_dom_tiff(data.p.ctx.get(), &data.dom, data.p.dir.file("blocked.tif").c_str(), 0), 0);
    EXPECT_TRUE(fs::exists(data.p.dir.file("blocked.tif")));
    EXPECT_EQ(vexa_export_dom_jpg(data.p.ctx.get(), &data.dom, data.p.dir.file("blocked.jpg").c_str(), 0), 0);
    EXPECT_TRUE(fs::exists(data.p.dir.file("blocked.jfw")));
    EXPECT_EQ(vexa_export_dom_tiff(data.p.ctx.get(), &data.dom, data.p.dir.file("plain").c_str(), 0), 1);
}

}  // namespace
}  // namespace varelto::dem
