// Both phases of depth estimation over a small ray-cast scene in a project
// on disk: which file holds which maps after 0, 1 and 2 passes, the
// progress they announce, a file that does not open, a cancel, a worker
// that runs out of memory, and repeatability across thread counts.

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <new>

#include "dense/depthmap/depth_cache.h"
#include "dense/depthmap/map_pixels.h"
#include "dense/patchmatch/hypothesis_cost.h"
#include "dense/estimation/depth_estimation.h"
#include "dense/gpu/device_pool.h"
#include "dense/options/depth_options.h"
#include "dense/testing/depth_project.h"
#include "dense/testing/plane_scene.h"

namespace varelto::mvs::test {
namespace {

std::atomic<int> g_steps{0};
std::atomic<int> g_cancel_after{-1};
std::vector<int> g_begin_totals;

void count_step(vexa_t *ctx)
{
    const int n = ++g_steps;
    if (g_cancel_after >= 0 && n >= g_cancel_after) ctx->prog.cancel = 1;
}

int32_t record_begin(vexa_t *ctx, void *)
{
    vexa_prog_t p;
    vexa_get_prog(ctx, &p);
    g_begin_totals.push_back(p.total);
    return 0;
}

// A project of six photos whose scene is the ray-cast one (48 x 36 views).
struct PhaseProject {
    PlaneScene ps{6, 48, 36, true, 6.0};
    DepthProject dp;
    DepthOptions options;

    explicit PhaseProject(int edition = 1) : dp(6, {1, 2, 3, 4, 5, 6}, edition)
    {
        const Scene project_scene = dp.scene;
        dp.scene = ps.scene;
        for (size_t k = 0; k < dp.scene.images.size(); ++k) dp.scene.images[k].path = project_scene.images[k].path;
        options.pyramid_levels = 1;
        options.iterations = 1;
        options.random_iterations = 3;
        options.speckle_min_region = 10;
        options.max_neighbors = 3;
        options.sample_step = 1;
    }

    ImagePyramidCache cache(int throw_on = -1)
    {
        const PlaneScene *scene = &ps;
        const int levels = options.pyramid_levels;
        return ImagePyramidCache(
            [scene, levels, throw_on](int index) {
                if (index == throw_on) throw std::bad_alloc();
                return scene->pyramid(index, levels);
            },
            options);
    }

    DepthWorkspace run(int passes, int throw_on = -1)
    {
        options.geometric_iterations = passes;
        DepthStore store(dp.ctx(), &dp.scene);
        ImagePyramidCache c = cache(throw_on);
        g_steps = 0;
        g_begin_totals.clear();
        vexa_set_prog_cb(record_begin, nullptr, nullptr);
        DepthWorkspace w;
        try {
            w = estimate_depth_workspace(store, dp.scene, options, count_step, c);
        } catch (...) {
            vexa_set_prog_cb(nullptr, nullptr, nullptr);
            throw;
        }
        vexa_set_prog_cb(nullptr, nullptr, nullptr);
        return w;
    }

    bool read(int index, int kind, DepthMap *out)
    {
        DepthStore store(dp.ctx(), &dp.scene);
        DepthImportScope scope(store, kind);
        return scope.open() && read_depth_map(store, index, out, kind);
    }

