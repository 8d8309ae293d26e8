// Starting jobs, the job bodies and the batch, with recording fakes in place
// of the processing stages.

#include "runtime/testing/job_fakes.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <omp.h>

#include <gmock/gmock.h>
#include "vexa/runtime.h"

namespace varelto::test {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsSupersetOf;
using testing::Not;

// Reduces the recorded notices to their type codes, in order of arrival, for tests that care only
// about which stages reported.
std::vector<int32_t> types(const std::vector<JobRecorder::Notice> &notices)
{
    std::vector<int32_t> t;
    for (const auto &n : notices) t.push_back(n.type);
    return t;
}

// One flag per batch stage, all switched on; the other tests pass their own selection.
const vexa_batch_param_t kAllStages = {1, 1, 1, 1, 1, 1};

// Holds every call named `name` until released; for jobs that must still be
// running while the test acts.
struct Gate {
    // Set by the test and polled on the job thread, hence atomic. Once true it lets later calls
    // through as well.
    std::atomic<bool> open{false};
    // Counts the calls that have arrived and is not lowered again. A test waits for it to reach 1
    // to know that the job is inside the stage.
    std::atomic<int> waiting{0};
    // Takes over the recorder's single hook. The hook keeps a pointer to this Gate, so the Gate
    // must outlive the job that calls it; the name is copied.
    void install(JobRecorder &rec, const std::string &name)
    {
        rec.hook = [this, name](vexa_t *, const std::string &called) {
            if (called != name) return;
            ++waiting;
            while (!open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
    }
};

class JobBatch : public JobFixture {};

TEST_F(JobBatch, AFullBatchRunsEveryStageInOrderWithItsNotices)
{
    // Two tiles, which is why the per-tile calls in the expected log come for 0 and 1.
    make_tiles(2, 1, 1);
    // Comes back as the first argument of merge_sift_match in the log.
    ctx_->npair = 7;
    // A tile has a TIN once the TIN stage has stored one.
    rec_.tin_count = [this](int32_t t) {
        // Reads the log anew at each query, so the answer changes during the batch: 0 for a tile
        // before its export_tin and 1 after it. The texture stage thus finds the TINs that the TIN
        // stage has just stored.
        const auto log = rec_.log();
        return static_cast<int32_t>(std::count(log.begin(), log.end(), "export_tin(" + std::to_string(t) + ")"));
    };
    testing::internal::CaptureStderr();
    ASSERT_EQ(vexa_start_thread(ctx_, VEXA_JOB_BATCH, &kAllStages, nullptr), 1);
    // Seven notices: one for each of the six stages, then the final one with type 9.
    finish(7);
    const std::string err = testing::internal::GetCapturedStderr();

    // The match is exact, so an additional or misplaced call fails too. Each stage clears its
    // stored results before it makes new ones, and the dense, TIN and texture stages record their
    // state between begin_update_pair and end_update_pair before they notify.
    EXPECT_THAT(rec_.log(),
                ElementsAreArray<std::string>({
                    "clear_fpt", "clear_data(0)", "feat_all", "notice 2",
                    "clear_data(1)", "clear_sift_match(1)", "gen_pair", "sift_match_ortho_mst", "notice 3",
                    "clear_sift_match(0)", "merge_sift_match(7,0)", "orientation", "netadjust", "notice 4",
                    "clear_data(5)", "gen_tile", "gen_dense", "gen_dense_lod",
                    "begin_update_pair", "update_dpt_flow(0,0,0,1)", "end_update_pair", "notice 6",
                    "clear_data(6)", "begin_export_tin", "begin_import_dpt",
                    "dpt_count(0)", "dpt_count(1)", "tin_count(0)", "tin_count(1)",
                    "import_dpt(0)", "import_dpt(1)",
                    "gen_tin(0)", "tin_crop_cgal(0)", "tin_simplify_meshopt(0)", "tin_add_lod_skirts(0)",
                    "tin_cal_normal(0)", "export_tin(0)", "free_tin(0)",
                    "gen_tin(1)", "tin_crop_cgal(1)", "tin_simplify_meshopt(1)", "tin_add_lod_skirts(1)",
                    "tin_cal_normal(1)", "export_tin(1)", "free_tin(1)",
                    "free_dpt(0)", "free_dpt(1)", "end_export_tin", "end_import_dpt",
                    "begin_update_pair", "update_tin_flow(2,1)", "end_update_pair", "notice 7",
                    "clear_data(7)", "solve_view_exposure(1)", "begin_export_tex", "begin_import_tin",
                    "tex_count(0)", "tin_count(0)", "tex_count(1)", "tin_count(1)",
                    "gen_texture(0)", "gen_texture(1)", "end_import_tin", "end_export_tex", "tex_seamless",
                    "begin_update_pair", "update_tex_flow(2,1)", "end_update_pair", "notice 8",
                    "notice 9",
                }));
    // Stage notices come while the job still holds the context; the last
    // one finds it idle, so the program may start the product jobs at once.
    ASSERT_EQ(rec_.notices.size(), 7u);
    // Stops before the last entry. run_batch releases the marker after the stages and before the
    // final notice, so the six stage notices must see a busy context.
    for (size_t i = 0; i + 1 < rec_.notices.size(); ++i) EXPECT_FALSE(rec_.notices[i].idle) << i;
    EXPECT_TRUE(rec_.notices.back().idle);
    EXPECT_EQ(rec_.notices.back().cancel, 0);
    EXPECT_EQ(ctx_->prog.type, 9);
    EXPECT_THAT(err, HasSubstr("TIN progress estimate: process=2 skip=0 total=2\n"));
    EXPECT_THAT(err, HasSubstr("TEX progress estimate: process=2 skip=0 total=2\n"));
}

TEST_F(JobBatch, AFailingOrientationStopsTheBatchWithCancelSet)
{
    // run_batch_stages takes a result of 0 or less as failure; it then writes the stderr line and
    // sets cancel.
    rec_.results["orientation"] = 0;
    make_tiles(1, 1, 1);
    testing::internal::CaptureStderr();
    ASSERT_EQ(vexa_start_thread(ctx_, VEXA_JOB_BATCH, &kAllStages, nullptr), 1);
    finish(4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Orientation failed; stopping batch reconstruction.\n");

    EXPECT_THAT(types(rec_.notices), ElementsAre(2, 3, 4, 9));
    // The notice for stage 4 still comes, since it is sent at the end of the orientation block
    // whatever the outcome. It already carries cancel, so the program learns of the failure there.
    EXPECT_EQ(rec_.notices[2].cancel, 1);
    EXPECT_EQ(rec_.notices[3].cancel, 1);
    EXPECT_TRUE(rec_.notices[3].idle);
    // The message stays empty because this failure goes to stderr alone; of the batch's failure
    // paths, adjustment_failed is the one that fills it.
    EXPECT_STREQ(ctx_->prog.msg, "");
    const auto log = rec_.log();
    // The absence of clear_data(5) matters most: a stopped batch must not delete the dense results
    // of an earlier run.
    for (const char *skipped : {"netadjust", "gen_tile", "clear_data(5)", "begin_export_tin", "begin_export_tex"})
        EXPECT_THAT(log, Not(testing::Contains(std::string(skipped))));
}

TEST_F(JobBatch, OnlyTheSelectedStagesRun)
{
    // A batch without stages is accepted and goes straight to type 9, the release of the marker
    // and the final notice.
    const vexa_batch_param_t none = {0, 0, 0, 0, 0, 0};
    ASSERT_EQ(vexa_start_thread(ctx_, VEXA_JOB_BATCH, &none, nullptr), 1);
    finish(1);
    EXPECT_THAT(rec_.log(), ElementsAre("notice 9"));
    EXPECT_TRUE(rec_.notices[0].idle);

    // The recorder keeps collecting over several jobs. Without the reset the next finish would
    // count the old notice and the log would start with it.
    rec_.notices_done = 0;
    rec_.calls.clear();
    rec_.notices.clear();
    // The matching stage alone clears matching data but must leave the stored features, so
    // clear_fpt and clear_data(0) do not appear.
    const vexa_batch_param_t matching_only = {0, 1, 0, 0, 0, 0};
    ASSERT_EQ(vexa_start_thread(ctx_, VEXA_JOB_BATCH, &matching_only, nullptr), 1);
    finish(2);
    EXPECT_THAT(rec_.log(), ElementsAre("clear_data(1)", "clear_sift_match(1)", "gen_pair", "sift_match_ortho_mst",
                                        "notice 3", "notice 9"));
}

// The final adjustment failing, in the orientation job, the adjustment job
// and the batch: cancel and the message for the program, one stderr line;
// nothing of that when the user had cancelled already.
TEST_F(JobBatch, AFailedFinalAdjustmentStopsWithItsMessage)
{
    struct Case {
        int32_t code;
        bool user_cancelled;
    };
    // Handed to all the cases, though the orientation and adjustment bodies take no stage
    // selection.
    const vexa_batch_param_t orientation_only = {0, 0, 1, 0, 0, 0};
    for (const Case c : {Case{VEXA_JOB_ORIENTATION, false}, Case{VEXA_JOB_ADJUSTMENT, false},
                         Case{VEXA_JOB_BATCH, false}, Case{VEXA_JOB_ADJUSTMENT, true}}) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " cancelled " << c.user_cancelled);
        rec_.notices_done = 0;
        rec_.notices.clear();
        rec_.calls.clear();
        // Emptied by hand, so that a text found after the job was written during this case.
        ctx_->prog.msg[0] = '\0';
        // A result of 0 means failure in run_orientation, in run_adjustment and in the batch; all
        // of them then call adjustment_failed.
        rec_.results["netadjust"] = 0;
        // The cancel arrives while netadjust is running, after the job's last check of the flag.
        // adjustment_failed therefore finds it set under the lock and returns before writing the
        // message or the stderr line.
        rec_.hook = [&](vexa_t *ctx, const std::string &name) {
            if (c.user_cancelled && name == "netadjust") vexa_stop_thread(ctx);
        };
        testing::internal::CaptureStderr();
        ASSERT_EQ(vexa_start_thread(ctx_, c.code, &orientation_only, nullptr), 1);
        // The batch sends the notice of its orientation stage and the final one; the single jobs
        // send one.
        finish(c.code == VEXA_JOB_BATCH ? 2 : 1);
        const std::string err = testing::internal::GetCapturedStderr();
        const auto &last = rec_.notices.back();
        EXPECT_EQ(last.cancel, 1);
        if (c.user_cancelled) {
            EXPECT_EQ(last.msg, "");
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(last.msg, "Adjustment failed. Reconstruction processing has stopped.");
            EXPECT_EQ(err, "SFM_BA_FAILURE reason=final_adjustment_failed action=stop_processing\n");
        }
    }
}

class JobStart : public JobFixture {};

TEST_F(JobStart, RefusalsLeaveTheContextAsItWas)
{
    // Values that a reset would change, so that the checks below notice a refused start that
    // touches the record.
    ctx_->prog.type = 5;
    ctx_->prog.cancel = 1;
    // Codes run from 0 to 10, so 11 and -1 lie just outside on either side. A batch without its
    // stage selection is refused in the same way.
    EXPECT_EQ(vexa_start_thread(ctx_, 11, nullptr, nullptr), 0);
    EXPECT_EQ(vexa_start_thread(ctx_, -1, nullptr, nullptr), 0);
    EXPECT_EQ(vexa_start_thread(ctx_, VEXA_JOB_BATCH, nullptr, nullptr), 0);
    EXPECT_EQ(ctx_->prog.type, 5);
    EXPECT_EQ(ctx_->prog.cancel, 1);
    EXPECT_EQ(vexa_start_thread(nullptr, VEXA_JOB_FEATURES, nullptr, nullptr), 0);

    // Code 0 starts nothing but resets the record.
    EXPECT_EQ(vexa_start_thread(ctx_, VEXA_JOB_NONE, nullptr, nullptr), 0);
    // The return value is 0 as for a refusal, but here type and cancel are cleared; a caller
    // cannot tell the two apart by the result.
    EXPECT_EQ(ctx_->prog.type, 0);
    EXPECT_EQ(ctx_->prog.cancel, 0);
    EXPECT_EQ(vexa_thread_finish(ctx_), 0);
    EXPECT_TRUE(rec_.log().empty());
}

TEST_F(JobStart, OnlyOneJobRunsOnAContextEvenWhenStartsRace)
{
    // Keeps the winning job inside feat_all. Without it a quick job could end before the last
    // thread tries, and a second start would rightly succeed.
    Gate gate;
    gate.install(rec_, "feat_all");
    // Adds up the return values, 1 for a start and 0 for a refusal, so the sum is the number of
    // jobs started.
    std::atomic<int> started{0};
    std::vector<std::thread> starters;
    for (int i = 0; i < 8; ++i)
        starters.emplace_back([&] { started += vexa_start_thread(ctx_, VEXA_JOB_FEATURES, nullptr, nullptr); });
    for (auto &t : starters) t.join();
    EXPECT_EQ(started.load(), 1);
    // Waits until the job has really entered the stage; from here on the context is certainly busy
    // until the gate opens.
    ASSERT_TRUE(wait_until([&] { return gate.waiting.load() == 1; }));

    // Any code is refused while the job runs, and so is a cancel without a job.
    EXPECT_EQ(vexa_thread_finish(ctx_), 1);
    for (int32_t code = 1; code <= 10; ++code)
        EXPECT_EQ(vexa_start_thread(ctx_, code, &kAllStages, nullptr), 0) << code;
    // Must come before finish, because the job thread polls this flag and would otherwise not end.
    gate.open = true;
    finish(1);
    EXPECT_THAT(rec_.log(), ElementsAre("feat_all", "notice 3"));
    EXPECT_EQ(rec_.notices[0].cancel, 0);

    // With no job running the stop request must leave the flag clear.
    vexa_stop_thread(ctx_);
    EXPECT_EQ(ctx_->prog.cancel, 0);
    // The context can be used again.
    ASSERT_EQ(vexa_start_thread(ctx_, VEXA_JOB_MATCHING, nullptr, nullptr), 1);
    // The count of notices was not reset, so 2 means the one from the feature job and this one.
    // The gate is still installed but ignores the matching stage.
    finish(2);
}

TEST_F(JobStart, FolderLayoutProjectsHandDistributableJobsToTheClusterMaster)
{
    ctx_->edition = 2;
    // The result of 1 from the fake start_svrthread is what vexa_start_thread returns for the
    // codes below.
    rec_.results["start_svrthread"] = 1;
    // The codes of the jobs that can be spread over several machines. The log must show one
    // hand-over for each, with its code and the address, and no call of a local stage.
    for (int32_t code : {VEXA_JOB_FEATURES, VEXA_JOB_MATCHING, VEXA_JOB_DENSE, VEXA_JOB_TIN, VEXA_JOB_TEXTURE,
                         VEXA_JOB_BATCH})
        EXPECT_EQ(vexa_start_thread(ctx_, code, &kAllStages, "10.0.0.5:3000"), 1) << code;
    EXPECT_THAT(rec_.log(), ElementsAre("start_svrthread(3)10.0.0.5:3000", "start_svrthread(4)10.0.0.5:3000",
                                        "start_svrthread(6)10.0.0.5:3000", "start_svrthread(7)10.0.0.5:3000",
                                        "start_svrthread(8)10.0.0.5:3000", "start_svrthread(9)10.0.0.5:3000"));
    EXPECT_EQ(vexa_thread_finish(ctx_), 0); // the fake master took nothing

    // Adjustment always runs here.
    rec_.calls.clear();
    // The address is given here too, yet the log shows netadjust and the job's own notice instead
    // of a hand-over.
    ASSERT_EQ(vexa_start_thread(ctx_, VEXA_JOB_ADJUSTMENT, nullptr, "10.0.0.5:3000"), 1);
    finish(1);
    EXPECT_THAT(rec_.log(), ElementsAre("netadjust", "notice 5"));
}

// The project's processor count reaches the job's parallel regions, for
// single jobs and the batch; 0 leaves OpenMP's default.
TEST_F(JobStart, JobsUseTheProjectsProcessorCount)
{
    int fresh = 0;
    // OpenMP keeps the thread limit per thread, so a new thread shows the default that a job
    // thread starts with, independent of what was set on the test's thread.
    std::thread([&] { fresh = omp_get_max_threads(); }).join();
    // Written on the job thread by the hook and read by the test.
    std::atomic<int> seen{-1};
    rec_.hook = [&](vexa_t *, const std::string &called) {
        if (called == "feat_all") seen = omp_get_max_threads();
    };
    const vexa_batch_param_t features = {1, 0, 0, 0, 0, 0};
    // The order matters: 0 after 3 shows that the count of an earlier job does not carry over into
    // the default of a later one.
    for (int ncpu : {3, 0, 1})
        for (int32_t code : {VEXA_JOB_FEATURES, VEXA_JOB_BATCH}) {
            SCOPED_TRACE(testing::Message() << "ncpu " << ncpu << " code " << code);
            ctx_->type = 2;
            ctx_->featcfg.ncpu = ncpu;
            rec_.notices_done = 0;
            // Back to a value no thread limit can have, so a job that does not reach feat_all
            // fails instead of passing on the previous reading.
            seen = -1;
            ASSERT_EQ(vexa_start_thread(ctx_, code, &features, nullptr), 1);
            finish(code == VEXA_JOB_BATCH ? 2 : 1);
            EXPECT_EQ(seen.load(), ncpu > 0 ? ncpu : fresh);
        }
}

// Each job code's body, with the notice that ends it: jobs 1 to 8 notify
// while they still hold the context, the reload job after giving it back.
TEST_F(JobStart, EachJobRunsItsBodyAndNotifiesOnce)
{
    struct Case {
        int32_t code;
        // Selects the branch in run_orientation, run_adjustment and run_reload; the same job code
        // appears with several types for that reason.
        int32_t project_type;
        std::vector<std::string> calls;
        bool idle_at_notice;
    };
    // Reload with type 1 imports tie points once per photo, while type 2 skips that loop, as
    // run_reload does it only for types below 2.
    const std::vector<Case> cases = {
        {VEXA_JOB_CALIBRATION, 0, {"calib", "export_wpt", "export_photo", "export_ctrl"}, false},
        {VEXA_JOB_ORIENTATION, 2, {"orientation", "netadjust"}, false},
        {VEXA_JOB_ORIENTATION, 1, {"target_orientation"}, false},
        {VEXA_JOB_FEATURES, 2, {"feat_all"}, false},
        {VEXA_JOB_MATCHING, 2, {"sift_match_ortho_mst"}, false},
        {VEXA_JOB_ADJUSTMENT, 0, {"calib_netadjust", "export_wpt", "export_photo", "export_ctrl"}, false},
        {VEXA_JOB_ADJUSTMENT, 1, {"target_netadjust"}, false},
        {VEXA_JOB_ADJUSTMENT, 2, {"netadjust"}, false},
        {VEXA_JOB_DENSE, 2,
         {"gen_tile", "gen_dense", "gen_dense_lod", "begin_update_pair", "update_dpt_flow(0,0,0,1)",
          "end_update_pair"},
         false},
        {VEXA_JOB_RELOAD, 2, {"import_wpt", "import_geo", "import_tile"}, true},
        {VEXA_JOB_RELOAD, 1, {"import_wpt", "import_tpt(4)", "import_tpt(9)", "import_geo", "import_tile"}, true},
    };
    // Two photos, for the loop over ctx->pht in run_reload.
    for (int id : {4, 9}) {
        pht_t p{};
        std::snprintf(p.path, sizeof p.path, "/photos/%d.jpg", id);
        ASSERT_NE(vexa_insert_pht(ctx_, &p), 0);
    }
    // Ids that differ from the positions 0 and 1: import_tpt(4) and import_tpt(9) in the log then
    // prove that the id is passed and not the index.
    ctx_->pht[0].id = 4;
    ctx_->pht[1].id = 9;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " type " << c.project_type);
        ctx_->type = c.project_type;
        rec_.notices_done = 0;
        rec_.notices.clear();
        rec_.calls.clear();
        // No stage selection is given; the batch is the job that needs one.
        ASSERT_EQ(vexa_start_thread(ctx_, c.code, nullptr, nullptr), 1);
        finish(1);
        std::vector<std::string> expected = c.calls;
        // A single job's notice carries its own job code as the type, and it is the last entry of
        // the log.
        expected.push_back("notice " + std::to_string(c.code));
        EXPECT_THAT(rec_.log(), ElementsAreArray(expected));
        EXPECT_EQ(rec_.notices[0].idle, c.idle_at_notice);
        EXPECT_EQ(rec_.notices[0].cancel, 0);
    }
}

