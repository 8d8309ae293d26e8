// The DSM + orthophoto job on processing nodes next to the same job on this
// machine, run by hand (scripts/bench_products_peer.sh), never in CI.
//
// BM_DistributedProducts/<nodes>/<cell in cm>: block-small's truth project
// (true poses, every photo, the surface sample as dense points), the DSM
// (inverse distance) and the orthophoto over it, both at the given cell,
// gains on; one process, in this order:
//   - local: the single-file project, kind 4 on a job thread, with as many
//     OpenMP threads as this process has processors;
//   - nodes: the folder-layout project, kind 4 through a master on
//     127.0.0.1 with <nodes> stand-in nodes in this process, each running the
//     products library's code for one unit on a context of its own with
//     VARELTO_BENCH_NODE_THREADS (1) OpenMP threads.
// Each figure is the wall time from the start to the job's last callback;
// the project's set-up is not timed. The nodes grid without hole filling
// (the local job fills holes). Both jobs must finish with their flows
// marked, else the run is an error. The cluster keeps the program's timing
// except the time after which a silent node is given up (10 minutes: a
// stand-in node answers no ping while it works on a unit).
#include <benchmark/benchmark.h>

#include <omp.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/testing/project_fixture.h"
#include "dem.h"
#include "densestore/testing/densestore_fixture.h"
#include "runtime/cluster/cluster_settings.h"
#include "testing/product_job_fixture.h"
#include "testing/product_node.h"
#include "testing/truth_dense_points.h"

namespace varelto::dem {
namespace {

using Clock = std::chrono::steady_clock;
using varelto::test::StandinNode;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

int processors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

int node_threads()
{
    const char *env = std::getenv("VARELTO_BENCH_NODE_THREADS");
    return env && std::atoi(env) > 0 ? std::atoi(env) : 1;
}

// block-small's truth project in the given layout with a DSM + orthophoto
// request at `cell` metres.
struct TruthJob {
    TruthJob(int edition, double cell) : pr(edition, 0)
    {
        ctx = pr.ctx.get();
        notices.attach(ctx);
        const truth::Block *b = varelto::test::small_block();
        if (!pr.ok || !b) return;
        {
            varelto::test::QuietStdout quiet;
            test::store_truth_points(ctx, b);
        }
        job = test::small_truth_job(&dsm, &dem, &dom);
        job.kind = 4;
        job.do_dsm = job.do_dom = 1;
        job.dsm_cell = job.dom_cell = cell;
        job.dom_source = 0;
        ok = edition != 2 || (vexa_export(ctx, pr.path.c_str()) == 1 && vexa_export_wpt(ctx) == 1);
    }
    ~TruthJob()
    {
        vexa_free_dsm(&dsm);
        vexa_free_dsm(&dem);
        vexa_free_dom(&dom);
    }

    // Runs the job; its wall seconds, or a negative number when it did not
    // start, end, or finish its flows.
    double run(const char *host)
    {
        notices.clear();
        const Clock::time_point t0 = Clock::now();
        if (vexa_start_prd_thread(ctx, &job, host) != 1) return -1;
        if (!notices.wait_end(4, 3600)) return -2;
        const double s = seconds(t0, notices.times.back());
        if (notices.cancels.back() != 0) return -3;
        const int tiles = dsm.nx * dsm.ny, mosaic = dom.nx * dom.ny;
        if (test::flow_row(pr, "dsm_flow") != std::vector<int64_t>{tiles, 1} ||
            test::flow_row(pr, "dom_flow") != std::vector<int64_t>{dom.nsdom, mosaic, 1})
            return -4;
        // The local job's DSM stage ends with the first callback (code 0).
        if (notices.codes.size() == 3) dsm_s = seconds(t0, notices.times.front());
        return s;
    }

