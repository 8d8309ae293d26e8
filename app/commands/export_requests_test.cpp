/*
 * Checks the export table first as data and then by running requests through RunExport on a
 * context with four tie points. The first test requires each pair of data and format to be unique
 * and the number of rows to be as expected. The second compares each outcome with the disk: a file
 * must exist exactly when the outcome is Written. Its product records start as null and are filled
 * in later, which separates NoProduct from a refusal by the library.
 */
#include "commands/export_requests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <utility>

#include "core/testing/store_fixture.h"
#include "test_support.h"

namespace {

TEST(ExportRequests, EveryRowOnceWithItsFunction)
{
    std::set<std::pair<int, int>> seen;
    for (const ExportRow &row : ExportTable()) {
        EXPECT_NE(row.run, nullptr);
        // The insert reports false when the pair is already in the set, which is how a repeated
        // row shows.
        EXPECT_TRUE(seen.insert({int(row.data), int(row.format)}).second)
            << "row " << int(row.data) << "/" << int(row.format) << " twice";
    }
    // Eight rows for DSM, DEM, orthophoto and textured model, then 8 for points, 12 for vectors, 3
    // for the block, 2 for the report and 2 for contours: 35. A new export must be added to this
    // sum.
    EXPECT_EQ(seen.size(), 8u + 2 * 4 + 6 * 2 + 3 + 2 + 2);
}

// Requests run through the table: tie points in every point format, and
// the refusals the dialogs show to the user.
TEST(ExportRequests, RunsTheRowsFunction)
{
    varelto::test::Context ctx;
    for (int i = 0; i < 4; ++i) {
        wpt_t *w = vexa_get_wpt(ctx.get(), ctx.add_point({1, 2, 3}));
        // Each point gets a place of its own; the last one lies at 500003, 5299997, 103.
        w->x = 500000 + i, w->y = 5300000 - i, w->z = 100 + i;
        w->coord = 1;
    }
    varelto::test::ScratchDir dir;
    const ExportProducts none;
    struct Case {
        ExportData data;
        ExportFormat format;
        const char *file;
        ExportOutcome want;
    } cases[] = {
        {ExportData::TiePoints, ExportFormat::Csv, "tie.txt", ExportOutcome::Written},
        {ExportData::TiePoints, ExportFormat::Xyz, "tie.xyz", ExportOutcome::Written},
        {ExportData::TiePoints, ExportFormat::Las, "tie.las", ExportOutcome::Written},
        {ExportData::TiePoints, ExportFormat::Dxf, "tie.dxf", ExportOutcome::Written},
        {ExportData::OrientedBlock, ExportFormat::Bundle, "block.txt", ExportOutcome::Written},
        {ExportData::OrientedBlock, ExportFormat::BlocksExchange, "missing/block.xml", ExportOutcome::Failed},
        {ExportData::PrecisionReport, ExportFormat::Pdf, "report.pdf", ExportOutcome::Failed},  // nothing oriented
        {ExportData::Lines, ExportFormat::Las, "lines.las", ExportOutcome::NotOffered},
        {ExportData::Dsm, ExportFormat::Jpeg, "dsm.jpg", ExportOutcome::NotOffered},
        {ExportData::Orthophoto, ExportFormat::Tiff, "dom.tif", ExportOutcome::NoProduct},
        {ExportData::Contours, ExportFormat::Dxf, "contours.dxf", ExportOutcome::NoProduct},
        {ExportData::Contours, ExportFormat::Las, "contours.las", ExportOutcome::NotOffered},
    };
    for (const Case &c : cases) {
        const std::string path = dir.file(c.file);
        EXPECT_EQ(RunExport(ctx.get(), none, {c.data, c.format, 0, path}), c.want) << c.file;
        EXPECT_EQ(std::filesystem::exists(path), c.want == ExportOutcome::Written) << c.file;
    }
    // A DSM record without tiles: the library refuses, nothing is written.
    dsm_t empty{};
    ExportProducts products;
    // The pointer is no longer null, so RunExport gets past NoProduct and the result comes from
    // the library.
    products.dsm = &empty;
    const std::string tif = dir.file("dsm.tif");
    EXPECT_EQ(RunExport(ctx.get(), products, {ExportData::Dsm, ExportFormat::Tiff, 0, tif}), ExportOutcome::Failed);
    EXPECT_FALSE(std::filesystem::exists(tif));
    // A contour set but no contour data file: refused, nothing written.
    contour_block_t contours{};
    products.contour = &contours;
    const std::string csv = dir.file("contours.csv");
    EXPECT_EQ(RunExport(ctx.get(), products, {ExportData::Contours, ExportFormat::Csv, 0, csv}), ExportOutcome::Failed);
    EXPECT_FALSE(std::filesystem::exists(csv));
}

}  // namespace
