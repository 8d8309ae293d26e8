// The coded-target orientation: the seed and candidate rules as tables, a
// synthetic target field oriented from scratch and adjusted again, and the
// refusals that must leave the context as it was.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/store_fixture.h"
#include "geometry/testing/synthetic_block.h"
#include "orientation/targets/target_orientation.h"
#include "test_support.h"
#include "vexa.h"

namespace varelto::targets {
namespace {

TEST(TargetOrientation, SeedComesFromTheTopThirdByCheckCountThenDisparity)
{
    struct Case {
        int qualifying;  // pairs with ncheck >= 4
        int top;         // the seed is chosen among this many
    };
    for (const Case c : {Case{9, 3}, Case{10, 4}}) {
        SCOPED_TRACE(c.qualifying);
        std::vector<pair_t> pairs;
        for (int k = 0; k < c.qualifying; ++k) {
            pair_t p{};
            p.ncheck = 100 - k;     // descending check counts
            p.disp = 10 + 5 * k;    // the later the pair, the larger its disparity
            pairs.push_back(p);
        }
        pair_t weak{};
        weak.ncheck = 3, weak.disp = 1000;  // never a seed
        pairs.push_back(weak);
        std::vector<const pair_t *> list;
        for (auto &p : pairs)
            list.push_back(&p);
        const pair_t *seed = choose_seed(list);
        ASSERT_NE(seed, nullptr);
        EXPECT_EQ(seed, &pairs[size_t(c.top - 1)]) << "the largest disparity among the top " << c.top;
    }
    pair_t none{};
    none.ncheck = 3;
    EXPECT_EQ(choose_seed({&none}), nullptr);
}

TEST(TargetOrientation, ResectionCandidates)
{
    struct Case {
        std::vector<int32_t> seen, scale, expected;
    };
    const Case cases[] = {
        {{100, 50, 9}, {0, 0, 0}, {0, 1}},                       // 9 is below a tenth of 100
        {{4, 5}, {0, 0}, {1}},                                   // 4 is never a candidate
        {{6, 8, 8, 7, 9, 20, 5}, {0, 0, 0, 0, 0, 0, 0}, {5, 4, 1, 2, 3}},  // five at most, equal counts in order
        {{30, 30}, {1, 0}, {1}},                                 // oriented photos are left out
        {{30, 30}, {-1, 0}, {1}},                                // so are failed ones until the retry
    };
    for (const Case &c : cases)
        EXPECT_EQ(resection_candidates(c.seen, c.scale), c.expected);
}

TEST(TargetOrientation, ResectionAndRejectionRules)
{
    EXPECT_TRUE(weak_resection(20, 12));
    EXPECT_FALSE(weak_resection(20, 14));
    EXPECT_FALSE(refinement_accepted(2.0));
    EXPECT_TRUE(refinement_accepted(1.99));

    // Points of type 3 and 4 keep their coordinates whatever their m.
    varelto::test::Context ctx;
    std::vector<int> types(40, 5);
    types.insert(types.end(), {3, 4, 1});  // the rms of m is then 0.26
    for (int type : types) {
        wpt_t w{};
        w.type = type, w.coord = 1;
        w.m = type == 5 ? 0.001 : 1.0;
        vexa_insert_wpt(ctx.get(), &w);
    }
    reject_weak_points(ctx.get());
    for (int32_t i = 0; i < ctx->nwpt; ++i)
        EXPECT_EQ(ctx->wpt[i].coord, ctx->wpt[i].type == 1 ? 0 : 1) << "type " << ctx->wpt[i].type;

    // A pair sharing only three codes is not oriented at all.
    pair_t pair{};
    pair.left = 1, pair.right = 2, pair.ncoin = 3, pair.ncheck = 77, pair.xs = 5.0;
    const pair_t before = pair;
    pair_orientation(ctx.get(), pair);
    EXPECT_EQ(std::memcmp(&pair, &before, sizeof pair), 0);
}

// The target field as a coded-target project: one camera (the true one as
// nominal, a wrong calibrated block that the run must replace), unoriented
// photos, every point a coded target without coordinates, observations with
// noise.
struct Project {
    varelto::test::Context ctx;
    geometry::test::Block truth;

