// Strip growth: the candidate queue, the candidate measures, the retry
// reasons and the scheduling of the adjustments on a synthetic strip block.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "core/testing/store_fixture.h"
#include "orientation/growth/strip_grow.h"
#include "orientation/log/ori_log_capture.h"
#include "orientation/testing/bundle_solver_fakes.h"
#include "orientation/testing/recon_fixture.h"

namespace varelto::orientation {
namespace {

TEST(PushResectionCandidate, KeepsTheBestFiveInScoreOrder)
{
    struct Push {
        int id, ipt, area;
        std::vector<int> order;  // queue ids afterwards
    };
    // Scores: ipt x area (geometry 1).
    const Push pushes[] = {
        {1, 10, 10, {1}},                    // 100
        {2, 20, 10, {2, 1}},                 // 200 goes first
        {3, 10, 10, {2, 1, 3}},              // equal to 1: behind it
        {4, 5, 10, {2, 1, 3, 4}},            // 50
        {5, 30, 10, {5, 2, 1, 3, 4}},        // full
        {6, 1, 10, {5, 2, 1, 3, 4}},         // would be sixth: dropped
        {7, 10, 10, {5, 2, 1, 3, 7}},        // equal to 1 and 3: the last falls out
        {8, 100, 10, {8, 5, 2, 1, 3}},
    };
    sfm_cand_t queue[5];
    int count = 0;
    for (const Push &p : pushes) {
        count = push_resection_candidate(queue, 5, count, p.id, p.ipt, p.area, 3, 2, 1.0);
        std::vector<int> ids;
        for (int k = 0; k < count; ++k)
            ids.push_back(queue[k].id);
        EXPECT_EQ(ids, p.order) << "after pushing " << p.id;
    }
    EXPECT_EQ(queue[0].support_cams, 3);
    EXPECT_EQ(queue[0].second, 2);
}

TEST(RetryReason, FirstChangeThatMattersWins)
{
    sfm_retry_t stored;
    stored.failed = 1;
    stored.ipt = 50;
    stored.camera.fx = 1800.0, stored.camera.k1 = -0.06;
    for (int k = 0; k < kRetrySamples; k += 2) {
        stored.sample_ids[k] = 100 + k;
        stored.sample_xyz[k][0] = 10.0 * k, stored.sample_xyz[k][1] = 1.0, stored.sample_xyz[k][2] = 2.0;
    }
    // The spread of the samples is 300 m: geometry moves count above 0.3 m.
    struct Case {
        const char *name;
        void (*change)(sfm_retry_t &);
        const char *reason;
    };
    const Case cases[] = {
        {"unchanged", [](sfm_retry_t &) {}, nullptr},
        {"ipt +7", [](sfm_retry_t &r) { r.ipt = 57; }, nullptr},
        {"ipt +8", [](sfm_retry_t &r) { r.ipt = 58; }, "new_3d_support"},
        {"fx by 0.1", [](sfm_retry_t &r) { r.camera.fx += 0.1; }, nullptr},
        {"fx by 0.2", [](sfm_retry_t &r) { r.camera.fx += 0.2; }, "calibration_changed"},
        {"k1", [](sfm_retry_t &r) { r.camera.k1 += 2e-5; }, "calibration_changed"},
        {"model", [](sfm_retry_t &r) { r.camera.type = 1; }, "calibration_changed"},
        {"sample id", [](sfm_retry_t &r) { r.sample_ids[1] = 7; }, "support_changed"},
        {"small move", [](sfm_retry_t &r) { r.sample_xyz[4][2] += 0.25; }, nullptr},
        {"large move", [](sfm_retry_t &r) { r.sample_xyz[4][2] += 0.35; }, "geometry_changed"},
        {"ipt and camera", [](sfm_retry_t &r) { r.ipt = 80, r.camera.fx = 1.0; }, "new_3d_support"},
    };
    for (const Case &c : cases) {
        sfm_retry_t now = stored;
        now.failed = 0;
        c.change(now);
        const char *reason = retry_reason(stored, now);
        EXPECT_EQ(std::string(reason ? reason : "none"), std::string(c.reason ? c.reason : "none")) << c.name;
    }
    // A larger support needs a tenth more: 200 -> 219 is no reason, 220 is.
    stored.ipt = 200;
    sfm_retry_t now = stored;
    now.ipt = 219;
    EXPECT_EQ(retry_reason(stored, now), nullptr);
    now.ipt = 220;
    EXPECT_STREQ(retry_reason(stored, now), "new_3d_support");
}

// Photos 1-3 oriented, photo 4 not; its observations in the four corners.
TEST(CandidateMeasures, SpreadSupportAndGeometry)
{
    varelto::test::Context ctx;
    vexa_t *c = ctx.get();
    for (int i = 0; i < 4; ++i) {
        pht_t p{};
        p.width = 1000, p.height = 1000;
        p.scale = i < 3 ? 1 : 0;
        vexa_insert_pht(c, &p);
    }
    struct Point {
        std::vector<int> photos;
        double u, v;  // in photo 4
        int coord;
        int state_in_1;
    };
    const Point points[] = {
        {{1, 2, 3, 4}, 100, 100, 1, 1},  // three oriented rays: a multi point
        {{1, 2, 4}, 900, 100, 1, 1},
        {{1, 4}, 100, 900, 1, 1},
        {{1, 4}, 900, 900, 1, 0},  // its ray in photo 1 is not used
        {{1, 2, 4}, 500, 500, 0, 1},  // no coordinates: left out
    };
    for (const Point &pt : points) {
        wpt_t w{};
        w.type = 5, w.coord = pt.coord;
        wpt_t *pw = vexa_get_wpt(c, vexa_insert_wpt(c, &w));
        for (int photo : pt.photos) {
            xpt_t x{};
            x.iphoto = photo;
            x.u = photo == 4 ? pt.u : 10.0, x.v = photo == 4 ? pt.v : 10.0;
            x.sfm_state = photo == 1 ? pt.state_in_1 : 1;
            vexa_add_xpt2wpt(pw, &x);
        }
    }
    vexa_update_vis(c);
    sfm_recon_t rec = sfm_recon_create(c);
    for (int i = 0; i < c->nwpt; ++i)
        rec.slot[size_t(c->wpt[i].id - 1)] = i;

    int support = -1, second = -1;
    double geometry = -1.0;
    const double area = candidate_measures(c, &rec, 3, &support, &second, &geometry);
    // Tallies: photo 1 three points, photo 2 two, photo 3 one.
    EXPECT_EQ(support, 3);
    EXPECT_EQ(second, 2);
    EXPECT_NEAR(geometry, 0.35 + 0.5 * std::sqrt(0.5) + 0.15 * std::log(4.0) / std::log(9.0), 1e-12);
    // Box 0.64, four cells, one multi point of four.
    EXPECT_NEAR(area, (768.0 * 0.8 + 64.0 * 4) * (0.5 + 0.5 / 4), 1e-9);

    // Missing photo, or one without size: all zero.
    EXPECT_EQ(candidate_measures(c, &rec, 7, &support, &second, &geometry), 0.0);
    EXPECT_EQ(support + second, 0);
    c->pht[3].width = 0;
    EXPECT_EQ(candidate_measures(c, &rec, 3, &support, &second, &geometry), 0.0);
    EXPECT_EQ(geometry, 0.0);
}

// A strip block oriented at the truth with some photos taken out again:
// their points keep coordinates only while two oriented photos see them.
struct GrowBlock : test::ReconBlock {
    explicit GrowBlock(const geometry::test::StripBlockSpec &spec) : ReconBlock(spec) {}

