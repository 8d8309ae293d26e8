// The orthophoto of block-small from the chain's dense project (our own
// orientation with control, dense points at level 2): the DSM gridded from
// the dense points, then the orthophoto at 0.1 m (the GSD rounded up to whole
// 2 cm) with exposure gains, measured against the true orthophoto and
// exported as a GeoTIFF. The
// project, its DSM, DOM tiles and single orthos and the GeoTIFF ("dom.tif")
// stay in the step's folder for the product steps after it.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "chain.h"
#include "core/testing/generated_block.h"
#include "core/testing/store_fixture.h"
#include "dem.h"
#include "testing/dom_geotiff.h"
#include "testing/ortho_judge.h"
#include "truth/truth.h"

namespace varelto::dem {
namespace {

namespace chain = varelto::test::chain;

TEST(OrthoBlockSmall, OrthophotoOfTheDenseProject)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    VARELTO_REQUIRE_CHAIN_STEP(chain::kDense);
    const auto data = varelto::test::shared_data_dir() / "block-small";
    std::string error;

    // A copy of the dense step's folder, which this step leaves as its own.
    const auto folder = chain::folder(chain::kOrtho);
    ASSERT_TRUE(chain::copy_step(chain::kDense, folder));
    const std::string project = (folder / "local.qva").string();
    varelto::test::Context ctx;
    vexa_t *c = ctx.get();
    ASSERT_GT(vexa_import(c, project.c_str(), 0), 0);
    ASSERT_EQ(vexa_import_tile(c), 1);
    ASSERT_EQ(vexa_import_wpt(c), 1);  // the ground resolution and the DSM's layout

    // The DSM of the dense points at the dense level's cell, level plane.
    dsm_t dsm{};
    prd_job_t job{};
    job.ctx = c;
    job.dsm = &dsm;
    job.dsm_source = 1;
    job.grid_method = 1;
    job.proj3 = job.proj5 = 1;
    const int dsm_tiles = vexa_gen_dsm(c, &job);
    ASSERT_GT(dsm_tiles, 0) << c->nwpt << " tie points, ground resolution " << vexa_get_ground_resolution(c) << ": " << c->prog.msg;
    vexa_free_dsm(&dsm);
    dsm_t elev{};
    ASSERT_EQ(vexa_import_dsm(c, &elev), 1);
    elev.type = 9;
    elev.proj3 = elev.proj5 = 1;

    // The orthophoto's cell: the block's GSD rounded up to whole 2 cm (0.1 m
    // on block-small, one DOM tile; a block of finer GSD gets several).
    double gsd = 0;
    ASSERT_TRUE(truth::read_gsd(data, gsd, error)) << error;
    dom_t dom{};
    dom.cell = std::ceil(gsd / 0.02) / 50.0;
    ASSERT_EQ(vexa_gen_dom(c, &elev, &dom, 1), 1);
    vexa_free_dsm(&elev);
    ASSERT_GT(dom.nx * dom.ny, 0);
    test::DomMosaic mosaic;
    ASSERT_TRUE(test::read_dom_mosaic(c, dom, mosaic));
    const int cols = mosaic.cols, rows = mosaic.rows;
    const std::vector<uint8_t> &px = mosaic.px;

    // The GeoTIFF: the project's SRS, the DOM's geotransform, rows flipped.
    const std::string tif = (folder / "dom.tif").string();
    ASSERT_TRUE(test::write_dom_geotiff(c, &dom, tif, error)) << error;
    GDALDatasetH ds = GDALOpen(tif.c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    OGRSpatialReferenceH file_srs = OSRNewSpatialReference(GDALGetProjectionRef(ds)), utm = OSRNewSpatialReference(nullptr);
    // The data set's own map frame.
    int epsg = 0;
    {
        std::ifstream json(data / "dataset.json");
        const std::string text((std::istreambuf_iterator<char>(json)), std::istreambuf_iterator<char>());
        const size_t crs = text.find("\"crs\"");
        ASSERT_NE(crs, std::string::npos);
        epsg = varelto::test::epsg_in(text.substr(crs, 200));
        ASSERT_GT(epsg, 0);
    }
    OSRImportFromEPSG(utm, epsg);
    EXPECT_TRUE(OSRIsSame(file_srs, utm)) << GDALGetProjectionRef(ds);
    OSRDestroySpatialReference(file_srs);
    OSRDestroySpatialReference(utm);
    double gt[6];
    ASSERT_EQ(GDALGetGeoTransform(ds, gt), CE_None);
    ASSERT_EQ(GDALGetRasterXSize(ds), cols);
    ASSERT_EQ(GDALGetRasterYSize(ds), rows);
    const double expect[6] = {dom.x0, dom.cell, 0, dom.y0 + rows * dom.cell, 0, -dom.cell};
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(gt[k], expect[k], 1e-6) << k;
    std::vector<uint8_t> green(static_cast<size_t>(cols));
    const int probe = rows / 2;
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 2), GF_Read, 0, rows - 1 - probe, cols, 1, green.data(), cols, 1, GDT_Byte,
                           0, 0),
              CE_None);
    GDALClose(ds);
    for (int x = 0; x < cols; ++x) ASSERT_EQ(green[x], px[(size_t(probe) * cols + x) * 3 + 1]) << x;

    // Against the true orthophoto (testing/ortho_judge.h).
    const test::OrthoFigures figures = test::judge_ortho(data, mosaic, dom.x0, dom.y0, dom.cell);
    std::printf("block-small orthophoto of the dense project at %.2f m (%d x %d tiles of %d px, %d single orthos): %s",
                dom.cell, dom.nx, dom.ny, DEM_TILE_SIZE, dom.nsdom, test::describe(figures).c_str());
    for (const truth::Bound &bound : test::ortho_bounds(figures)) EXPECT_TRUE(bound.holds) << bound.what;

    // Reopened: every tile and single ortho is stored.
    varelto::test::Context again;
    ASSERT_GT(vexa_import(again.get(), project.c_str(), 0), 0);
    dom_t back{};
    ASSERT_EQ(vexa_import_dom(again.get(), &back), 1);
    ASSERT_EQ(back.nx * back.ny, dom.nx * dom.ny);
    ASSERT_EQ(back.nsdom, dom.nsdom);
    ASSERT_EQ(vexa_begin_import_dom(again.get()), 1);
    ASSERT_EQ(vexa_begin_import_single_dom(again.get()), 1);
    for (int t = 0; t < back.nx * back.ny; ++t) {
        EXPECT_NE(vexa_dom_data_generated(again.get(), &back, t), 0) << t;
        EXPECT_NE(vexa_dom_mask_generated(again.get(), &back, t), 0) << t;
    }
    for (int k = 0; k < back.nsdom; ++k) EXPECT_NE(vexa_sdom_generated(again.get(), &back, k), 0) << k;
    vexa_end_import_single_dom(again.get());
    vexa_end_import_dom(again.get());
    vexa_free_dom(&back);
    vexa_free_dom(&dom);
    if (!HasFailure()) chain::mark_done(chain::kOrtho);
}

}  // namespace
}  // namespace varelto::dem
