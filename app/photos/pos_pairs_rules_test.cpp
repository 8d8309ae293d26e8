// The POS list's rows, the metadata position rule, the pair matrix's
// geometry, zoom and colours, the match viewer's layout and hit test, and the
// height field: the rules of the POS and pairs dialog without a display.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "photos/match_view.h"
#include "photos/modify_height_dialog.h"
#include "photos/pair_matrix.h"
#include "photos/pos_rows.h"
#include "shell/theme/number_field.h"

namespace {

// Runs on literal inputs and compares free functions and small structs with results worked out by
// hand, without creating a window. Most tests walk a table of cases and print the failing input.
// Headings reduces the columns to their texts, so that the column tests compare plain string lists
// and leave the widths open.
std::vector<std::string> Headings(int possys)
{
    std::vector<std::string> out;
    for (const PosColumn &c : PosListColumns(possys)) out.push_back(c.heading);
    return out;
}

TEST(PosRows, ColumnsFollowTheKindOfPositions)
{
    // The choice hangs on equality with 1 and not on a truth test: 0 and 2 must both give the
    // geographic headings.
    const std::vector<std::string> projected = {"ID", "Name", "X", "Y", "Z", "Roll", "Pitch", "Yaw"};
    const std::vector<std::string> geographic = {"ID", "Name", "Latitude", "Longitude", "Altitude", "Roll", "Pitch", "Yaw"};
    EXPECT_EQ(Headings(1), projected);
    EXPECT_EQ(Headings(0), geographic);
    EXPECT_EQ(Headings(2), geographic);
}

TEST(PosRows, CellsByUsePosAndFileNames)
{
    pht_t photo{};
    photo.id = 7;
    // A backslash stands before the last slash, so the name is right only when the later of the
    // two separators counts.
    std::strcpy(photo.path, "/data/flight\\a/IMG_0007.JPG");
    // Values picked for their rounding: 1.2345 has no exact double and prints as 1.234, and
    // 359.9996 becomes 360.000, with no wrap to zero.
    photo.raw = {46.6123456789, 6.65, 812.34567, 1.2345, -2.5, 359.9996, 0};
    EXPECT_EQ(PosRowCells(photo, 1),
              (std::vector<std::string>{"7", "IMG_0007.JPG", "46.612346", "6.650000", "812.346", "1.234", "-2.500",
                                        "360.000"}));
    // Without positions the row still has eight cells, one for each heading.
    EXPECT_EQ(PosRowCells(photo, 0), (std::vector<std::string>{"7", "IMG_0007.JPG", "", "", "", "", "", ""}));
    const std::pair<const char *, const char *> names[] = {
        {"C:\\f\\a.jpg", "a.jpg"}, {"/x/b\\c.jpg", "c.jpg"}, {"/x\\y/d.jpg", "d.jpg"}, {"plain.jpg", "plain.jpg"},
        {"/dir/", ""}};
    for (const auto &[path, name] : names) EXPECT_EQ(PhotoFileName(path), name) << path;
}

TEST(PosRows, MetadataPositionNeedsFiniteNonZeroCoordinates)
{
    // NaN compares unequal to everything, so a test against zero alone would let it through.
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        double lat, lon;
        bool usable;
    };
    // One zero coordinate is a real place on the equator or the prime meridian; the pair 0/0 is
    // what gets refused.
    const Case cases[] = {{46.6, 6.65, true}, {0, 0, false},    {nan, 6.65, false}, {46.6, nan, false},
                          {inf, 6.65, false}, {-inf, 1, false}, {46.6, -inf, false}, {0, 6.65, true},
                          {-33.9, 0, true}};
    for (const Case &c : cases) EXPECT_EQ(UsableMetadataPosition(c.lat, c.lon), c.usable) << c.lat << " " << c.lon;
}

TEST(PairMatrix, ClickSelectsTheCellBelowTheDiagonal)
{
    PairViewState view;  // zoom 1, no pan
    const std::vector<PairCellRef> pairs = {{0, 1}, {2, 5}};
    struct Case {
        int x, y, first, second;
    };
    // Cells are 16 units wide: (40, 88) gives column 40 / 16 = 2 and row 88 / 16 = 5. The case x =
    // -3 needs rounding down, since plain integer division would turn it into column 0 and hit the
    // pair (0, 1).
    const Case cases[] = {
        {8, 24, 0, 1},     // below the diagonal: column 0, row 1
        {24, 8, 0, 1},     // above it: the mirrored cell
        {40, 88, 2, 5},    {88, 40, 2, 5},
        {20, 20, -1, -1},  // on the diagonal
        {8, 200, -1, -1},  // row 12 of 6 photos
        {-3, 20, -1, -1},  // left of the matrix
    };
    for (const Case &c : cases) {
        const PairSelection s = PairCellAt(view, c.x, c.y, 6, pairs);
        EXPECT_EQ(s.first, c.first) << c.x << "," << c.y;
        EXPECT_EQ(s.second, c.second) << c.x << "," << c.y;
    }
    // Panned and zoomed: window = view x 2 + (100, 50).
    view = {2.0, 100, 50};
    // The window point is (180, 226); taking off the pan and halving gives back (40, 88), the cell
    // of the pair (2, 5).
    const PairSelection s = PairCellAt(view, 100 + 2 * 40, 50 + 2 * 88, 6, pairs);
    EXPECT_EQ(s.first, 2);
    EXPECT_EQ(s.second, 5);
    // Invalid are a default selection, two equal indices and an index equal to the photo count.
    EXPECT_FALSE(PairSelection{}.Valid(6));
    EXPECT_FALSE((PairSelection{3, 3}.Valid(6)));
    EXPECT_FALSE((PairSelection{3, 6}.Valid(6)));
    EXPECT_TRUE((PairSelection{0, 5}.Valid(6)));
}

