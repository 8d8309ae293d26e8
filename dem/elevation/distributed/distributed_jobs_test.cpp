#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/testing/project_fixture.h"
#include "densestore/testing/densestore_fixture.h"
#include "dem.h"
#include "runtime/cluster/cluster_settings.h"
#include "testing/product_job_fixture.h"
#include "testing/product_node.h"
#include "testing/truth_dense_points.h"

namespace varelto::dem {
namespace {

using varelto::test::Project;
using varelto::test::StandinNode;
using Task = std::tuple<int, int, int>;  // code, first item, count

class FastCluster {
public:
    FastCluster()
    {
        cluster::Timing t;
        t.cycle_ms = 20;
        t.socket_timeout_ms = 300;
        t.ping_ms = 400;
        t.give_up_ms = 60000;  // a node's unit under the sanitizers takes seconds
        cluster::set_timing(t);
    }
    ~FastCluster() { cluster::set_timing(cluster::Timing{}); }
};

std::string free_host()
{
    const int port = StandinNode::free_port_block(8);
    return port ? "127.0.0.1:" + std::to_string(port) : std::string();
}

TEST(DistributedProductJobHosts, WildcardsBadPortsAndLongHostsAreRefused)
{
    const std::string long_host = std::string(52, 'h') + ":30001";  // "tcp://" + 58 = 64 characters
    const char *refused[] = {"0.0.0.0:3000",  "*:1",           "*:3000",          "0:3000",
                             "0.0:3000",      "[::]:3000",     ":::3000",         "[::ffff:0.0.0.0]:3000",
                             ":3000",         "127.0.0.1:0",   "127.0.0.1:65535", "127.0.0.1:30x",
                             "127.0.0.1:",    "127.0.0.1",     long_host.c_str(), nullptr};
    Project pr(2, 0);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    dsm_t dsm{};
    prd_job_t job{};
    job.dsm = &dsm;
    for (const char *h : refused) {
        SCOPED_TRACE(h ? h : "(null)");
        EXPECT_EQ(vexa_check_cluster_host(h), 0);
        EXPECT_EQ(vexa_start_prd_thread(ctx, &job, h), 0);
        EXPECT_EQ(ctx->svr, nullptr);
        EXPECT_EQ(vexa_thread_finish(ctx), 0);
    }
    for (const char *h : {"localhost:65534", "127.0.0.1:1", "[::1]:3000", "node-7.example:3000"})
        EXPECT_EQ(vexa_check_cluster_host(h), 1) << h;
    const std::string just_fits = std::string(51, 'h') + ":30001";  // 63 characters
    EXPECT_EQ(vexa_check_cluster_host(just_fits.c_str()), 1);
}

TEST(DistributedProductJobHosts, ContoursRunHereAndAnEmptySelectionEndsAtOnce)
{
    FastCluster timing;
    Project pr(2, 0);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    test::Notices notices;
    notices.attach(ctx);
    dsm_t dsm{};
    prd_job_t job{};
    job.dsm = &dsm;
    const std::string host = free_host();
    ASSERT_FALSE(host.empty());

    // Kind 3 has no distributed form: the contour stage runs on a job thread
    // here and the job ends as every job does; this layout keeps a folder
    // where the contour file would be, so the stage fails and says so.
    job.kind = 3;
    contour_block_t contour{};
    job.contour = &contour;
    testing::internal::CaptureStderr();
    ASSERT_EQ(vexa_start_prd_thread(ctx, &job, host.c_str()), 1);
    ASSERT_TRUE(notices.wait_end(3, 30));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("vexa_gen_contour_square"), std::string::npos);
    EXPECT_EQ(notices.cancels, (std::vector<int>{1}));
    EXPECT_EQ(ctx->svr, nullptr);
    vexa_free_contour(&contour);

    // All stages with only contours selected: nothing queued, one callback.
    notices.clear();
    job.kind = 4;
    job.do_contour = 1;
    ASSERT_EQ(vexa_start_prd_thread(ctx, &job, host.c_str()), 1);
    ASSERT_TRUE(notices.wait_end(4, 30));
    EXPECT_EQ(notices.codes, (std::vector<int>{4}));
    EXPECT_EQ(notices.cancels, (std::vector<int>{0}));
    EXPECT_EQ(ctx->svr, nullptr);
    vexa_free_dsm(&dsm);
}

// block-small's truth project in the folder layout, saved for the nodes,
// with two stand-in nodes that run the products library's units.
class DistributedProductJob : public test::ProductJobFixture<2> {
protected:
    void SetUp() override
    {
        ProductJobFixture::SetUp();
        VARELTO_REQUIRE(varelto::test::small_block(), "shared data set 'block-small' is absent");
        ASSERT_TRUE(load_truth());
        ASSERT_EQ(vexa_export(ctx, pr.path.c_str()), 1);
        ASSERT_EQ(vexa_export_wpt(ctx), 1);
        job.dom_source = 0;
        work->params = job;
        host = free_host();
        ASSERT_FALSE(host.empty());
    }
    void TearDown() override
    {
        nodes.clear();
        ProductJobFixture::TearDown();
    }

