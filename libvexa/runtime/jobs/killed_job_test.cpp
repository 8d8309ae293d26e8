// Jobs killed while they write the store. A child process runs the engine's
// own writers over and over (the feature and matching batch or the stages
// one by one, the tie-point merge, a save of the project), alternating two
// settings, until it is killed at a random moment. The test process, which
// holds no connection and runs no job itself, then opens the project as a
// fresh one would: first as a user without write permission, then as a
// writer, which must find every invariant holding and say so when it
// reconciled. Run by hand with more kills: VARELTO_SAVE_KILLS=500.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/light_key_derivation.h"
#include "core/testing/project_test_util.h"
#include "core/testing/save_check.h"
#include "job_stages.h"
#include "vexa.h"
#include "vexa/cameras.h"
#include "vexa/features.h"
#include "vexa/runtime.h"

namespace {

namespace fs = std::filesystem;
using varelto::test::Context;
using varelto::test::open_and_check;
using varelto::test::Opened;
using varelto::test::pending_mark;
using varelto::test::ScratchDir;

// Three overlapping views of one textured plane: SIFT finds plenty of
// features and the neighbouring views match.
std::vector<std::string> write_views(const fs::path &dir)
{
    cv::Mat texture(140, 240, CV_8U);
    cv::RNG rng(58);
    rng.fill(texture, cv::RNG::UNIFORM, 0, 255);
    cv::GaussianBlur(texture, texture, cv::Size(0, 0), 1.2);
    cv::normalize(texture, texture, 0, 255, cv::NORM_MINMAX);
    std::vector<std::string> out;
    for (int k = 0; k < 3; ++k) {
        const std::string path = (dir / ("view" + std::to_string(k + 1) + ".png")).string();
        const cv::Mat view = texture(cv::Rect(40 * k, 10, 120, 120)).clone();
        Mat m{};
        EXPECT_EQ(vexa_reset_image(&m, view.cols, view.rows, 1, 1), 1);
        std::memcpy(m.data, view.data, view.total());
        EXPECT_EQ(vexa_save_image(&m, path.c_str()), 1);
        vexa_free_image(&m);
        out.push_back(path);
    }
    return out;
}

// Stand-ins for the extraction and matching stages with the write pattern
// of the engine's own (each unit, then the row that counts it; the tables at
// the end), on synthetic features and matches: feature k of every photo
// matches feature k of its neighbour.
int32_t synthetic_features(vexa_t *ctx)
{
    const int n = ctx->featcfg.nfeat;
    if (vexa_begin_export_fpt(ctx) != 1) return 0;
    vexa_begin_update_pair(ctx);
    bool ok = true;
    for (int i = 0; i < ctx->npht && ok; ++i) {
        pht_t &p = ctx->pht[i];
        p.nf = 0;
        ok = vexa_reserve_fpt(ctx, p.id, n) == 1;
        for (int k = 0; k < n && ok; ++k) {
            fpt_t f{};
            f.id = k;
            f.u = 10.0 + k;
            f.v = 20.0 + p.id;
            ok = vexa_insert_fpt(ctx, p.id, &f) == 1;
        }
        ok = ok && vexa_export_fpt(ctx, p.id) == 1 && vexa_update_photo(ctx, p.id) == 1;
    }
    vexa_end_update_pair(ctx);
    vexa_end_export_fpt(ctx);
    return vexa_export_photo(ctx) == 1 && ok ? 1 : 0;
}

int32_t synthetic_pairs(vexa_t *ctx)
{
    for (int i = 1; i < ctx->npht; ++i) vexa_insert_pair(ctx, ctx->pht[i - 1].id, ctx->pht[i].id, 50);
    return ctx->npair;
}

int32_t synthetic_matching(vexa_t *ctx)
{
    if (vexa_begin_export_match(ctx) != 1) return 0;
    vexa_begin_update_pair(ctx);
    bool ok = true;
    for (int i = 0; i < ctx->npair && ok; ++i) {
        pair_t &p = ctx->pair[i];
        std::vector<match_t> m(static_cast<size_t>(ctx->featcfg.nfeat / 2));
        for (size_t k = 0; k < m.size(); ++k) {
            m[k].left = m[k].right = static_cast<int>(k);
            m[k].u1 = m[k].u2 = 10.0 + static_cast<double>(k);
            m[k].v1 = 20.0 + p.left;
            m[k].v2 = 20.0 + p.right;
        }
        ok = vexa_export_match(ctx, p.left, p.right, static_cast<int>(m.size()), m.data()) == 1;
        p.nfeat = static_cast<int>(m.size());
        ok = ok && vexa_update_pair(ctx, i) == 1;
    }
    vexa_end_update_pair(ctx);
    vexa_end_export_match(ctx);
    return vexa_export_pair(ctx) == 1 && ok ? 1 : 0;
}

// The program's batch job (features and matching), then the tie points and
// the project, each a save of its own.
bool run_batch(vexa_t *ctx)
{
    vexa_batch_param_t stages{};
    stages.features = 1;
    stages.matching = 1;
    if (vexa_start_thread(ctx, VEXA_JOB_BATCH, &stages, nullptr) != 1) return false;
    while (vexa_thread_finish(ctx)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return vexa_merge_sift_match(ctx, ctx->npair, nullptr) == 1 && vexa_export(ctx, ctx->path) == 1;
}

// The same writers called one by one inside one save of the caller.
bool run_stages(vexa_t *ctx)
{
    if (vexa_begin_save(ctx) != 1) return false;
    vexa_clear_fpt(ctx);
    vexa_clear_data(ctx, VEXA_DAT_FEAT);
    bool ok = vexa_feat_all(ctx) == 1;
    vexa_clear_data(ctx, VEXA_DAT_MAT);
    ok = ok && vexa_clear_sift_match(ctx, 1) == 1 && vexa_sift_match_ortho_mst(ctx) == 1;
    ok = ok && vexa_merge_sift_match(ctx, ctx->npair, nullptr) == 1 && vexa_export(ctx, ctx->path) == 1;
    return vexa_end_save(ctx, ok) == 1 && ok;
}

struct Layout {
    const char *name;
    int edition;
    bool (*round)(vexa_t *);
    int features_a, features_b;  // the two settings the child alternates
    bool synthetic;              // the batch runs the stand-ins
};

bool round_with(vexa_t *ctx, const Layout &layout, bool a)
{
    ctx->featcfg.nfeat = a ? layout.features_a : layout.features_b;
    return layout.round(ctx);
}

// A killed process loses nothing the kernel holds: the files' syncs to the
// disk are no part of what is tested, and a memory file system spares the
// test their time where there is one.
const char *memory_folder()
{
    std::error_code ec;
    return fs::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr;
}

void kill_rounds(const Layout &layout, int kills)
{
    std::optional<varelto::test::ScopedEnv> in_memory;
    if (const char *folder = memory_folder()) in_memory.emplace("TMPDIR", folder);
    ScratchDir dir;
    const fs::path images = dir.path() / "images";
    fs::create_directories(images);
    const std::vector<std::string> views = write_views(images);
    const std::string path = dir.file("site.qva");

    // The children inherit this context; this process itself runs no job,
    // so that no worker thread pool is forked half-way.
    Context c;
    c->edition = layout.edition;
    for (const std::string &v : views) c.add_photo(v.c_str());
    ASSERT_EQ(vexa_export(c.get(), path.c_str()), 1);

    // One finished round makes the first state and times a round.
    std::string err;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(varelto::test::run_in_child([&] { return round_with(c.get(), layout, true) ? 0 : 1; }, err), 0) << err;
    const long round_us = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    Opened first = open_and_check(path);
    ASSERT_TRUE(first.consistent) << first.why << first.err;
    ASSERT_FALSE(first.reconciled) << first.err;
    ASSERT_EQ(first.features, layout.features_a) << "the views give too few features";
    int matched = 0;
    {
        Context d;
        ASSERT_GT(vexa_import(d.get(), path.c_str(), 0), 0);
        for (int i = 0; i < d->npair; ++i) matched += d->pair[i].nfeat > 0;
        ASSERT_EQ(vexa_import_wpt(d.get()), 1);
        ASSERT_GT(d->nwpt, 0) << "the views give no tie points";
    }
    ASSERT_GT(matched, 0) << "the views give no matched pair";

    std::mt19937 rng(58);
    int mid_save = 0, awaiting = 0, second_round = 0;
    int before = first.features;  // what the previous open found
    for (int k = 0; k < kills; ++k) {
        const pid_t saver = fork();
        ASSERT_GE(saver, 0);
        if (saver == 0) {
            for (;;)
                if (!round_with(c.get(), layout, false) || !round_with(c.get(), layout, true)) _exit(7);
        }
        // Mostly inside the first round, sometimes before it or in the next.
        std::uniform_int_distribution<long> delay(0, 6 * round_us / 5);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
        kill(saver, SIGKILL);
        int status = 0;
        waitpid(saver, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << layout.name << ": the saving child stopped by itself at kill " << k;
        const bool pending = pending_mark(path) != 0;
        mid_save += pending;
        const std::string where = std::string(layout.name) + ", kill " + std::to_string(k) + ": ";

        // A reader without write permission: the last committed state,
        // counts reconciled in its own memory, or the one stated message.
        Opened r;
        varelto::test::set_project_modes(dir.path(), true);
        {
            varelto::test::ReaderIdentity reader;
            ASSERT_TRUE(reader.ok());
            r = open_and_check(path);
        }
        varelto::test::set_project_modes(dir.path(), false);
        if (r.err.find("awaits crash recovery by a user with write access") != std::string::npos) {
            ++awaiting;
        } else {
            ASSERT_TRUE(r.read) << where << "read-only: " << r.err;
            ASSERT_TRUE(r.counts) << where << "read-only: " << r.why << r.err;
            ASSERT_EQ(r.reconciled, pending) << where << "read-only: " << r.err;
        }

        // A writer: every invariant, and the line exactly when the kill fell
        // inside a save. A save that finished is there whole.
        const Opened o = open_and_check(path);
        ASSERT_TRUE(o.read) << where << o.err;
        ASSERT_TRUE(o.consistent) << where << o.why << o.err;
        ASSERT_EQ(o.reconciled, pending) << where << o.err;
        // Without a mark, the last save finished (there whole) or none began
        // since the previous open (which may have reconciled a partial one).
        if (!pending) {
            ASSERT_TRUE(o.features == layout.features_a || o.features == layout.features_b || o.features == before)
                << where << o.features;
            second_round += o.features == layout.features_b;
        }
        before = o.features;
        ASSERT_EQ(pending_mark(path), 0) << where << "the reconciliation was not stored";
    }
    std::printf("%s: %d kills, round %ld us: %d inside a save, %d after the child's first round, %d read-only opens "
                "awaited recovery\n",
                layout.name, kills, round_us, mid_save, second_round, awaiting);
    // The kills fell inside saves as well as between them, and the saving
    // children got past their first round (nothing this process did before
    // the fork held them up). Only the batch leaves gaps between its saves
    // (the stages are one save from start to end).
    EXPECT_GT(mid_save, 0) << layout.name;
    if (layout.synthetic && kills >= 20) {
        EXPECT_GT(second_round, 0) << layout.name;
    }
}

// 50 kills in the suite; by hand VARELTO_SAVE_KILLS raises the count.
int kill_count()
{
    const char *env = std::getenv("VARELTO_SAVE_KILLS");
    return env && std::atoi(env) > 0 ? std::atoi(env) : 50;
}

}  // namespace

// The program's batch job in the single-file layout; the engine's stages
// called one by one inside the caller's save in the folder layout.
TEST(KilledJobs, EveryReopenIsConsistentAndSaysWhenItReconciled)
{
    // Most kills go to the batch with stand-in extraction and matching (a
    // round takes a fraction of a second); the rest to the engine's own
    // stages on small views.
    const Layout layouts[] = {{"batch job with stand-ins, single files", 1, run_batch, 60, 40, true},
                              {"engine stages, folders", 2, run_stages, 80, 50, false}};
    varelto::JobStages stand_ins = varelto::engine_job_stages();
    stand_ins.feat_all = synthetic_features;
    stand_ins.gen_pair = synthetic_pairs;
    stand_ins.sift_match_ortho_mst = synthetic_matching;
    const int kills = kill_count();
    // Every open of a file derives its key: under the cipher's full work
    // factor that is most of a round and of every check.
    varelto::test::LightKeyDerivation light;
    ASSERT_EQ(varelto::test::LightKeyDerivation::rounds_of_new_connection(), 2);
    for (const Layout &layout : layouts) {
        SCOPED_TRACE(layout.name);
        varelto::set_job_stages(layout.synthetic ? &stand_ins : nullptr);
        const int engine = std::max(2, kills / 16);
        kill_rounds(layout, layout.synthetic ? std::max(1, kills - engine) : engine);
        varelto::set_job_stages(nullptr);
        if (HasFatalFailure()) return;
    }
}
