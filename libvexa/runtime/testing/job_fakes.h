// Recording fakes of the operations the processing jobs call, for the job
// tests: every call is logged with its arguments, results come from
// overridable rules, and the job-finished notices are logged in the same
// sequence.
#pragma once

#include "runtime/jobs/job_stages.h"
#include "vexa/runtime.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace varelto::test {

// Stands in for the operations of the processing jobs and records what a job did with them. Each
// fake goes through JobRecorder::call, which appends an entry to one shared list, runs the test's
// hook and looks up a result; record_notice appends to the same list, so the order of operations
// and notices can be compared. JobFixture ties this together: SetUp publishes its recorder through
// g_recorder before it installs the table of fakes, a test then starts a job and waits in finish,
// and TearDown waits for the context to be idle before undoing the setup.
struct JobRecorder {
    // Guards calls, notices and the lookup in results. The hook and the rule functions run without
    // it, so they must be set before a job starts and left alone while it runs.
    std::mutex lock;
    std::vector<std::string> calls;
    // Results of calls without a tile argument, by name (default 1).
    std::map<std::string, int32_t> results;
    // Results of per-tile queries (defaults: dense points everywhere, no TIN,
    // no texture, every texture succeeds).
    std::function<int32_t(int32_t)> dpt_count = [](int32_t) { return 100; };
    // Like the rule for dense points above, this gets the tile number just as the job passed it
    // and its return value goes back to the job unchanged.
    std::function<int32_t(int32_t)> tin_count = [](int32_t) { return 0; };
    std::function<int32_t(int32_t)> tex_count = [](int32_t) { return 0; };
    std::function<int32_t(int32_t)> gen_texture = [](int32_t) { return 1; };
    // Runs inside every call (after logging), e.g. to block or to cancel.
    std::function<void(vexa_t *, const std::string &)> hook;

    // One finished-job notice, copied out of the progress record so that it stays valid after the
    // callback returns. The idle flag tells whether vexa_thread_finish already gave 0 for the
    // context when the notice came.
    struct Notice {
        int32_t type;
        int32_t cancel;
        bool idle;
        std::string msg;
    };
    std::vector<Notice> notices;
    // Raised after the notice is stored, so a thread that reads the new count with acquire order
    // also sees the matching element of notices.
    std::atomic<int> notices_done{0};
    // Set by the fixture, not owned here; record_notice needs it because its own arguments carry
    // no context.
    vexa_t *ctx = nullptr;

    // Two strings are needed because the log shows arguments while results and the hook go by the
    // bare name: free_tin for tile 3 is logged as "free_tin(3)" but its result is looked up under
    // "free_tin".
    int32_t call(vexa_t *c, const std::string &entry, const std::string &name)
    {
        {
            // The inner scope drops the lock before the hook runs. A hook that blocks would
            // otherwise stop log() in the test thread, and one that calls log() would lock a
            // non-recursive mutex twice.
            std::lock_guard<std::mutex> g(lock);
            calls.push_back(entry);
        }
        if (hook) hook(c, name);
        std::lock_guard<std::mutex> g(lock);
        // The lookup comes after the hook, so a result the hook sets, under the lock, already
        // counts for the call in progress. An explicit 0 is found and returned; a missing name
        // gives 1.
        auto it = results.find(name);
        return it == results.end() ? 1 : it->second;
    }

    std::vector<std::string> log()
    {
        // Returns a copy made under the lock, so a test can inspect it while the job keeps
        // appending.
        std::lock_guard<std::mutex> g(lock);
        return calls;
    }
};

// The fakes are plain functions with no room for a test object, so they reach the recorder here
// and dereference it unchecked. It must be set for as long as a fake can be called, and one
// recorder serves at a time.
inline JobRecorder *g_recorder = nullptr;

// Builds the log text without spaces: the name update_tin_flow with 2 and 1 gives
// "update_tin_flow(2,1)", and an empty list gives "name()". Expected logs in tests must match this
// form exactly.
inline std::string with_args(const char *name, std::initializer_list<int32_t> args)
{
    std::string s = name;
    s += '(';
    bool first = true;
    for (int32_t a : args) {
        if (!first) s += ',';
        s += std::to_string(a);
        first = false;
    }
    return s + ')';
}

// The macro argument yields both the function name and, through #name, the log entry and the
// results key, so the three can't drift apart.
#define VARELTO_FAKE_CTX(name)                                                                                  \
    inline int32_t fake_##name(vexa_t *c) { return g_recorder->call(c, #name, #name); }