    varelto::test::Project pr;
    vexa_t *ctx = nullptr;
    test::Notices notices;
    prd_job_t job{};
    dsm_t dsm{}, dem{};
    dom_t dom{};
    double dsm_s = 0;
    bool ok = false;
};

// Seconds of node work per task code.
class TaskTimes {
public:
    void add(int code, double s)
    {
        std::lock_guard<std::mutex> g(lock_);
        sums_[code] += s;
    }
    std::map<int, double> sums() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return sums_;
    }

private:
    mutable std::mutex lock_;
    std::map<int, double> sums_;
};

void BM_DistributedProducts(benchmark::State &state)
{
    const int nodes = static_cast<int>(state.range(0));
    const double cell = state.range(1) / 100.0;
    if (!varelto::test::small_block()) {
        state.SkipWithError("shared data set 'block-small' is absent (VARELTO_SHARED_DATA)");
        return;
    }
    cluster::Timing timing;
    timing.give_up_ms = 600000;
    cluster::set_timing(timing);
    const int threads = node_threads();
    for (auto _ : state) {
        double local_s = 0, local_dsm_s = 0;
        int tiles = 0, mosaic = 0, orthos = 0;
        {
            TruthJob local(1, cell);
            if (!local.ok) {
                state.SkipWithError("local project not set up");
                break;
            }
            varelto::test::QuietStdout quiet;
            local_s = local.run(nullptr);
            local_dsm_s = local.dsm_s;
        }
        char failed[400];
        if (local_s < 0) {
            std::snprintf(failed, sizeof failed, "local job failed (%.0f)", local_s);
            state.SkipWithError(failed);
            break;
        }
        TruthJob remote(2, cell);
        const int port = StandinNode::free_port_block(8);
        if (!remote.ok || !port) {
            state.SkipWithError("folder-layout project or master port not set up");
            break;
        }
        const std::string host = "127.0.0.1:" + std::to_string(port);
        auto work = std::make_unique<test::ProductNodeWork>();
        work->params = remote.job;
        TaskTimes times;
        std::vector<std::unique_ptr<StandinNode>> standins;
        for (int i = 0; i < nodes; ++i)
            standins.push_back(std::make_unique<StandinNode>(
                "n" + std::to_string(i), "tcp://" + host, StandinNode::Behaviour{},
                [w = work.get(), threads, &times](const varelto::test::NodeTask &t) {
                    omp_set_num_threads(threads);
                    const Clock::time_point t0 = Clock::now();
                    (*w)(t);
                    times.add(t.type, seconds(t0, Clock::now()));
                }));
        double nodes_s = 0;
        {
            varelto::test::QuietStdout quiet;
            nodes_s = remote.run(host.c_str());
        }
        standins.clear();
        if (nodes_s < 0) {
            std::snprintf(failed, sizeof failed, "distributed job failed (%.0f): %s", nodes_s, remote.ctx->prog.msg);
            state.SkipWithError(failed);
            break;
        }
        tiles = remote.dsm.nx * remote.dsm.ny;
        mosaic = remote.dom.nx * remote.dom.ny;
        orthos = remote.dom.nsdom;
        state.SetIterationTime(nodes_s);
        state.counters["local_s"] = local_s;
        state.counters["local_dsm_s"] = local_dsm_s;
        state.counters["nodes_s"] = nodes_s;
        state.counters["speedup"] = local_s / nodes_s;
        state.counters["dsm_tiles"] = tiles;
        state.counters["dom_tiles"] = mosaic;
        state.counters["orthos"] = orthos;
        state.counters["cpus"] = processors();
        // The nodes' seconds per kind of task, summed over its tasks, and
        // the share of the nodes' wall time spent on tasks.
        double busy = 0;
        for (const auto &[code, sum] : times.sums()) {
            state.counters["work" + std::to_string(code) + "_s"] = sum;
            busy += sum;
        }
        state.counters["node_busy"] = busy / (nodes * nodes_s);
        varelto::test::put_load(state);
    }
    cluster::set_timing(cluster::Timing{});
}
BENCHMARK(BM_DistributedProducts)
    ->ArgsProduct({{1, 2, 4}, {5, 10}})  // nodes, cell in cm
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace varelto::dem
