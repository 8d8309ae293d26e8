/*
 * Checks the figures behind the precision report against scenes small enough to work out by hand.
 * The tests build a ReportScene, change its photos, points or controls in place, run
 * compute_report_figures on its context and compare the resulting ReportFigures with exact
 * numbers. The refusal test also runs both report writers and looks for files on disk. Two
 * helpers, the running minimum and the kappa difference, are tested directly on plain numbers.
 */
#include "report/figures/report_figures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include "testing/report_scene.h"

namespace varelto::dem {
namespace {

using test::ReportScene;
namespace fs = std::filesystem;

TEST(ReportFigures, EachPreconditionRefusesWithNothingWritten)
{
    // One entry per precondition: a label for the trace and a function that breaks just that
    // condition in an otherwise complete scene.
    const std::pair<const char *, std::function<void(ReportScene &)>> cases[] = {
        {"job running", [](ReportScene &s) { s.ctx->thread = reinterpret_cast<thread_t *>(&s); }},
        {"no photo", [](ReportScene &s) { while (s.ctx->npht) vexa_remove_pht(s.ctx, s.ctx->pht[0].id); }},
        {"no tie point", [](ReportScene &s) { vexa_clear_wpt(s.ctx); }},
        {"no oriented photo", [](ReportScene &s) { for (int i = 0; i < s.ctx->npht; ++i) s.ctx->pht[i].scale = 0; }},
        {"no coordinates", [](ReportScene &s) { for (int i = 0; i < s.ctx->nwpt; ++i) s.ctx->wpt[i].coord = 0; }},
    };
    for (const auto &[what, spoil] : cases) {
        SCOPED_TRACE(what);
        // A fresh scene per case keeps one spoiled condition from hiding the next.
        ReportScene s;
        spoil(s);
        ReportFigures f;
        EXPECT_FALSE(compute_report_figures(s.ctx, false, f));
        EXPECT_EQ(vexa_generate_report(s.ctx), 0);
        EXPECT_EQ(vexa_export_report(s.ctx, s.dir.file("r.pdf").c_str()), 0);
        // The preview picture counts as output too, so a refusal has to come before it is drawn.
        EXPECT_FALSE(fs::exists(s.report_folder() + "/preview.jpg"));
        EXPECT_FALSE(fs::exists(s.report_folder() + "/report.html"));
        EXPECT_FALSE(fs::exists(s.dir.file("r.pdf")));
        // The handle set by the first case is the scene's own address and no thread, so it is
        // cleared before the scene is destroyed.
        s.ctx->thread = nullptr;
    }
}

TEST(ReportFigures, SummaryMatchingAndOverlap)
{
    ReportScene s;
    // A fifth photo whose camera is missing: counted, but not in the GSD.
    s.add_photo(50, 25, 500, 9);
    // The zero sits in the middle on purpose: the minimum runs 5, 0, 7, 7, 6, because a zero is
    // replaced by whatever follows it.
    const int features[] = {5, 0, 7, 9, 6};
    for (int i = 0; i < 5; ++i) s.ctx->pht[i].nf = features[i], s.ctx->pht[i].nvis = 10 + i;
    s.context.add_point({1});  // one observation: no bin
    // With five photos in the scene, at least seven of these ids name no photo; the observations
    // are counted all the same.
    s.context.add_point({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});  // twelve photos' observations
    s.context.add_point({1, 2});
    ReportFigures f;
    ASSERT_TRUE(compute_report_figures(s.ctx, false, f));
    EXPECT_EQ(f.project, "site.qva");
    EXPECT_EQ(f.photos, 5);
    EXPECT_EQ(f.oriented, 5);
    EXPECT_DOUBLE_EQ(f.mean_tie_height, 10);
    EXPECT_DOUBLE_EQ(f.gsd, 0.1);  // (110 - 10) / 1000, initial focal length
    EXPECT_NEAR(f.area, 5000, 1e-9);
    EXPECT_EQ(f.feature_min, 6);  // 5, 0 (resets), 7, 9, 6
    EXPECT_EQ(f.feature_max, 9);
    // Integer division: 27 / 5 gives 5.
    EXPECT_EQ(f.feature_avg, 27 / 5);
    EXPECT_EQ(f.matched_min, 10);
    // Bin i holds the points seen in i + 2 photos. The pair {1, 2} is the 1 in front, and the 4
    // comes from the scene's own points.
    EXPECT_EQ(f.overlap, (std::array<int, 7>{1, 0, 4, 0, 0, 0, 1}));  // the 12 in "8 degree more"
}

TEST(ReportFigures, RunningMinimumAndKappa)
{
    EXPECT_EQ(running_minimum({5, 0, 7}), 7);
    // A zero in last place stays, since no later value replaces it.
    EXPECT_EQ(running_minimum({5, 7, 0}), 0);
    EXPECT_EQ(running_minimum({}), 0);
    const double d = M_PI / 180;
    // 350 degrees apart is 10 the short way round, and swapping the arguments keeps the sign
    // positive.
    EXPECT_NEAR(kappa_difference_deg(350 * d, 0), 10, 1e-9);
    EXPECT_NEAR(kappa_difference_deg(0, 350 * d), 10, 1e-9);
    EXPECT_NEAR(kappa_difference_deg(30 * d, 10 * d), 20, 1e-9);
}

TEST(ReportFigures, PosDifferencesAfterTheAlignment)
{
    ReportScene s;
    s.ctx->poscfg.usepos = 1;
    s.ctx->ext_align = exori_t{1, 2, 3, 0, 0, 0, 0};  // a shift of the POS
    for (int i = 0; i < s.ctx->npht; ++i) {
        pht_t &p = s.ctx->pht[i];
        // Starting from the photo's own orientation leaves the shift, the 0.1 i and the kappa as
        // the differences to be found.
        p.pos = p.ori;
        p.pos.xs -= 1 - 0.1 * i, p.pos.ys -= 2, p.pos.zs -= 3;  // dx = 0.1 i after the shift
        p.pos.kapa = 350 * M_PI / 180;
    }
    // Photo 3 would have had dx = 0.3, so the maximum of 0.2 below also proves that it was
    // skipped.
    s.ctx->pht[3].pos.xs = 0;  // not a valid position: left out
    ReportFigures f;
    ASSERT_TRUE(compute_report_figures(s.ctx, false, f));
    EXPECT_EQ(f.pos_photos, 3);
    EXPECT_NEAR(f.pos[0].max, 0.2, 1e-9);
    EXPECT_NEAR(f.pos[0].min, 0.0, 1e-9);
    EXPECT_NEAR(f.pos[0].rms, std::sqrt((0.01 + 0.04) / 3), 1e-9);
    EXPECT_NEAR(f.pos[6].max, 10, 1e-9);  // kappa 350 degrees from 0
    // Phi and omega agree with the orientation, so the combined rotation is the kappa difference
    // alone.
    EXPECT_NEAR(f.pos[7].rms, 10, 1e-9);
}

TEST(ReportFigures, ControlTypesByProjectType)
{
    ReportScene s;
    s.ctx->type = 2;
    // Adds a tie point that misses its control coordinates by (d, -d, 2d), seen in four photos or
    // in one.
    auto point = [&](const char *name, int type, double d, int views) {
        const int id = views == 4 ? s.context.add_point({1, 2, 3, 4}) : s.context.add_point({1});
        wpt_t *w = vexa_get_wpt(s.ctx, id);
        w->x = 100 + d, w->y = 200 - d, w->z = 30 + 2 * d, w->coord = 1;
        vexa_insert_ctrl(s.ctx, id, name, type, 100, 200, 30);
    };
    point("plane", 0, 0.3, 4);
    point("height", 1, 0.1, 4);  // only its dz enters the totals
    point("check", 3, 0.5, 4);   // the check totals only
    point("lonely", 2, 9.0, 1);  // one observation: not evaluated
    // A control whose point id is not in the scene still gets its row, unevaluated.
    vexa_insert_ctrl(s.ctx, 999, "nothing", 2, 0, 0, 0);
    ReportFigures f;
    ASSERT_TRUE(compute_report_figures(s.ctx, false, f));
    ASSERT_EQ(f.controls.size(), 5u);
    EXPECT_TRUE(f.controls[1].evaluated);
    EXPECT_NEAR(f.controls[1].x, 0.1, 1e-9);
    EXPECT_NEAR(f.controls[1].y, -0.1, 1e-9);
    EXPECT_NEAR(f.controls[1].z, 0.2, 1e-9);
    // The row's rms is the length of the difference, sqrt(0.01 + 0.01 + 0.04), not divided by the
    // number of axes.
    EXPECT_NEAR(f.controls[1].rms, std::sqrt(0.06), 1e-9);
    EXPECT_FALSE(f.controls[3].evaluated);
    EXPECT_FALSE(f.controls[4].evaluated);
    // The plane point alone gives 0.3 in x and y, and the height point alone gives 0.2 in z; the
    // plane point's own dz of 0.6 stays out.
    EXPECT_NEAR(f.control_total[0], 0.3, 1e-9);
    EXPECT_NEAR(f.control_total[1], 0.3, 1e-9);
    EXPECT_NEAR(f.control_total[2], 0.2, 1e-9);
    EXPECT_EQ(f.control_counts, 3);
    EXPECT_EQ(f.check_count, 1);
    EXPECT_NEAR(f.check_total[2], 1.0, 1e-9);

    // A calibration project: the image residuals, whatever the type.
    s.ctx->type = 0;
    wpt_t *w = vexa_get_wpt(s.ctx, s.ctx->ctrl[0].wid);
    // The v residuals alternate in sign and average to zero, so the expected 4 shows that squares
    // are summed; 3 and 4 then combine to 5.
    for (int k = 0; k < w->nxpt; ++k) w->xpt[k].u1 = 3, w->xpt[k].v1 = k % 2 ? 4 : -4;
    ASSERT_TRUE(compute_report_figures(s.ctx, false, f));
    EXPECT_NEAR(f.controls[0].x, 3, 1e-12);
    EXPECT_NEAR(f.controls[0].y, 4, 1e-12);
    EXPECT_NEAR(f.controls[0].rms, 5, 1e-12);
    // f still held a check count of 1 from the first run, so the second run has to reset it.
    EXPECT_EQ(f.check_count, 0);
}

}  // namespace
}  // namespace varelto::dem
