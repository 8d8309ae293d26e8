// The matching stage with a stand-in matcher: pass order, budget, stored
// pairs, fallback paths, cancellation, errors, the batched path against the
// synchronous one, and the job that runs it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/testing/project_fixture.h"
#include "core/util/mutex_lock.h"
#include "fallback_match.h"
#include "features/sift/cuda_engine.h"
#include "pair_scheduler.h"
#include "runtime/tasks/task_pool.h"
#include "vexa/orientation.h"
#include "vexa/runtime.h"

namespace varelto {
namespace {

using Pairs = std::vector<std::pair<int, int>>;

// Turns the SIFT diagnostics on while in scope.
struct Diagnostics {
    Diagnostics() { setenv("VARELTO_SIFT_DIAGNOSTICS", "1", 1); }
    ~Diagnostics() { unsetenv("VARELTO_SIFT_DIAGNOSTICS"); }
};

std::vector<std::string> lines_starting(const std::string &text, const std::string &prefix)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

void set_cancel(vexa_t *ctx)
{
    MutexLock lock(ctx->prog.lock);
    ctx->prog.cancel = 1;
}

// A matcher that accepts pairs by rule. Shared tracks: feature k of every
// photo belongs to one scene point, so tracks grow long (strong photos).
// Pairwise tracks: every pair matches features of its own, so tracks stay
// two observations long (weak photos).
class FakeBackend : public SiftMatchBackend {
public:
    std::function<bool(int, int)> accept = [](int, int) { return true; };
    std::function<void(vexa_t *, int, int)> on_match;  // before each fresh matching
    bool shared_tracks = true;
    int device = -1;
    int32_t workers = 1;

    Pairs calls()
    {
        std::lock_guard<std::mutex> g(lock_);
        return calls_;
    }

    int select_device(const vexa_t *) override { return device; }
    void bind_device(int) override {}
    int32_t worker_count(const vexa_t *, int, int32_t) override { return workers; }
    // Placeholder workers: the fake matches on the processor whatever the device.
    std::vector<SiftMatchWorker *> create_workers(int, int32_t count) override
    {
        return std::vector<SiftMatchWorker *>(static_cast<size_t>(std::max(count, 0)), nullptr);
    }
    void release_workers(std::vector<SiftMatchWorker *> &w) override { w.clear(); }
    int32_t match_pair(vexa_t *ctx, pair_t *pair, int32_t index, cv::DescriptorMatcher *, int,
                       std::vector<mpt_t> &out) override
    {
        if (index >= 0 && pair->nfeat > 0) return sift_load_stored_matches(ctx, index, out);
        const int32_t n = produce(ctx, *pair, out);
        if (index >= 0 && n >= 32) {
            vexa_export_match(ctx, pair->left, pair->right, n, out.data());
            vexa_update_pair(ctx, index);
        }
        return n;
    }
    void run_job(vexa_t *ctx, int, SiftPairJob &job, SiftMatchWorker *) override
    {
        produce(ctx, job.pair, job.matches);
    }
    TaskPool &pool() override { return pool_; }

private:
    int32_t produce(vexa_t *ctx, pair_t &pair, std::vector<mpt_t> &out)
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            calls_.emplace_back(pair.left, pair.right);
        }
        if (on_match) on_match(ctx, pair.left, pair.right);
        out.clear();
        pair.nfeat = 0;
        if (!accept(pair.left, pair.right)) return 0;
        for (int k = 1; k <= 40; ++k) {
            mpt_t m{};
            m.left = shared_tracks ? k : 40 * pair.right + k;
            m.right = shared_tracks ? k : 40 * pair.left + k;
            m.u1 = m.left, m.v1 = 1, m.u2 = m.right, m.v2 = 2;
            out.push_back(m);
        }
        pair.nfeat = 40;
        return 40;
    }

    std::mutex lock_;
    Pairs calls_;
    TaskPool pool_{3};
};