TEST_F(JobStart, TheOrientationJobSkipsTheAdjustmentWhenOrientationFails)
{
    // run_orientation goes on to netadjust only for a result above 0. Unlike the batch it does not
    // set cancel on failure, so the notice reports 0.
    rec_.results["orientation"] = 0;
    ASSERT_EQ(vexa_start_thread(ctx_, VEXA_JOB_ORIENTATION, nullptr, nullptr), 1);
    finish(1);
    EXPECT_THAT(rec_.log(), ElementsAre("orientation", "notice 2"));
    EXPECT_EQ(rec_.notices[0].cancel, 0);
}

TEST_F(JobStart, FailedDenseFusionStopsBeforeLevelsOfDetail)
{
    // A result of 0 makes run_dense set cancel. Its later steps each check the flag, so neither
    // gen_dense_lod nor the state update appears in the log, while the job's notice does.
    rec_.results["gen_dense"] = 0;
    testing::internal::CaptureStderr();
    ASSERT_EQ(vexa_start_thread(ctx_, VEXA_JOB_DENSE, nullptr, nullptr), 1);
    finish(1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Dense fusion failed; stopping before LOD generation.\n");
    EXPECT_THAT(rec_.log(), ElementsAre("gen_tile", "gen_dense", "notice 6"));
    EXPECT_EQ(rec_.notices[0].cancel, 1);

    // In the batch the line names the batch, and the later stages are skipped.
    rec_.notices_done = 0;
    rec_.notices.clear();
    rec_.calls.clear();
    // Dense, TIN and texture are selected, but the failure in the first leaves the other two
    // unstarted: just the notices 6 and 9 arrive.
    const vexa_batch_param_t dense_on = {0, 0, 0, 1, 1, 1};
    testing::internal::CaptureStderr();
    ASSERT_EQ(vexa_start_thread(ctx_, VEXA_JOB_BATCH, &dense_on, nullptr), 1);
    finish(2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Dense fusion failed; stopping batch reconstruction before LOD generation.\n");
    EXPECT_THAT(types(rec_.notices), ElementsAre(6, 9));
}

TEST_F(JobStart, AThrowingCallbackDoesNotTakeTheJobDown)
{
    // Replaces the recording callback. It counts the notice before it throws, because finish waits
    // for that count.
    vexa_set_thread_cb(ctx_, [](vexa_prog_t *, void *handler) -> int32_t {
        static_cast<JobRecorder *>(handler)->notices_done.fetch_add(1);
        throw std::runtime_error("window closed");
    });
    testing::internal::CaptureStderr();
    ASSERT_EQ(vexa_start_thread(ctx_, VEXA_JOB_FEATURES, nullptr, nullptr), 1);
    finish(1);
    // The exception ends as this one line; had it left the job thread, std::terminate would have
    // ended the whole test program.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "SFM_PROGRESS_WARNING reason=notification_exception\n");
}

// The engine's own table reaches the built stages: the texture job on a
// project without tiles runs its colour solvers and reaches no stand-in.
TEST(JobPendingStages, TheTextureJobReachesNoStandIn)
{
    // Built by hand without the fixture, so that no fakes replace the stages. The zeroed memory is
    // given to vexa_init before any other call.
    auto *ctx = static_cast<vexa_t *>(std::calloc(1, sizeof(vexa_t)));
    vexa_init(ctx);
    JobRecorder rec;
    rec.ctx = ctx;
    vexa_set_thread_cb(ctx, record_notice);
    vexa_set_thread_handler(ctx, &rec);
    // Starts before the job does, since the lines looked for are written from the job thread.
    testing::internal::CaptureStderr();
    // The exposure solve has nothing to solve here and fails quietly; the
    // seamless adjustment has fewer than two tiles and nothing to do.
    ASSERT_EQ(vexa_start_thread(ctx, VEXA_JOB_TEXTURE, nullptr, nullptr), 1);
    // Waits for both conditions: the notice has been counted and the job has given the context
    // back. The texture job notifies while it still holds the context, so the notice alone would
    // be too early for freeing it.
    while (vexa_thread_finish(ctx) || rec.notices_done.load() < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, testing::HasSubstr("View exposure solve unavailable; using the stored color parameters.\n"));
    EXPECT_THAT(log, testing::Not(testing::HasSubstr("STAGE_UNAVAILABLE")));
    // The exposure solve that could not run does not count as a failed job, so cancel stays clear.
    EXPECT_EQ(rec.notices[0].cancel, 0);
    // vexa_final comes first, while the structure still exists; the memory from calloc is then
    // returned with free.
    vexa_final(ctx);
    std::free(ctx);
}

} // namespace
} // namespace varelto::test
