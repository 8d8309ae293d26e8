// Distributed jobs of a folder-layout project with stand-in nodes on
// loopback: the nodes write per-item files as real nodes do, and the drivers
// must leave the project rows equal to what the nodes wrote. Also the
// starter's refusals, the notices and the busy marker, and cancelling.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <tuple>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster_node_standin.h"
#include "cluster_settings.h"
#include "cluster_stages.h"
#include "core/match_file.h"
#include "core/project_fixture.h"
#include "vexa.h"

namespace varelto::test {
namespace {

class FastTiming {
public:
    FastTiming()
    {
        // Starting from the defaults keeps survey_every at 10, so with the 20 ms cycle a discovery
        // survey comes about every 200 ms instead of every second.
        cluster::Timing t;
        t.cycle_ms = 20;
        t.socket_timeout_ms = 300;
        t.ping_ms = 400;
        // The protocol's own limit: a stand-in's work (opening the project,
        // writing its files) under a loaded sanitizer build must never pass
        // for a lost node. No test here waits for a node to be given up.
        t.give_up_ms = 20000;
        cluster::set_timing(t);
    }
    // The timings belong to the process, not to a context, so the defaults must return or later
    // tests in the same binary would run with the short ones.
    ~FastTiming() { cluster::set_timing(cluster::Timing{}); }
};

// Log of the job notices. The callback may run on a job's thread while the test looks on, hence
// the lock. Tests index the list directly after run() has returned.
struct Notices {
    std::mutex lock;
    struct Entry {
        int32_t type, cancel;
        bool idle;
    };
    std::vector<Entry> list;
    vexa_t *ctx = nullptr;
    // Installed as the thread callback, with the Notices object as its handler. It asks
    // vexa_thread_finish during the callback itself, so idle tells whether the context already
    // counted as free when the notice arrived; asking later could not show that order. ctx must be
    // set before the callback is installed.
    static int32_t record(vexa_prog_t *prog, void *handler)
    {
        auto *self = static_cast<Notices *>(handler);
        std::lock_guard<std::mutex> g(self->lock);
        self->list.push_back({prog->type, prog->cancel, vexa_thread_finish(self->ctx) == 0});
        return 0;
    }
    // Returns a copy made under the lock, so the caller can compare it while further notices
    // arrive.
    std::vector<int32_t> types()
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<int32_t> t;
        for (const auto &e : list) t.push_back(e.type);
        return t;
    }
};

// What a node opens: the project named in the task, with the decrypted key.
struct NodeProject {
    // Path and key come from the task alone, so a node can work only if the master sent them
    // correctly. Photos and pairs are loaded because tasks name them by position; tiles are not
    // loaded, which is why the tile tasks in node_work derive the file number from the position.
    explicit NodeProject(const NodeTask &t)
    {
        c->edition = 2;
        std::snprintf(c->path, sizeof c->path, "%s", t.path.c_str());
        std::memcpy(c->data_key, t.key.data(), 128);
        vexa_import_photo(c.get());
        vexa_import_pair(c.get());
    }
    // The item is the number in the file name: a photo's id or a tile's id, not its position in
    // the project's arrays.
    SqliteDb file(int kind, int item)
    {
        SqliteDb db;
        open_data_file(db, c.get(), item_file_path(c.get(), kind, std::to_string(item)).c_str(), true);
        return db;
    }
    Context c;
};

// The three functions below give each item a recognisable value, so a result stored in the wrong
// row shows up. Photo id 3 has 1003 features, and photo id 2 has its centre at 520.
int features_of(int id) { return 1000 + id; }
// Keyed by the position in the pair list, not by photo ids: position 0 gives 5 matches, position 6
// gives 11 and position 7 gives 5 again. At least five matches means no pair comes back empty.
int matches_of(int pos) { return 5 + pos % 7; }
double centre_of(int id) { return 500.0 + 10.0 * id; }
constexpr int kOrientedPoints = 6;

// What an orientation node stores: every photo oriented, and tie points seen
// in the first two photos.
void orient(vexa_t *c)
{
    // The values depend on the id or are constants that the test checks exactly, with no
    // tolerance. 0.25 is exact in binary, and so are the whole-number centres.
    for (int i = 0; i < c->npht; ++i) {
        c->pht[i].ori.xs = centre_of(c->pht[i].id);
        c->pht[i].ori.kapa = 0.25;
        c->pht[i].scale = 1;
    }
    vexa_export_photo(c);
    for (int k = 0; k < kOrientedPoints; ++k) {
        wpt_t w{};
        w.type = 5;
        // The insert returns an id, and the point is looked up again by that id for each
        // observation instead of a pointer being held across calls.
        const int id = vexa_insert_wpt(c, &w);
        for (int i = 0; i < 2; ++i) {
            xpt_t x{};
            x.iphoto = c->pht[i].id;
            x.id = k;
            vexa_add_xpt2wpt(vexa_get_wpt(c, id), &x);
        }
    }
    vexa_export_wpt(c);
}

// The work of a node for every task type the tests use.
void node_work(const NodeTask &t)
{
    // A fresh project is opened for each task, so a task sees what is stored at that moment and
    // nothing left over from an earlier one.
    NodeProject np(t);
    vexa_t *c = np.c.get();
    switch (t.type) {
    case 1:
        // A task covers the positions first to first + count - 1; the second bound stops at the
        // last photo if a block reaches past the end. The file is named by the photo's id, taken
        // from the position.
        for (int i = t.first; i < t.first + t.count && i < c->npht; ++i) {
            const int id = c->pht[i].id;
            const std::string s = std::to_string(id);
            np.file(VEXA_DAT_FEAT, id)
                .exec(("create table num_" + s + "(nfeat); insert into num_" + s + " values(" +
                       std::to_string(features_of(id)) + ");")
                          .c_str());
        }
        break;
    case 3: {
        // The position refers to the pair list as this node loaded it from the project, so master
        // and node agree only when the stored order equals the master's order in memory.
        const pair_t &p = c->pair[t.first];
        std::vector<match_t> m(static_cast<size_t>(matches_of(t.first)));
        for (size_t k = 0; k < m.size(); ++k) {
            m[k].left = static_cast<int32_t>(k);
            m[k].right = static_cast<int32_t>(k + 1);
            m[k].u1 = m[k].v1 = m[k].u2 = m[k].v2 = static_cast<double>(k);
        }
        double F[9], H[9];
        // Both matrices are filled from the pair's position. The ninth element is first + 8 * 0.5,
        // so pair 3 stores 7.0 there, the value the matching test looks for in column f9.
        for (int k = 0; k < 9; ++k) F[k] = H[k] = t.first + k * 0.5;
        vexa_export_match_pair(c, p.left, p.right, static_cast<int>(m.size()), m.data(), F, H);
        break;
    }
    case 6: np.file(VEXA_DAT_DEPTH, c->pht[t.first].id).exec("create table depth(x);"); break;
    case 18: np.file(VEXA_DAT_FDEPTH, c->pht[t.first].id).exec("create table fdepth(x);"); break;
    // Tile tasks carry a position from 0, while tile files are named by ids from 1. Types 7 and 8
    // write different tables into the same dense file, so a tile can hold base points without
    // levels.
    case 7: np.file(VEXA_DAT_DENSE, t.first + 1).exec("create table dense_point(x);"); break;
    case 8: np.file(VEXA_DAT_DENSE, t.first + 1).exec("create table lod(x);"); break;
    case 9: np.file(VEXA_DAT_TIN, t.first + 1).exec("create table tin(x);"); break;
    case 10: np.file(VEXA_DAT_TEX, t.first + 1).exec("create table tex(x);"); break;
    case 4: orient(c); break;
    default: break;
    }
}

// Stored-state test behind the fake stages. A missing file, a file that fails to open and a file
// without the table all count as not generated. The existence check comes first so that asking
// about an item does not depend on opening a file that is not there.
bool has_table(vexa_t *ctx, int kind, int item, const char *table)
{
    const std::string path = item_file_path(ctx, kind, std::to_string(item));
    if (!file_exists(path.c_str())) return false;
    SqliteDb db;
    if (!open_data_file(db, ctx, path.c_str(), false)) return false;
    return query_int(db.get(), std::string("select count(*) from sqlite_master where name='") + table + "';", 0) > 0;
}

// The dense store and the tie-point merging, faked over the nodes' files.
struct FakeStages {
    // Shared by all instances and not reset by the constructor, so a test that checks the count
    // must set it to zero first. It is atomic because a driver may call the stage from a thread
    // other than the test's.
    static inline std::atomic<int> update_cluster_calls{0};
    static int32_t import_cluster(vexa_t *ctx)
    {
        // Repeated calls keep the existing array, which avoids a leak when a second job runs on
        // the same context. The fixture's destructor frees it.
        if (ctx->ncluster) return 1;
        ctx->cluster = static_cast<cluster_t *>(safe_calloc(3, sizeof(cluster_t)));
        // Three clusters, with the ids of the first three photos, limit the dense tests to three
        // views even though the project has 40 photos. Position i means the same photo in both
        // arrays, so node_work can look it up in pht.
        ctx->ncluster = 3;
        // Clusters are indexed like the photos in these tests.
        for (int i = 0; i < 3; ++i) ctx->cluster[i].id = ctx->pht[i].id;
        return 1;
    }
    static int32_t gen_cluster(vexa_t *) { return 0; }
    static int32_t update_cluster(vexa_t *)
    {
        ++update_cluster_calls;
        return 1;
    }
    static int32_t depth(vexa_t *ctx, int32_t id) { return has_table(ctx, VEXA_DAT_DEPTH, id, "depth"); }
    static int32_t fdepth(vexa_t *ctx, int32_t id) { return has_table(ctx, VEXA_DAT_FDEPTH, id, "fdepth"); }
    static int32_t dpt(vexa_t *ctx, int32_t t) { return has_table(ctx, VEXA_DAT_DENSE, t + 1, "dense_point"); }
    static int32_t lod(vexa_t *ctx, int32_t t) { return has_table(ctx, VEXA_DAT_DENSE, t + 1, "lod"); }
    static int32_t tin(vexa_t *ctx, int32_t t) { return has_table(ctx, VEXA_DAT_TIN, t + 1, "tin"); }
    static int32_t tex(vexa_t *ctx, int32_t t) { return has_table(ctx, VEXA_DAT_TEX, t + 1, "tex"); }
    static int32_t numx(vexa_t *, int32_t **, uint8_t *, pair_t *) { return 0; }
    // One tie point per match, seen in both photos.
    static int32_t merge(vexa_t *ctx, int32_t **, uint8_t *, pair_t *p, int32_t n, match_t *m)
    {
        // Because each match becomes its own tie point, the final number of points equals the sum
        // of the matches of all merged pairs, which the matching test relies on.
        for (int32_t k = 0; k < n; ++k) {
            wpt_t w{};
            w.type = 5;
            const int id = vexa_insert_wpt(ctx, &w);
            xpt_t a{}, b{};
            a.iphoto = p->left;
            a.id = m[k].left;
            b.iphoto = p->right;
            b.id = m[k].right;
            vexa_add_xpt2wpt(vexa_get_wpt(ctx, id), &a);
            vexa_add_xpt2wpt(vexa_get_wpt(ctx, id), &b);
        }
        return 1;
    }
    // The global setting keeps a pointer to this table, so the object must outlive the drivers
    // that use it. The destructor passes nullptr, which brings the engine's own table back.
    cluster::ClusterStages table{gen_cluster, import_cluster, update_cluster, depth, fdepth, dpt, lod, tin, tex, numx, merge};
    FakeStages() { cluster::set_cluster_stages(&table); }
    ~FakeStages() { cluster::set_cluster_stages(nullptr); }
};

struct ClusterDriverTest : testing::Test {
    // The tests' block and row expectations are built on the 40 photos created here.
    ClusterDriverTest() : pr(2, 40)
    {
        ctx = pr.ctx.get();
        notices.ctx = ctx;
        vexa_set_thread_cb(ctx, &Notices::record);
        vexa_set_thread_handler(ctx, &notices);
        port = StandinNode::free_port_block(8);
    }
    ~ClusterDriverTest() override
    {
        // A job that a failed test left running must end before its context goes.
        if (vexa_thread_finish(ctx)) {
            // The wait runs in the destructor's body, while the context, the notices and the stage
            // table still exist; members are destroyed only after the body ends.
            vexa_stop_thread(ctx);
            StandinNode::wait_for([&] { return vexa_thread_finish(ctx) == 0; }, 30000);
        }
        // This array came from the fake import_cluster, so it is released here with the matching
        // safe_free and the pointer and count are cleared before the project is torn down.
        if (ctx->cluster) {
            safe_free(ctx->cluster);
            ctx->cluster = nullptr;
            ctx->ncluster = 0;
        }
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    std::string url() const { return "tcp://" + host(); }
    // Starts a job (trying other ports when one is taken) and waits for its end.
    bool run(int32_t code, const vexa_batch_param_t *params = nullptr,
             int32_t (*start)(vexa_t *, int32_t, const vexa_batch_param_t *, const char *) = vexa_start_thread)
    {
        int attempt = 0;
        // host() is built anew on each attempt, so the raised port takes effect. After ten failed
        // starts the function gives up.
        while (start(ctx, code, params, host().c_str()) != 1) {
            if (++attempt == 10) return false;
            ++port;
        }
        return StandinNode::wait_for([&] { return vexa_thread_finish(ctx) == 0; }, 60000);
    }
    std::unique_ptr<StandinNode> node(const std::string &name, NodeBehaviour b = {})
    {
        return std::make_unique<StandinNode>(name, url(), b, node_work);
    }
    // Members are constructed in this order and destroyed in reverse: timings and stage table are
    // in place before the project opens, and they outlast the context and the notices.
    FastTiming timing;
    FakeStages stages;
    Project pr;
    vexa_t *ctx;
    Notices notices;
    int port;
};

TEST_F(ClusterDriverTest, StarterRefusesBadHostsAndCodes)
{
    ASSERT_TRUE(pr.ok);
    // 52 letters plus the six characters of ":30001" make 58, with a valid port, so the length is
    // what this entry tests.
    const std::string long_host = std::string(52, 'h') + ":30001";  // 58 characters
    const char *hosts[] = {"0.0.0.0:3000", "*:3000", "127.0.0.1:0", "127.0.0.1:65535", "127.0.0.1",
                           "127.0.0.1:30x", "127.0.0.1:", long_host.c_str(), nullptr};
    for (const char *h : hosts) {
        SCOPED_TRACE(h ? h : "(null)");
        // After each refusal the context must be as before: no master attached and not marked
        // busy. The next round starts from that same context.
        EXPECT_EQ(vexa_start_svrthread(ctx, 3, nullptr, h), 0);
        EXPECT_EQ(ctx->svr, nullptr);
        EXPECT_EQ(vexa_thread_finish(ctx), 0);
    }
    // Codes without a distributed driver, and a batch without stages, free
    // the master again.
    for (int32_t code : {5, 10, 9, 11, -1}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(vexa_start_svrthread(ctx, code, nullptr, host().c_str()), 0);
        EXPECT_EQ(ctx->svr, nullptr);
        EXPECT_EQ(vexa_thread_finish(ctx), 0);
    }
    // No job ran, so a refusal must show in the return value alone and not as a notice.
    EXPECT_TRUE(notices.types().empty());
}

TEST_F(ClusterDriverTest, FeaturesGoToEveryBlockWithAPhotoLackingThem)
{
    ASSERT_TRUE(pr.ok);
    for (int i = 0; i < 40; ++i) ctx->pht[i].nf = 100;
    // Photo 20 is the first without features, so blocks of 16 start there: 20 to 35, then 36 to
    // 39. The second block begins with a photo that has features and is still needed because of
    // photo 37.
    ctx->pht[20].nf = 0;
    ctx->pht[37].nf = 0;  // not the first photo of its block
    auto a = node("a"), b = node("b");
    ASSERT_TRUE(run(VEXA_JOB_FEATURES));

    // Which node took which block depends on timing, so the tasks of both are pooled and compared
    // without order.
    std::set<std::pair<int, int>> blocks;
    for (auto *n : {a.get(), b.get()})
        for (const auto &t : n->done()) blocks.insert({t.first, t.count});
    EXPECT_EQ(blocks, (std::set<std::pair<int, int>>{{20, 16}, {36, 4}}));
    auto db = pr.project_db();
    for (int i = 0; i < 40; ++i) {
        const int id = ctx->pht[i].id;
        // The nodes rewrite every photo of a block, so photos from 20 on get the new count even
        // where they had 100 before. Photos 0 to 19 must keep their 100.
        const int expected = i >= 20 ? features_of(id) : 100;
        EXPECT_EQ(ctx->pht[i].nf, expected) << i;
        EXPECT_EQ(query_int(db.get(), "select nf from photo where id=" + std::to_string(id) + ";"), expected) << i;
    }
    ASSERT_EQ(notices.types(), std::vector<int32_t>{2});
    // The notice must come after the busy marker is cleared, so that a handler receiving it
    // already finds the context free.
    EXPECT_TRUE(notices.list[0].idle);
    EXPECT_EQ(notices.list[0].cancel, 0);
    EXPECT_EQ(ctx->svr, nullptr);
}

TEST_F(ClusterDriverTest, MatchingIterationsLeaveThePairRowsTheNodesWrote)
{
    ASSERT_TRUE(pr.ok);
    // A chain of strong pairs and a second, weaker chain over every other
    // photo; the pair list is sorted by (left, right) as the project keeps it.
    std::vector<std::tuple<int, int, int>> pairs;
    // Eleven neighbouring pairs with ntest from 100 down to 90, and below them ten pairs two
    // photos apart with 50 down to 41: 21 pairs in all. The gap between the ranges decides which
    // chain is matched first.
    for (int i = 0; i + 1 < 12; ++i) pairs.emplace_back(ctx->pht[i].id, ctx->pht[i + 1].id, 100 - i);
    for (int i = 0; i + 2 < 12; ++i) pairs.emplace_back(ctx->pht[i].id, ctx->pht[i + 2].id, 50 - i);
    std::sort(pairs.begin(), pairs.end());
    for (const auto &[left, right, ntest] : pairs) {
        pr.ctx.add_pair(left, right);
        // ntest is set on the pair just appended, the last in the array. The export that follows
        // is needed because the nodes read the pair list from the project, not from this context.
        ctx->pair[ctx->npair - 1].ntest = ntest;
    }
    ASSERT_EQ(vexa_export_pair(ctx), 1);
    auto a = node("a"), b = node("b");
    ASSERT_TRUE(run(VEXA_JOB_MATCHING));

    // A multiset keeps duplicates, so the comparison fails if a pair is matched twice as well as
    // if one is left out.
    std::multiset<int> matched;
    for (auto *n : {a.get(), b.get()})
        for (const auto &t : n->done()) matched.insert(t.first);
    // First the strong chain joins all photos; then the weak chain, which
    // leaves two components, is matched whole; the third round finds nothing.
    std::multiset<int> all;
    for (int i = 0; i < ctx->npair; ++i) all.insert(i);
    EXPECT_EQ(matched, all);

    auto db = pr.project_db();
    int matches = 0;
    for (int i = 0; i < ctx->npair; ++i) {
        const pair_t &p = ctx->pair[i];
        matches += matches_of(i);
        EXPECT_EQ(p.nfeat, matches_of(i));
        EXPECT_EQ(query_int(db.get(), "select nfeat from photopair where left=" + std::to_string(p.left) +
                                          " and right=" + std::to_string(p.right) + ";"),
                  matches_of(i));
        EXPECT_EQ(query_double(db.get(), "select f9 from photopair where left=" + std::to_string(p.left) +
                                             " and right=" + std::to_string(p.right) + ";"),
                  i + 4.0);
    }
    // For the 21 pairs the sum is 21 * 5 plus three full rounds of 0 to 6, so 105 + 63 = 168 tie
    // points. The next check wants the array's capacity to equal that count.
    EXPECT_EQ(ctx->nwpt, matches);
    EXPECT_EQ(ctx->cap_wpt, ctx->nwpt);
    // A second context reads the tie points back, which shows that they were stored and not merely
    // kept in the master's memory. It needs the same path, edition and data key to open the
    // project.
    Context back;
    std::snprintf(back->path, sizeof back->path, "%s", ctx->path);
    back->edition = 2;
    std::memcpy(back->data_key, ctx->data_key, 128);
    ASSERT_EQ(vexa_import_wpt(back.get()), 1);
    EXPECT_EQ(back->nwpt, matches);
    ASSERT_EQ(notices.types(), std::vector<int32_t>{3});
    EXPECT_TRUE(notices.list[0].idle);
}

TEST_F(ClusterDriverTest, DenseRunsDepthFilteringFusionAndLodOnce)
{
    ASSERT_TRUE(pr.ok);
    ctx->ntile = 3;
    ctx->tile = static_cast<tile_t *>(safe_calloc(3, sizeof(tile_t)));
    for (int i = 0; i < 3; ++i) ctx->tile[i].id = i + 1;
    // Earlier tests may have raised the shared counter, so it starts from zero here for the exact
    // count below.
    FakeStages::update_cluster_calls = 0;
    auto a = node("a"), b = node("b");
    ASSERT_TRUE(run(VEXA_JOB_DENSE));

    std::multiset<std::pair<int, int>> tasks;
    for (auto *n : {a.get(), b.get()})
        for (const auto &t : n->done()) tasks.insert({t.type, t.first});
    std::multiset<std::pair<int, int>> expected;
    // Four task types over three items make twelve tasks, each expected exactly once. The multiset
    // ignores order, so this does not check the sequence of the stages.
    for (int type : {6, 18, 7, 8})
        for (int i = 0; i < 3; ++i) expected.insert({type, i});
    EXPECT_EQ(tasks, expected);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(FakeStages::lod(ctx, i));
    EXPECT_EQ(FakeStages::update_cluster_calls, 1);
    EXPECT_EQ(ctx->dpt_flow.isfinish, 1);
    auto db = pr.project_db();
    EXPECT_EQ(query_int(db.get(), "select isfinish from dpt_flow;"), 1);
    ASSERT_EQ(notices.types(), std::vector<int32_t>{6});
    EXPECT_TRUE(notices.list[0].idle);

    // Everything is stored now: a second run hands out nothing.
    ASSERT_TRUE(run(VEXA_JOB_DENSE));
    // The nodes' lists still hold the first run's twelve tasks, so an unchanged total means
    // nothing was handed out. The notice comes a second time even though there was no work.
    EXPECT_EQ(a->done().size() + b->done().size(), 12u);
    EXPECT_EQ(notices.types(), (std::vector<int32_t>{6, 6}));
}

// The dense stage with the store's own stored-state tests (only the clusters
// faked): views whose maps exist get no depth or filtering task, tiles whose
// points carry levels get no task, tiles with base points only the LOD task.
TEST_F(ClusterDriverTest, DenseSkipsWhatTheStoreHolds)
{
    ASSERT_TRUE(pr.ok);
    cluster::ClusterStages real = stages.table;
    const cluster::ClusterStages &engine = cluster::engine_cluster_stages();
    // Only the four stored-state tests are the engine's; cluster import and update stay faked, so
    // the test still works with three clusters.
    real.depth_generated = engine.depth_generated;
    real.fdepth_generated = engine.fdepth_generated;
    real.dpt_generated = engine.dpt_generated;
    real.lod_generated = engine.lod_generated;
    cluster::set_cluster_stages(&real);

    ctx->featcfg.level = 2;
    std::vector<float> depth(100 * 75, 2.f), normal(3 * 100 * 75, 0.f);
    // The map measures 100 by 75, which is the photo's 400 by 300 halved twice, in line with the
    // level of 2 set above. One map serves all three photos and both kinds of export.
    vexa_depth_blob_t map{100, 75, 1.f, 3.f, depth.data(), normal.data(), nullptr, nullptr};
    for (int i = 0; i < 3; ++i) {
        ctx->pht[i].width = 400;
        ctx->pht[i].height = 300;
        ASSERT_EQ(vexa_export_depth_blob(ctx, ctx->pht[i].id, &map), 1);
        ASSERT_EQ(vexa_export_fdepth_blob(ctx, ctx->pht[i].id, &map), 1);
    }
    ctx->ntile = 3;
    ctx->tile = static_cast<tile_t *>(safe_calloc(3, sizeof(tile_t)));
    // Each tile gets points from this level down to 0: tile 0 has levels 2, 1 and 0, tile 1 has
    // level 0 only, and tile 2 has levels 1 and 0.
    const int first_level[3] = {2, 0, 1};
    for (int i = 0; i < 3; ++i) {
        tile_t &t = ctx->tile[i];
        t.id = i + 1;
        t.ix = i;
        for (int level = first_level[i]; level >= 0; --level) {
            dpoint_t p{};
            p.level = level;
            ASSERT_EQ(vexa_insert_dpt(ctx, i, &p), 1);
        }
        ASSERT_EQ(vexa_export_dpt(ctx, i), 1);
        // The points are dropped from memory after the export, so the job has to judge the tiles
        // by what the store holds.
        vexa_free_dpt(ctx, i);
    }
    auto a = node("a"), b = node("b");
    ASSERT_TRUE(run(VEXA_JOB_DENSE));

    std::multiset<std::pair<int, int>> tasks;
    for (auto *n : {a.get(), b.get()})
        for (const auto &t : n->done()) tasks.insert({t.type, t.first});
    // Tile 1 is the one tile without levels above the base, so its LOD task is the only one left:
    // no depth, filtering or fusion tasks.
    EXPECT_EQ(tasks, (std::multiset<std::pair<int, int>>{{8, 1}}));
    ASSERT_EQ(notices.types(), std::vector<int32_t>{6});
    EXPECT_EQ(notices.list[0].cancel, 0);
    // The fixture's table goes back in before the local one goes out of scope, because the setting
    // keeps a pointer and not a copy.
    cluster::set_cluster_stages(&stages.table);
}

// The job starter keeps orientation local; the master's starter drives it
// on a node and reads back the orientations and tie points it stored.
TEST_F(ClusterDriverTest, OrientationReadsBackWhatTheNodeStored)
{
    ASSERT_TRUE(pr.ok);
    auto a = node("a"), b = node("b");
    ASSERT_TRUE(run(VEXA_JOB_ORIENTATION, nullptr, vexa_start_svrthread));
    ASSERT_TRUE(StandinNode::wait_for([&] { return a->done().size() + b->done().size() >= 1; }, 5000));

    auto tasks = a->done();
    const auto more = b->done();
    tasks.insert(tasks.end(), more.begin(), more.end());
    // Orientation covers the whole project in one task, so although two nodes are ready just one
    // of them gets it, with no range and a time limit of zero.
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].type, 4);
    EXPECT_EQ(tasks[0].first, 0);
    EXPECT_EQ(tasks[0].count, 0);
    EXPECT_EQ(tasks[0].timeout, 0u);