TEST(PairMatrix, ThinCellsAreHitByTheirOnePixelSquares)
{
    // At zoom 0.01 a cell is 0.16 pixels and a pair's square 100 units, one
    // pixel.
    PairViewState view{0.01, 0, 0};
    EXPECT_EQ(PairSquareSide(0.01), 100);
    EXPECT_EQ(PairSquareSide(1.0), 16);
    const std::vector<PairCellRef> pairs = {{3, 20}};
    // A click on no square selects nothing; one at view (60, 350), cell
    // (3, 21) by division, lies inside the pair's square (48..148, 320..420).
    const PairSelection s = PairCellAt(view, 0, 0, 30, pairs);
    EXPECT_FALSE(s.Valid(30));
    // The pan puts view point (0.6 / 0.01, 3.5 / 0.01) = (60, 350) under window point (0, 0).
    // Division gives row 350 / 16 = 21, so the hit must come from the drawn square of row 20.
    PairViewState at{0.01, -0.6, -3.5};
    const PairSelection hit = PairCellAt(at, 0, 0, 30, pairs);
    EXPECT_EQ(hit.first, 3);
    EXPECT_EQ(hit.second, 20);
}

TEST(PairMatrix, WheelStepsReturnAndKeepThePointUnderThePointer)
{
    PairViewState view{1.7, -35.5, 12.25};
    const double cx = 213, cy = 187;
    // The view point under the pointer, which each wheel step has to leave in place.
    const double ux = (cx - view.panX) / view.zoom, uy = (cy - view.panY) / view.zoom;
    const PairViewState start = view;
    // Ten steps in, nine steps out and a rotation of 0. The view returns to its start only if 0
    // counts as a step out as well.
    for (int rotation : {120, 120, 120, 120, 120, 120, 120, 120, 120, 120, -120, -120, -120, -120, -120, -120, -120, -120,
                         -120, 0}) {
        WheelZoom(view, rotation, cx, cy);
        EXPECT_NEAR((cx - view.panX) / view.zoom, ux, 1e-9);
        EXPECT_NEAR((cy - view.panY) / view.zoom, uy, 1e-9);
    }
    EXPECT_NEAR(view.zoom, start.zoom, 1e-12);
    EXPECT_NEAR(view.panX, start.panX, 1e-9);
    EXPECT_NEAR(view.panY, start.panY, 1e-9);

    // Far more steps than the range needs, so both limits are reached and must hold exactly.
    PairViewState far{1.0, 0, 0};
    for (int i = 0; i < 200; ++i) WheelZoom(far, 1, 10, 10);
    EXPECT_DOUBLE_EQ(far.zoom, kPairZoomMax);
    for (int i = 0; i < 400; ++i) WheelZoom(far, -1, 10, 10);
    EXPECT_DOUBLE_EQ(far.zoom, kPairZoomMin);
}

TEST(PairMatrix, CellColoursAndOpacity)
{
    struct Case {
        int nfeat, nmatch;
        int red, green, blue;
    };
    // A count has to exceed the threshold to leave grey: 20 of 20 stays grey, 21 gives 255 * 21 /
    // 1024 = 5. Green is cut to a whole number (512 gives 127) and stops at 255 from 1024 on.
    const Case cases[] = {{20, 20, 100, 100, 100}, {21, 20, 0, 5, 0},   {0, 20, 100, 100, 100},
                          {1024, 20, 0, 255, 0},   {5000, 20, 0, 255, 0}, {512, 20, 0, 127, 0}};
    for (const Case &c : cases) {
        const PairColour colour = PairCellColour(c.nfeat, c.nmatch);
        EXPECT_EQ(colour.red, c.red) << c.nfeat;
        EXPECT_EQ(colour.green, c.green) << c.nfeat;
        EXPECT_EQ(colour.blue, c.blue) << c.nfeat;
    }
    EXPECT_EQ(PairCellOpacity(16), 255);
    EXPECT_EQ(PairCellOpacity(2), 255);
    EXPECT_EQ(PairCellOpacity(1.99), 128);
    EXPECT_EQ(PairCellOpacity(0.5), 128);
    EXPECT_EQ(PairCellOpacity(0.16), 64);
    // A band is 16 long, so one starting at -17 ends at -1, before the range, and one starting at
    // 10 lies just past it.
    EXPECT_TRUE(PairBandVisible(0, 0, 10));
    EXPECT_TRUE(PairBandVisible(-16, 0, 10));   // its end touches the start
    EXPECT_FALSE(PairBandVisible(-17, 0, 10));
    EXPECT_TRUE(PairBandVisible(9, 0, 10));
    EXPECT_FALSE(PairBandVisible(10, 0, 10));
    EXPECT_DOUBLE_EQ(PairPanelScale(1920, 1080), 1.2);
    EXPECT_DOUBLE_EQ(PairPanelScale(800, 600), 1.0);
    EXPECT_DOUBLE_EQ(PairPanelScale(4000, 3000), 2.0);
}