    void unorient(const std::vector<int> &ids)
    {
        vexa_t *c = ctx.get();
        for (int id : ids) {
            vexa_get_pht(c, id)->scale = 0;
            rec.island_of[size_t(sfm_photo_index(c, id))] = 0;
        }
        std::fill(rec.ipt.begin(), rec.ipt.end(), 0);
        for (int i = 0; i < c->nwpt; ++i) {
            wpt_t &w = c->wpt[i];
            int rays = 0;
            for (int k = 0; k < w.nxpt; ++k)
                rays += vexa_get_pht(c, w.xpt[k].iphoto)->scale > 0;
            w.coord = rays >= 2;
            for (int k = 0; w.coord && k < w.nxpt; ++k)
                ++rec.ipt[size_t(sfm_photo_index(c, w.xpt[k].iphoto))];
        }
        rec.ndir = 0;
        for (int i = 0; i < c->npht; ++i)
            rec.ndir += c->pht[i].scale > 0;
    }
    int grow() { return strip_grow(ctx.get(), &rec, nullptr, nullptr, nullptr); }
};

geometry::test::StripBlockSpec grow_spec(int strips, int per_strip, int points)
{
    geometry::test::StripBlockSpec spec;
    spec.strips = strips, spec.per_strip = per_strip, spec.points = points, spec.seed = 31;
    return spec;
}

// The ndir of every full adjustment started after an accepted photo.
std::vector<int> full_adjustments(const std::string &log)
{
    std::vector<int> ndir;
    const std::regex line(R"(netadjust start ndir=(\d+) reason=)");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        ndir.push_back(std::stoi((*it)[1]));
    return ndir;
}

TEST(StripGrow, NineSupportedObservationsAreNoCandidateTenAre)
{
    for (const int keep : {9, 10}) {
        GrowBlock b(grow_spec(2, 4, 1500));
        const int photo = 8;
        geometry::test::limit_photo_observations(b.ctx.get(), photo, keep, 0);
        b.unorient({photo});
        ASSERT_EQ(b.rec.ipt[size_t(photo - 1)], keep);
        test::OriLogCapture log;
        b.grow();
        const bool candidate = log.text().find("cand id=8 ") != std::string::npos;
        EXPECT_EQ(candidate, keep == 10) << log.text();
        EXPECT_NE(log.text().find("[growth_stop]"), std::string::npos);
    }
}

TEST(StripGrow, BootstrapAdjustsAfterEveryPhotoAndAFailureWaitsForTheBudgetGap)
{
    // The solver works: every photo up to ten photos gets a full adjustment.
    {
        GrowBlock b(grow_spec(2, 6, 1500));
        b.unorient({4, 5, 6, 7, 8, 9, 10, 11, 12});
        ASSERT_EQ(b.rec.ndir, 3);
        test::OriLogCapture log;
        EXPECT_EQ(b.grow(), 12);
        const std::vector<int> full = full_adjustments(log.text());
        ASSERT_GE(full.size(), 7u) << log.text();
        for (int n = 4; n <= 10; ++n)
            EXPECT_EQ(full[size_t(n - 4)], n);
        EXPECT_NE(log.text().find("reason=bootstrap"), std::string::npos);
        EXPECT_EQ(b.ctx->norient, 9);
    }
    // Every solver call fails: after the failure at ndir 4 the next full
    // adjustment waits for ten more photos (budget gap 10).
    {
        GrowBlock b(grow_spec(3, 6, 2000));
        std::vector<int> out;
        for (int id = 4; id <= 18; ++id)
            out.push_back(id);
        b.unorient(out);
        test::ScriptedSolvers solvers;
        solvers.otherwise = test::SolverStep{0, 2, 1.0, nullptr};
        test::OriLogCapture log;
        EXPECT_EQ(b.grow(), 18);
        EXPECT_EQ(full_adjustments(log.text()), (std::vector<int>{4, 14})) << log.text();
        EXPECT_NE(log.text().find("netadjust start (island end) ndir=18"), std::string::npos);
    }
}

TEST(StripGrow, APendingPhotoGetsOneMoreResection)
{
    GrowBlock b(grow_spec(2, 4, 1500));
    const int photo = 8;
    // Too little support to be a candidate, but pending from an earlier try.
    geometry::test::limit_photo_observations(b.ctx.get(), photo, 8, 0);
    b.unorient({photo});
    vexa_get_pht(b.ctx.get(), photo)->scale = -1;
    test::OriLogCapture log;
    b.grow();
    const int scale = vexa_get_pht(b.ctx.get(), photo)->scale;
    EXPECT_TRUE(scale == 0 || scale == 1) << scale;
    EXPECT_NE(log.text().find("single_orientation calls=1 "), std::string::npos) << log.text();
}

}  // namespace
}  // namespace varelto::orientation