    // Reading the photos back must replace the rows in place; the count stays at 40 instead of
    // growing.
    ASSERT_EQ(ctx->npht, 40);
    for (int i = 0; i < ctx->npht; ++i) {
        EXPECT_EQ(ctx->pht[i].ori.xs, centre_of(ctx->pht[i].id)) << i;
        EXPECT_EQ(ctx->pht[i].ori.kapa, 0.25) << i;
        EXPECT_EQ(ctx->pht[i].scale, 1) << i;
    }
    ASSERT_EQ(ctx->nwpt, kOrientedPoints);
    for (int k = 0; k < ctx->nwpt; ++k) {
        EXPECT_NE(vexa_get_xpt(&ctx->wpt[k], ctx->pht[0].id), nullptr) << k;
        EXPECT_NE(vexa_get_xpt(&ctx->wpt[k], ctx->pht[1].id), nullptr) << k;
    }
    ASSERT_EQ(notices.types(), std::vector<int32_t>{4});
    EXPECT_TRUE(notices.list[0].idle);
    EXPECT_EQ(notices.list[0].cancel, 0);
    EXPECT_EQ(ctx->svr, nullptr);
}

TEST_F(ClusterDriverTest, TextureGoesToTilesWithoutItAndRecordsTheFlow)
{
    ASSERT_TRUE(pr.ok);
    ctx->ntile = 3;
    ctx->tile = static_cast<tile_t *>(safe_calloc(3, sizeof(tile_t)));
    for (int i = 0; i < 3; ++i) ctx->tile[i].id = i + 1;
    // Tile 2 (index 1) is textured already.
    SqliteDb textured;
    ASSERT_TRUE(open_data_file(textured, ctx, item_file_path(ctx, VEXA_DAT_TEX, "2").c_str(), true));
    ASSERT_TRUE(textured.exec("create table tex(x);"));
    // Assigning an empty handle closes the file before the job starts, so the test holds no
    // connection to it while drivers and nodes use it.
    textured = SqliteDb();
    ASSERT_TRUE(FakeStages::tex(ctx, 1));

    auto a = node("a"), b = node("b");
    ASSERT_TRUE(run(VEXA_JOB_TEXTURE));
    ASSERT_TRUE(StandinNode::wait_for([&] { return a->done().size() + b->done().size() >= 2; }, 5000));

    std::multiset<std::pair<int, int>> tasks;
    for (auto *n : {a.get(), b.get()})
        for (const auto &t : n->done()) {
            tasks.insert({t.type, t.first});
            EXPECT_EQ(t.count, 1);
        }
    // Positions 0 and 2 are tiles 1 and 3; the tile textured beforehand gets no task.
    EXPECT_EQ(tasks, (std::multiset<std::pair<int, int>>{{10, 0}, {10, 2}}));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(FakeStages::tex(ctx, i)) << i;
    // The flow counts every tile of the project, including the one that needed no work, so it is 3
    // and not 2.
    EXPECT_EQ(ctx->tex_flow.ntile, 3);
    EXPECT_EQ(ctx->tex_flow.isfinish, 1);
    auto db = pr.project_db();
    EXPECT_EQ(query_int(db.get(), "select ntile from tex_flow;"), 3);
    EXPECT_EQ(query_int(db.get(), "select isfinish from tex_flow;"), 1);
    ASSERT_EQ(notices.types(), std::vector<int32_t>{8});
    EXPECT_TRUE(notices.list[0].idle);
    EXPECT_EQ(notices.list[0].cancel, 0);
    EXPECT_EQ(ctx->svr, nullptr);

    // Every tile has its texture now: a second run hands out nothing.
    ASSERT_TRUE(run(VEXA_JOB_TEXTURE));
    EXPECT_EQ(a->done().size() + b->done().size(), 2u);
    EXPECT_EQ(notices.types(), (std::vector<int32_t>{8, 8}));
}

