// What follows a finished job or product: display switches, layers, views,
// the adjustment-failure message and the batch's products.
#include "commands/job_followup.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

// Writes the switches as text, switch 0 leftmost, so a mismatch shows at a glance which one
// differs.
std::string Flags(const bool *flags)
{
    std::string s;
    for (int i = 0; i < 16; ++i) s += flags[i] ? '1' : '0';
    return s;
}

// A zeroed record with only the fields that FollowUpOfJob reads filled in.
vexa_prog_t Record(int type, int cancel = 0, const char *msg = "")
{
    vexa_prog_t prog{};
    prog.type = type;
    prog.cancel = cancel;
    std::snprintf(prog.msg, sizeof prog.msg, "%s", msg);
    return prog;
}

// Runs each job type from the same starting state and checks everything the follow-up decides.
// Type 6 is the partial case: 0, 2, 4, 5 and 10 to 14 go off, 3 is on, and 1, 6 to 9 and 15 keep
// their value. Types 9 and 11 and the cancelled 7 and 8 must change nothing.
TEST(JobFollowUp, DisplaySwitchesLayersAndViewsByJob)
{
    struct Case {
        int type, cancel;
        const char *flags;  // after, starting from all on
        std::vector<int> layers;
        bool views, scene;
        int mesh;
        bool spectral;
    } cases[] = {
        {2, 0, "1110000000000000", {1, 2}, true, false, -1, false},
        {5, 1, "1110000000000000", {1, 2}, true, false, -1, false},
        {10, 0, "1110000000000000", {2}, true, false, -1, false},
        {6, 0, "0101001111000001", {3}, false, true, -1, true},
        {7, 0, "0000100000000000", {8}, false, true, 3, false},
        {8, 0, "0000010000000000", {9}, false, true, 2, false},
        {7, 1, "1111111111111111", {}, false, false, -1, true},
        {8, 1, "1111111111111111", {}, false, false, -1, true},
        {9, 0, "1111111111111111", {}, false, false, -1, true},
        {11, 0, "1111111111111111", {}, false, false, -1, true},
    };
    for (const Case &c : cases) {
        // Names the job type in a failure, since all rows share the same expectations.
        SCOPED_TRACE(c.type);
        bool flags[16];
        // Starting from all on tells a switch that was cleared from one that was left alone.
        std::fill(flags, flags + 16, true);
        // Likewise true at the start, so false afterwards means the job switched it off.
        bool spectral = true;
        const JobFollowUp up = FollowUpOfJob(Record(c.type, c.cancel), 0, flags, spectral);
        EXPECT_EQ(Flags(flags), c.flags);
        EXPECT_EQ(up.clearLayers, c.layers);
        EXPECT_EQ(up.refreshProjectViews, c.views);
        EXPECT_EQ(up.reloadScene, c.scene);
        EXPECT_EQ(up.meshDisplayMode, c.mesh);
        EXPECT_EQ(spectral, c.spectral);
        // The records carry no message, so even the cancelled adjustment in the table is not
        // reported as failed.
        EXPECT_FALSE(up.adjustmentFailed);
    }
}

// Three conditions must hold together: a cancelled record, type 4 or 5, and a message starting
// with "Adjustment failed." including its full stop. Each false row breaks one of them.
TEST(JobFollowUp, AdjustmentFailureOnlyForCancelledAdjustments)
{
    struct Case {
        int type, cancel;
        const char *msg;
        bool failed;
    } cases[] = {{5, 1, "Adjustment failed. rms too large", true},
                 {4, 1, "Adjustment failed.", true},
                 {5, 0, "Adjustment failed.", false},
                 {6, 1, "Adjustment failed.", false},
                 {5, 1, "Adjustment failed", false},
                 {4, 1, "Orientation failed", false}};
    for (const Case &c : cases) {
        bool flags[16] = {};
        bool spectral = false;
        EXPECT_EQ(FollowUpOfJob(Record(c.type, c.cancel, c.msg), 0, flags, spectral).adjustmentFailed, c.failed)
            << c.type << " " << c.msg;
    }
}

// Products need a batch record, no cancel and at least one selected product; the three false cases
// each drop one of these.
TEST(JobFollowUp, BatchStartsSelectedProductsUnlessCancelled)
{
    bool flags[16] = {};
    bool spectral = false;
    EXPECT_TRUE(FollowUpOfJob(Record(9), 1, flags, spectral).startProducts);
    EXPECT_FALSE(FollowUpOfJob(Record(9, 1), 3, flags, spectral).startProducts);
    EXPECT_FALSE(FollowUpOfJob(Record(9), 0, flags, spectral).startProducts);
    // A single job starts no products, even with two selected.
    EXPECT_FALSE(FollowUpOfJob(Record(4), 2, flags, spectral).startProducts);
}

TEST(JobFollowUp, ProductShowsItselfAlone)
{
    // Runs past both ends of the valid range 0 to 3.
    for (int kind = -1; kind <= 5; ++kind) {
        bool flags[16];
        std::fill(flags, flags + 16, true);
        bool spectral = true;
        const int layer = FollowUpOfProduct(kind, flags, spectral);
        // A rejected kind must leave the switches and spectral untouched, not just return -1.
        if (kind < 0 || kind > 3) {
            EXPECT_EQ(layer, -1);
            EXPECT_EQ(Flags(flags), "1111111111111111");
            EXPECT_TRUE(spectral);
        } else {
            EXPECT_EQ(layer, 4 + kind);
            std::string expected(16, '0');
            // Kind 2, for example, leaves only switch 8 on and returns layer 6.
            expected[6 + kind] = '1';
            EXPECT_EQ(Flags(flags), expected);
            EXPECT_FALSE(spectral);
        }
    }
}

}  // namespace