    void start_nodes(int n)
    {
        for (int i = 0; i < n; ++i)
            nodes.push_back(std::make_unique<StandinNode>("n" + std::to_string(i), "tcp://" + host,
                                                          StandinNode::Behaviour{},
                                                          [w = work.get()](const varelto::test::NodeTask &t) { (*w)(t); }));
    }

    // The tasks every node has done so far.
    std::multiset<Task> tasks() const
    {
        std::multiset<Task> all;
        for (const auto &n : nodes)
            for (const auto &t : n->done()) all.insert({t.type, t.first, t.count});
        return all;
    }

    bool run(int kind, int last_code)
    {
        notices.clear();
        job.kind = kind;
        if (vexa_start_prd_thread(ctx, &job, host.c_str()) != 1) return false;
        return notices.wait_end(last_code, 900);
    }

    FastCluster timing;
    std::unique_ptr<test::ProductNodeWork> work = std::make_unique<test::ProductNodeWork>();
    std::vector<std::unique_ptr<StandinNode>> nodes;
    std::string host;
};

// The tasks of the table, the products read back and equal to this
// machine's.
TEST_F(DistributedProductJob, NodesMakeWhatTheLocalCodeMakes)
{
    start_nodes(2);
    job.do_dsm = job.do_dom = 1;
    ASSERT_TRUE(run(4, 4));
    EXPECT_EQ(notices.codes, (std::vector<int>{4}));
    ASSERT_EQ(notices.cancels, (std::vector<int>{0})) << ctx->prog.msg;
    const int tiles = dsm.nx * dsm.ny, mosaic = dom.nx * dom.ny;
    ASSERT_GT(tiles, 0);
    ASSERT_GE(dom.nsdom, 3);
    std::multiset<Task> expected;
    for (int t = 0; t < tiles; ++t) expected.insert({12, t, 1});
    for (int j = 0; j < dom.nsdom; ++j) expected.insert({14, dom.sdom[j].id, 0});
    expected.insert({15, 0, 0});
    for (int t = 0; t < mosaic; ++t) {
        expected.insert({16, t, 0});
        expected.insert({17, t, 0});
    }
    EXPECT_EQ(tasks(), expected);
    EXPECT_EQ(test::flow_row(pr, "dsm_flow"), (std::vector<int64_t>{tiles, 1}));
    EXPECT_EQ(test::flow_row(pr, "dom_flow"), (std::vector<int64_t>{dom.nsdom, mosaic, 1}));

    // The DSM: this machine's gridding of the same tiles before hole filling.
    std::vector<float> remote(size_t{DEM_TILE_SIZE} * DEM_TILE_SIZE), local(remote.size());
    {
        dsm_t rec{};
        rec.type = 9;
        ASSERT_EQ(vexa_import_dsm(ctx, &rec), tiles);
        prd_job_t here = job;
        here.ctx = ctx;
        here.dsm = &rec;
        grid_state_t g{};
        ASSERT_EQ(gdal_grid_init(&g, &here, 9), 1);
        for (int t = 0; t < tiles; ++t) {
            dsm_import_index_data(ctx, &dsm, t, remote.data());
            vexa_begin_import_dpt(ctx);
            gdal_grid_generate(&g, t);  // stores it again, the same
            vexa_end_import_dpt(ctx);
            dsm_import_index_data(ctx, &rec, t, local.data());
            EXPECT_TRUE(remote == local) << "tile " << t;
        }
        gdal_grid_free(&g);
        vexa_free_dsm(&rec);
    }

    // The orthophoto over the same DSM, made here: byte for byte the nodes'.
    std::vector<std::vector<uint8_t>> pixels(static_cast<size_t>(mosaic));
    const size_t bytes = size_t{DEM_TILE_SIZE} * DEM_TILE_SIZE * dom.channels * dom.type;
    for (int t = 0; t < mosaic; ++t) {
        pixels[t].assign(bytes, 0);
        ASSERT_EQ(vexa_import_dom_tile(ctx, &dom, t, pixels[t].data(), nullptr), 1);
    }
    dom_t here{};
    here.cell = job.dom_cell;
    ASSERT_EQ(vexa_gen_dom(ctx, &dsm, &here, job.dom_gain), 1);
    ASSERT_EQ(here.nx * here.ny, mosaic);
    std::vector<uint8_t> mine(bytes);
    for (int t = 0; t < mosaic; ++t) {
        ASSERT_EQ(vexa_import_dom_tile(ctx, &here, t, mine.data(), nullptr), 1);
        size_t differ = 0;
        int worst = 0;
        for (size_t k = 0; k < bytes; ++k)
            if (mine[k] != pixels[t][k]) {
                ++differ;
                worst = std::max(worst, std::abs(int(mine[k]) - int(pixels[t][k])));
            }
        EXPECT_EQ(differ, 0u) << "tile " << t << ", largest difference " << worst;
    }
    vexa_free_dom(&here);

    // The orthophoto job again with gains on: every single ortho is stored,
    // so no gain pass runs over orthos that carry their gains already, and
    // the mosaic comes out as before.
    const auto before = tasks();
    ASSERT_TRUE(run(2, 2));
    ASSERT_EQ(notices.cancels, (std::vector<int>{0})) << ctx->prog.msg;
    auto again = tasks();
    for (const Task &t : before) again.erase(again.find(t));
    EXPECT_EQ(again.count({15, 0, 0}), 0u);
    EXPECT_EQ(again.count({14, dom.sdom[0].id, 0}), 0u);
    for (int t = 0; t < mosaic; ++t) {
        ASSERT_EQ(vexa_import_dom_tile(ctx, &dom, t, mine.data(), nullptr), 1);
        EXPECT_TRUE(mine == pixels[t]) << "tile " << t;
    }
}

// A single ortho lost after an orthophoto with gains: the rerun makes every
// single ortho again (the stored ones carry their gains), so the pass
// compensates each once and the mosaic is the first run's.
TEST_F(DistributedProductJob, ARerunWithGainsGivesTheFirstRunsTiles)
{
    start_nodes(2);
    ASSERT_TRUE(run(0, 0));
    ASSERT_EQ(job.dom_gain, 1);
    ASSERT_TRUE(run(2, 2));
    ASSERT_EQ(notices.cancels, (std::vector<int>{0})) << ctx->prog.msg;
    ASSERT_GE(dom.nsdom, 3);
    const int mosaic = dom.nx * dom.ny;
    const size_t bytes = size_t{DEM_TILE_SIZE} * DEM_TILE_SIZE * dom.channels * dom.type;
    std::vector<std::vector<uint8_t>> first(static_cast<size_t>(mosaic), std::vector<uint8_t>(bytes));
    for (int t = 0; t < mosaic; ++t) ASSERT_EQ(vexa_import_dom_tile(ctx, &dom, t, first[t].data(), nullptr), 1);
    std::set<int> ids;
    for (int j = 0; j < dom.nsdom; ++j) ids.insert(dom.sdom[j].id);

    const std::string sdom = pr.dat_path(VEXA_DAT_SDOM);
    std::filesystem::remove(sdom.substr(0, sdom.rfind('.')) + "/" + std::to_string(dom.sdom[1].id) + ".qvb");
    const auto before = tasks();
    ASSERT_TRUE(run(2, 2));
    ASSERT_EQ(notices.cancels, (std::vector<int>{0})) << ctx->prog.msg;
    auto again = tasks();
    for (const Task &t : before) again.erase(again.find(t));
    std::set<int> remade;
    for (const Task &t : again)
        if (std::get<0>(t) == 14) remade.insert(std::get<1>(t));
    EXPECT_EQ(remade, ids);
    EXPECT_EQ(again.count({15, 0, 0}), 1u);
    std::vector<uint8_t> mine(bytes);
    for (int t = 0; t < mosaic; ++t) {
        ASSERT_EQ(vexa_import_dom_tile(ctx, &dom, t, mine.data(), nullptr), 1);
        size_t differ = 0;
        int worst = 0;
        for (size_t k = 0; k < bytes; ++k)
            if (mine[k] != first[t][k]) {
                ++differ;
                worst = std::max(worst, std::abs(int(mine[k]) - int(first[t][k])));
            }
        EXPECT_EQ(differ, 0u) << "tile " << t << ", largest difference " << worst;
    }
}

// No node can read any photo: the orthophoto fails with the reason and its
// flow stays unmarked, as on this machine.
TEST_F(DistributedProductJob, EveryPhotoSkippedFailsTheOrthophoto)
{
    start_nodes(2);
    ASSERT_TRUE(run(0, 0));
    ASSERT_EQ(notices.cancels, (std::vector<int>{0})) << ctx->prog.msg;
    for (int k = 0; k < ctx->npht; ++k)
        std::snprintf(ctx->pht[k].path, sizeof ctx->pht[k].path, "%s/missing-%d.jpg", pr.dir.path().c_str(), k);
    ASSERT_EQ(vexa_export_photo(ctx), 1);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(run(2, 2));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(notices.cancels, (std::vector<int>{1}));
    EXPECT_NE(err.find("orthophoto not made: no photo could be projected"), std::string::npos) << err;
    EXPECT_NE(std::string(ctx->prog.msg).find("no photo could be projected"), std::string::npos) << ctx->prog.msg;
    EXPECT_TRUE(test::flow_row(pr, "dom_flow").empty() || test::flow_row(pr, "dom_flow").back() == 0);
    for (const Task &t : tasks()) EXPECT_LT(std::get<0>(t), 15) << "a task after the single orthos";
}

// Reruns queue only what is missing or spoilt: a DSM tile stored cut short,
// then single orthos lost after an orthophoto.
TEST_F(DistributedProductJob, ARerunQueuesOnlyWhatIsMissingOrSpoilt)
{
    start_nodes(2);
    // A node stores a DSM tile cut short: no flow, the job cancelled; the
    // rerun queues that tile alone and finishes.
    work->truncate_dsm = 0;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(run(0, 0));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(notices.cancels, (std::vector<int>{1}));
    EXPECT_NE(err.find("1 DSM tile(s) from processing nodes failed validation"), std::string::npos) << err;
    EXPECT_TRUE(test::flow_row(pr, "dsm_flow").empty() || test::flow_row(pr, "dsm_flow")[1] == 0);
    auto before = tasks();
    ASSERT_TRUE(run(0, 0));
    EXPECT_EQ(notices.cancels, (std::vector<int>{0}));
    auto after = tasks();
    for (const Task &t : before) after.erase(after.find(t));
    EXPECT_EQ(after, (std::multiset<Task>{{12, 0, 1}}));
    EXPECT_EQ(test::flow_row(pr, "dsm_flow"), (std::vector<int64_t>{dsm.nx * dsm.ny, 1}));

    job.dom_gain = 0;
    ASSERT_TRUE(run(2, 2));
    ASSERT_EQ(notices.cancels, (std::vector<int>{0}));
    ASSERT_GE(dom.nsdom, 3);
    // Two single orthos lost: the next orthophoto run makes those two.
    std::set<int> lost;
    const std::string sdom = pr.dat_path(VEXA_DAT_SDOM);
    for (int j : {0, dom.nsdom / 2}) {
        lost.insert(dom.sdom[j].id);
        std::filesystem::remove(sdom.substr(0, sdom.rfind('.')) + "/" + std::to_string(dom.sdom[j].id) + ".qvb");
    }
    before = tasks();
    ASSERT_TRUE(run(2, 2));
    EXPECT_EQ(notices.cancels, (std::vector<int>{0}));
    after = tasks();
    for (const Task &t : before) after.erase(after.find(t));
    std::set<int> remade;
    for (const Task &t : after)
        if (std::get<0>(t) == 14) remade.insert(std::get<1>(t));
    EXPECT_EQ(remade, lost);
}

TEST_F(DistributedProductJob, NodesOffTheAllowListGetNoTask)
{
    ASSERT_EQ(vexa_set_cluster_allow_list("192.0.2.1"), 1);
    start_nodes(1);
    notices.clear();
    job.kind = 0;
    ASSERT_EQ(vexa_start_prd_thread(ctx, &job, host.c_str()), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    vexa_cancel_prog(ctx);
    const bool ended = notices.wait_end(0, 60);
    ASSERT_EQ(vexa_set_cluster_allow_list(nullptr), 1);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(nodes[0]->accepted_any());
    EXPECT_TRUE(tasks().empty());
    EXPECT_EQ(notices.cancels, (std::vector<int>{1}));
}

}  // namespace
}  // namespace varelto::dem
