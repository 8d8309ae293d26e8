#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/project_fixture.h"
#include "core/testing/project_test_util.h"
#include "densestore/testing/densestore_fixture.h"
#include "dem.h"
#include "testing/product_job_fixture.h"
#include "testing/progress_hook.h"
#include "testing/truth_dense_points.h"
#include "vexa/runtime.h"

namespace varelto::dem {
namespace {

using varelto::test::Project;
using test::flow_row;
using test::Notices;

// block-small's truth project with its surface sample as dense points, and
// a request with every stage at a cell of 1 m (one tile each, an ortho of a
// few hundred pixels a side).
class ProductJobTruth : public test::ProductJobFixture<1> {
protected:
    void SetUp() override
    {
        ProductJobFixture::SetUp();
        VARELTO_REQUIRE(varelto::test::small_block(), "shared data set 'block-small' is absent");
        ASSERT_TRUE(load_truth());
    }
};

TEST_F(ProductJobTruth, AllStagesCallBackInOrderAndMarkTheirFlows)
{
    job.do_dsm = job.do_dem = job.do_dom = job.do_contour = 1;
    notices.retry = &job;  // refused from inside every callback
    testing::internal::CaptureStderr();
    ASSERT_EQ(vexa_start_prd_thread(ctx, &job, nullptr), 1);
    EXPECT_EQ(vexa_start_prd_thread(ctx, &job, nullptr), 0);  // during the job
    EXPECT_EQ(vexa_start_thread(ctx, VEXA_JOB_TIN, nullptr, nullptr), 0);
    const bool ended = notices.wait_end(4);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_EQ(notices.codes, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(notices.restart, (std::vector<int>(5, 0)));
    for (const auto &t : notices.threads) EXPECT_NE(t, std::this_thread::get_id());
    EXPECT_EQ(err.find("STAGE_UNAVAILABLE"), std::string::npos) << err;
    EXPECT_EQ(notices.cancels, (std::vector<int>{0, 0, 0, 0, 0}));
    // The contours of the new DSM: the set's grid is the DSM's, its header
    // stored.
    EXPECT_EQ(contour.nx, dsm.nx);
    EXPECT_EQ(contour.ny, dsm.ny);
    {
        auto db = pr.data_file(pr.dat_path(VEXA_DAT_CONTOUR));
        EXPECT_EQ(varelto::test::query_int(db.get(), "select nx * 1000 + ny from contour_info"), dsm.nx * 1000 + dsm.ny);
        EXPECT_GT(varelto::test::query_int(db.get(), "select count(*) from contour_point_0_0"), 0);
    }

    ASSERT_GT(dsm.nx * dsm.ny, 0);
    ASSERT_GT(dom.nsdom, 0);
    EXPECT_EQ(flow_row(pr, "dsm_flow"), (std::vector<int64_t>{dsm.nx * dsm.ny, 1}));
    EXPECT_EQ(flow_row(pr, "dem_flow"), (std::vector<int64_t>{dem.nx * dem.ny, 1}));
    EXPECT_EQ(flow_row(pr, "dom_flow"), (std::vector<int64_t>{dom.nsdom, dom.nx * dom.ny, 1}));
    vexa_begin_import_dom(ctx);
    for (int t = 0; t < dom.nx * dom.ny; ++t) EXPECT_GT(vexa_dom_data_generated(ctx, &dom, t), 0) << t;
    vexa_end_import_dom(ctx);
}

TEST_F(ProductJobTruth, CancelDuringTheDsmEndsWithoutFlows)
{
    job.do_dsm = job.do_dem = 1;
    test::ProgressHook hook;
    hook.on_begin = [](vexa_t *c) {
        if (test::ProgressHook::in_phase(c, "Generating DSM")) vexa_cancel_prog(c);
    };
    ASSERT_EQ(vexa_start_prd_thread(ctx, &job, nullptr), 1);
    ASSERT_TRUE(notices.wait_end(4));
    EXPECT_EQ(notices.codes, (std::vector<int>{0, 4}));
    EXPECT_EQ(notices.cancels, (std::vector<int>{1, 1}));
    EXPECT_TRUE(flow_row(pr, "dsm_flow").empty() || flow_row(pr, "dsm_flow")[1] == 0);
    EXPECT_TRUE(flow_row(pr, "dem_flow").empty() || flow_row(pr, "dem_flow")[1] == 0);
}

TEST_F(ProductJobTruth, ADsmTileThatCannotBeStoredFailsTheJob)
{
    // The tile table goes as the tiles are gridded: the tile's write fails
    // as it would on a file that cannot be written.
    job.kind = 0;
    test::ProgressHook hook;
    const std::string file = pr.dat_path(VEXA_DAT_DSM);
    hook.on_begin = [&](vexa_t *c) {
        if (!test::ProgressHook::in_phase(c, "Generating DSM")) return;
        auto db = pr.data_file(file, true);
        EXPECT_TRUE(sql_exec(db.get(), "drop table dsm_tile;"));
    };
    ASSERT_EQ(vexa_start_prd_thread(ctx, &job, nullptr), 1);
    ASSERT_TRUE(notices.wait_end(0));
    EXPECT_EQ(notices.codes, (std::vector<int>{0}));
    EXPECT_EQ(notices.cancels, (std::vector<int>{1}));
    EXPECT_TRUE(flow_row(pr, "dsm_flow").empty() || flow_row(pr, "dsm_flow")[1] == 0);
}

TEST_F(ProductJobTruth, AReadOnlyDsmFileFailsTheJob)
{
    // The job runs in a child process as a user who may write every file of
    // the project but the DSM's (root's child takes the user "nobody", for
    // whom the mode bits hold): first with the DSM file writable, which
    // succeeds, then with it read-only.
    namespace fs = std::filesystem;
    job.kind = 0;
    const std::string file = pr.dat_path(VEXA_DAT_DSM);
    sqlite3 *created = vexa_open_product_db(ctx, 9, 0, 1);
    ASSERT_NE(created, nullptr);
    sqlite3_close(created);
    ASSERT_TRUE(fs::exists(file));
    const fs::path folder = fs::path(pr.path).parent_path();
    fs::permissions(folder, fs::perms(0777));
    for (const auto &e : fs::recursive_directory_iterator(folder))
        fs::permissions(e.path(), e.is_directory() ? fs::perms(0777) : fs::perms(0666));
    const auto run = [&] {
        notices.clear();
        if (vexa_start_prd_thread(ctx, &job, nullptr) != 1) return 2;
        if (!notices.wait_end(0, 300)) return 3;
        std::fprintf(stderr, "job ended: %zu callbacks, cancel %d\n", notices.codes.size(), notices.cancels.back());
        return notices.codes == std::vector<int>{0} ? (notices.cancels.back() ? 10 : 11) : 4;
    };

    std::string err;
    ASSERT_EQ(varelto::test::run_as_reader(run, err), 11) << err;
    const auto finished = flow_row(pr, "dsm_flow");
    ASSERT_EQ(finished.size(), 2u);
    EXPECT_EQ(finished[1], 1);
    {
        auto db = pr.project_db();
        ASSERT_TRUE(sql_exec(db.get(), "delete from dsm_flow;"));
    }
    const std::string bytes = varelto::test::file_bytes(file);

    fs::permissions(file, fs::perms(0444));
    err.clear();
    EXPECT_EQ(varelto::test::run_as_reader(run, err), 10) << err;
    // The clearing before the DSM kept the file; the stage then failed on it.
    EXPECT_NE(err.find(file + ": not writable, kept"), std::string::npos) << err;
    EXPECT_TRUE(flow_row(pr, "dsm_flow").empty() || flow_row(pr, "dsm_flow")[1] == 0);
    EXPECT_TRUE(varelto::test::file_bytes(file) == bytes);
}

// Starts and refusals on an empty project.
using ProductJobStarts = test::ProductJobFixture<1>;

TEST_F(ProductJobStarts, RefusedKindsAndTheEmptySelection)
{
    for (int kind : {5, -1, 1000}) {
        job.kind = kind;
        EXPECT_EQ(vexa_start_prd_thread(ctx, &job, nullptr), 0) << kind;
        EXPECT_EQ(vexa_thread_finish(ctx), 0);
    }
    EXPECT_EQ(vexa_start_prd_thread(nullptr, &job, nullptr), 0);
    EXPECT_EQ(vexa_start_prd_thread(ctx, nullptr, nullptr), 0);
    EXPECT_TRUE(notices.codes.empty());

    // Kind 4 with no stage selected: one callback, code 4, clean.
    job.kind = 4;
    ASSERT_EQ(vexa_start_prd_thread(ctx, &job, nullptr), 1);
    ASSERT_TRUE(notices.wait_end(4, 30));
    EXPECT_EQ(notices.codes, (std::vector<int>{4}));
    EXPECT_EQ(notices.cancels, (std::vector<int>{0}));
}

// The project's processor count reaches the runner's parallel regions; 0
// leaves OpenMP's default.
TEST_F(ProductJobStarts, RunnersUseTheProjectsProcessorCount)
{
    int fresh = 0;
    std::thread([&] { fresh = omp_get_max_threads(); }).join();
    job.kind = 4;
    for (int ncpu : {3, 1, 0}) {
        ctx->featcfg.ncpu = ncpu;
        notices.clear();
        ASSERT_EQ(vexa_start_prd_thread(ctx, &job, nullptr), 1);
        ASSERT_TRUE(notices.wait_end(4, 30));
        EXPECT_EQ(notices.omp_threads, (std::vector<int>{ncpu > 0 ? ncpu : fresh})) << ncpu;
    }
}

TEST_F(ProductJobStarts, FailedStagesSetTheCancelFlagAndWriteNoFlow)
{
    // Without tie points there is no DSM layout; without DSM tiles no DEM and
    // no orthophoto. Each job says so through the cancel flag.
    for (int kind : {0, 1, 2}) {
        SCOPED_TRACE(kind);
        job.kind = kind;
        notices.codes.clear();
        ASSERT_EQ(vexa_start_prd_thread(ctx, &job, nullptr), 1);
        ASSERT_TRUE(notices.wait_end(kind, 30));
        EXPECT_EQ(notices.cancels.back(), 1);
    }
    EXPECT_TRUE(flow_row(pr, "dsm_flow").empty() || flow_row(pr, "dsm_flow")[1] == 0);
    EXPECT_TRUE(flow_row(pr, "dem_flow").empty() || flow_row(pr, "dem_flow")[1] == 0);
    EXPECT_TRUE(flow_row(pr, "dom_flow").empty() || flow_row(pr, "dom_flow")[2] == 0);
}

TEST_F(ProductJobStarts, InvalidFilterFieldsKeepThePreviousParameters)
{
    ASSERT_EQ(vexa_set_filter_param(3.0, 0.25, 2.0, 9), 1);
    struct Fields {
        double cell, slope, distance;
        int window;
    };
    for (const Fields f : {Fields{0, 0.3, 3, 16}, Fields{4, -1, 3, 16}, Fields{4, 0.3, 0, 16}, Fields{4, 0.3, 3, 4}}) {
        job.kind = 1;
        job.filter_cell = f.cell;
        job.filter_slope = f.slope;
        job.filter_max_distance = f.distance;
        job.filter_max_window = f.window;
        notices.codes.clear();
        ASSERT_EQ(vexa_start_prd_thread(ctx, &job, nullptr), 1);
        ASSERT_TRUE(notices.wait_end(1, 30));
        double cell = 0, slope = 0, distance = 0;
        int window = 0;
        vexa_get_filter_param(&cell, &slope, &distance, &window);
        EXPECT_EQ(cell, 3.0);
        EXPECT_EQ(slope, 0.25);
        EXPECT_EQ(distance, 2.0);
        EXPECT_EQ(window, 9);
    }
}

// Back-to-back jobs that end at once: every one leaves the context free,
// also when the job is over before its starter returns (the data-race
// build runs it too).
TEST(ProductJobThreads, FiveHundredShortJobsEachLeaveTheContextFree)
{
    // A context without a project: every job is over at once.
    varelto::test::Context context;
    vexa_t *ctx = context.get();
    Notices notices;
    notices.attach(ctx);
    dsm_t dsm{};
    prd_job_t job{};
    job.kind = 0;
    job.dsm = &dsm;
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard<std::mutex> g(notices.lock);
            notices.codes.clear();
        }
        ASSERT_EQ(vexa_start_prd_thread(ctx, &job, nullptr), 1) << i;
        ASSERT_TRUE(notices.wait_end(0, 30)) << i;
        ASSERT_EQ(notices.ended.load(), i + 1);
    }
    vexa_free_dsm(&dsm);
}

}  // namespace
}  // namespace varelto::dem
