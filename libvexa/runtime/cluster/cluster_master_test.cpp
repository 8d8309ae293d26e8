// The cluster master against stand-in nodes on loopback: discovery and
// channel ports, task hand-out and results, the encrypted data key, nodes
// that fall silent or answer for the wrong task, the allow-list, failed
// sends, and cancelling a wait. Time limits are shortened for the tests.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "runtime/testing/cluster_node_standin.h"
#include "cluster_settings.h"
#include "core/testing/store_fixture.h"
#include "test_support.h"
#include "vexa/store.h"
#include "vexa/runtime.h"

namespace varelto::test {
namespace {

using cluster::Timing;

// Short time limits for the duration of a test.
class FastMasterTiming {
public:
    FastMasterTiming()
    {
        Timing t;
        t.cycle_ms = 20;
        t.socket_timeout_ms = 300;
        t.ping_ms = 400;
        t.give_up_ms = 1500;
        t.survey_every = 10;
        cluster::set_timing(t);
    }
    ~FastMasterTiming() { cluster::set_timing(Timing{}); }
};

// The standard error stream goes to a file for one scope, so that a test can
// wait for a line the master writes instead of guessing how long it takes.
class StderrLog {
public:
    explicit StderrLog(std::string path) : path_(std::move(path))
    {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrLog() { restore(); }
    StderrLog(const StderrLog &) = delete;
    StderrLog &operator=(const StderrLog &) = delete;
    std::string text() const
    {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool wait_for(const std::string &line, int ms) const
    {
        return StandinNode::wait_for([&] { return text().find(line) != std::string::npos; }, ms);
    }
    // Gives the stream back; the text written so far.
    std::string restore()
    {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
        return text();
    }

private:
    std::string path_;
    int saved_ = -1;
};

// A master on a free loopback port, built as the job starter builds it.
struct Master {
    explicit Master(vexa_t *ctx)
    {
        for (int attempt = 0; attempt < 20 && (!svr || !svr->running); ++attempt) {
            if (svr) {
                mutex_destroy(&svr->lock);
                std::free(svr);
            }
            svr = static_cast<svr_t *>(std::calloc(1, sizeof(svr_t)));
            mutex_init(&svr->lock, nullptr);
            port = StandinNode::free_port_block(8);
            std::snprintf(svr->url, sizeof svr->url, "tcp://127.0.0.1:%d", port);
            svr->ctx = ctx;
            svr_init(svr);
        }
    }
    ~Master()
    {
        if (svr && svr->running) svr_release(svr);
    }
    void push(int type, int first, int count)
    {
        svr_task_t t{};
        t.type = type;
        t.first = first;
        t.count = count;
        taskqueue_push(&svr->queue, &t);
    }
    int queued()
    {
        mutex_lock(&svr->queue.lock);
        const int n = svr->queue.count;
        mutex_unlock(&svr->queue.lock);
        return n;
    }
    std::string url() const { return svr->url; }
    svr_t *svr = nullptr;
    int port = 0;
};

struct ClusterTest : testing::Test {
    ClusterTest()
    {
        std::snprintf(ctx->path, sizeof ctx->path, "%s", (dir.path() / "projekt ä.qva").c_str());
        ctx->edition = 2;
        for (int i = 0; i < 128; ++i) ctx->data_key[i] = static_cast<char>(i * 7 + 3);
    }
    ScratchDir dir;
    FastMasterTiming timing;
    Context ctx;
};

std::vector<std::pair<int, int>> items(const std::vector<NodeTask> &tasks)
{
    std::vector<std::pair<int, int>> v;
    for (const auto &t : tasks) v.emplace_back(t.type, t.first);
    return v;
}

TEST_F(ClusterTest, DiscoveryPortsTasksResultsAndTheDataKey)
{
    Master m(ctx.get());
    ASSERT_EQ(m.svr->running, 1);
    StandinNode::Behaviour retry;
    retry.status0_once = true;  // its first result says "not done": the task is handed out again
    StandinNode a("node-a", m.url(), retry);
    ASSERT_TRUE(StandinNode::wait_for([&] { return a.connected(); }, 30000));
    StandinNode::Behaviour type0;
    type0.type = 0;
    StandinNode b("node-b", m.url(), type0);
    ASSERT_TRUE(StandinNode::wait_for([&] { return b.connected(); }, 30000));
    EXPECT_EQ(a.channel(), "tcp://127.0.0.1:" + std::to_string(m.port + 1));
    EXPECT_EQ(b.channel(), "tcp://127.0.0.1:" + std::to_string(m.port + 2));

    for (int i = 0; i < 4; ++i) m.push(1, 16 * i, 16);
    for (int i = 0; i < 4; ++i) m.push(9, i, 1);
    m.push(3, 7, 0);
    svr_wait(m.svr, "Working...");
    EXPECT_EQ(m.queued(), 0);
    // A node records a task only after the master's acknowledgement, which may
    // reach it just after the wait ended.
    StandinNode::wait_for([&] { return a.done().size() + b.done().size() >= 9; }, 5000);

    std::multiset<std::pair<int, int>> all;
    for (const auto &t : a.done()) all.insert({t.type, t.first});
    for (const auto &t : b.done()) all.insert({t.type, t.first});
    const std::multiset<std::pair<int, int>> expected = {{1, 0}, {1, 16}, {1, 32}, {1, 48}, {9, 0},
                                                         {9, 1}, {9, 2},  {9, 3},  {3, 7}};
    EXPECT_EQ(all, expected);
    // A type-0 node never gets feature, matching or depth tasks.
    for (const auto &t : b.done()) EXPECT_EQ(t.type, 9);
    for (const auto &t : a.done()) {
        EXPECT_EQ(t.path, ctx->path);
        EXPECT_EQ(t.key, std::string(ctx->data_key, 128));
        EXPECT_EQ(t.timeout, 0u);
    }
    vexa_prog_t prog{};
    vexa_get_prog(ctx.get(), &prog);
    EXPECT_EQ(prog.total, 0);  // the phase has ended
}

TEST_F(ClusterTest, ASilentNodeLosesItsTaskToTheOtherNode)
{
    Master m(ctx.get());
    ASSERT_EQ(m.svr->running, 1);
    StandinNode::Behaviour silent;
    silent.silent_after_accept = true;
    StandinNode s("silent", m.url(), silent);
    ASSERT_TRUE(StandinNode::wait_for([&] { return s.connected(); }, 30000));
    StandinNode good("good", m.url());
    m.push(4, 0, 0);
    testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    svr_wait(m.svr, nullptr);
    const auto waited = std::chrono::steady_clock::now() - t0;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(s.accepted_any());
    StandinNode::wait_for([&] { return !good.done().empty(); }, 5000);  // acknowledged
    EXPECT_TRUE(s.done().empty());
    ASSERT_EQ(good.done().size(), 1u);
    EXPECT_EQ(good.done()[0].type, 4);
    EXPECT_GE(waited, std::chrono::milliseconds(1500));
    EXPECT_NE(err.find("CLUSTER_NODE_LOST name=silent reason=silent"), std::string::npos) << err;
}

TEST_F(ClusterTest, AResultForAnotherTaskGivesTheNodeUp)
{
    Master m(ctx.get());
    ASSERT_EQ(m.svr->running, 1);
    StandinNode::Behaviour wrong;
    wrong.wrong_numbers_once = true;
    StandinNode w("wrong", m.url(), wrong);
    ASSERT_TRUE(StandinNode::wait_for([&] { return w.connected(); }, 30000));
    StandinNode good("good", m.url());
    m.push(7, 5, 1);
    testing::internal::CaptureStderr();
    svr_wait(m.svr, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("CLUSTER_NODE_LOST name=wrong reason=invalid_result"), std::string::npos) << err;
    StandinNode::wait_for([&] { return w.done().size() + good.done().size() >= 1; }, 5000);  // acknowledged
    auto done = w.done();
    const auto more = good.done();
    done.insert(done.end(), more.begin(), more.end());
    ASSERT_EQ(done.size(), 1u);  // done once, after the failure
    EXPECT_EQ(items(done)[0], std::make_pair(7, 5));
}

// A result that comes again after its task was settled (here while the node
// works on its next task) is acknowledged and changes nothing: the node keeps
// its task and no task is done twice.
TEST_F(ClusterTest, ARepeatedResultNeitherDropsTheNodeNorCountsTwice)
{
    Master m(ctx.get());
    ASSERT_EQ(m.svr->running, 1);
    StandinNode::Behaviour stale;
    stale.stale_result_once = true;
    StandinNode n("repeater", m.url(), stale);
    ASSERT_TRUE(StandinNode::wait_for([&] { return n.connected(); }, 30000));
    m.push(9, 0, 1);
    m.push(9, 1, 1);
    m.push(9, 2, 1);
    testing::internal::CaptureStderr();
    svr_wait(m.svr, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(m.queued(), 0);
    StandinNode::wait_for([&] { return n.done().size() >= 3; }, 5000);  // acknowledged
    EXPECT_EQ(items(n.done()), (std::vector<std::pair<int, int>>{{9, 0}, {9, 1}, {9, 2}}));
    EXPECT_EQ(err.find("CLUSTER_NODE_LOST"), std::string::npos) << err;
    EXPECT_NE(err.find("CLUSTER_LATE_RESULT name=repeater task=9_0_1"), std::string::npos) << err;
}

TEST_F(ClusterTest, NodesOffTheAllowListAreRefused)
{
    ASSERT_EQ(vexa_set_cluster_allow_list("192.0.2.1"), 1);
    Master m(ctx.get());
    ASSERT_EQ(m.svr->running, 1);
    StderrLog log(dir.file("stderr.txt"));
    {
        StandinNode n("stranger", m.url());
        EXPECT_TRUE(log.wait_for("CLUSTER_NODE_REFUSED host=127.0.0.1 reason=not_on_allow_list", 30000));
        // The node keeps trying for a while and is never given a channel.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_FALSE(n.connected());
    }
    const std::string err = log.restore();
    ASSERT_EQ(vexa_set_cluster_allow_list(nullptr), 1);
    EXPECT_NE(err.find("CLUSTER_NODE_REFUSED host=127.0.0.1 reason=not_on_allow_list"), std::string::npos) << err;
    EXPECT_EQ(m.svr->nworker, 0);
    // A name that cannot be resolved leaves the setting as it was.
    EXPECT_EQ(vexa_set_cluster_allow_list("no-such-host.invalid"), 0);
    EXPECT_EQ(vexa_set_cluster_node_cap(0), 0);
    EXPECT_EQ(vexa_set_cluster_cipher("too short", nullptr), 0);
}

TEST_F(ClusterTest, NodesBeyondTheCapAreRefused)
{
    ASSERT_EQ(vexa_set_cluster_node_cap(1), 1);
    Master m(ctx.get());
    StderrLog log(dir.file("stderr.txt"));
    bool second_connected = true, first_connected = false;
    int workers = -1;
    {
        StandinNode a("node-a", m.url());
        first_connected = StandinNode::wait_for([&] { return a.connected(); }, 30000);
        StandinNode b("node-b", m.url());
        EXPECT_TRUE(log.wait_for("reason=node_cap", 30000));
        // More surveys come and go; the refusal is not repeated.
        const int seen = b.surveys_answered();
        StandinNode::wait_for([&] { return b.surveys_answered() >= seen + 3; }, 30000);
        second_connected = b.connected();
        workers = m.svr->nworker;
    }
    const std::string err = log.restore();
    ASSERT_EQ(vexa_set_cluster_node_cap(64), 1);  // the default
    ASSERT_EQ(m.svr->running, 1);
    EXPECT_TRUE(first_connected);
    EXPECT_FALSE(second_connected);
    EXPECT_EQ(workers, 1);
    EXPECT_NE(err.find("CLUSTER_NODE_REFUSED name=node-b host=127.0.0.1 reason=node_cap"), std::string::npos) << err;
    // Said once, not at every survey.
    EXPECT_EQ(err.find("reason=node_cap", err.find("reason=node_cap") + 1), std::string::npos) << err;
}

// When the task message cannot be sent, partial outputs of the task are
// removed: the fusion file of a fusion task, but never the fused points
// behind a dense LOD task.
TEST_F(ClusterTest, FailedSendsCleanUpFusionButKeepDensePointsOfLod)
{
    Master m(ctx.get());
    ASSERT_EQ(m.svr->running, 1);
    char dense[VEXA_DAT_PATH_MAX];
    vexa_get_dat_path(ctx.get(), VEXA_DAT_DENSE, dense);
    std::filesystem::create_directories(dense);
    const std::string tile1 = std::string(dense) + "1.qvb", tile2 = std::string(dense) + "2.qvb";
    for (const std::string &f : {tile1, tile1 + "-journal", tile2}) std::ofstream(f) << "x";

    StandinNode::Behaviour drop;
    drop.drop_channel = true;
    StandinNode n("dropper", m.url(), drop);
    ASSERT_TRUE(StandinNode::wait_for([&] { return n.connected(); }, 30000));
    m.push(7, 0, 1);  // fusion of tile 1
    m.push(8, 1, 1);  // LOD of tile 2
    vexa_t *c = ctx.get();
    c->thread = reinterpret_cast<thread_t *>(&m);  // a job runs: cancel has an effect
    std::thread waiter([&] { svr_wait(m.svr, nullptr); });
    const bool cleaned = StandinNode::wait_for([&] { return !file_exists(tile1.c_str()); }, 5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // both tasks tried
    vexa_cancel_prog(c);
    waiter.join();
    c->thread = nullptr;
    EXPECT_TRUE(cleaned);
    EXPECT_FALSE(file_exists((tile1 + "-journal").c_str()));
    EXPECT_TRUE(file_exists(tile2.c_str()));
    EXPECT_EQ(m.queued(), 2);  // nothing was done; the tasks stay until the master is freed
}

TEST_F(ClusterTest, WaitReturnsAtOnceWhenEmptyAndWithinACycleOnCancel)
{
    Master m(ctx.get());
    ASSERT_EQ(m.svr->running, 1);
    svr_wait(m.svr, "nothing");
    vexa_prog_t prog{};
    vexa_get_prog(ctx.get(), &prog);
    EXPECT_EQ(prog.total, 0);
    EXPECT_STRNE(prog.msg, "nothing");  // no phase began

    for (int i = 0; i < 5; ++i) m.push(4, i, 0);
    vexa_t *c = ctx.get();
    c->thread = reinterpret_cast<thread_t *>(&m);
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        svr_wait(m.svr, "five");
        returned = true;
    });
    ASSERT_TRUE(StandinNode::wait_for([&] {
        vexa_get_prog(c, &prog);
        return prog.total == 5;
    }, 2000));
    const auto t0 = std::chrono::steady_clock::now();
    vexa_cancel_prog(c);
    ASSERT_TRUE(StandinNode::wait_for([&] { return returned.load(); }, 5000));
    // One 20 ms cycle; the bound leaves room for a loaded sanitizer build.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    waiter.join();
    c->thread = nullptr;
    EXPECT_EQ(m.queued(), 5);
}

// The program runs with the protocol's own limits; only tests shorten them.
TEST(ClusterTiming, DefaultsAreTheProtocolLimits)
{
    const Timing t;
    EXPECT_EQ(t.cycle_ms, 100);
    EXPECT_EQ(t.socket_timeout_ms, 1000);
    EXPECT_EQ(t.ping_ms, 5000);
    EXPECT_EQ(t.give_up_ms, 20000);
    EXPECT_EQ(t.survey_every, 10);
}

TEST(TaskQueue, KeepsOrderAndIgnoresForeignTasks)
{
    taskqueue_t q;
    taskqueue_init(&q);
    for (int i = 0; i < 3; ++i) {
        svr_task_t t{};
        t.type = 1;
        t.first = i;
        t.worker = reinterpret_cast<svr_worker_t *>(&q);  // not copied
        taskqueue_push(&q, &t);
    }
    ASSERT_EQ(q.count, 3);
    EXPECT_EQ(q.head->first, 0);
    EXPECT_EQ(q.tail->first, 2);
    EXPECT_EQ(q.head->worker, nullptr);
    svr_task_t foreign{};
    taskqueue_pop(&q, &foreign);
    EXPECT_EQ(q.count, 3);
    taskqueue_pop(&q, q.head->next);
    ASSERT_EQ(q.count, 2);
    EXPECT_EQ(q.head->next, q.tail);
    EXPECT_EQ(q.tail->prev, q.head);
    EXPECT_EQ(q.tail->first, 2);
    taskqueue_free(&q);
}

}  // namespace
}  // namespace varelto::test