// The void variants drop the looked-up value, so an entry in results has no effect on them;
// logging and the hook still apply.
#define VARELTO_FAKE_CTX_VOID(name)                                                                             \
    inline void fake_##name(vexa_t *c) { g_recorder->call(c, #name, #name); }
#define VARELTO_FAKE_TILE(name)                                                                                 \
    inline int32_t fake_##name(vexa_t *c, int32_t t) { return g_recorder->call(c, with_args(#name, {t}), #name); }
#define VARELTO_FAKE_TILE_VOID(name)                                                                            \
    inline void fake_##name(vexa_t *c, int32_t t) { g_recorder->call(c, with_args(#name, {t}), #name); }

VARELTO_FAKE_CTX(calib)
VARELTO_FAKE_CTX(calib_netadjust)
VARELTO_FAKE_CTX(target_orientation)
VARELTO_FAKE_CTX(target_netadjust)
VARELTO_FAKE_CTX(feat_all)
VARELTO_FAKE_CTX(gen_pair)
VARELTO_FAKE_CTX(sift_match_ortho_mst)
VARELTO_FAKE_CTX(orientation)
VARELTO_FAKE_CTX(netadjust)
VARELTO_FAKE_CTX(gen_tile)
VARELTO_FAKE_CTX(import_tile)
VARELTO_FAKE_CTX(gen_dense)
VARELTO_FAKE_CTX_VOID(gen_dense_lod)
VARELTO_FAKE_CTX(begin_import_dpt)
VARELTO_FAKE_CTX_VOID(end_import_dpt)
VARELTO_FAKE_TILE(import_dpt)
VARELTO_FAKE_TILE(free_dpt)
VARELTO_FAKE_CTX(begin_export_tin)
VARELTO_FAKE_CTX_VOID(end_export_tin)
VARELTO_FAKE_CTX(begin_import_tin)
VARELTO_FAKE_CTX_VOID(end_import_tin)
VARELTO_FAKE_TILE(export_tin)
VARELTO_FAKE_TILE(free_tin)
VARELTO_FAKE_TILE(tin_crop_cgal)
VARELTO_FAKE_TILE(tin_simplify_meshopt)
VARELTO_FAKE_TILE(tin_add_lod_skirts)
VARELTO_FAKE_TILE_VOID(tin_cal_normal)
VARELTO_FAKE_CTX(begin_export_tex)
VARELTO_FAKE_CTX_VOID(end_export_tex)
VARELTO_FAKE_TILE(solve_view_exposure)
VARELTO_FAKE_CTX(tex_seamless)
VARELTO_FAKE_CTX(export_wpt)
VARELTO_FAKE_CTX(export_photo)
VARELTO_FAKE_CTX(export_ctrl)
VARELTO_FAKE_CTX(import_wpt)
VARELTO_FAKE_TILE(import_tpt)
VARELTO_FAKE_CTX(import_geo)
VARELTO_FAKE_CTX_VOID(clear_fpt)
VARELTO_FAKE_TILE(clear_sift_match)
VARELTO_FAKE_TILE_VOID(clear_data)
VARELTO_FAKE_CTX(begin_update_pair)
VARELTO_FAKE_CTX_VOID(end_update_pair)

#undef VARELTO_FAKE_CTX
#undef VARELTO_FAKE_CTX_VOID
#undef VARELTO_FAKE_TILE
#undef VARELTO_FAKE_TILE_VOID

