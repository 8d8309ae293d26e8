// What the list, the chart and the result window compute of a profile:
// the row cells and status, the primary source, the chart's ranges,
// thinning, zoom and nearest station, the summary lines.

#include <gtest/gtest.h>

#include <string>

#include "measure/profiles/profile_chart.h"
#include "measure/profiles/profile_result.h"
#include "measure/profiles/profile_rows.h"

namespace {

vexa_profile::Sample Station(double station, double z, int source, bool valid = true)
{
    vexa_profile::Sample s;
    s.station = station, s.x = station, s.z = z, s.source = source, s.valid = valid;
    return s;
}

// A straight transect of the given length along x.
vexa_profile::Product Transect(double length, int sources)
{
    vexa_profile::Product p;
    p.id = 4;
    p.name = "Profile 4";
    p.sources = sources;
    p.vertices = {{0, 0, 0}, {length, 0, 0}};
    return p;
}

TEST(ProfileRows, StatusAtTheCoverageLimitAndTheStamp)
{
    const struct {
        double covered;
        const char *stamp;
        const char *status;
    } cases[] = {{999999, "s", "Ready"}, {999998.9, "s", "Incomplete"}, {1000000, "s", "Ready"},
                 {1000000, "other", "Outdated"}, {0, "s", "Incomplete"}};
    for (const auto &c : cases) {
        vexa_profile::Product p = Transect(1000000, 1);
        p.stamp = c.stamp;
        p.samples = {Station(0, 10, 1), Station(c.covered, 12, 1)};
        EXPECT_EQ(ProfileStatus(p, "s"), c.status) << c.covered << " " << c.stamp;
    }
}

TEST(ProfileRows, BothSourcesTakeTheDsmAsPrimaryAndShowNaWithoutValidStations)
{
    vexa_profile::Product p = Transect(10, 3);
    p.interval = 0.25, p.width = 0.75;
    // The cloud has no valid station; the DSM covers 0..10 rising by 2.
    p.samples = {Station(0, 0, 1, false), Station(10, 0, 1, false), Station(0, 100, 2), Station(5, 101, 2),
                 Station(10, 102, 2)};
    const auto cells = ProfileRowCells(p, "");
    const std::vector<wxString> expected = {"4",     "Profile 4", "Dense point cloud + DSM", "0.250",  "0.750",
                                            "10.000", "N/A",      wxString::Format("%.3f", 2 * std::hypot(5.0, 1.0)),
                                            "2.000", "100.0%",    "Ready"};
    for (int c = 0; c < kProfileColumns; ++c) EXPECT_EQ(cells[static_cast<size_t>(c)], expected[static_cast<size_t>(c)]) << c;

    p.sources = 1;  // the cloud leads: nothing covered, no height difference
    const auto cloud = ProfileRowCells(p, "");
    EXPECT_EQ(cloud[2], "Dense point cloud");
    EXPECT_EQ(cloud[8], "N/A");
    EXPECT_EQ(cloud[9], "0.0%");
    EXPECT_EQ(cloud[10], "Incomplete");

    // One summary pair of lines per source; a DSM-only profile only "DSM".
    p.sources = 2;
    const wxString summary = ProfileSummaryText(p);
    EXPECT_TRUE(summary.StartsWith("DSM: Projection length 10.000   Profile length "));
    EXPECT_NE(summary.Find("Min elevation: 100.000   Max elevation: 102.000   Height difference: 2.000\n"),
              wxNOT_FOUND);
    EXPECT_EQ(summary.Freq('\n'), 2u);
    p.sources = 3;
    EXPECT_NE(ProfileSummaryText(p).Find("Min elevation: N/A   Max elevation: N/A   Height difference: N/A"),
              wxNOT_FOUND);
}

TEST(ProfileChartMath, ThinningZoomRangesAndTheNearestStation)
{
    EXPECT_EQ(ChartThinningStep(120000), 2u);
    EXPECT_EQ(ChartThinningStep(49999), 1u);
    EXPECT_EQ(ChartThinningStep(0), 1u);

    vexa_profile::Product p = Transect(20, 3);
    p.samples = {Station(3, 50, 0), Station(0, 10, 1), Station(2, 20, 1, false), Station(4, 30, 1),
                 Station(2, 25, 2), Station(6, 15, 2)};
    const ChartRange full = ChartDataRange(p);
    EXPECT_EQ(full.x0, 0);
    EXPECT_EQ(full.x1, 20);
    EXPECT_DOUBLE_EQ(full.y0, 10 - 40 * 0.08);
    EXPECT_DOUBLE_EQ(full.y1, 50 + 40 * 0.08);

    ChartRange r = full;
    for (int i = 0; i < 3; ++i) ZoomChartRange(r, 120, false, false);
    EXPECT_NEAR(r.x1 - r.x0, 0.512 * 20, 1e-12);
    EXPECT_NEAR((r.x1 + r.x0) / 2, 10, 1e-12);
    EXPECT_NEAR(r.y1 - r.y0, 0.512 * (full.y1 - full.y0), 1e-12);
    ChartRange shift = full;
    ZoomChartRange(shift, -120, false, true);  // Shift: only distances
    EXPECT_NEAR(shift.x1 - shift.x0, 25, 1e-12);
    EXPECT_EQ(shift.y0, full.y0);
    ChartRange both = full;
    ZoomChartRange(both, 120, true, true);
    EXPECT_EQ(both.x0, full.x0);
    EXPECT_EQ(both.y1, full.y1);

    // Between 0 (cloud) and 4 (cloud) with the invalid 2 skipped: 2 lies as
    // near to the DSM's 2 as to nothing else; at 5, 4 and 6 tie: the earlier.
    EXPECT_EQ(NearestStation(p, 2.0), 4);
    EXPECT_EQ(NearestStation(p, 5.0), 3);
    EXPECT_EQ(NearestStation(p, 1.0), 1);  // 0 and 2 tie: the earlier in the list
    vexa_profile::Product empty = Transect(0, 1);
    EXPECT_EQ(NearestStation(empty, 1.0), -1);
    const ChartRange flat = ChartDataRange(empty);
    EXPECT_EQ(flat.x1, 1e-9);
    EXPECT_DOUBLE_EQ(flat.y0, -0.08);
    EXPECT_DOUBLE_EQ(flat.y1, 1.08);
}

}  // namespace
