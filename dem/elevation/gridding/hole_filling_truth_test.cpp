/*
 * Measures hole filling against known terrain, with GDAL's result as the yardstick. One punched
 * copy of the true heights feeds both fillers, so their outputs can be compared cell by cell.
 * Cells outside the mask must come back unchanged, and those inside it add to two squared-error
 * sums taken against the unpunched heights.
 */
#include <gtest/gtest.h>

#include <gdal.h>
#include <gdal_alg.h>

#include <cmath>
#include <random>
#include <vector>

#include "dem.h"
#include "testing/truth_terrain.h"
#include "test_support.h"

namespace varelto::dem {
namespace {

// 100 disc holes (1 to 6 cells) punched into the true DSM on open ground,
// filled by us and by GDAL's nodata filler with the same distance.
TEST(HoleFillingTruth, DiscHolesAgainstGdalFillNodata)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    test::TruthTerrain truth;
    ASSERT_TRUE(truth.load(varelto::test::shared_data_dir() / "block-small"));
    const int w = truth.w, h = truth.h, r = 16;
    std::vector<float> src = truth.dsm.values;
    std::vector<uint8_t> punched;
    const int holes = test::punch_open_ground_holes(truth, DEM_NO_DATA, src, punched);
    ASSERT_EQ(holes, 100);

    std::vector<float> ours(src.size());
    ASSERT_GT(dsm_fill_enclosed_holes(src.data(), w, h, r, DEM_NO_DATA, ours.data()), 0);

    GDALAllRegister();
    GDALDriverH mem = GDALGetDriverByName("MEM");
    ASSERT_NE(mem, nullptr);
    GDALDatasetH ds = GDALCreate(mem, "", w, h, 1, GDT_Float32, nullptr);
    ASSERT_NE(ds, nullptr);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    // Must precede the fill: with a null mask band, GDALFillNodata takes the cells to fill from
    // the band's own no-data mask.
    GDALSetRasterNoDataValue(band, DEM_NO_DATA);
    std::vector<float> theirs = src;
    ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, w, h, theirs.data(), w, h, GDT_Float32, 0, 0), CE_None);
    // The two zeros leave out smoothing passes, so GDAL's plain interpolation is compared.
    ASSERT_EQ(GDALFillNodata(band, nullptr, r, 0, 0, nullptr, nullptr, nullptr), CE_None);
    ASSERT_EQ(GDALRasterIO(band, GF_Read, 0, 0, w, h, theirs.data(), w, h, GDT_Float32, 0, 0), CE_None);
    GDALClose(ds);

    double s_ours = 0, s_theirs = 0;
    int64_t n = 0, unfilled = 0;
    for (size_t k = 0; k < src.size(); ++k) {
        if (!punched[k]) {
            ASSERT_EQ(ours[k], src[k]);
            continue;
        }
        // A cell we left empty is dropped from both sums, so the two errors cover the same cells;
        // the count must still end at zero.
        if (ours[k] <= DEM_NO_DATA) {
            ++unfilled;
            continue;
        }
        ++n;
        s_ours += std::pow(ours[k] - truth.dsm.values[k], 2);
        s_theirs += std::pow(theirs[k] - truth.dsm.values[k], 2);
    }
    const double rmse_ours = std::sqrt(s_ours / static_cast<double>(n));
    const double rmse_theirs = std::sqrt(s_theirs / static_cast<double>(n));
    std::printf("filled %lld cells: RMSE %.4f m, GDAL %.4f m (ratio %.3f)\n", static_cast<long long>(n), rmse_ours,
                rmse_theirs, rmse_ours / rmse_theirs);
    EXPECT_EQ(unfilled, 0);
    // The margin is relative: if GDAL's error were 0.050 m, ours could reach 0.055 m.
    EXPECT_LE(rmse_ours, 1.1 * rmse_theirs);
}

}  // namespace
}  // namespace varelto::dem