// A project on disk with n photos that claim 1000 features each.
struct Block {
    explicit Block(int n) : project(1, n)
    {
        for (int i = 0; i < n; ++i) project.ctx->pht[i].nf = 1000;
    }
    vexa_t *ctx() { return project.ctx.get(); }
    void add_candidates(const Pairs &pairs)
    {
        int score = 1000;
        for (auto [l, r] : pairs) vexa_insert_pair_test(ctx(), l, r, score--);
    }
    Pairs accepted_pairs()
    {
        Pairs out;
        for (int k = 0; k < ctx()->npair; ++k)
            if (ctx()->pair[k].nfeat >= 32) out.emplace_back(ctx()->pair[k].left, ctx()->pair[k].right);
        return out;
    }
    bool stores_closed()
    {
        for (sqlite3 *db : ctx()->dat_db)
            if (db) return false;
        return true;
    }
    // The tie points in the track file (read back into the context).
    int stored_points()
    {
        vexa_clear_wpt(ctx());
        return vexa_import_wpt(ctx()) == 1 ? ctx()->nwpt : -1;
    }
    varelto::test::Project project;
};

Pairs all_pairs(int n)
{
    Pairs out;
    for (int a = 1; a <= n; ++a)
        for (int b = a + 1; b <= n; ++b) out.emplace_back(a, b);
    return out;
}

TEST(MatchScheduler, NullContextAndSinglePhotoTouchNothing)
{
    Diagnostics on;
    FakeBackend fake;
    Block one(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sift_match_ortho_mst_run(nullptr, fake), 0);
    EXPECT_EQ(vexa_sift_match_ortho_mst(nullptr), 0);
    EXPECT_EQ(sift_match_ortho_mst_run(one.ctx(), fake), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(fake.calls().empty());
}

TEST(MatchScheduler, NoCandidatesRunsThreeEmptyPassesThenTheSequentialFallback)
{
    Diagnostics on;
    FakeBackend fake;
    fake.accept = [](int, int) { return false; };
    Block block(8);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sift_match_ortho_mst_run(block.ctx(), fake), 1);
    const std::string err = testing::internal::GetCapturedStderr();

    const auto stops = lines_starting(err, "SIFT_STOP");
    ASSERT_EQ(stops.size(), 3u);
    for (int p = 0; p < 3; ++p)
        EXPECT_EQ(stops[p], "SIFT_STOP iteration=" + std::to_string(p) +
                                " phase=forest attempts=0 components=8 weak_images=8 reason=candidates_exhausted");
    EXPECT_EQ(lines_starting(err, "SIFT_BATCH").size(), 3u);
    EXPECT_EQ(lines_starting(err, "SIFT_SCHEDULE")[0], "SIFT_SCHEDULE photos=8 candidates=0 cached=0 inlier_ratio=0.35");
    EXPECT_EQ(lines_starting(err, "SIFT_BUDGET limit")[0], "SIFT_BUDGET limit=24 initial=0");
    // Each photo tries its neighbours up to two places away, nearer first;
    // a pair already tried from the other side is not tried again.
    const Pairs expected = {{1, 2}, {1, 3}, {2, 3}, {2, 4}, {3, 4}, {3, 5}, {4, 5},
                            {4, 6}, {5, 6}, {5, 7}, {6, 7}, {6, 8}, {7, 8}};
    EXPECT_EQ(fake.calls(), expected);
    EXPECT_EQ(lines_starting(err, "SIFT_FALLBACK_ATTEMPT").size(), expected.size());
    EXPECT_EQ(lines_starting(err, "SIFT_FALLBACK_STOP")[0],
              "SIFT_FALLBACK_STOP path=sequential attempts=13 accepted=0 components=8");
    EXPECT_EQ(lines_starting(err, "SIFT_BUDGET_DONE")[0], "SIFT_BUDGET_DONE accepted=0 limit=24 reason=search_complete");
    EXPECT_EQ(block.ctx()->npair, 0);

    // Without the switch no SIFT_ line at all.
    unsetenv("VARELTO_SIFT_DIAGNOSTICS");
    testing::internal::CaptureStderr();
    EXPECT_EQ(sift_match_ortho_mst_run(block.ctx(), fake), 1);
    EXPECT_TRUE(lines_starting(testing::internal::GetCapturedStderr(), "SIFT_").empty());
    setenv("VARELTO_SIFT_DIAGNOSTICS", "true", 1);  // only "1" switches it on
    testing::internal::CaptureStderr();
    EXPECT_EQ(sift_match_ortho_mst_run(block.ctx(), fake), 1);
    EXPECT_TRUE(lines_starting(testing::internal::GetCapturedStderr(), "SIFT_").empty());
}

