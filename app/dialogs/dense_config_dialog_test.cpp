/*
 * Checks the dense dialog's clamping and level texts through its free functions, without opening a
 * window.
 */
#include <gtest/gtest.h>

#include "dialogs/dense_config_dialog.h"

namespace {

TEST(DenseDialogRules, LevelsAndSupportAreClamped)
{
    EXPECT_EQ(DenseLevelItem(7), 5);
    EXPECT_EQ(DenseLevelItem(-1), 0);
    EXPECT_EQ(DenseLevelItem(3), 3);
    struct Case {
        int minimum, photos, max, shown;
    };
    // The last row has no photos: the maximum is still 2, and a stored 5 is shown as 2.
    const Case cases[] = {{3, 1, 2, 2}, {80, 50, 50, 50}, {0, 50, 50, 2}, {3, 30, 30, 3}, {5, 0, 2, 2}};
    for (const Case &c : cases) {
        EXPECT_EQ(DenseMaxSupport(c.photos), c.max) << c.photos << " photos";
        EXPECT_EQ(DenseSupportValue(c.minimum, c.photos), c.shown) << c.minimum << " of " << c.photos;
    }
    const wxArrayString items = DenseLevelItems();
    // ASSERT stops the test here on a wrong size, before items[5] is read.
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[0], "0 - Original size");
    EXPECT_EQ(items[5], "5 - 1/32 width and height");
}

}  // namespace