// Per-tile queries answer from the recorder's rules.
inline int32_t fake_dpt_count(vexa_t *c, int32_t t)
{
    // The value from call is discarded here and in the next two queries: a count comes from the
    // rule function, and setting results["dpt_count"] changes nothing. The hook has run by the
    // time the rule is asked.
    g_recorder->call(c, with_args("dpt_count", {t}), "dpt_count");
    return g_recorder->dpt_count(t);
}
inline int32_t fake_tin_count(vexa_t *c, int32_t t)
{
    g_recorder->call(c, with_args("tin_count", {t}), "tin_count");
    return g_recorder->tin_count(t);
}
inline int32_t fake_tex_count(vexa_t *c, int32_t t)
{
    g_recorder->call(c, with_args("tex_count", {t}), "tex_count");
    return g_recorder->tex_count(t);
}
// Meshing and texturing make their progress steps, as the real ones do.
inline int32_t fake_gen_tin(vexa_t *c, int32_t t)
{
    g_recorder->call(c, with_args("gen_tin", {t}), "gen_tin");
    // One step per tile, against four in fake_gen_texture; progress totals checked by a test
    // depend on these numbers. The return is fixed at 1, so meshing can't be made to fail through
    // results.
    vexa_step_prog(c, nullptr);
    return 1;
}
inline int32_t fake_gen_texture(vexa_t *c, int32_t t)
{
    g_recorder->call(c, with_args("gen_texture", {t}), "gen_texture");
    // The steps are made before the rule is asked, so a texture that is told to fail has still
    // advanced the progress by four.
    for (int i = 0; i < 4; ++i) vexa_step_prog(c, nullptr);
    return g_recorder->gen_texture(t);
}
inline int32_t fake_merge_sift_match(vexa_t *c, int32_t n, int32_t *pairs)
{
    // A pointer value would differ from run to run, so the log holds 1 for a given pair list and 0
    // for null: five pairs with a list read "merge_sift_match(5,1)".
    return g_recorder->call(c, with_args("merge_sift_match", {n, pairs ? 1 : 0}), "merge_sift_match");
}
inline int32_t fake_update_dpt_flow(vexa_t *c, int32_t a, int32_t b, int32_t d, int32_t f)
{
    return g_recorder->call(c, with_args("update_dpt_flow", {a, b, d, f}), "update_dpt_flow");
}
inline int32_t fake_update_tin_flow(vexa_t *c, int32_t n, int32_t f)
{
    return g_recorder->call(c, with_args("update_tin_flow", {n, f}), "update_tin_flow");
}
inline int32_t fake_update_tex_flow(vexa_t *c, int32_t n, int32_t f)
{
    return g_recorder->call(c, with_args("update_tex_flow", {n, f}), "update_tex_flow");
}
inline int32_t fake_start_svrthread(vexa_t *c, int32_t code, const vexa_batch_param_t *, const char *host)
{
    // The host follows the closing parenthesis directly, and a null host adds nothing. The batch
    // parameters are left out of the log.
    std::string entry = with_args("start_svrthread", {code}) + (host ? host : "");
    return g_recorder->call(c, entry, "start_svrthread");
}

inline const JobStages &fake_job_stages()
{
    // Built once, on the first call, and kept until the program ends, so the pointer given to
    // set_job_stages doesn't dangle between tests. Designated initialisers must keep the order in
    // which JobStages declares its members.
    static const JobStages table = {
        .calib = fake_calib,
        .calib_netadjust = fake_calib_netadjust,
        .target_orientation = fake_target_orientation,
        .target_netadjust = fake_target_netadjust,
        .feat_all = fake_feat_all,
        .gen_pair = fake_gen_pair,
        .sift_match_ortho_mst = fake_sift_match_ortho_mst,
        .merge_sift_match = fake_merge_sift_match,
        .orientation = fake_orientation,
        .netadjust = fake_netadjust,
        .gen_tile = fake_gen_tile,
        .import_tile = fake_import_tile,
        .gen_dense = fake_gen_dense,
        .gen_dense_lod = fake_gen_dense_lod,
        .begin_import_dpt = fake_begin_import_dpt,
        .end_import_dpt = fake_end_import_dpt,
        .import_dpt = fake_import_dpt,
        .free_dpt = fake_free_dpt,
        .dpt_count = fake_dpt_count,
        .begin_export_tin = fake_begin_export_tin,
        .end_export_tin = fake_end_export_tin,
        .begin_import_tin = fake_begin_import_tin,
        .end_import_tin = fake_end_import_tin,
        .export_tin = fake_export_tin,
        .free_tin = fake_free_tin,
        .tin_count = fake_tin_count,
        .gen_tin = fake_gen_tin,
        .tin_crop_cgal = fake_tin_crop_cgal,
        .tin_simplify_meshopt = fake_tin_simplify_meshopt,
        .tin_add_lod_skirts = fake_tin_add_lod_skirts,
        .tin_cal_normal = fake_tin_cal_normal,
        .begin_export_tex = fake_begin_export_tex,
        .end_export_tex = fake_end_export_tex,
        .tex_count = fake_tex_count,
        .gen_texture = fake_gen_texture,
        .solve_view_exposure = fake_solve_view_exposure,
        .tex_seamless = fake_tex_seamless,
        .export_wpt = fake_export_wpt,
        .export_photo = fake_export_photo,
        .export_ctrl = fake_export_ctrl,
        .import_wpt = fake_import_wpt,
        .import_tpt = fake_import_tpt,
        .import_geo = fake_import_geo,
        .clear_fpt = fake_clear_fpt,
        .clear_sift_match = fake_clear_sift_match,
        .clear_data = fake_clear_data,
        .begin_update_pair = fake_begin_update_pair,
        .end_update_pair = fake_end_update_pair,
        .update_dpt_flow = fake_update_dpt_flow,
        .update_tin_flow = fake_update_tin_flow,
        .update_tex_flow = fake_update_tex_flow,
        .start_svrthread = fake_start_svrthread,
    };
    return table;
}

