// Depth fusion through the stores: the box's final maps in fdepth.qvb, the
// points and their view records in dense.qvb, the start-up refusals, the
// cancel, and the digests of a partial run.
#include <cstring>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/testing/store_fixture.h"
#include "dense/depthmap/depth_store.h"
#include "dense/fusion/depth_fusion.h"
#include "dense/testing/box_depth_maps.h"
#include "dense/testing/depth_project.h"
#include "densestore/testing/densestore_fixture.h"

namespace varelto::mvs {
namespace {

using testing::HasSubstr;
using testing::Not;

// The box's exact maps as the final maps of a project of eight photos, the
// workspace that lists them and a grid of 2 x 2 x 1 tiles over the box.
struct BoxProject {
    test::BoxViews views;
    test::DepthProject dp{8, {1, 2, 3, 4, 5, 6, 7, 8}};
    DepthWorkspace workspace;

    BoxProject() : views(160, 120, 0.001)
    {
        for (size_t k = 0; k < views.scene.images.size(); ++k) {
            SceneImage &im = views.scene.images[k];
            im.photo_id = int(k) + 1;
            im.photo_index = int(k);
            im.path = dp.ctx()->pht[k].path;
        }
        DepthStore store(dp.ctx(), &views.scene);
        EXPECT_TRUE(store.begin_export(kFinalDepth));
        for (const DepthMap &m : views.maps) EXPECT_TRUE(write_depth_map(store, m, kFinalDepth));
        store.end_export(kFinalDepth);
        for (const DepthMap &m : views.maps) {
            WorkspaceView v;
            v.image_index = v.depth_id = m.id;
            v.width = m.width, v.height = m.height;
            workspace.views.push_back(v);
        }
        varelto::test::lay_grid(ctx(), 2, 2, 1, 2.0, -2, -2, -1);
    }
    vexa_t *ctx() { return dp.ctx(); }

    int fuse(const FusionOptions &o, std::string *log, int progress = 0)
    {
        testing::internal::CaptureStderr();
        const int n = fuse_depth_workspace_to_vexa(ctx(), views.scene, workspace, o, progress);
        *log = testing::internal::GetCapturedStderr();
        return n;
    }
};

FusionOptions box_options()
{
    FusionOptions o;
    o.min_support = 3;
    o.max_support = 7;
    o.cache_capacity = 9;
    return o;
}

TEST(DepthFusion, StoresEveryPointWithItsViewsAndReplacesThemOnARerun)
{
    BoxProject p;
    std::string log;
    const int fused = p.fuse(box_options(), &log);
    ASSERT_GT(fused, 200) << log;
    EXPECT_THAT(log, HasSubstr("Tessio-like fusion: exported " + std::to_string(fused) + " dense point(s)"));
    EXPECT_THAT(log, HasSubstr("fused_views=8"));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n') > 8 * 3, true);

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        if (run == 1) {
            ASSERT_EQ(p.fuse(box_options(), &log), fused) << log;
        }
        ASSERT_EQ(vexa_begin_import_dpt(p.ctx()), 1);
        int stored = 0;
        for (int t = 0; t < p.ctx()->ntile; ++t) {
            ASSERT_EQ(vexa_import_dpt(p.ctx(), t), 1);
            const tile_t &tile = p.ctx()->tile[t];
            vexa_dpoint_view_t *rows = nullptr;
            int32_t nrows = 0;
            ASSERT_EQ(vexa_import_dpt_views(p.ctx(), t, &rows, &nrows), 1);
            std::vector<int> per_point(size_t(tile.ndpt) + 1, 0);
            for (int r = 0; r < nrows; ++r) {
                ASSERT_GE(rows[r].point_id, 1);
                ASSERT_LE(rows[r].point_id, tile.ndpt);
                EXPECT_GE(rows[r].image_index, 0);
                EXPECT_LT(rows[r].image_index, 8);
                EXPECT_GT(rows[r].weight, 0.f);
                ++per_point[size_t(rows[r].point_id)];
            }
            std::free(rows);
            for (int i = 0; i < tile.ndpt; ++i) {
                const dpoint_t &pt = tile.dpt[i];
                EXPECT_EQ(pt.id, i + 1);  // counting on across the views' flushes
                EXPECT_GE(pt.support, 3);
                EXPECT_EQ(per_point[size_t(pt.id)], pt.support);
                EXPECT_GE(pt.x, tile.minx);
                EXPECT_LE(pt.x, tile.maxx);
            }
            stored += tile.ndpt;
            vexa_free_dpt(p.ctx(), t);
        }
        vexa_end_import_dpt(p.ctx());
        EXPECT_EQ(stored, fused);
    }
}

std::vector<std::string> digest_lines(const std::string &log)
{
    std::vector<std::string> out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("FUSION_BENCHMARK view=", 0) == 0) out.push_back(line);
    return out;
}