TEST_F(ClusterDriverTest, BatchGivesStageNoticesAndEndsIdle)
{
    ASSERT_TRUE(pr.ok);
    for (int i = 0; i < 40; ++i) ctx->pht[i].nf = i < 20 ? 100 : 0;
    // Photo 37 already has features but lies in the block 36 to 39, so the batch overwrites its
    // 100 with the node's value.
    ctx->pht[37].nf = 100;  // the batch sends whole blocks from the first photo lacking features
    ctx->ntile = 2;
    ctx->tile = static_cast<tile_t *>(safe_calloc(2, sizeof(tile_t)));
    auto a = node("a");
    // The first and fifth flags are set; the expected tasks show them as feature extraction (type
    // 1) and tile surfaces (type 9).
    const vexa_batch_param_t stages = {1, 0, 0, 0, 1, 0};
    ASSERT_TRUE(run(VEXA_JOB_BATCH, &stages));

    std::set<std::pair<int, int>> tasks;
    for (const auto &t : a->done()) tasks.insert({t.type, t.first});
    EXPECT_EQ(tasks, (std::set<std::pair<int, int>>{{1, 20}, {1, 36}, {9, 0}, {9, 1}}));
    EXPECT_EQ(ctx->pht[37].nf, features_of(ctx->pht[37].id));
    EXPECT_EQ(ctx->tin_flow.ntile, 2);
    EXPECT_EQ(ctx->tin_flow.isfinish, 1);
    // One notice for each of the two stages, then one for the batch itself. The first two arrive
    // while the job is still running, so the context must count as busy; only the last finds it
    // idle.
    ASSERT_EQ(notices.types(), (std::vector<int32_t>{2, 7, 9}));
    EXPECT_FALSE(notices.list[0].idle);
    EXPECT_FALSE(notices.list[1].idle);
    EXPECT_TRUE(notices.list[2].idle);
}