    explicit Project(double noise, unsigned seed = 7)
    {
        truth = geometry::test::make_target_field(geometry::test::TargetFieldSpec{});
        cam_t cam{};
        std::strcpy(cam.name, "target camera");
        cam.nominal = truth.cams[0];
        cam.calib = truth.cams[0];
        cam.calib.fx *= 1.1;
        const int icam = vexa_insert_cam_direct(ctx.get(), &cam);
        for (size_t i = 0; i < truth.exts.size(); ++i) {
            pht_t p{};
            std::snprintf(p.path, sizeof p.path, "/targets/%zu.jpg", i + 1);
            p.width = truth.cams[i].width, p.height = truth.cams[i].height, p.icam = icam;
            vexa_insert_pht(ctx.get(), &p);
        }
        std::mt19937 rng(seed);
        std::normal_distribution<double> gauss(0.0, noise);
        for (size_t k = 0; k < truth.points.size(); ++k) {
            wpt_t w{};
            w.type = 1, w.code = int(k) + 1;
            const int id = vexa_insert_wpt(ctx.get(), &w);
            wpt_t *pw = vexa_get_wpt(ctx.get(), id);
            for (xpt_t o : truth.observations[k]) {
                o.iw = id, o.u += gauss(rng), o.v += gauss(rng);
                vexa_add_xpt2wpt(pw, &o);
            }
        }
        vexa_update_vis(ctx.get());
        ctx->sbacfg.iter = 30;
    }

    // Largest error of the point distances after scaling by the median ratio
    // (the block's frame is the seed pair's: a similarity of the truth).
    double distance_error() const
    {
        std::vector<double> ratios;
        std::vector<std::array<double, 2>> d;
        for (int32_t a = 0; a < ctx->nwpt; ++a)
            for (int32_t b = a + 1; b < ctx->nwpt; b += 7) {
                const wpt_t &p = ctx->wpt[a], &q = ctx->wpt[b];
                const wpt_t &tp = truth.points[size_t(a)], &tq = truth.points[size_t(b)];
                const double est = std::hypot(std::hypot(p.x - q.x, p.y - q.y), p.z - q.z);
                const double tru = std::hypot(std::hypot(tp.x - tq.x, tp.y - tq.y), tp.z - tq.z);
                d.push_back({est, tru});
                ratios.push_back(est / tru);
            }
        std::nth_element(ratios.begin(), ratios.begin() + long(ratios.size() / 2), ratios.end());
        const double s = ratios[ratios.size() / 2];
        double worst = 0.0;
        for (const auto &e : d)
            worst = std::max(worst, std::fabs(e[0] / s - e[1]));
        return worst;
    }
};

TEST(TargetOrientation, OrientsATargetFieldAndAdjustsItAgain)
{
    Project p(0.1);
    EXPECT_EQ(vexa_target_orientation(p.ctx.get()), int32_t(p.truth.exts.size()));
    EXPECT_FALSE(vexa_prog_cancelled(p.ctx.get()));
    for (int32_t i = 0; i < p.ctx->npht; ++i) {
        EXPECT_EQ(p.ctx->pht[i].scale, 1) << "photo " << i + 1;
        EXPECT_NEAR(p.ctx->pht[i].ori.rms, 0.1, 0.05) << "photo " << i + 1;
    }
    EXPECT_EQ(std::memcmp(&p.ctx->cam[0].calib, &p.ctx->cam[0].nominal, sizeof(cam_param_t)), 0)
        << "the run starts from the nominal camera";
    for (int32_t k = 0; k < p.ctx->nwpt; ++k)
        ASSERT_EQ(p.ctx->wpt[k].coord, 1) << "point " << k + 1;
    // 0.1 px at about 1 px per 1.7 mm: distances within a millimetre.
    EXPECT_LT(p.distance_error(), 1e-3);
    const double rms = p.ctx->sbares.rms;
    EXPECT_NEAR(rms, 0.1, 0.03);

    EXPECT_EQ(vexa_target_netadjust(p.ctx.get()), 1);
    EXPECT_NEAR(p.ctx->sbares.rms, rms, 0.01);
    EXPECT_LT(p.distance_error(), 1e-3);
}

void run_target_job(vexa_t *ctx, int32_t code)
{
    ASSERT_EQ(vexa_start_thread(ctx, code, nullptr, nullptr), 1);
    while (vexa_thread_finish(ctx))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The jobs of a coded-target project: orientation (job 2) and adjustment
// (job 5) run the two entries, store their results, and the project read
// back holds what the context holds.
TEST(TargetOrientation, JobsOrientAndAdjustAProjectThatReopensEqual)
{
    varelto::test::ScratchDir dir;
    const std::string path = dir.file("targets.qva");
    Project p(0.1);
    p.ctx->type = 1;
    ASSERT_EQ(vexa_export(p.ctx.get(), path.c_str()), 1);
    run_target_job(p.ctx.get(), VEXA_JOB_ORIENTATION);
    ASSERT_FALSE(vexa_prog_cancelled(p.ctx.get()));
    for (int32_t i = 0; i < p.ctx->npht; ++i)
        ASSERT_EQ(p.ctx->pht[i].scale, 1) << "photo " << i + 1;
    const double rms = p.ctx->sbares.rms;
    run_target_job(p.ctx.get(), VEXA_JOB_ADJUSTMENT);
    ASSERT_FALSE(vexa_prog_cancelled(p.ctx.get()));
    EXPECT_NEAR(p.ctx->sbares.rms, rms, 0.01);

    varelto::test::Context again;
    ASSERT_GT(vexa_import(again.get(), path.c_str(), 0), 0);
    ASSERT_EQ(vexa_import_wpt(again.get()), 1);
    ASSERT_EQ(again->npht, p.ctx->npht);
    ASSERT_EQ(again->nwpt, p.ctx->nwpt);
    for (int32_t i = 0; i < p.ctx->npht; ++i) {
        const exori_t &a = p.ctx->pht[i].ori, &b = again->pht[i].ori;
        EXPECT_EQ(again->pht[i].scale, 1);
        for (double d : {a.xs - b.xs, a.ys - b.ys, a.zs - b.zs, a.phi - b.phi, a.omega - b.omega, a.kapa - b.kapa})
            EXPECT_NEAR(d, 0.0, 1e-6) << "photo " << i + 1;
    }
    for (int32_t k = 0; k < p.ctx->nwpt; ++k) {
        const wpt_t &a = p.ctx->wpt[k], &b = again->wpt[k];
        EXPECT_EQ(a.coord, b.coord);
        for (double d : {a.x - b.x, a.y - b.y, a.z - b.z})
            EXPECT_NEAR(d, 0.0, 1e-6) << "point " << k + 1;
    }
    EXPECT_NEAR(again->sbares.rms, p.ctx->sbares.rms, 1e-3);
}

// Photos, points, cameras and pairs of a context, for comparisons.
struct Snapshot {
    std::vector<pht_t> photos;
    std::vector<wpt_t> points;
    std::vector<cam_t> cams;
    std::vector<pair_t> pairs;
    explicit Snapshot(const vexa_t *ctx)
        : photos(ctx->pht, ctx->pht + ctx->npht), points(ctx->wpt, ctx->wpt + ctx->nwpt),
          cams(ctx->cam, ctx->cam + ctx->ncam), pairs(ctx->pair, ctx->pair + ctx->npair)
    {
    }
    bool operator==(const Snapshot &o) const
    {
        auto same = [](const auto &a, const auto &b) {
            return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), sizeof(a[0]) * a.size()) == 0);
        };
        return same(photos, o.photos) && same(points, o.points) && same(cams, o.cams) && same(pairs, o.pairs);
    }
};