TEST(DepthFusion, PartialRunsPrintRepeatableDigests)
{
    BoxProject p;
    FusionOptions o = box_options();
    o.max_views = 1;
    std::string first, second, timed;
    const int n = p.fuse(o, &first);
    EXPECT_GT(n, 0);
    EXPECT_THAT(first, HasSubstr("fused_views=1"));
    ASSERT_EQ(digest_lines(first).size(), 1u) << first;
    EXPECT_EQ(p.fuse(o, &second), n);
    EXPECT_EQ(digest_lines(second), digest_lines(first));
    // The timed worker gives the same points.
    o.detailed_timing = true;
    EXPECT_EQ(p.fuse(o, &timed), n);
    EXPECT_EQ(digest_lines(timed), digest_lines(first));
    EXPECT_THAT(timed, HasSubstr("Tessio-like fusion timing image="));
    EXPECT_THAT(first, Not(HasSubstr("Tessio-like fusion timing")));
}

TEST(DepthFusion, StartUpRefusalsCancelAndViewsOutsideTheScene)
{
    {
        // An empty workspace: 0 without a word.
        BoxProject p;
        std::string log;
        testing::internal::CaptureStderr();
        EXPECT_EQ(fuse_depth_workspace_to_vexa(p.ctx(), p.views.scene, DepthWorkspace{}, box_options(), 0), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    {
        // Tile counts: none, the most accepted, one too many. A bare context
        // has no final depth file, so an accepted count ends there.
        struct Case {
            int ntile;
            const char *says;
        } cases[] = {{0, "Tessio-like fusion: no tiles loaded (ntile=0)\n"},
                     {1000000, "Tessio-like fusion: failed to open fdepth import database\n"},
                     {1000001, "Tessio-like fusion: refusing implausible tile count ntile=1000001"}};
        BoxProject p;
        for (const Case &c : cases) {
            varelto::test::Context bare;
            tile_t one{};
            bare->tile = c.ntile ? &one : nullptr;
            bare->ntile = c.ntile;
            std::string log;
            testing::internal::CaptureStderr();
            EXPECT_EQ(fuse_depth_workspace_to_vexa(bare.get(), p.views.scene, p.workspace, box_options(), 0), 0);
            log = testing::internal::GetCapturedStderr();
            bare->tile = nullptr;
            bare->ntile = 0;
            EXPECT_THAT(log, HasSubstr(c.says)) << c.ntile;
        }
    }
    {
        // A cancel before the first view still ends the run with its lines.
        BoxProject p;
        p.ctx()->prog.cancel = 1;
        std::string log;
        EXPECT_EQ(p.fuse(box_options(), &log, 1), 0);
        EXPECT_THAT(log, HasSubstr("Tessio-like fusion: exported 0 dense point(s) across 0/4 tile(s), fused_views=0"));
        EXPECT_THAT(log, HasSubstr("Tessio-like fusion color cache: enabled=1"));
        EXPECT_THAT(log, HasSubstr("Tessio-like fusion retained cache: budget="));
        EXPECT_THAT(log, Not(HasSubstr("processing view")));
    }
    {
        // A workspace view past the scene's images is taken and passed over
        // without a message or a progress step.
        BoxProject p;
        WorkspaceView stray = p.workspace.views[0];
        stray.image_index = stray.depth_id = 8;
        p.workspace.views.push_back(stray);
        ReferenceView extra;
        extra.image_index = 8;
        p.views.scene.reference_views.push_back(extra);
        std::string log;
        EXPECT_GT(p.fuse(box_options(), &log), 0);
        EXPECT_THAT(log, HasSubstr("fused_views=9"));
        EXPECT_THAT(log, Not(HasSubstr("image=8")));
        EXPECT_THAT(log, HasSubstr("processing view 9/9"));  // the stray one was counted first
    }
}

}  // namespace
}  // namespace varelto::mvs