TEST_F(ClusterDriverTest, CancelDuringADistributedJobEndsItPromptly)
{
    ASSERT_TRUE(pr.ok);
    NodeBehaviour silent;
    // The node takes a task and then says nothing more, so the job stays in its waiting state
    // until the test cancels it.
    silent.silent_after_accept = true;
    auto s = node("sleeper", silent);
    int attempt = 0;
    while (vexa_start_thread(ctx, VEXA_JOB_FEATURES, nullptr, host().c_str()) != 1 && ++attempt < 10) ++port;
    ASSERT_EQ(vexa_thread_finish(ctx), 1);
    // Cancelling before a node holds a task would test a different and easier case, so the test
    // waits for the acceptance first.
    ASSERT_TRUE(StandinNode::wait_for([&] { return s->accepted_any(); }, 10000));
    const auto t0 = std::chrono::steady_clock::now();
    vexa_stop_thread(ctx);
    // The limit is 5 seconds while a silent node is given up after 20, so an end within it must
    // come from the cancel and not from the node being dropped.
    ASSERT_TRUE(StandinNode::wait_for([&] { return vexa_thread_finish(ctx) == 0; }, 5000));
    // One wait cycle, then the master's threads end within a socket time-out
    // (20 and 300 ms here); without the cancel the job would never end.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5000));
    EXPECT_EQ(ctx->svr, nullptr);
    EXPECT_TRUE(notices.types().empty());  // a cancelled features job gives no notice
    EXPECT_EQ(ctx->prog.cancel, 1);
}

}  // namespace
}  // namespace varelto::test