// The job-finished callback: logs the notice (also into the call sequence)
// and, as its very last act, counts it.
inline int32_t record_notice(vexa_prog_t *prog, void *handler)
{
    // The cast relies on SetUp having registered a JobRecorder pointer as the handler.
    auto *rec = static_cast<JobRecorder *>(handler);
    // Asked before anything is logged, to capture the state of the context at the moment of the
    // notice.
    const bool idle = vexa_thread_finish(rec->ctx) == 0;
    {
        std::lock_guard<std::mutex> g(rec->lock);
        rec->notices.push_back({prog->type, prog->cancel, idle, prog->msg});
        rec->calls.push_back("notice " + std::to_string(prog->type));
    }
    // Must stay after the locked block: finish() takes this count as proof that the notice and its
    // log entry are in place.
    rec->notices_done.fetch_add(1, std::memory_order_release);
    return 0;
}

// A context with the fakes installed; the job tests derive from it.
class JobFixture : public testing::Test {
protected:
    void SetUp() override
    {
        ctx_ = static_cast<vexa_t *>(std::calloc(1, sizeof(vexa_t)));
        vexa_init(ctx_);
        ctx_->type = 2;
        rec_.ctx = ctx_;
        // The recorder is published before the table, since a fake called earlier would go through
        // a null pointer.
        g_recorder = &rec_;
        set_job_stages(&fake_job_stages());
        vexa_set_thread_cb(ctx_, record_notice);
        vexa_set_thread_handler(ctx_, &rec_);
    }
    void TearDown() override
    {
        // Withdrawing the recorder under a running job would pull it away from the fakes, hence
        // the wait. EXPECT, unlike ASSERT, lets the release steps below run after a timeout too.
        EXPECT_TRUE(wait_until([&] { return vexa_thread_finish(ctx_) == 0; })) << "a job is still running";
        set_job_stages(nullptr);
        g_recorder = nullptr;
        vexa_final(ctx_);
        std::free(ctx_);
    }

    template <typename Pred>
    static bool wait_until(Pred pred)
    {
        // The steady clock keeps the 20 second limit independent of changes to the system time.
        // The condition is tested before the deadline, so one that already holds returns at once.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Waits for the end of the job: the context idle and `notices` notices given.
    void finish(int notices)
    {
        // Waits for at least the wanted number, so a surplus notice can't make it run into the
        // timeout; the exact comparison below reports it instead. With 1 expected and 2 given, the
        // wait ends and the comparison fails. A failed ASSERT leaves this function, not the
        // calling test.
        ASSERT_TRUE(wait_until([&] {
            return vexa_thread_finish(ctx_) == 0 && rec_.notices_done.load(std::memory_order_acquire) >= notices;
        })) << "the job did not end";
        EXPECT_EQ(rec_.notices_done.load(), notices);
    }

    // A row of n tiles along x (or a full grid) in the context.
    void make_tiles(int nx, int ny, int nz)
    {
        ctx_->ntile = nx * ny * nz;
        ctx_->tile = static_cast<tile_t *>(safe_calloc(static_cast<uint64_t>(ctx_->ntile), sizeof(tile_t)));
        int i = 0;
        for (int z = 0; z < nz; ++z)
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x, ++i) {
                    // Ids count from 1 while indices count from 0, with x running fastest. In a 3
                    // x 2 x 1 grid, index 4 is ix 1, iy 1, iz 0 and has id 5.
                    ctx_->tile[i].id = i + 1;
                    ctx_->tile[i].ix = x;
                    ctx_->tile[i].iy = y;
                    ctx_->tile[i].iz = z;
                }
    }

    vexa_t *ctx_ = nullptr;
    JobRecorder rec_;
};

} // namespace varelto::test
