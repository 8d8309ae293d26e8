// Support validation: which photos lose too much support, the loss kinds and
// the robust cost.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orientation/journal/ba_journal.h"
#include "orientation/testing/recon_fixture.h"

namespace varelto::orientation {
namespace {

// Exercises ba_validate_support on a synthetic block in which one photo is thinned to a chosen
// number of observations per grid cell. A test builds the block, saves journal and snapshot,
// damages the live block or the snapshot, and validates. Saving has to come before the damage to
// the live block, or the journal would already hold the damaged state. The checks read the return
// value, the flags and the captured stderr lines. Cells are numbered 0 to 15, the index of the one
// bit that ba_support_cell_bit sets.
int cell_of(const pht_t &photo, const xpt_t &o)
{
    const uint16_t bit = ba_support_cell_bit(&photo, &o);
    return __builtin_ctz(bit);
}

// A strip block whose middle photo P keeps a chosen number of observations
// per cell of the 4 x 4 support grid; the journal saved and the snapshot
// taken.
struct Validation {
    test::ReconBlock b;
    int P = 0;  // photo id
    ba_journal_t journal;
    std::vector<exori_t> exts;
    std::vector<cam_param_t> cams;
    std::string err;

    static geometry::test::StripBlockSpec spec()
    {
        geometry::test::StripBlockSpec s;
        s.strips = 3, s.per_strip = 6, s.points = 3000;
        return s;
    }

    // Keeps the first observations met in each cell until its quota is used up and removes P's
    // others. A cell missing from the map gets quota 0 through operator[], so it ends up empty; a
    // quota left over means that the block had too few observations there.
    explicit Validation(std::map<int, int> per_cell) : b(spec())
    {
        const pht_t &photo = b.ctx->pht[7];
        P = photo.id;
        for (int i = 0; i < b.ctx->nwpt; ++i) {
            xpt_t *x = vexa_get_xpt(&b.ctx->wpt[i], P);
            if (!x)
                continue;
            int &quota = per_cell[cell_of(photo, *x)];
            if (quota > 0)
                --quota;
            else
                vexa_remove_xpt2wpt(&b.ctx->wpt[i], P);
        }
        for (auto [cell, left] : per_cell)
            EXPECT_EQ(left, 0) << "too few observations in cell " << cell;
        vexa_update_vis(b.ctx.get());
    }
    ~Validation() { ba_journal_close(&journal); }

