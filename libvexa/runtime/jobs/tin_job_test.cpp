// The TIN and texture job loops: which tiles they process, how the TIN loop
// keeps neighbour tiles loaded, their progress and their diagnostics.

#include "runtime/testing/job_fakes.h"

#include <algorithm>
#include <set>

#include <gmock/gmock.h>
#include "vexa/runtime.h"

namespace varelto::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// What the progress callbacks saw (the registry is process-wide).
struct ProgressSeen {
    std::atomic<int> begins{0};
    std::atomic<int32_t> total{0};
    // Stays at -1 until an end callback has run, which tells a missing end from a phase that ended
    // with no steps.
    std::atomic<int32_t> steps_at_end{-1};
};
ProgressSeen *g_progress = nullptr;

int32_t on_begin(vexa_t *ctx, void *)
{
    ++g_progress->begins;
    g_progress->total = ctx->prog.total;
    return 0;
}
int32_t on_end(vexa_t *ctx, void *)
{
    vexa_prog_t p{};
    vexa_get_prog(ctx, &p);
    // vexa_end_prog resets the step after this callback, so this is the final count of the phase.
    g_progress->steps_at_end = p.step;
    return 0;
}

// Runs whole jobs through vexa_start_thread against the recorded fake stages, then judges them by
// the call log, stderr and the progress totals.
class JobTiles : public JobFixture {
protected:
    void SetUp() override
    {
        JobFixture::SetUp();
        g_progress = &progress_;
        vexa_set_prog_cb(on_begin, nullptr, on_end);
    }
    void TearDown() override
    {
        // The base fixture is torn down while g_progress is still set, and the pointer is cleared
        // last, because the callbacks use it unchecked.
        JobFixture::TearDown();
        vexa_set_prog_cb(nullptr, nullptr, nullptr);
        g_progress = nullptr;
    }

    // Restates the job's neighbour rule so that replay() can judge the cache independently. Index
    // distances are summed over the axes: a tile itself gives 0, a tile across a face 1, and a
    // diagonal one such as (1,1,0) gives 2 and is left out.
    bool face_neighbours(int a, int b) const
    {
        const tile_t &s = ctx_->tile[a];
        const tile_t &t = ctx_->tile[b];
        return std::abs(s.ix - t.ix) + std::abs(s.iy - t.iy) + std::abs(s.iz - t.iz) <= 1;
    }

    // Replays the logged calls of a TIN run and checks the neighbour cache:
    // each meshed tile has itself and its face neighbours loaded, a tile is
    // loaded only when not held, released only when the next tile does not
    // need it, at most seven are held, and none is left at the end. Returns
    // the meshed tiles in order and counts the loads per tile.
    std::vector<int> replay(std::vector<int> &loads, size_t &most_held)
    {
        // The set is rebuilt purely from the log. The two lists collect what changed since the
        // previous meshed tile.
        std::set<int> held;
        std::vector<int> meshed, loaded_now, freed_now;
        loads.assign(static_cast<size_t>(ctx_->ntile), 0);
        most_held = 0;
        for (const std::string &call : rec_.log()) {
            int t = -1;
            // sscanf returns 1 only when the literal text matched and a number was read, so other
            // log entries fall through. The numbers are 0-based, as the cache subtracts 1 from its
            // ids.
            if (std::sscanf(call.c_str(), "import_dpt(%d)", &t) == 1) {
                EXPECT_FALSE(held.count(t)) << "tile " << t << " loaded twice";
                held.insert(t);
                ++loads[static_cast<size_t>(t)];
                loaded_now.push_back(t);
                most_held = std::max(most_held, held.size());
            } else if (std::sscanf(call.c_str(), "free_dpt(%d)", &t) == 1) {
                EXPECT_TRUE(held.erase(t)) << "tile " << t << " released but not held";
                freed_now.push_back(t);
            } else if (std::sscanf(call.c_str(), "gen_tin(%d)", &t) == 1) {
                // Compares in both directions: a missing neighbour fails, and so does a loaded
                // tile that is not a neighbour.
                for (int j = 0; j < ctx_->ntile; ++j)
                    EXPECT_EQ(held.count(j) == 1, face_neighbours(t, j)) << "meshing " << t << ", tile " << j;
                // Releases logged before this call made room for tile t, so they are judged
                // against t and not against the tile meshed before it.
                for (int f : freed_now) EXPECT_FALSE(face_neighbours(t, f)) << "tile " << f << " dropped too early";
                for (int l : loaded_now) EXPECT_TRUE(face_neighbours(t, l));
                // Starting afresh ties each change to one meshed tile. Releases after the last one
                // are not judged here, since by then everything has to go.
                loaded_now.clear();
                freed_now.clear();
                meshed.push_back(t);
            }
        }
        EXPECT_TRUE(held.empty()) << "dense points left loaded";
        return meshed;
    }

