// The band-map dialogs' rules without a display.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dialogs/band_maps/band_map_rules.h"

namespace {

TEST(BandMapRules, SourcesEnableTheirBandsAndTheEquationsTheyComplete)
{
    struct Case {
        std::vector<int> bands;
        std::vector<int> bandsOn;
        bool ndvi, gray;
    } cases[] = {
        {{0, 4}, {0, 4}, true, false},               // red and nir: NDVI, RVI, DVI, not GRAY
        {{4, 4}, {4}, false, false},                 // no red: no equation
        {{1, 2}, {1, 2}, false, false},              // GRAY needs red as well
        {{2, 0, 1}, {0, 1, 2}, false, true},         // red, gre, blu
        {{5, 3, 0, 4, 1, 2}, {0, 1, 2, 3, 4, 5}, true, true},
        {{}, {}, false, false},
    };
    for (const Case &c : cases) {
        const EnabledButtons on = ButtonsForSources(c.bands);
        for (int b = 0; b < kBandCount; ++b)
            EXPECT_EQ(on.band[b], std::find(c.bandsOn.begin(), c.bandsOn.end(), b) != c.bandsOn.end()) << b;
        EXPECT_EQ(on.equation[0], c.ndvi);
        EXPECT_EQ(on.equation[1], c.ndvi);
        EXPECT_EQ(on.equation[2], c.ndvi);
        EXPECT_EQ(on.equation[3], c.gray);
    }
}

TEST(BandMapRules, FormulaPiecesEquationsAndNames)
{
    // The calculator's "sqrt", "(", then band "nir", then ")": no space, no
    // parenthesis added after a function name.
    const std::string formula = std::string(CalculatorText(7)) + CalculatorText(5) + BandText(4) + CalculatorText(6);
    EXPECT_EQ(formula, "sqrt(nir)");
    EXPECT_STREQ(EquationFormula(0), "(nir-red)/(nir+red)");
    EXPECT_STREQ(EquationFormula(3), "red*0.299+gre*0.587+blu*0.114");
    EXPECT_STREQ(BandText(6), "");
    EXPECT_EQ(DefaultLayerName(0), "Layer1");
    EXPECT_EQ(DefaultLayerName(1), "Layer2");

    // A band named anywhere in the text needs a source.
    EXPECT_EQ(BandsWithoutSource("(nir-red)/(nir+red)", {0, 4}), std::vector<int>{});
    EXPECT_EQ(BandsWithoutSource("(nir-red)/(nir+red)", {0}), std::vector<int>{4});
    EXPECT_EQ(BandsWithoutSource("red*0.299+gre*0.587+blu*0.114", {}), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(BandsWithoutSource("1+2", {}), std::vector<int>{});

    // Fields keep their terminating zero: 63 bytes of name, 1023 of formula.
    EXPECT_TRUE(FitsField(std::string(63, 'a'), kLayerNameBytes));
    EXPECT_FALSE(FitsField(std::string(64, 'a'), kLayerNameBytes));
    std::string wide;  // three bytes a character
    for (int i = 0; i < 21; ++i) wide += "\xE5\x9B\xBE";
    EXPECT_TRUE(FitsField(wide, kLayerNameBytes));
    EXPECT_FALSE(FitsField(wide + "\xE5\x9B\xBE", kLayerNameBytes));
    EXPECT_TRUE(FitsField(std::string(1023, 'a'), kFormulaBytes));
    EXPECT_FALSE(FitsField(std::string(1024, 'a'), kFormulaBytes));
}

TEST(BandMapRules, CountTextMovesTheSpinOnlyWithinTwoToThirtyTwo)
{
    struct Case {
        const char *text;
        int current, expected;
    } cases[] = {
        {"12", 2, 12}, {"4", 12, 4}, {"40", 4, 4}, {"1", 7, 7},   {"33", 5, 5},  {"32", 5, 32},
        {"2", 9, 2},   {"", 6, 6},   {" 7x", 3, 7}, {"-5", 3, 3}, {"abc", 8, 8}, {"+9", 2, 9},
    };
    for (const Case &c : cases) EXPECT_EQ(SyncedClassCount(c.text, c.current), c.expected) << c.text;
    EXPECT_EQ(ClassColourText(255, 128, 0), "#FF8000");
    EXPECT_EQ(ClassColourText(0, 0, 255), "#0000FF");
}

TEST(BandMapRules, HistogramBarsFillWholeWidthsAndStandOnTheBottom)
{
    std::vector<double> bins(256, 0.0);
    bins[10] = 0.5;
    bins[11] = 0.25;
    bins[255] = 0.001;
    for (int width : {512, 600}) {
        const std::vector<HistoBar> bars = HistoBars(bins, width, 400);
        ASSERT_EQ(bars.size(), 256u);
        EXPECT_EQ(bars[0].width, 2);
        EXPECT_EQ(bars[255].x + bars[255].width, 510 + 2);
        EXPECT_EQ(width - (bars[255].x + bars[255].width), width == 512 ? 0 : 88);
        EXPECT_EQ(bars[10].height, 400);  // the tallest reaches the top
        EXPECT_EQ(bars[10].y, 0);
        EXPECT_EQ(bars[11].height, 200);
        EXPECT_EQ(bars[11].y, 200);
        EXPECT_EQ(bars[255].height, 0);  // 0.8 truncated
        EXPECT_EQ(bars[0].height, 0);
    }
    // Nothing to scale by: background only.
    EXPECT_TRUE(HistoBars({}, 512, 400).empty());
    EXPECT_TRUE(HistoBars(std::vector<double>(256, 0.0), 512, 400).empty());
}

TEST(BandMapRules, PointerLabelReadsTheRangeAndTheBinUnderThePointer)
{
    std::vector<double> bins(256, 0.0);
    bins[128] = 0.0125;
    bins[0] = 0.2;
    bins[255] = 0.3;
    EXPECT_EQ(HistoLabel(0, 1, bins, 256, 512), "0.50,1.25%");
    EXPECT_EQ(HistoLabel(-1, 3, bins, 0, 512), "-1.00,20.00%");  // left edge: lower end, first bin
    // Outside the plot (a captured pointer) the bin stays within the bins.
    EXPECT_EQ(HistoBinAt(-7, 512, 256), 0);
    EXPECT_EQ(HistoBinAt(512, 512, 256), 255);
    EXPECT_EQ(HistoBinAt(100000, 512, 256), 255);
    EXPECT_EQ(HistoLabel(0, 1, bins, 600, 512), "1.17,30.00%");
    EXPECT_EQ(HistoBinAt(5, 512, 0), -1);
    EXPECT_EQ(HistoLabel(0, 1, {}, 5, 512), "");
}

}  // namespace
