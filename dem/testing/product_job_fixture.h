// The product jobs' tests: what the product callback saw, the flow rows of
// the project, and a request for block-small's truth project.
#pragma once

#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>
#include <omp.h>
#include <initializer_list>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/project_fixture.h"
#include "dem.h"
#include "densestore/testing/densestore_fixture.h"
#include "testing/truth_dense_points.h"
#include "vexa/runtime.h"

namespace varelto::dem::test {

// What the product callback saw: codes, cancel flags, the thread, the
// time, and the answer of a start attempted from inside it.
struct Notices {
    std::mutex lock;
    std::vector<int> codes, cancels;
    std::vector<std::thread::id> threads;
    std::vector<std::chrono::steady_clock::time_point> times;
    std::vector<int> restart;
    std::vector<int> omp_threads;  // the threads the runner's parallel regions get
    std::atomic<int> ended{0};
    vexa_t *ctx = nullptr;
    const prd_job_t *retry = nullptr;

    static int32_t cb(vexa_prog_t *prog, void *handler)
    {
        auto *n = static_cast<Notices *>(handler);
        int restarted = -1;
        if (n->retry) restarted = vexa_start_prd_thread(n->ctx, n->retry, nullptr);
        std::lock_guard<std::mutex> g(n->lock);
        n->codes.push_back(prog->type);
        n->cancels.push_back(prog->cancel);
        n->threads.push_back(std::this_thread::get_id());
        n->times.push_back(std::chrono::steady_clock::now());
        n->restart.push_back(restarted);
        n->omp_threads.push_back(omp_get_max_threads());
        n->ended.fetch_add(1);
        return 1;
    }

    void attach(vexa_t *c)
    {
        ctx = c;
        vexa_set_prd_thread_cb(c, cb);
        vexa_set_prd_thread_handler(c, this);
    }

    void clear()
    {
        std::lock_guard<std::mutex> g(lock);
        codes.clear();
        cancels.clear();
        threads.clear();
        times.clear();
        restart.clear();
        omp_threads.clear();
    }

    // Waits for the job's last callback and for the context to be free.
    bool wait_end(int last_code, int seconds = 600)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            {
                std::lock_guard<std::mutex> g(lock);
                if (!codes.empty() && codes.back() == last_code && vexa_thread_finish(ctx) == 0) return true;
            }
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

// The flow row of a product: {count, isfinish}, or {-1, -1} without a row.
inline std::vector<int64_t> flow_row(varelto::test::Project &pr, const std::string &table)
{
    auto db = pr.project_db();
    const std::string cols = table == "dom_flow" ? "northo,nmosaic,isfinish" : "ntile,isfinish";
    SqliteStmt q(db.get(), "select " + cols + " from " + table + ";");
    if (!q.ok() || !q.next()) return {};
    std::vector<int64_t> row;
    for (int k = 0; k < (table == "dom_flow" ? 3 : 2); ++k) row.push_back(q.column_int64(k));
    return row;
}

// Leaves only these photos oriented: the others take no part in the
// orthophoto, which keeps its tests short.
inline void keep_photos(vexa_t *ctx, std::initializer_list<int> ids)
{
    for (int i = 0; i < ctx->npht; ++i)
        if (std::find(ids.begin(), ids.end(), ctx->pht[i].id) == ids.end()) ctx->pht[i].scale = 0;
}

// Every stage at a cell of 1 m (one DSM tile, an ortho of a few hundred
// pixels a side), gridding the dense points by inverse distance.
inline prd_job_t small_truth_job(dsm_t *dsm, dsm_t *dem, dom_t *dom)
{
    prd_job_t job{};
    job.kind = 4;
    job.dsm_cell = 1.0;
    job.dsm_source = 1;
    job.grid_method = 1;
    job.search_radius = 3.0;
    job.fill_radius = 8.0;
    job.proj3 = 1;
    job.proj5 = 1;
    job.filter_cell = 4;
    job.filter_slope = 0.3;
    job.filter_max_distance = 3;
    job.filter_max_window = 16;
    job.dom_cell = 1.0;
    job.dom_source = 1;
    job.dom_gain = 1;
    job.interval = 1.0;
    job.dsm = dsm;
    job.dem = dem;
    job.dom = dom;
    return job;
}

// A project of the given layout with the callback attached and a request
// pointing at the fixture's product records; load_truth() fills it with
// block-small's truth project (six photos oriented) and a request for it.
template <int Edition>
class ProductJobFixture : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pr.ok);
        ctx = pr.ctx.get();
        notices.attach(ctx);
        job.dsm = &dsm;
        job.dem = &dem;
        job.dom = &dom;
        job.contour = &contour;
    }
    void TearDown() override
    {
        vexa_free_contour(&contour);
        vexa_free_dsm(&dsm);
        vexa_free_dsm(&dem);
        vexa_free_dom(&dom);
    }
    // False (the test skipped or failed) without the data set.
    bool load_truth()
    {
        const truth::Block *b = varelto::test::small_block();
        if (!b) return false;
        store_truth_points(ctx, b);
        keep_photos(ctx, {3, 4, 5, 10, 11, 12});
        job = small_truth_job(&dsm, &dem, &dom);
        job.contour = &contour;
        return !testing::Test::HasFatalFailure();
    }

    varelto::test::Project pr{Edition, 0};
    vexa_t *ctx = nullptr;
    Notices notices;
    prd_job_t job{};
    dsm_t dsm{}, dem{};
    dom_t dom{};
    contour_block_t contour{};
};

}  // namespace varelto::dem::test