    ProgressSeen progress_;
};

TEST_F(JobTiles, ARowOfThreeTilesLoadsEachTileOnce)
{
    make_tiles(3, 1, 1);
    testing::internal::CaptureStderr();
    ASSERT_EQ(vexa_start_thread(ctx_, VEXA_JOB_TIN, nullptr, nullptr), 1);
    finish(1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "TIN progress estimate: process=3 skip=0 total=3\n");

    std::vector<int> loads;
    size_t most_held = 0;
    // Tile 0 needs {0,1}, tile 1 needs {0,1,2} and tile 2 needs {1,2}. Tile 0 is dropped after its
    // last use, so one load per tile is enough and three is the peak.
    EXPECT_THAT(replay(loads, most_held), ElementsAre(0, 1, 2));
    EXPECT_THAT(loads, ElementsAre(1, 1, 1));
    EXPECT_EQ(most_held, 3u);
    EXPECT_EQ(progress_.begins, 1);
    // Six steps per tile: 6 x 3 = 18. The end count must match, or the bar would stop short or
    // overrun.
    EXPECT_EQ(progress_.total, 18);
    EXPECT_EQ(progress_.steps_at_end, 18);
    EXPECT_THAT(rec_.log(), testing::Contains("update_tin_flow(3,1)"));
}

TEST_F(JobTiles, AThreeByThreeByThreeGridSkipsFinishedAndEmptyTiles)
{
    make_tiles(3, 3, 3);
    // Every fourth tile has its TIN already and the far corner has no points.
    rec_.tin_count = [](int32_t t) { return t % 4 == 0 ? 5 : 0; };
    rec_.dpt_count = [](int32_t t) { return t == 26 ? 0 : 100; };
    // Tiles 0, 4, 8, 12, 16, 20 and 24 have a TIN and tile 26 has no points, which leaves 27 - 8 =
    // 19 to mesh.
    std::vector<int> expected;
    for (int t = 0; t < 27; ++t)
        if (t % 4 != 0 && t != 26) expected.push_back(t);

    testing::internal::CaptureStderr();
    ASSERT_EQ(vexa_start_thread(ctx_, VEXA_JOB_TIN, nullptr, nullptr), 1);
    finish(1);
    const int process = static_cast<int>(expected.size());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "TIN progress estimate: process=" + std::to_string(process) + " skip=" + std::to_string(27 - process) +
                  " total=27\n");

    std::vector<int> loads;
    size_t most_held = 0;
    EXPECT_THAT(replay(loads, most_held), testing::ElementsAreArray(expected));
    // Tile 13 is not skipped, as 13 % 4 is 1, and has six face neighbours besides itself. The peak
    // is taken at every load, so old tiles must be released before new ones come in. Loads per
    // tile are not compared, because a tile dropped earlier may be needed and read again later.
    EXPECT_EQ(most_held, 7u); // while the centre tile is meshed
    EXPECT_EQ(progress_.total, 6 * process);
    EXPECT_EQ(progress_.steps_at_end, 6 * process);
}

