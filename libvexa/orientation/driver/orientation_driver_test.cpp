// The whole orientation run on synthetic blocks as the matching stages leave
// them: accuracy against the truth, islands joined through the POS, the
// write-back after early exits and cancel, the log and the photo counter.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <chrono>
#include <cmath>
#include <thread>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/testing/store_fixture.h"
#include "runtime/jobs/job_stages.h"
#include "orientation/log/ori_log_capture.h"
#include "orientation/testing/matched_block.h"
#include "vexa/geometry.h"
#include "vexa/orientation.h"
#include "vexa/runtime.h"
#include "vexa/store.h"

namespace varelto::orientation {
namespace {

using geometry::test::Block;
using geometry::test::StripBlockSpec;

// Strips flown with 80 % forward and 60 % side overlap (the footprint of the
// strip camera at 100 m is 167 x 111 m) over hilly ground, which lets the
// self-calibrating adjustments tell the focal length from the height.
StripBlockSpec aerial_spec(int strips, int per_strip, int points, unsigned seed)
{
    // The seed fixes the generated block, so a caller gets different blocks only by passing
    // different seeds.
    StripBlockSpec spec;
    spec.strips = strips, spec.per_strip = per_strip, spec.points = points, spec.seed = seed;
    // 0.2 of the 166.7 m footprint length is a base of 33.3 m, which leaves the 80 % forward
    // overlap; 0.4 of the 111.1 m width below is a strip gap of 44.4 m for the 60 % side overlap.
    spec.base = 0.2 * 3000.0 / 1800.0 * 100.0;
    spec.strip_gap = 0.4 * 2000.0 / 1800.0 * 100.0;
    spec.relief = 15.0;
    return spec;
}

// Eigen's comma initializer fills row by row although the matrix is stored by columns, so R is
// read as row-major here. Copying the nine values straight into the matrix memory would transpose
// it.
Eigen::Matrix3d rotation(const exori_t &e)
{
    double R[9];
    direction_cos(e.phi, e.omega, e.kapa, R);
    Eigen::Matrix3d m;
    m << R[0], R[1], R[2], R[3], R[4], R[5], R[6], R[7], R[8];
    return m;
}

// With fewer than three oriented photos the three measures stay 0.0, which would pass an upper
// bound, so tests have to check the oriented count as well.
struct Accuracy {
    int oriented = 0;
    double max_centre = 0.0;  // metres, after the similarity
    double max_angle = 0.0;   // degrees
    double extent = 0.0;      // largest distance between two true centres
};

// Aligns the oriented photos to the truth by a similarity of their centres.
Accuracy accuracy(vexa_t *ctx, const Block &truth)
{
    Accuracy a;
    std::vector<int> ids;
    for (int i = 0; i < ctx->npht; ++i)
        if (ctx->pht[i].scale > 0)
            ids.push_back(ctx->pht[i].id);
    a.oriented = int(ids.size());
    // Three centres are the least that fix a similarity in space, provided they do not lie on one
    // line.
    if (ids.size() < 3)
        return a;
    Eigen::Matrix3Xd est(3, ids.size()), tru(3, ids.size());
    for (size_t k = 0; k < ids.size(); ++k) {
        // Truth is looked up by id - 1, which requires photo ids that start at 1 and follow the
        // order of truth.exts.
        const exori_t &e = vexa_get_pht(ctx, ids[k])->ori, &t = truth.exts[size_t(ids[k] - 1)];
        est.col(Eigen::Index(k)) << e.xs, e.ys, e.zs;
        tru.col(Eigen::Index(k)) << t.xs, t.ys, t.zs;
    }
    const Eigen::Matrix4d T = Eigen::umeyama(est, tru, true);
    const Eigen::Matrix3d sQ = T.topLeftCorner<3, 3>();
    // The upper left block of the similarity is scale times rotation, and its determinant is the
    // cube of the scale. A scale of 2 gives a determinant of 8, whose cube root of 2 is divided
    // out again.
    const Eigen::Matrix3d Q = sQ / std::cbrt(sQ.determinant());
    for (size_t k = 0; k < ids.size(); ++k) {
        const Eigen::Vector3d c = sQ * est.col(Eigen::Index(k)) + T.topRightCorner<3, 1>();
        a.max_centre = std::max(a.max_centre, (c - tru.col(Eigen::Index(k))).norm());
        // True rotation transposed, times the aligned estimate: the identity when both agree,
        // otherwise the remaining rotation between them.
        const Eigen::Matrix3d D = rotation(truth.exts[size_t(ids[k] - 1)]).transpose() * Q *
                                  rotation(vexa_get_pht(ctx, ids[k])->ori);
        // The trace of a rotation is 1 + 2 cos(angle). Rounding can push the cosine slightly past
        // 1, where acos would return NaN, hence the clamp.
        const double cosine = std::clamp((D.trace() - 1.0) / 2.0, -1.0, 1.0);
        a.max_angle = std::max(a.max_angle, std::acos(cosine) * 180.0 / M_PI);
    }
    // Taken over all true centres, including those of photos that were not oriented, so the extent
    // does not shrink with a partial result.
    for (const exori_t &x : truth.exts)
        for (const exori_t &y : truth.exts)
            a.extent = std::max(a.extent, std::hypot(x.xs - y.xs, x.ys - y.ys, x.zs - y.zs));
    return a;
}

// RMS of the residuals of the observations the orientation kept.
double tie_point_rms(const vexa_t *ctx)
{
    // Unlike the rms per photo in the driver, this one asks for sfm_state 1 whatever the type of
    // the point. The sum holds both coordinates and n counts observations.
    double sum = 0.0;
    long n = 0;
    for (int i = 0; i < ctx->nwpt; ++i) {
        const wpt_t &w = ctx->wpt[i];
        if (!w.coord)
            continue;
        for (int k = 0; k < w.nxpt; ++k)
            if (w.xpt[k].sfm_state == 1)
                sum += w.xpt[k].u1 * w.xpt[k].u1 + w.xpt[k].v1 * w.xpt[k].v1, ++n;
    }
    return n ? std::sqrt(sum / double(n)) : 0.0;
}

// The photo table as stored in the project.
std::vector<pht_t> stored_photos(const std::string &path)
{
    // A fresh context is used so that the values come from the project on disk and not from the
    // tables the run left in memory.
    varelto::test::Context back;
    EXPECT_GT(vexa_import(back.get(), path.c_str(), 0), 0);
    std::vector<pht_t> photos;
    for (int i = 0; i < back->npht; ++i) {
        pht_t p = back->pht[i];
        // The copies outlive the context they were read into, so the pointers to its memory are
        // cleared rather than left dangling.
        p.vis = nullptr, p.tpt = nullptr, p.fpt = nullptr;
        photos.push_back(p);
    }
    return photos;
}

// Counts occurrences of the text, not lines; the search goes on one character after each hit.
int count_driver_lines(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// 5 strips of 6 photos, 5,000 points, 0.5 px noise, 3 % outlier observations.
TEST(Orientation, AerialBlockOfThirtyPhotos)
{
    Block block = geometry::test::make_strip_block(aerial_spec(5, 6, 5000, 41));
    const int outliers = geometry::test::spoil_observations(block, 0.5, 0.03);
    // Confirms that the block really is spoiled; without enough outliers the accuracy limits below
    // would prove less.
    ASSERT_GT(outliers, 300);
    test::MatchedBlock b(std::move(block), false);
    vexa_t *ctx = b.ctx.get();
    ASSERT_GT(ctx->nwpt, 4000);

    // Has to exist before the run, since the text is taken from it afterwards.
    test::OriLogCapture log;
    testing::internal::CaptureStderr();
    const int ndir = vexa_orientation(ctx);
    testing::internal::GetCapturedStderr();
    const std::string text = log.text();
    // On failure only the last 20,000 characters of the log are printed, where the islands and the
    // totals stand.
    EXPECT_EQ(ndir, 30) << text.substr(text.size() > 20000 ? text.size() - 20000 : 0);

    const Accuracy a = accuracy(ctx, b.block);
    EXPECT_EQ(a.oriented, 30);
    // The limit scales with the block. Six photos at 33.3 m and five strips at 44.4 m span about
    // 244 m, so roughly 0.24 m is allowed.
    EXPECT_LT(a.max_centre, 0.001 * a.extent) << a.max_centre << " m of " << a.extent;
    EXPECT_LT(a.max_angle, 0.05) << a.max_centre << " " << a.extent << " rms " << tie_point_rms(ctx);
    const double rms = tie_point_rms(ctx);
    EXPECT_GE(rms, 0.5);
    EXPECT_LE(rms, 0.7);
    EXPECT_EQ(count_driver_lines(text, "[ORI] islands=1 ndir=30"), 1);
    // evaluate_precision leaves 0.0 for a photo without counted residuals, so the lower bound also
    // shows that each photo was evaluated.
    for (int i = 0; i < ctx->npht; ++i)
        EXPECT_GT(ctx->pht[i].ori.rms, 0.3) << "photo " << ctx->pht[i].id;

    // Every line of the log carries the time of day.
    std::istringstream lines(text);
    // Two digits each for hours, minutes and seconds in brackets, then a space, as in "[09:05:30]
    // text".
    const std::regex stamp(R"(^\[\d\d:\d\d:\d\d\] .*)");
    int n = 0;
    for (std::string line; std::getline(lines, line); ++n)
        ASSERT_TRUE(std::regex_match(line, stamp)) << line;
    // Guards against an empty capture, for which the loop above would pass without testing a line.
    EXPECT_GT(n, 100);

    // The tables hold the oriented block.
    const std::vector<pht_t> stored = stored_photos(b.dir.file("block.qva"));
    // Must stop the test on a mismatch, because the loop uses the same index for the stored and
    // the live photos.
    ASSERT_EQ(stored.size(), 30u);
    for (size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(stored[i].scale, 1);
        // Exact equality of doubles is intended: the position has to come back from the project
        // without rounding.
        EXPECT_EQ(stored[i].ori.xs, ctx->pht[i].ori.xs);
    }
}

// Two sub-blocks 2 km apart that share no point.
Block two_sub_blocks()
{
    // Each half has 2 strips of 4 photos, thus 8 of the 16. The seeds differ so that the second
    // half is not a copy of the first, and the outlier share of 0.0 leaves only the noise.
    Block block = geometry::test::make_strip_block(aerial_spec(2, 4, 800, 43));
    geometry::test::append_block(block, geometry::test::make_strip_block(aerial_spec(2, 4, 800, 47)), 2000.0, 0.0);
    geometry::test::spoil_observations(block, 0.5, 0.0);
    return block;
}

// With positions the second island can be placed in the frame of the first, and all 16 photos
// count. Without them nothing relates the halves, so the run ends with one island of 8.
TEST(Orientation, SubBlocksJoinedOnlyThroughThePosGiveTwoIslands)
{
    for (const bool with_pos : {true, false}) {
        test::MatchedBlock b(two_sub_blocks(), with_pos);
        test::OriLogCapture log;
        testing::internal::CaptureStderr();
        const int ndir = vexa_orientation(b.ctx.get());
        testing::internal::GetCapturedStderr();
        const std::string text = log.text();
        if (with_pos) {
            EXPECT_EQ(ndir, 16);
            EXPECT_EQ(count_driver_lines(text, "[ORI] islands=2 ndir=16"), 1) << text;
            // Both islands sit on their POS.
            const Accuracy a = accuracy(b.ctx.get(), b.block);
            EXPECT_EQ(a.oriented, 16);
            EXPECT_LT(a.max_centre, 0.5);
        } else {
            EXPECT_EQ(ndir, 8);
            EXPECT_EQ(count_driver_lines(text, "[ORI] islands=1 ndir=8"), 1) << text;
        }
        EXPECT_EQ(b.ctx->norient, ndir);
    }
}

// The two exits differ in what they touch: a refused call returns before the reset, while a run
// without track pairs has already reset the photos and still writes them.
TEST(Orientation, EarlyExitsAndTheirWrites)
{
    // One photo: nothing changed, nothing written.
    {
        varelto::test::Context ctx;
        ctx.add_photo();
        // Values that reset_block would clear, so finding them unchanged shows that it was not
        // reached.
        ctx->pht[0].scale = 1, ctx->pht[0].ori.xs = 5.0;
        EXPECT_EQ(vexa_orientation(ctx.get()), 0);
        EXPECT_EQ(ctx->pht[0].scale, 1);
        EXPECT_EQ(ctx->pht[0].ori.xs, 5.0);
    }
    // Tracks that link no two photos: the reset photos are written.
    {
        Block block = geometry::test::make_strip_block(aerial_spec(1, 3, 200, 5));
        test::MatchedBlock b(std::move(block), true);
        vexa_t *ctx = b.ctx.get();
        vexa_clear_wpt(ctx);
        varelto::test::Context &c = b.ctx;
        // Each point is seen in a single photo, so no pair can be built from the tracks and orient
        // returns 0 at its first check.
        c.add_point({1});
        c.add_point({2});
        // The photos are first stored as oriented with their true values; the zeros read back
        // later can then only come from the run.
        for (int i = 0; i < ctx->npht; ++i)
            ctx->pht[i].scale = 1, ctx->pht[i].ori = b.block.exts[size_t(i)];
        ASSERT_EQ(vexa_export_photo(ctx), 1);
        EXPECT_EQ(vexa_orientation(ctx), 0);
        for (const pht_t &p : stored_photos(b.dir.file("block.qva"))) {
            EXPECT_EQ(p.scale, 0);
            EXPECT_EQ(p.ori.xs, 0.0);
            EXPECT_EQ(p.ori.kapa, 0.0);
        }
    }
}

// Cancels the job once the growth has reached `at` photos.
struct CancelDuringGrowth {
    // Static because the callback is a plain function registered without user data. Only one
    // instance may therefore be alive at a time.
    static inline int at = 0;
    static int32_t step(vexa_t *ctx, void *)
    {
        // Other phases count their steps too, so the message picks out the growth. It must match
        // the text given to vexa_begin_prog in the driver; if that text changes, the cancel never
        // fires.
        if (std::string(ctx->prog.msg) == "Absolute orientation..." && ctx->prog.step >= at)
            ctx->prog.cancel = 1;
        return 0;
    }
    explicit CancelDuringGrowth(int photos)
    {
        // The threshold is set before the callback is registered, so no step can be judged by an
        // old value.
        at = photos;
        vexa_set_prog_cb(nullptr, step, nullptr);
    }
    // The callback would otherwise stay registered and cancel the runs of later tests.
    ~CancelDuringGrowth() { vexa_set_prog_cb(nullptr, nullptr, nullptr); }
};

TEST(Orientation, CancelDuringGrowthStillWritesTheTables)
{
    // 2 strips of 5 make 10 photos, so a cancel at 5 leaves room for a result that is neither
    // empty nor complete.
    Block block = geometry::test::make_strip_block(aerial_spec(2, 5, 2000, 53));
    geometry::test::spoil_observations(block, 0.5, 0.0);
    test::MatchedBlock b(std::move(block), false);
    vexa_t *ctx = b.ctx.get();
    const int points_before = ctx->nwpt;
    CancelDuringGrowth cancel(5);
    testing::internal::CaptureStderr();
    const int ndir = vexa_orientation(ctx);
    testing::internal::GetCapturedStderr();
    EXPECT_GE(ndir, 5);
    EXPECT_LT(ndir, 10);
    EXPECT_EQ(ctx->nwpt, points_before);  // no outlier removal
    int oriented = 0;
    for (const pht_t &p : stored_photos(b.dir.file("block.qva")))
        oriented += p.scale == 1;
    // The stored table has to hold exactly the photos of the partial result.
    EXPECT_EQ(oriented, ndir);
    EXPECT_GE(ctx->norient, ndir);
}

// The orientation job runs the orientation and then the final network
// adjustment (a recording fake here) on what it oriented.
int g_netadjust_calls = 0;
// Summed over the calls, so a second adjustment of the same 5 photos would give 10 and fail the
// test.
int g_oriented_at_netadjust = 0;

int32_t recording_netadjust(vexa_t *ctx)
{
    ++g_netadjust_calls;
    for (int i = 0; i < ctx->npht; ++i)
        g_oriented_at_netadjust += ctx->pht[i].scale == 1;
    return 1;
}

TEST(Orientation, TheOrientationJobGoesOnWithTheNetworkAdjustment)
{
    Block block = geometry::test::make_strip_block(aerial_spec(1, 5, 800, 59));
    geometry::test::spoil_observations(block, 0.5, 0.0);
    test::MatchedBlock b(std::move(block), false);
    vexa_t *ctx = b.ctx.get();
    ctx->type = 2;
    // Starts from the engine's own stages and replaces just the adjustment, so the orientation in
    // this job is the real one.
    JobStages stages = engine_job_stages();
    stages.netadjust = recording_netadjust;
    set_job_stages(&stages);
    g_netadjust_calls = g_oriented_at_netadjust = 0;
    testing::internal::CaptureStderr();
    ASSERT_EQ(vexa_start_thread(ctx, VEXA_JOB_ORIENTATION, nullptr, nullptr), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // The job runs in its own thread, and a nonzero value means that it is not finished. The
    // deadline keeps a hanging job from blocking the test run for good.
    while (vexa_thread_finish(ctx) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    testing::internal::GetCapturedStderr();
    // Restored before the assertion that follows, which leaves the function on failure and would
    // otherwise keep the fake stage installed for later tests.
    set_job_stages(nullptr);
    ASSERT_EQ(vexa_thread_finish(ctx), 0);
    EXPECT_EQ(g_netadjust_calls, 1);
    EXPECT_EQ(g_oriented_at_netadjust, 5);
    EXPECT_EQ(ctx->norient, 5);
}

}  // namespace
}  // namespace varelto::orientation