TEST(FallbackNeighbours, SequentialAndPoseOrder)
{
    std::vector<SiftPosition> none(10);
    EXPECT_EQ(sift_fallback_neighbours(none, 5, SiftFallbackPath::sequential), (std::vector<int32_t>{4, 6, 3, 7}));
    EXPECT_EQ(sift_fallback_neighbours(none, 0, SiftFallbackPath::sequential), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(sift_fallback_neighbours(none, 9, SiftFallbackPath::sequential), (std::vector<int32_t>{8, 7}));
    EXPECT_TRUE(sift_fallback_neighbours(none, 10, SiftFallbackPath::sequential).empty());
    EXPECT_TRUE(sift_fallback_neighbours(none, 5, SiftFallbackPath::pose).empty());

    // A row of photos 10 m apart; photo 3 has no position, photo 4 a
    // non-finite one.
    std::vector<SiftPosition> row;
    for (int i = 0; i < 12; ++i) row.push_back({500000.0 + 10.0 * i, 5160000.0});
    row[3] = {0, 0};
    row[4] = {NAN, 5160000.0};
    EXPECT_EQ(sift_fallback_neighbours(row, 0, SiftFallbackPath::pose),
              (std::vector<int32_t>{1, 2, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(sift_fallback_neighbours(row, 6, SiftFallbackPath::pose),
              (std::vector<int32_t>{5, 7, 8, 9, 2, 10, 1, 11}));
    EXPECT_TRUE(sift_fallback_neighbours(row, 3, SiftFallbackPath::pose).empty());
    EXPECT_TRUE(sift_fallback_neighbours(row, 4, SiftFallbackPath::pose).empty());

    struct Case {
        double x, y;
        bool valid;
    };
    for (const Case &c : {Case{0, 0, false}, Case{4e-7, -5e-7, false}, Case{1e-6, 1e-6, true}, Case{NAN, 1, false},
                          Case{1, INFINITY, false}, Case{-3, 0, true}})
        EXPECT_EQ(sift_position_is_valid(c.x, c.y), c.valid) << c.x << " " << c.y;
}

TEST(MatchScheduler, PoseFallbackTriesNearestPhotosAndListsNewPairsOnlyAtTheEnd)
{
    Diagnostics on;
    FakeBackend fake;
    fake.shared_tracks = false;  // photos stay weak
    // A 4 x 3 grid 50 m apart; the last photo has no position.
    Block block(12);
    vexa_t *ctx = block.ctx();
    std::vector<SiftPosition> where(12);
    for (int i = 0; i < 12; ++i) {
        where[i] = {400000.0 + 50.0 * (i % 4), 5100000.0 + 50.0 * (i / 4)};
        ctx->pht[i].pos.xs = where[i].x;
        ctx->pht[i].pos.ys = where[i].y;
    }
    ctx->pht[11].pos.xs = ctx->pht[11].pos.ys = 0;
    // Accept only pairs of photos next to each other, so the budget is not
    // reached and every photo uses up its neighbour list.
    fake.accept = [&](int a, int b) {
        const SiftPosition &p = where[a - 1], &q = where[b - 1];
        return std::hypot(p.x - q.x, p.y - q.y) < 60.0;
    };
    int rows_during_run = -1, calls = 0;
    fake.on_match = [&](vexa_t *, int, int) {
        if (++calls % 8 != 0) return;
        SqliteDb db = block.project.project_db();
        rows_during_run = std::max<int>(rows_during_run, varelto::test::query_int(db.get(), "SELECT count(*) FROM photopair"));
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(sift_match_ortho_mst_run(ctx, fake), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_starting(err, "SIFT_FALLBACK_WORKERS")[0], "SIFT_FALLBACK_WORKERS path=pose count=1");

    // Every attempt joins a photo to one of its 8 nearest (by brute force).
    auto nearest8 = [&](int i) {
        std::vector<std::pair<double, int>> d;
        for (int j = 0; j < 11; ++j)
            if (j != i) d.emplace_back(std::hypot(where[i].x - where[j].x, where[i].y - where[j].y), j);
        std::sort(d.begin(), d.end());
        std::set<int> out;
        for (int k = 0; k < 8; ++k) out.insert(d[k].second);
        return out;
    };
    const Pairs tried = fake.calls();
    ASSERT_GE(tried.size(), 16u);
    for (auto [l, r] : tried) {
        EXPECT_NE(r, 12) << l;  // no position: never tried
        EXPECT_TRUE(nearest8(l - 1).count(r - 1) || nearest8(r - 1).count(l - 1)) << l << "-" << r;
    }

    // Accepted pairs are listed, stored, and reach the pair table only at
    // the end of the run.
    EXPECT_EQ(rows_during_run, 0);
    const Pairs accepted = block.accepted_pairs();
    EXPECT_EQ(accepted.size(), 15u);  // the 50 m edges of the grid without its last corner
    EXPECT_EQ(ctx->npair, static_cast<int>(accepted.size()));
    SqliteDb db = block.project.project_db();
    EXPECT_EQ(varelto::test::query_int(db.get(), "SELECT count(*) FROM photopair"), ctx->npair);
    EXPECT_TRUE(block.stores_closed());
}

TEST(MatchScheduler, BudgetBoundsAcceptedPairsAndFallbackRefillsListedPairsInPlace)
{
    Diagnostics on;
    FakeBackend fake;
    fake.shared_tracks = false;
    Block block(9);
    vexa_t *ctx = block.ctx();
    block.add_candidates(all_pairs(9));  // 36 pairs, budget 27
    testing::internal::CaptureStderr();
    EXPECT_EQ(sift_match_ortho_mst_run(ctx, fake), 1);
    const std::string err = testing::internal::GetCapturedStderr();

    // Best scores first: the star around photo 1 completes the first forest;
    // the second pass can no longer reach photo 1 (all its pairs were
    // tried), the third neither 1 nor 2. The fallback fills up the budget in
    // its second sweep, the block being joined already.
    const auto stops = lines_starting(err, "SIFT_STOP");
    ASSERT_EQ(stops.size(), 3u);
    EXPECT_EQ(stops[0], "SIFT_STOP iteration=0 phase=forest attempts=8 components=1 weak_images=8 reason=forest_complete");
    EXPECT_EQ(stops[1], "SIFT_STOP iteration=1 phase=forest attempts=7 components=1 weak_images=0 reason=candidates_exhausted");
    EXPECT_EQ(stops[2], "SIFT_STOP iteration=2 phase=forest attempts=6 components=1 weak_images=0 reason=candidates_exhausted");
    EXPECT_EQ(lines_starting(err, "SIFT_BUDGET_DONE")[0], "SIFT_BUDGET_DONE accepted=27 limit=27 reason=pair_budget");
    EXPECT_EQ(lines_starting(err, "SIFT_FALLBACK_STOP")[0],
              "SIFT_FALLBACK_STOP path=sequential attempts=6 accepted=6 components=1");
    EXPECT_EQ(block.accepted_pairs().size(), 27u);
    EXPECT_EQ(ctx->npair, 36);  // fallback pairs were listed already
    const Pairs calls = fake.calls();
    const std::set<std::pair<int, int>> distinct(calls.begin(), calls.end());
    EXPECT_EQ(distinct.size(), calls.size());  // no pair matched twice
    for (int k = 0; k < ctx->npair; ++k) EXPECT_GT(ctx->pair[k].ntest, 0) << k;  // scores kept
    EXPECT_EQ(block.stored_points(), 27 * 40);
}

TEST(MatchScheduler, StoredPairsAreReloadedNotMatchedAgain)
{
    Diagnostics on;
    FakeBackend fake;
    Block block(3);
    vexa_t *ctx = block.ctx();
    block.add_candidates({{1, 2}, {1, 3}, {2, 3}});
    std::vector<mpt_t> forty;
    pair_t made = ctx->pair[0];
    FakeBackend().match_pair(ctx, &made, -1, nullptr, -1, forty);
    ASSERT_EQ(vexa_begin_export_match(ctx), 1);
    ASSERT_EQ(vexa_export_match(ctx, 1, 2, 40, forty.data()), 1);
    ASSERT_EQ(vexa_export_match(ctx, 1, 3, 10, forty.data()), 1);
    vexa_end_export_match(ctx);
    ctx->pair[0].nfeat = 40;
    ctx->pair[1].nfeat = 10;
    ctx->pair[2].nfeat = 0;

    testing::internal::CaptureStderr();
    EXPECT_EQ(sift_match_ortho_mst_run(ctx, fake), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_starting(err, "SIFT_SCHEDULE")[0], "SIFT_SCHEDULE photos=3 candidates=3 cached=1 inlier_ratio=0.35");
    EXPECT_EQ(lines_starting(err, "SIFT_BUDGET limit")[0], "SIFT_BUDGET limit=9 initial=1");
    // Only the pair without stored matches is matched afresh; the pair with
    // 10 stored matches is reloaded, rejected and counted as an attempt.
    EXPECT_EQ(fake.calls(), (Pairs{{2, 3}}));
    EXPECT_EQ(ctx->pair[0].nfeat, 40);
    EXPECT_EQ(ctx->pair[1].nfeat, 0);
    EXPECT_EQ(ctx->pair[2].nfeat, 40);
    EXPECT_NE(lines_starting(err, "SIFT_STOP")[0].find("attempts=2 "), std::string::npos) << err;
    EXPECT_EQ(block.stored_points(), 40);  // both pairs joined the shared tracks
    EXPECT_EQ(ctx->wpt[0].nxpt, 3);
}

TEST(MatchScheduler, CancelInTheFirstPassStillWritesTiePointsAndSkipsTheFallback)
{
    Diagnostics on;
    FakeBackend fake;
    Block block(6);
    vexa_t *ctx = block.ctx();
    block.add_candidates(all_pairs(6));
    int matched = 0;
    fake.on_match = [&](vexa_t *c, int, int) {
        if (++matched == 3) set_cancel(c);
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(sift_match_ortho_mst_run(ctx, fake), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fake.calls().size(), 3u);
    const auto stops = lines_starting(err, "SIFT_STOP");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_NE(stops[0].find("reason=cancelled"), std::string::npos);
    EXPECT_TRUE(lines_starting(err, "SIFT_FALLBACK").empty());
    EXPECT_EQ(lines_starting(err, "SIFT_BUDGET_DONE")[0], "SIFT_BUDGET_DONE accepted=3 limit=18 reason=cancelled");
    EXPECT_TRUE(block.stores_closed());
    EXPECT_EQ(block.stored_points(), 40);
}

TEST(MatchScheduler, AnErrorInOnePairIsReportedAndTheRunStillSaves)
{
    for (int32_t workers : {1, 3}) {
        SCOPED_TRACE(workers);
        FakeBackend fake;
        fake.device = workers > 1 ? 0 : -1;
        fake.workers = workers;
        Block block(6);
        vexa_t *ctx = block.ctx();
        block.add_candidates(all_pairs(6));
        int matched = 0;
        fake.on_match = [&](vexa_t *, int, int) {
            if (++matched == 3) throw std::runtime_error("device lost");
        };
        testing::internal::CaptureStderr();
        EXPECT_EQ(sift_match_ortho_mst_run(ctx, fake), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        // (The stand-in photos have no feature file to load from.)
        EXPECT_EQ(lines_starting(err, "SIFT"),
                  std::vector<std::string>{"SIFT matching failed: device lost; the matches so far are kept"});
        EXPECT_TRUE(block.stores_closed());
        // Synchronously two pairs were accepted before the error; a batch of
        // three is lost whole.
        EXPECT_EQ(block.stored_points(), workers > 1 ? 0 : 40);
    }
}

TEST(MatchScheduler, BatchedMatchingAcceptsWhatSynchronousMatchingAccepts)
{
    // Pairs accepted by rule: far pairs in image order fail, as in a strip.
    auto rule = [](int a, int b) { return std::abs(a - b) <= 2 || (a + b) % 5 == 0; };
    struct Result {
        Pairs accepted;
        int points = 0;
        std::string batch, fallback;
    };
    auto run = [&](int32_t workers, bool shared, int device) {
        Diagnostics on;
        FakeBackend fake;
        fake.accept = rule;
        fake.shared_tracks = shared;
        fake.device = device;
        fake.workers = workers;
        Block block(10);
        Pairs candidates = all_pairs(10);
        std::reverse(candidates.begin(), candidates.end());
        block.add_candidates(candidates);
        testing::internal::CaptureStderr();
        EXPECT_EQ(sift_match_ortho_mst_run(block.ctx(), fake), 1);
        const std::string err = testing::internal::GetCapturedStderr();
        Result r;
        r.accepted = block.accepted_pairs();
        r.points = block.stored_points();
        r.batch = lines_starting(err, "SIFT_BATCH")[0];
        const auto fb = lines_starting(err, "SIFT_FALLBACK_STOP");
        r.fallback = fb.empty() ? "" : fb[0];
        return r;
    };
    for (bool shared : {true, false}) {
        SCOPED_TRACE(shared);
        const Result one = run(1, shared, -1);
        EXPECT_NE(one.batch.find("computed=0 consumed=0 speculative=0"), std::string::npos) << one.batch;
        EXPECT_LE(static_cast<int>(one.accepted.size()), 30);
        // Three device workers (a pair each per batch) and three processor
        // workers (several pairs each per batch, so more pairs matched ahead).
        std::vector<int> computed;
        for (int device : {0, -1}) {
            SCOPED_TRACE(device);
            const Result three = run(3, shared, device);
            EXPECT_EQ(one.accepted, three.accepted);
            EXPECT_EQ(one.points, three.points);
            EXPECT_EQ(one.fallback, three.fallback);
            const size_t at = three.batch.find("computed=");
            ASSERT_NE(at, std::string::npos) << three.batch;
            computed.push_back(std::atoi(three.batch.c_str() + at + 9));
        }
        EXPECT_GT(computed[0], 0);
        EXPECT_GT(computed[1], computed[0]);
    }
}

TEST(WeakPhotos, CoverageOfTracksAndItsCache)
{
    varelto::test::Context ctx;
    for (int i = 0; i < 4; ++i) ctx.add_photo();
    ctx->pht[0].nf = ctx->pht[1].nf = ctx->pht[2].nf = 10;  // photo 4 has no features
    SiftMatchBackend backend;
    SiftMatchRun run(ctx.get(), backend);
    EXPECT_TRUE(run.photo_is_weak(3));
    EXPECT_TRUE(run.photo_is_weak(0));  // nothing tracked
    EXPECT_EQ(run.coverage_scans, 2);
    EXPECT_TRUE(run.photo_is_weak(0));
    EXPECT_EQ(run.coverage_scans, 2);  // cached until the tracks change

    auto matches = [](std::initializer_list<int> ids) {
        std::vector<mpt_t> out;
        for (int id : ids) {
            mpt_t m{};
            m.left = m.right = id;
            out.push_back(m);
        }
        return out;
    };
    pair_t p12{}, p13{};
    p12.left = 1, p12.right = 2;
    p13.left = 1, p13.right = 3;
    const auto four = matches({1, 2, 3, 4});
    run.merge(p12, 4, four.data());
    EXPECT_TRUE(run.photo_is_weak(0));  // four tracks of two
    const auto two = matches({1, 2});
    run.merge(p13, 2, two.data());
    EXPECT_FALSE(run.photo_is_weak(0));  // two of four tracks seen three times
    EXPECT_TRUE(run.photo_is_weak(1) == false);
    EXPECT_FALSE(run.photo_is_weak(2));  // both of its tracks are strong
    const auto one = matches({5});
    run.merge(p13, 1, one.data());
    EXPECT_TRUE(run.photo_is_weak(0));  // two strong of five tracked
    EXPECT_EQ(run.coverage_scans, 7);
}

TEST(MatchJob, JobFourRunsTheScheduler)
{
    Diagnostics on;
    Block block(3);  // photos without stored features: every pair fails
    vexa_t *ctx = block.ctx();
    block.add_candidates({{1, 2}});
    testing::internal::CaptureStderr();
    ASSERT_EQ(vexa_start_thread(ctx, VEXA_JOB_MATCHING, nullptr, nullptr), 1);
    for (int k = 0; k < 20000 && vexa_thread_finish(ctx); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(vexa_thread_finish(ctx), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_starting(err, "SIFT_SCHEDULE")[0], "SIFT_SCHEDULE photos=3 candidates=1 cached=0 inlier_ratio=0.35");
    EXPECT_EQ(err.find("STAGE_UNAVAILABLE"), std::string::npos);
    EXPECT_EQ(lines_starting(err, "SIFT_FALLBACK_STOP")[0],
              "SIFT_FALLBACK_STOP path=sequential attempts=2 accepted=0 components=3");
}

}  // namespace
}  // namespace varelto

namespace varelto {
namespace {

// A device table with one device whose match workers are counted; the n-th
// worker (1-based, 0: never) fails to start.
struct CountingDevice {
    static inline int made = 0, freed = 0, fail_at = 0;
    static int count() { return 1; }
    static SiftMatchWorker *make(int device)
    {
        if (fail_at && made + 1 == fail_at) throw SiftCudaError("worker start failed");
        ++made;
        auto *w = new SiftMatchWorker{};
        w->device = device;
        return w;
    }
    static void release(SiftMatchWorker *w)
    {
        ++freed;
        delete w;
    }
};

TEST(MatchBackend, DefaultBackendMakesAndFreesTheDeviceWorkers)
{
    SiftCudaEngine table{};
    table.device_count = CountingDevice::count;
    table.worker_new = CountingDevice::make;
    table.worker_free = CountingDevice::release;
    set_sift_cuda_engine(&table);
    SiftMatchBackend backend;
    EXPECT_EQ(backend.device_count(), 1);

    // On the processor the workers are placeholders.
    auto none = backend.create_workers(-1, 3);
    EXPECT_EQ(none, std::vector<SiftMatchWorker *>(3, nullptr));

    CountingDevice::made = CountingDevice::freed = CountingDevice::fail_at = 0;
    auto workers = backend.create_workers(0, 4);
    ASSERT_EQ(workers.size(), 4u);
    for (SiftMatchWorker *w : workers) EXPECT_EQ(w->device, 0);
    backend.release_workers(workers);
    EXPECT_TRUE(workers.empty());
    EXPECT_EQ(CountingDevice::freed, 4);

    // A worker that cannot start frees the ones already made.
    CountingDevice::made = CountingDevice::freed = 0;
    CountingDevice::fail_at = 3;
    EXPECT_THROW(backend.create_workers(0, 4), SiftCudaError);
    EXPECT_EQ(CountingDevice::made, 2);
    EXPECT_EQ(CountingDevice::freed, 2);
    set_sift_cuda_engine(nullptr);
}

}  // namespace
}  // namespace varelto
