/*
 * Checks the window size rule and the conversion between filter parameters and texts, without
 * opening the dialog.
 */
#include <gtest/gtest.h>

#include "dialogs/filter_param_dialog.h"
#include "shell/theme/number_field.h"

namespace {

TEST(FilterDialogRules, WindowSizeAndTexts)
{
    EXPECT_EQ(FilterWindowProblem("4"), "Maximum window size must be at least 5.");
    // Both 4.5 and 0 are below 5, yet they must get the number message because that check comes
    // first.
    EXPECT_EQ(FilterWindowProblem("4.5"), VexaDialogs::NumberMessage(PositiveWhole));
    EXPECT_EQ(FilterWindowProblem("0"), VexaDialogs::NumberMessage(PositiveWhole));
    EXPECT_EQ(FilterWindowProblem("5"), "");
    EXPECT_EQ(FilterWindowProblem("129"), "");

    const FilterTexts t = FilterPrefill(1.0, 0.7, 2.0, 65);
    // The cell size has two decimals, the slope and distance one.
    EXPECT_EQ(t.cell, "1.00");
    EXPECT_EQ(t.slope, "0.7");
    EXPECT_EQ(t.distance, "2.0");
    EXPECT_EQ(t.window, "65");
    const FilterValues v = ReadFilterTexts({"0.5", "0.7", "3", "129"});
    EXPECT_DOUBLE_EQ(v.cell, 0.5);
    EXPECT_DOUBLE_EQ(v.slope, 0.7);
    EXPECT_DOUBLE_EQ(v.distance, 3.0);
    EXPECT_EQ(v.window, 129);
}

}  // namespace