    void save()
    {
        testing::internal::CaptureStderr();
        ASSERT_EQ(ba_journal_save(b.ctx.get(), &journal), 1);
        // Ends the capture and drops the text; googletest allows only one stderr capture at a
        // time, and validate() starts its own.
        testing::internal::GetCapturedStderr();
        for (int i = 0; i < b.ctx->npht; ++i)
            exts.push_back(b.ctx->pht[i].ori);
        for (int i = 0; i < b.ctx->ncam; ++i)
            cams.push_back(b.ctx->cam[i].calib);
    }
    // Takes P's observations in the cells out of the adjustment (sfm_state 2).
    void lose(std::map<int, int> per_cell)
    {
        // Only the state changes: the points keep their coordinates and the observations their
        // image positions, so what is lost here is membership, not geometry.
        const pht_t &photo = b.ctx->pht[7];
        for (int i = 0; i < b.ctx->nwpt; ++i)
            if (xpt_t *x = vexa_get_xpt(&b.ctx->wpt[i], P); x && per_cell[cell_of(photo, *x)] > 0) {
                --per_cell[cell_of(photo, *x)];
                x->sfm_state = 2;
            }
    }
    int validate(std::vector<uint8_t> *flags = nullptr, int *rejections = nullptr)
    {
        testing::internal::CaptureStderr();
        const int ok = ba_validate_support(b.ctx.get(), &journal, exts.data(), cams.data(),
                                           flags ? flags->data() : nullptr, "incremental", rejections);
        // Replaced by each call, so cost() and the searches see the latest validation only.
        err = testing::internal::GetCapturedStderr();
        return ok;
    }
    double cost(const char *which) const
    {
        // The search starts at the cost line because the rejection lines printed ahead of it also
        // contain "before=" and "after=".
        const size_t at = err.find(std::string(which) + "=", err.find("SFM_BA_SUPPORT_COST"));
        return std::stod(err.substr(at + std::string(which).size() + 1));
    }
};

TEST(BaValidateSupport, RejectionRules)
{
    struct Case {
        const char *name;
        // Both maps go from cell number to a count: the observations kept at the start, and those
        // lost after saving.
        std::map<int, int> cells, lost;
        bool cost_falls;  // P's snapshot 0.2 m off, so its support cost before is high
        bool rejected;
    };
    // Each row aims at one rule. 31 is below the minimum of 32; 79 is below 80 % of 100, which a
    // falling cost excuses; 80 is exactly on that limit and passes. In the fifth row 80 of 83
    // observations remain, so only the cell rule, 2 < min(3, 5), can reject. With 2 cells at the
    // start, 2 are enough, and a photo starting with 31 is not judged.
    const Case cases[] = {
        {"40 -> 31", {{5, 10}, {6, 10}, {9, 10}, {10, 10}}, {{5, 9}}, false, true},
        {"100 -> 79, cost rose", {{5, 25}, {6, 25}, {9, 25}, {10, 25}}, {{5, 21}}, false, true},
        {"100 -> 79, cost fell", {{5, 25}, {6, 25}, {9, 25}, {10, 25}}, {{5, 21}}, true, false},
        {"100 -> 80", {{5, 25}, {6, 25}, {9, 25}, {10, 25}}, {{5, 20}}, false, false},
        {"5 cells -> 2", {{5, 40}, {6, 40}, {9, 1}, {10, 1}, {0, 1}}, {{9, 1}, {10, 1}, {0, 1}}, false, true},
        {"2 cells -> 2", {{5, 40}, {6, 40}}, {{5, 1}}, false, false},
        {"31 before: never rejected", {{5, 31}}, {{5, 31}}, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Validation v(c.cells);
        v.save();
        // Index 7 is the array position of P, as in the constructor. The live exterior stays where
        // it is, so only the cost before rises.
        if (c.cost_falls)
            v.exts[7].xs += 0.2;
        v.lose(c.lost);
        std::vector<uint8_t> flags(size_t(v.b.ctx->last_pht), 0);
        // Starting at -1 shows that the call itself resets the counter to 0 when nothing is
        // rejected.
        int rejections = -1;
        EXPECT_EQ(v.validate(&flags, &rejections), c.rejected ? 0 : 1) << v.err;
        EXPECT_EQ(rejections, c.rejected ? 1 : 0);
        // Flags are indexed by photo id - 1, not by array position.
        EXPECT_EQ(flags[size_t(v.P - 1)], c.rejected ? 1 : 0);
        EXPECT_EQ(v.err.find("SFM_BA_SUPPORT_REJECT") != std::string::npos, c.rejected);
        if (c.cost_falls) {
            EXPECT_LT(v.cost("after"), v.cost("before"));
        }
    }
}

TEST(BaValidateSupport, LossKindsCostsAndPreexistingOutliers)
{
    Validation v(std::map<int, int>{{5, 40}, {6, 40}});
    // Nothing changed: the same support, no losses.
    v.save();
    ASSERT_EQ(v.validate(), 1);
    const size_t at = v.err.find("SFM_BA_VALIDATION ok=1 support_before=");
    ASSERT_NE(at, std::string::npos) << v.err;
    size_t before = 0, after = 0, baseline = 0, outliers = 0;
    ASSERT_EQ(std::sscanf(v.err.c_str() + at,
                          "SFM_BA_VALIDATION ok=1 support_before=%zu support_after=%zu baseline_accepted=%zu "
                          "preexisting_outliers=%zu stage=incremental",
                          &before, &after, &baseline, &outliers),
              4);
    EXPECT_EQ(before, after);
    EXPECT_EQ(outliers, 0u);
    EXPECT_NE(v.err.find("SFM_BA_LOST stage=incremental coord=0 membership=0 geometry=0 reprojects=0\n"),
              std::string::npos);

    // An observation that never fitted stays an outlier; then one point
    // loses its coordinates and one observation its membership.
    Validation w(std::map<int, int>{{5, 40}, {6, 40}});
    // Moved before saving, and by far more than the 6 pixel tolerance, so the observation misfits
    // in journal and live block alike: it counts in the baseline but in neither support nor
    // losses.
    w.b.ctx->wpt[2].xpt[0].u += 50.0;
    w.save();
    const int cleared_obs = w.b.ctx->wpt[0].nxpt;
    // Clearing coord leaves x, y and z in place. All observations of this point are therefore lost
    // and yet still reproject, which is why reprojects below equals cleared_obs plus the one
    // membership loss.
    w.b.ctx->wpt[0].coord = 0;
    w.b.ctx->wpt[1].xpt[0].sfm_state = 2;
    // The few losses are spread too thinly over the photos to reject one, so the result stays 1.
    ASSERT_EQ(w.validate(), 1) << w.err;
    EXPECT_NE(w.err.find("SFM_BA_LOST stage=incremental coord=" + std::to_string(cleared_obs) +
                         " membership=1 geometry=0 reprojects=" + std::to_string(cleared_obs + 1) + "\n"),
              std::string::npos)
        << w.err;
    EXPECT_NE(w.err.find("preexisting_outliers=1 "), std::string::npos);
    // Each lost observation costs rho(t) = 6 t - 9 with t = 0.002 * 3000 = 6 pixels.
    EXPECT_NEAR(w.cost("after") - w.cost("before"), 27.0 * (cleared_obs + 1), 0.5);
}

TEST(BaValidateSupport, UnreadableJournalOrMissingSnapshotFails)
{
    Validation v(std::map<int, int>{{5, 40}});
    v.save();
    // Without the snapshot exteriors the support table is not set up, and the call fails before it
    // reads the journal.
    EXPECT_EQ(ba_validate_support(v.b.ctx.get(), &v.journal, nullptr, v.cams.data(), nullptr, "x", nullptr), 0);
    ba_journal_t empty;
    testing::internal::CaptureStderr();
    // A journal that was never saved fails too, but the summary line is still printed, with zero
    // counts.
    EXPECT_EQ(ba_validate_support(v.b.ctx.get(), &empty, v.exts.data(), v.cams.data(), nullptr, "x", nullptr), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("SFM_BA_VALIDATION ok=0 support_before=0"), std::string::npos);
}

}  // namespace
}  // namespace varelto::orientation