TEST(MatchView, TwoPhotosSideBySideAndTheClickedMatch)
{
    const MatchViewLayout l = LayoutMatchView(800, 600, 4000, 3000, 4000, 3000);
    // Stops the test here, as the numbers below mean nothing without a layout.
    ASSERT_TRUE(l.usable);
    // Each half is 400 wide and loses 4 pixels of margin: 396 / 4000 = 0.099. Height is scaled on
    // its own, so the aspect ratio is not kept.
    EXPECT_DOUBLE_EQ(l.scaleX, 0.099);
    EXPECT_DOUBLE_EQ(l.scaleY, 596.0 / 3000);
    EXPECT_EQ(l.leftW, 396);
    EXPECT_EQ(l.leftH, 596);
    EXPECT_EQ(l.rightW, 396);
    EXPECT_EQ(l.half, 400);
    // Photo corners: the left photo at (2, 2), the right one at (402, 2).
    const ViewMatch corner{0, 0, 0, 0};
    EXPECT_EQ(MatchLeftPoint(l, corner).x, 2);
    EXPECT_EQ(MatchLeftPoint(l, corner).y, 2);
    EXPECT_EQ(MatchRightPoint(l, corner).x, 402);
    EXPECT_EQ(MatchRightPoint(l, corner).y, 2);

    // Ends at (2 + 99, 2 + 119) left and (402 + 198, 2 + 59) right.
    const std::vector<ViewMatch> matches = {{3000, 3000, 100, 100}, {1000, 600, 2000, 300}};
    // Offsets are cut, not rounded: 300 * 596 / 3000 = 59.6 becomes 59, and 59 + 2 = 61.
    const ScreenPoint left = MatchLeftPoint(l, matches[1]), right = MatchRightPoint(l, matches[1]);
    EXPECT_EQ(left.x, 101);
    EXPECT_EQ(left.y, 121);
    EXPECT_EQ(right.x, 600);
    EXPECT_EQ(right.y, 61);
    // The reach is 3 pixels on each axis, inclusive; 4 pixels on one axis already misses.
    EXPECT_EQ(MatchAt(l, matches, left.x + 3, left.y - 3), 1);
    EXPECT_EQ(MatchAt(l, matches, left.x + 4, left.y), -1);
    EXPECT_EQ(MatchAt(l, matches, left.x, left.y - 4), -1);
    EXPECT_EQ(MatchAt(l, matches, right.x - 3, right.y + 3), 1);
    EXPECT_EQ(MatchAt(l, matches, right.x - 4, right.y), -1);
    // x = half tests the left ends: a left end at (396, 2) is 4 pixels from
    // (400, 2), not hit; from (399, 2) it is.
    const std::vector<ViewMatch> edge = {{3980, 0, 90, 190}};
    EXPECT_EQ(MatchLeftPoint(l, edge[0]).x, 396);
    EXPECT_EQ(MatchAt(l, edge, 400, 2), -1);
    EXPECT_EQ(MatchAt(l, edge, 399, 2), 0);

    // A photo without a size (unreadable metadata) gives no layout.
    EXPECT_FALSE(LayoutMatchView(800, 600, 0, 3000, 4000, 3000).usable);
}

TEST(ModifyHeight, FieldShowsThreeDecimalsAndTakesOnlyFiniteNumbers)
{
    EXPECT_EQ(HeightFieldText(123.45678), "123.457");
    EXPECT_EQ(HeightFieldText(-5), "-5.000");
    double v = 0;
    EXPECT_TRUE(VexaDialogs::ParseNumber("123.457", Finite, &v));
    EXPECT_DOUBLE_EQ(v, 123.457);
    // Overflow to infinity, empty text, trailing letters and the spelled-out special values must
    // all be refused.
    for (const char *bad : {"1e999", "", "abc", "12abc", "nan", "inf"})
        EXPECT_FALSE(VexaDialogs::ParseNumber(bad, Finite)) << bad;
}

}  // namespace