TEST_F(JobTiles, NothingIsMeshedWhenEveryTileHasItsTin)
{
    make_tiles(2, 2, 1);
    rec_.tin_count = [](int32_t) { return 1; };
    testing::internal::CaptureStderr();
    ASSERT_EQ(vexa_start_thread(ctx_, VEXA_JOB_TIN, nullptr, nullptr), 1);
    finish(1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "TIN progress estimate: process=0 skip=4 total=4\n");
    for (const std::string &call : rec_.log()) {
        // rfind with position 0 looks at the start of the entry alone, so this is a "does not
        // begin with" test.
        EXPECT_NE(call.rfind("gen_tin(", 0), 0u) << call;
        EXPECT_NE(call.rfind("import_dpt(", 0), 0u) << call;
    }
    // The total is 6 x 0 = 0, and vexa_begin_prog opens no phase for a total below 1.
    EXPECT_EQ(progress_.begins, 0);
    // A run that finds nothing to do still counts as complete and records its state.
    EXPECT_THAT(rec_.log(), testing::Contains("update_tin_flow(4,1)"));
}

// A cancel from the program's thread while a tile is meshed: the job finishes
// that tile, meshes no other, releases everything and records no state.
TEST_F(JobTiles, CancelStopsTheTinJobAfterTheCurrentTile)
{
    make_tiles(5, 1, 1);
    // The two flags form a gate: inside tells the test that the job has reached gen_tin, and open
    // lets the job go on.
    std::atomic<bool> open{false};
    std::atomic<bool> inside{false};
    rec_.hook = [&](vexa_t *, const std::string &name) {
        if (name != "gen_tin") return;
        inside = true;
        while (!open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    testing::internal::CaptureStderr();
    ASSERT_EQ(vexa_start_thread(ctx_, VEXA_JOB_TIN, nullptr, nullptr), 1);
    ASSERT_TRUE(wait_until([&] { return inside.load(); }));
    // The cancel comes before the gate opens; the other way round, the job could already be
    // meshing the next tile.
    vexa_stop_thread(ctx_);
    open = true;
    finish(1);
    testing::internal::GetCapturedStderr();

    std::vector<int> loads;
    size_t most_held = 0;
    // Replaying also proves that the points of tiles 0 and 1 were released although the loop was
    // cut short.
    EXPECT_THAT(replay(loads, most_held), ElementsAre(0));
    EXPECT_EQ(rec_.notices[0].cancel, 1);
    // The loop looks at the cancel flag between tiles, not between the stages of one, so the
    // current tile makes its six steps out of the announced 30.
    EXPECT_EQ(progress_.steps_at_end, 6);
    const auto log = rec_.log();
    EXPECT_THAT(log, testing::Contains("end_import_dpt"));
    EXPECT_THAT(log, testing::Not(testing::Contains("update_tin_flow(5,1)")));
}

TEST_F(JobTiles, AFailedTextureTileIsReportedAndTheRestGoesOn)
{
    make_tiles(3, 1, 1);
    rec_.results["solve_view_exposure"] = 0;
    rec_.tin_count = [](int32_t) { return 10; };
    // Tile 1 fails without a cancel, so it is reported, with the 1-based number 2/3, and tile 2
    // still runs.
    rec_.gen_texture = [](int32_t t) { return t == 1 ? 0 : 1; };
    testing::internal::CaptureStderr();
    ASSERT_EQ(vexa_start_thread(ctx_, VEXA_JOB_TEXTURE, nullptr, nullptr), 1);
    finish(1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "View exposure solve unavailable; using the stored color parameters.\n"
              "TEX progress estimate: process=3 skip=0 total=3\n"
              "Texture generation failed for tile 2/3; continuing.\n");
    const auto log = rec_.log();
    // The colour adjustment and the state update depend on the cancel flag alone, so a failed tile
    // does not hold them back.
    EXPECT_THAT(log, testing::IsSupersetOf({"gen_texture(0)", "gen_texture(1)", "gen_texture(2)", "tex_seamless",
                                            "update_tex_flow(3,1)"}));
    EXPECT_EQ(progress_.total, 12);
    // The failed tile has to make its four steps as well: 4 x 3 = 12.
    EXPECT_EQ(progress_.steps_at_end, 12);
    EXPECT_EQ(rec_.notices[0].cancel, 0);
}

TEST_F(JobTiles, TexturingSkipsTilesWithoutTinOrWithTexture)
{
    make_tiles(4, 1, 1);
    // Tile 0 has nothing to texture and tile 3 is already done, which leaves tiles 1 and 2 and a
    // total of 4 x 2 = 8.
    rec_.tin_count = [](int32_t t) { return t == 0 ? 0 : 10; };
    rec_.tex_count = [](int32_t t) { return t == 3 ? 10 : 0; };
    testing::internal::CaptureStderr();
    ASSERT_EQ(vexa_start_thread(ctx_, VEXA_JOB_TEXTURE, nullptr, nullptr), 1);
    finish(1);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("TEX progress estimate: process=2 skip=2 total=4\n"));
    std::vector<std::string> textured;
    for (const std::string &call : rec_.log())
        if (call.rfind("gen_texture", 0) == 0) textured.push_back(call);
    EXPECT_THAT(textured, ElementsAre("gen_texture(1)", "gen_texture(2)"));
    EXPECT_EQ(progress_.total, 8);
}

// The exposure solve writes the photos' colours before the first tile. A
// cancel before any tile is stored puts them back and stores them; once a
// tile is stored with them they stay.
class CancelledTexture : public JobTiles {
protected:
    // Cancels the job while the given tile is textured. put_back tells whether the photos must
    // then hold their old colours or keep the solved ones.
    void cancel_at(int32_t tile, bool put_back)
    {
        make_tiles(3, 1, 1);
        ctx_->npht = 2;
        ctx_->pht = static_cast<pht_t *>(safe_calloc(2, sizeof(pht_t)));
        // The starting colours are 1 for the a values and, from the zeroed allocation, 0 for the
        // hb values.
        for (int v = 0; v < 2; ++v) ctx_->pht[v].a1 = ctx_->pht[v].a2 = ctx_->pht[v].a3 = 1;
        rec_.tin_count = [](int32_t) { return 10; };
        // Stands for the solve by changing one value of each kind. a2 stays untouched, so a
        // restore that mixed up the fields would show.
        rec_.hook = [](vexa_t *c, const std::string &name) {
            if (name == "solve_view_exposure")
                for (int v = 0; v < c->npht; ++v) c->pht[v].a1 = 1.25f, c->pht[v].hb2 = -3;
        };
        rec_.gen_texture = [this, tile](int32_t t) {
            if (t != tile) return 1;
            vexa_cancel_prog(ctx_);  // as the tile's stages see it
            return 0;
        };
        testing::internal::CaptureStderr();
        ASSERT_EQ(vexa_start_thread(ctx_, VEXA_JOB_TEXTURE, nullptr, nullptr), 1);
        finish(1);
        // A tile that returns 0 because of the cancel is not a failure, so the job must not report
        // it as one.
        EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::Not(HasSubstr("failed")));
        EXPECT_EQ(rec_.notices[0].cancel, 1);
        const auto log = rec_.log();
        // The restored colours are written out once; when a tile was stored, the restore is not
        // even tried.
        EXPECT_EQ(std::count(log.begin(), log.end(), "export_photo"), put_back ? 1 : 0);
        EXPECT_THAT(log, testing::Not(testing::Contains("tex_seamless")));
        for (int v = 0; v < 2; ++v) {
            EXPECT_EQ(ctx_->pht[v].a1, put_back ? 1.0f : 1.25f) << v;
            EXPECT_EQ(ctx_->pht[v].hb2, put_back ? 0.0f : -3.0f) << v;
            EXPECT_EQ(ctx_->pht[v].a2, 1.0f) << v;
        }
    }
};

TEST_F(CancelledTexture, BeforeAnyTileIsStored) { cancel_at(0, true); }
// Tile 0 was stored with the solved colours before tile 1 cancels, so putting the old ones back
// would no longer match it.
TEST_F(CancelledTexture, AfterATileIsStored) { cancel_at(1, false); }

} // namespace
} // namespace varelto::test