    std::string manifest()
    {
        char folder[4096];
        depth_cache_folder(dp.ctx(), folder, sizeof folder);
        return join_path(folder, "manifest.txt");
    }
};

bool same_map(const DepthMap &a, const DepthMap &b)
{
    if (a.width != b.width || a.height != b.height || a.pixels.size() != b.pixels.size()) return false;
    for (size_t i = 0; i < a.pixels.size(); ++i) {
        const DepthPixel &p = a.pixels[i], &q = b.pixels[i];
        if (std::memcmp(&p.depth, &q.depth, 4) || p.normal != q.normal || std::memcmp(&p.cost, &q.cost, 4) ||
            p.valid != q.valid)
            return false;
    }
    return true;
}

TEST(DepthEstimationPhases, FinalMapsAfterZeroOneAndTwoPasses)
{
    for (int passes : {0, 1, 2}) {
        SCOPED_TRACE(passes);
        PhaseProject p;
        ASSERT_TRUE(p.dp.pr.ok);
        const int R = int(p.dp.scene.reference_views.size());
        ASSERT_EQ(R, 6);
        const DepthWorkspace w = p.run(passes);
        ASSERT_EQ(int(w.views.size()), R);
        for (size_t k = 1; k < w.views.size(); ++k) EXPECT_LT(w.views[k - 1].image_index, w.views[k].image_index);
        // Progress: phase 1 with R steps, then the refinement with none, R
        // or 3R (two passes and the final copy).
        const std::vector<int> totals = passes == 0 ? std::vector<int>{R}
                                        : passes == 1 ? std::vector<int>{R, R}
                                                      : std::vector<int>{R, 3 * R};
        EXPECT_EQ(g_begin_totals, totals);
        EXPECT_EQ(g_steps, R * (1 + passes));
        float highest_kept = 0;
        for (const WorkspaceView &v : w.views) {
            DepthMap final_map, working;
            ASSERT_TRUE(p.read(v.image_index, kFinalDepth, &final_map)) << v.image_index;
            ASSERT_TRUE(p.read(v.image_index, kWorkingDepth, &working));
            if (passes < 2)
                for (const DepthPixel &px : working.pixels)
                    if (px.valid) highest_kept = std::max(highest_kept, px.cost);
            // Zero and two passes leave the newest maps in both files; one
            // pass leaves phase 1's maps in depth.qvb.
            EXPECT_EQ(same_map(final_map, working), passes != 1) << v.image_index;
        }
        // Phase 1 keeps costs below 0.9 without passes, below 0.9 x 1.333
        // when passes follow.
        if (passes == 0) {
            EXPECT_LT(highest_kept, 0.9f);
        }
        if (passes == 1) {
            EXPECT_LT(highest_kept, 0.9f * 1.333f);
            EXPECT_GE(highest_kept, 0.9f);
        }
        EXPECT_TRUE(std::filesystem::exists(p.manifest()));
    }
}

// Over every view's final map: the share of valid pixels whose
// forward-backward error through the first neighbour stays below 1 pixel,
// and the median relative depth error against the truth.
std::pair<double, double> consistency(PhaseProject &p, const DepthWorkspace &w)
{
    std::map<int, DepthMap> maps;
    for (const WorkspaceView &v : w.views) p.read(v.image_index, kFinalDepth, &maps[v.image_index]);
    long consistent = 0, valid = 0;
    std::vector<double> errors;
    for (const ReferenceView &view : p.dp.scene.reference_views) {
        const DepthMap &m = maps[view.image_index];
        const int nb = view.neighbors.at(0).image_index;
        DepthMapView depths;
        depths.width = maps[nb].width, depths.height = maps[nb].height, depths.map = &maps[nb];
        const SceneImage &im = p.dp.scene.images[view.image_index];
        for (int y = 0; y < m.height; ++y)
            for (int x = 0; x < m.width; ++x) {
                const DepthPixel &px = m.at(x, y);
                if (!px.valid || !(px.depth > 0)) continue;
                ++valid;
                // sqrt(e (e + 2)) < sqrt(3) for e < 1.
                if (geometric_error(p.dp.scene, view, m, x, y, px.depth, depths, nb) < std::sqrt(3.0f)) ++consistent;
                const double t = p.ps.true_depth(view.image_index, map_to_image(x, m.width, im.width),
                                                 map_to_image(y, m.height, im.height));
                if (t > 0) errors.push_back(std::fabs(px.depth - t) / t);
            }
    }
    if (errors.empty() || valid == 0) return {0, 1};
    std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
    return {double(consistent) / valid, errors[errors.size() / 2]};
}

TEST(DepthEstimationPhases, GeometricPassesMakeMapsConsistent)
{
    PhaseProject first;
    const auto [share1, median1] = consistency(first, first.run(0));
    PhaseProject refined;
    const auto [share2, median2] = consistency(refined, refined.run(2));
    EXPECT_GT(share2, share1) << "median depth error " << median1 << " -> " << median2;
    EXPECT_LE(median2, median1 * 1.05) << "consistent " << share1 << " -> " << share2;
}

TEST(DepthEstimationPhases, FailuresAndCancelLoseNothingStored)
{
    {
        // The folder layout has no depth.qvb to open.
        PhaseProject p(2);
        const DepthWorkspace w = p.run(2);
        EXPECT_TRUE(w.views.empty());
        EXPECT_TRUE(g_begin_totals.empty());
        EXPECT_EQ(g_steps, 0);
    }
    {
        // Two workers: the view under way when the first one cancels ends,
        // no further view starts.
        PhaseProject p;
        const int threads = omp_get_max_threads();
        omp_set_num_threads(2);
        g_cancel_after = 1;
        const DepthWorkspace w = p.run(2);
        g_cancel_after = -1;
        omp_set_num_threads(threads);
        EXPECT_GE(w.views.size(), 1u);
        EXPECT_LT(int(w.views.size()), 6);
        DepthMap m;
        EXPECT_FALSE(p.read(w.views[0].image_index, kFinalDepth, &m));
        EXPECT_FALSE(std::filesystem::exists(p.manifest()));
    }
    {
        PhaseProject p;
        EXPECT_THROW(p.run(1, 3), std::bad_alloc);
        EXPECT_FALSE(std::filesystem::exists(p.manifest()));
    }
    {
        // No pyramids: nothing saved, and the share of 0 pixels is 0.0 %.
        PhaseProject p;
        p.options.geometric_iterations = 0;
        DepthStore store(p.dp.ctx(), &p.dp.scene);
        ImagePyramidCache empty([](int) { return ImagePyramid{}; }, p.options);
        testing::internal::CaptureStderr();
        const DepthWorkspace w = estimate_depth_workspace(store, p.dp.scene, p.options, nullptr, empty);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(w.views.empty());
        EXPECT_NE(log.find("phase 1 complete (0/6 views, valid=0/0 pixels, 0.0%)"), std::string::npos) << log;
    }
}

TEST(DepthEstimationPhases, ThreadCountDoesNotChangeTheMaps)
{
    std::vector<DepthMap> maps[2];
    std::vector<int> order[2];
    const int saved = omp_get_max_threads();
    for (int run = 0; run < 2; ++run) {
        omp_set_num_threads(run == 0 ? 1 : 4);
        PhaseProject p;
        const DepthWorkspace w = p.run(1);
        for (const WorkspaceView &v : w.views) {
            order[run].push_back(v.image_index);
            maps[run].emplace_back();
            ASSERT_TRUE(p.read(v.image_index, kFinalDepth, &maps[run].back()));
        }
    }
    omp_set_num_threads(saved);
    EXPECT_EQ(order[0], order[1]);
    ASSERT_EQ(maps[0].size(), maps[1].size());
    for (size_t k = 0; k < maps[0].size(); ++k) EXPECT_TRUE(same_map(maps[0][k], maps[1][k])) << k;
}

TEST(DepthEstimationPhases, NoDeviceRunsOnTheProcessorUnchanged)
{
    // This machine has no GPU: the dense run's configuration asks for CUDA
    // and says so in its options line; the run probes once, says so at most
    // once, and gives the final maps of a run with the GPU switched off.
    std::vector<DepthMap> maps[2];
    ::testing::internal::CaptureStderr();
    for (int run = 0; run < 2; ++run) {
        PhaseProject p;
        DepthOptions configured;
        configure_depth_options(p.dp.ctx(), &configured);
        p.options.use_cuda = configured.use_cuda;
        p.options.cuda_disabled = run == 1;
        const DepthWorkspace w = p.run(1);
        for (const WorkspaceView &v : w.views) {
            maps[run].emplace_back();
            ASSERT_TRUE(p.read(v.image_index, kFinalDepth, &maps[run].back()));
        }
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    size_t configured = 0;
    for (size_t at = log.find("Tessio-like dense: pmvs_level=2 "); at != std::string::npos;
         at = log.find("Tessio-like dense: pmvs_level=2 ", at + 1)) {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        EXPECT_NE(line.find(" cuda=1 "), std::string::npos) << line;
        ++configured;
    }
    EXPECT_EQ(configured, 2u) << log;
    if (cuda::cuda_depth_available()) GTEST_SKIP() << "a CUDA device is present";
    size_t lines = 0;
    for (size_t at = log.find("CUDA depth: no CUDA devices found\n"); at != std::string::npos;
         at = log.find("CUDA depth: no CUDA devices found\n", at + 1))
        ++lines;
    EXPECT_LE(lines, 1u) << log;
    EXPECT_EQ(log.find("CUDA patchmatch"), std::string::npos) << "no level is offered to a device";
    ASSERT_EQ(maps[0].size(), maps[1].size());
    ASSERT_FALSE(maps[0].empty());
    for (size_t k = 0; k < maps[0].size(); ++k) EXPECT_TRUE(same_map(maps[0][k], maps[1][k])) << k;
}

}  // namespace
}  // namespace varelto::mvs::test
