// One reference view's patch match (every pyramid level) on the GPU next to
// the processor's, on the synthetic plane-and-roof scene at 256 x 192
// pixels; the ratio of the two times is the GPU's speed-up. Without a CUDA
// device the GPU run reports an error and there is no ratio. One processor
// thread; the machine's load is printed beside the figures.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "dense/gpu/device_pool.h"
#include "dense/patchmatch/view_patch_match.h"
#include "dense/testing/plane_scene.h"

namespace {

using namespace varelto::mvs;

struct PatchMatchBench {
    test::PlaneScene ps{5, 256, 192, true, 9.0};
    const ReferenceView *view = nullptr;
    DepthOptions options;
    ViewPyramids pyramids;

    PatchMatchBench()
    {
        for (const ReferenceView &v : ps.scene.reference_views)
            if (v.image_index == 1) view = &v;
        pyramids = ps.view_pyramids(*view, options.pyramid_levels);
        double load[3] = {0, 0, 0};
        if (getloadavg(load, 3) > 0) std::fprintf(stderr, "machine load: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    }

    void run(bool gpu)
    {
        options.cuda_disabled = !gpu;
        DepthMap map;
        map.id = view->image_index;
        map.min_depth = view->min_depth;
        map.max_depth = view->max_depth;
        map.sparse_count = view->sparse_depth_count;
        map.resize(256, 192);
        estimate_view_depth(ps.scene, *view, pyramids, &map, options, nullptr);
        benchmark::DoNotOptimize(map.pixels.data());
    }
};

PatchMatchBench &patch_match_bench()
{
    static PatchMatchBench b;
    return b;
}

void BM_ViewPatchMatchCpu(benchmark::State &state)
{
    for (auto _ : state) patch_match_bench().run(false);
}
BENCHMARK(BM_ViewPatchMatchCpu)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ViewPatchMatchGpu(benchmark::State &state)
{
    if (!cuda::cuda_depth_available()) {
        state.SkipWithError("no CUDA device: no ratio");
        return;
    }
    cuda::plan_cuda_depth_workers(patch_match_bench().ps.scene, patch_match_bench().options);
    for (auto _ : state) patch_match_bench().run(true);
}
BENCHMARK(BM_ViewPatchMatchGpu)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