std::string target_file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A missing camera, and a block without a seed pair: job 2 fails as a stage
// does and leaves the context and the project file as they were.
TEST(TargetOrientation, RefusalsLeaveTheContextAndTheProjectUnchanged)
{
    for (const bool missing_camera : {true, false}) {
        SCOPED_TRACE(missing_camera ? "missing camera" : "no seed pair");
        varelto::test::ScratchDir dir;
        const std::string path = dir.file("targets.qva");
        Project p(0.1);
        p.ctx->type = 1;
        if (missing_camera) {
            p.ctx->pht[3].icam = 99;
        } else {
            // Only three points keep two observations: no pair shares four codes.
            for (int32_t k = 0; k < p.ctx->nwpt; ++k)
                p.ctx->wpt[k].nxpt = k < 3 ? std::min(p.ctx->wpt[k].nxpt, 2) : 1;
            vexa_update_vis(p.ctx.get());
        }
        ASSERT_EQ(vexa_export(p.ctx.get(), path.c_str()), 1);
        ASSERT_EQ(vexa_export_wpt(p.ctx.get()), 1);
        const std::string stored = target_file_bytes(path);
        const Snapshot before(p.ctx.get());
        testing::internal::CaptureStderr();
        run_target_job(p.ctx.get(), VEXA_JOB_ORIENTATION);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(vexa_prog_cancelled(p.ctx.get()));
        EXPECT_NE(err.find(missing_camera ? "reason=missing_camera" : "reason=no_seed_pair"), std::string::npos) << err;
        EXPECT_TRUE(Snapshot(p.ctx.get()) == before);
        EXPECT_EQ(target_file_bytes(path), stored);
    }
}

}  // namespace
}  // namespace varelto::targets
