// The host side of the GPU patch match against the processor's rules: pixel
// rays, device cameras, geometric inputs, the parameters of a level, the
// pixel records, the launch checks, and a level run through fake devices.

#include "dense/gpu/patch_match_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "dense/depthmap/map_pixels.h"
#include "dense/patchmatch/patch_score.h"
#include "dense/patchmatch/view_patch_match.h"
#include "dense/scene/projection.h"
#include "dense/testing/block_small_scene.h"
#include "dense/testing/fake_cuda_runtime.h"
#include "dense/testing/plane_scene.h"
#include "test_support.h"
#include "vexa/geometry.h"

namespace varelto::mvs::cuda {
namespace {

using fake::ScopedFakeGpu;

// Recomputes each viewing ray in double precision with pixel_ray and compares it component by
// component with the packed floats of compute_pixel_rays, so both sides must agree on pixel
// centres, row order and normalisation.
TEST(GpuPatchMatchHost, PixelRaysEqualTheProcessorsOnBlockSmall)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const mvs::test::BlockSmallScene *bs = mvs::test::block_small_scene();
    ASSERT_NE(bs, nullptr);
    const Scene &scene = bs->scene;
    ASSERT_FALSE(scene.images.empty());
    const SceneImage &image = scene.images[0];
    const SceneCamera &camera = scene.cameras[size_t(image.camera_index)];
    const int w = level_extent(image.width, 2), h = level_extent(image.height, 2);
    std::vector<float> rays;
    compute_pixel_rays(scene, 0, w, h, &rays);
    ASSERT_EQ(rays.size(), size_t(w) * h * 3);
    double worst = 0;
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) {
            // pixel_ray takes coordinates of the full image, so the column and row of the reduced
            // map are scaled up first. The floats are row-major with three per pixel: with w = 10,
            // row 1 and column 2 start at (1 * 10 + 2) * 3 = 36.
            const double p[2] = {map_to_image(j, w, image.width), map_to_image(i, h, image.height)};
            double o[3], d[3];
            ASSERT_TRUE(pixel_ray(camera, image, p, o, d));
            for (int k = 0; k < 3; ++k)
                worst = std::max(worst, std::fabs(d[k] - rays[(size_t(i) * w + j) * 3 + k]));
        }
    // The components of a unit vector are at most 1, where rounding to float costs less than 1e-7,
    // so the bound leaves room for rounding but not for a shifted pixel centre.
    EXPECT_LT(worst, 1e-6);
    // One preloaded vector serves both calls: the index just past the last image and the zero
    // width must each return before the output is cleared or resized.
    std::vector<float> untouched{1, 2, 3};
    compute_pixel_rays(scene, int(scene.images.size()), w, h, &untouched);
    compute_pixel_rays(scene, 0, 0, h, &untouched);
    EXPECT_EQ(untouched, (std::vector<float>{1, 2, 3})) << "nothing for an invalid image or size";
}

TEST(GpuPatchMatchHost, DeviceCameraFromTheScene)
{
    const mvs::test::PlaneScene ps(3, 48, 36);
    ImageLevel level;
    // Half the 48 × 36 image, so that the checks below can tell the image size in the record from
    // the level size.
    level.width = 24, level.height = 18;
    const DeviceCamera c = make_device_camera(ps.scene, 2, level);
    const SceneImage &im = ps.scene.images[2];
    const cam_param_t &io = ps.scene.cameras[0].io;
    EXPECT_FLOAT_EQ(c.center_x, float(im.xs));
    EXPECT_FLOAT_EQ(c.center_z, float(im.zs));
    // The scene holds three angles per image, while the record holds the nine matrix elements
    // built from them, narrowed to float.
    double r[9];
    direction_cos(im.phi, im.omega, im.kapa, r);
    for (int k = 0; k < 9; ++k) EXPECT_FLOAT_EQ(c.r[k], float(r[k])) << k;
    EXPECT_FLOAT_EQ(c.fx, float(io.fx));
    EXPECT_FLOAT_EQ(c.cx, float(io.cx));
    EXPECT_EQ(c.type, int(io.type));
    EXPECT_EQ(c.image_width, 48);
    EXPECT_EQ(c.level_height, 18);
    // The scene has images 0 to 2, so 3 is the first index outside. The level width of 0 in the
    // default record is what launch_patch_match refuses in LaunchChecks.
    const DeviceCamera none = make_device_camera(ps.scene, 3, level);
    EXPECT_EQ(none.fx, 1.0f);
    EXPECT_EQ(none.level_width, 0) << "an image outside the scene gives the default record";
}

// Three neighbours cover the sources of a slot: a reduced map of the right size, a full map of the
// wrong size and a full map of the right size. Slots follow the order of the neighbour pyramids,
// not the keys of the context.
TEST(GpuPatchMatchHost, GeometricNeighboursOfAnotherSizeGiveNoSupport)
{
    ViewPyramids vp;
    for (int k : {1, 2, 3}) {
        auto p = std::make_shared<ImagePyramid>();
        p->image_index = k;
        vp.neighbors.push_back(p);
    }
    GeometricContext context;
    auto same = std::make_shared<GeometricDepthMap>();
    same->width = 3, same->height = 2;
    // Index 1 has a depth but is flagged invalid, and index 2 is flagged valid but has depth 0.
    // Neither may count as support.
    same->depths = {1, 2, 0, 4, 5, 6};
    same->valid = {1, 0, 1, 1, 1, 1};
    context.geometric_maps[1] = same;
    DepthMap other;  // full map of another size
    other.resize(4, 2);
    for (DepthPixel &p : other.pixels) p.depth = 9, p.valid = true;
    context.full_maps[2] = other;
    DepthMap full;  // full map of the same size, no reduced one
    full.resize(3, 2);
    for (DepthPixel &p : full.pixels) p.depth = 7, p.valid = true;
    full.pixels[5].valid = false;
    context.full_maps[3] = full;

    // The old content must be replaced, not appended to.
    std::vector<float> depths{42};
    std::vector<uint8_t> valid;
    std::vector<int> offsets;
    gather_geometric_neighbors(vp, context, 3, 2, 5, &depths, &valid, &offsets);
    // Five neighbours are asked for but three pyramids exist; each slot takes 3 * 2 = 6 entries,
    // so slot k starts at 6 * k. A slot without a usable map keeps its place, which holds the
    // later offsets in step with the neighbours.
    EXPECT_EQ(offsets, (std::vector<int>{0, 6, 12})) << "capped at the neighbour pyramids";
    EXPECT_EQ(depths, (std::vector<float>{1, 2, 0, 4, 5, 6, 0, 0, 0, 0, 0, 0, 7, 7, 7, 7, 7, 7}));
    // Validity needs both the flag and a positive depth, so entry 2 turns to 0. Depths are copied
    // whatever the flag says: entry 1 keeps its 2 and the last entry its 7.
    EXPECT_EQ(valid, (std::vector<uint8_t>{1, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0}));
    std::vector<float> kept{42};
    gather_geometric_neighbors(vp, context, 0, 2, 3, &kept, &valid, &offsets);
    EXPECT_EQ(kept, std::vector<float>{42});
}

TEST(GpuPatchMatchHost, ParametersFollowTheProcessorsLevels)
{
    DepthOptions o;
    o.random_seed = 77;
    DepthMap map;
    map.id = 4;
    map.resize(10, 8);
    // A span of about 0.0004, narrow enough for the minimum span to take over in the depth_span
    // check further down.
    map.min_depth = 5, map.max_depth = 5.0004;
    GeometricContext context;
    context.full_maps[4] = map;
    // Both values differ from the 0.1 and 0.03 expected without a context, so the checks show
    // which source was used.
    context.geometric_weight = 0.25f;
    context.geometric_depth_tolerance = 0.05f;
    struct Case {
        int levels, geometric_iterations, level;
        bool geometric;
    } cases[] = {{3, 2, 2, false}, {3, 2, 1, false}, {3, 2, 0, false}, {3, 0, 0, false},
                 {1, 2, 0, false}, {3, 2, 0, true},  {2, 1, 1, false}, {1, 0, 0, true}};
    for (const Case &c : cases) {
        o.pyramid_levels = c.levels;
        o.geometric_iterations = c.geometric_iterations;
        const PatchMatchParams p = make_patch_match_params(map, o, c.level, 3, c.geometric ? &context : nullptr);
        // A geometric pass counts level 0 as its coarsest; otherwise that is levels - 1, for
        // example 2 with three levels and 0 with one.
        const int coarsest = c.geometric ? 0 : (c.levels >= 2 ? c.levels - 1 : 0);
        EXPECT_EQ(p.filter_threshold,
                  level_keep_threshold(o.ncc_threshold_keep, c.level, coarsest, c.geometric, c.geometric_iterations))
            << c.levels << " " << c.level << " " << c.geometric;
        EXPECT_EQ(p.seed, patch_match_seed(4, 77, c.level));
        EXPECT_EQ(p.iterations, c.geometric ? 1 : o.iterations);
        EXPECT_EQ(p.geometric, c.geometric ? 1 : 0);
        EXPECT_EQ(p.geometric_width, c.geometric ? 10 : 0);
        EXPECT_FLOAT_EQ(p.geometric_weight, c.geometric ? 0.25f : 0.1f);
        EXPECT_FLOAT_EQ(p.geometric_tolerance, c.geometric ? 0.05f : 0.03f);
    }
    o.pyramid_levels = 3;
    o.geometric_iterations = 2;
    EXPECT_EQ(make_patch_match_params(map, o, 1, 3, nullptr).filter_threshold, 0.0f) << "no filter mid-pyramid";
    // The factor 1.2 applies at level 0 while geometric iterations are still to follow; with none
    // to follow, the plain threshold is expected.
    EXPECT_FLOAT_EQ(make_patch_match_params(map, o, 0, 3, nullptr).filter_threshold, 1.2f * o.ncc_threshold_keep);
    o.geometric_iterations = 0;
    EXPECT_FLOAT_EQ(make_patch_match_params(map, o, 0, 3, nullptr).filter_threshold, o.ncc_threshold_keep);
    const PatchMatchParams p = make_patch_match_params(map, o, 0, 3, nullptr);
    EXPECT_FLOAT_EQ(p.depth_span, o.min_depth_span) << "a narrow range spans at least the minimum";
    // The loop above compares with patch_match_seed itself; this spells out the value for map 4,
    // option seed 77 and level 0, so a change inside that function shows up too. The unsigned
    // product wraps modulo 2^32.
    EXPECT_EQ(p.seed, (5u * 0x9e3779b1u) ^ 1u ^ 77u ^ 0x9e3779b9u);
    EXPECT_EQ(p.textures, nullptr);
}

TEST(GpuPatchMatchHost, PixelRecordsRoundTrip)
{
    DepthPixel p;
    p.depth = 12.5f;
    // Binary fractions that float holds exactly, so the round trip can be checked for equality.
    p.normal = {0.25, -0.5, 0.75};
    p.cost = 0.125f;
    p.spare = 3;
    p.valid = true;
    const DepthPixel q = from_device_pixel(to_device_pixel(p));
    EXPECT_EQ(q.depth, p.depth);
    EXPECT_EQ(q.normal, p.normal);
    EXPECT_EQ(q.cost, p.cost);
    EXPECT_EQ(q.spare, p.spare);
    EXPECT_TRUE(q.valid);
    const DeviceDepthPixel fresh;
    uint32_t bits;
    // Copying the bytes reads the bit pattern without breaking the aliasing rules, and pins the
    // default cost exactly.
    std::memcpy(&bits, &fresh.cost, 4);
    EXPECT_EQ(bits, 0x7149f2cau);
    EXPECT_FALSE(from_device_pixel(fresh).valid);
}

// A launch of `count` images of 20 × 10 over a 20 × 10 map.
struct FakeLaunch {
    std::vector<DeviceCamera> cameras;
    // Room for 13 neighbour images of 200 bytes, enough for the 14-camera case, whose last offset
    // is 2400. The reference image shares the first block.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(200 * 13, 100);
    std::vector<int> offsets;
    std::vector<DeviceDepthPixel> pixels = std::vector<DeviceDepthPixel>(200);
    // Points into the vectors of this object, so a copied FakeLaunch would still refer to the
    // vectors of its source.
    PatchMatchLaunch in;

    explicit FakeLaunch(int count) : cameras(size_t(std::max(count, 0)))
    {
        for (DeviceCamera &c : cameras) c.level_width = 20, c.level_height = 10;
        // One camera is the reference, so there are count - 1 offsets: 0 and 200 for three
        // cameras, none for one or zero.
        for (int k = 0; k + 1 < count; ++k) offsets.push_back(200 * k);
        in.cameras = cameras.data();
        in.camera_count = count;
        in.reference_bytes = bytes.data();
        in.reference_size = 200;
        in.neighbor_bytes = bytes.data();
        in.neighbor_size = bytes.size();
        in.neighbor_offsets = offsets.data();
        in.offset_count = int(offsets.size());
        in.pixels = pixels.data();
        in.pixel_count = 200;
    }
};

TEST(GpuPatchMatchHost, LaunchChecks)
{
    ScopedFakeGpu gpu(1);
    PatchMatchInstance inst;
    // Only a non-null address is needed here, since the fake runtime stands behind the stream.
    int stream_token = 0;
    void *stream = &stream_token;
    PatchMatchParams params{};
    params.width = 20, params.height = 10;
    char error[256];
    struct Case {
        int cameras;
        const char *error;
    } cases[] = {{14, "too many texture images"}, {0, "invalid launch args"}};
    for (const Case &c : cases) {
        FakeLaunch l(c.cameras);
        EXPECT_FALSE(launch_patch_match(params, l.in, 0, inst, stream, error, sizeof error, nullptr));
        EXPECT_STREQ(error, c.error);
    }
    FakeLaunch missing(3);
    // The other two records stay usable, so the message must name the index of the bad one.
    missing.cameras[2].level_width = 0;
    EXPECT_FALSE(launch_patch_match(params, missing.in, 0, inst, stream, error, sizeof error, nullptr));
    EXPECT_STREQ(error, "invalid texture image 2");
    FakeLaunch no_stream(2);
    EXPECT_FALSE(launch_patch_match(params, no_stream.in, 0, inst, nullptr, error, sizeof error, nullptr));
    EXPECT_STREQ(error, "invalid launch args");

    // A full launch: the score, two colours per iteration, the filter.
    FakeLaunch ok(13);
    ok.in.iterations = 2;
    params.filter_threshold = 0.5f;
    PatchMatchTiming timing;
    // Starts the count afresh, so that it covers the full launch alone.
    gpu.gpu().launches = 0;
    ASSERT_TRUE(launch_patch_match(params, ok.in, 0, inst, stream, error, sizeof error, &timing));
    EXPECT_EQ(gpu.gpu().launches.load(), 1 + 2 * 2 + 1);
    EXPECT_TRUE(timing.valid);
    // Index 12 is the last of 13 images, the reference and 12 neighbours, so the whole table was
    // filled.
    EXPECT_NE(inst.textures[12].object, 0u);
    inst.release();
}

// Takes one map through three outcomes of run_cuda_patch_match: no pool, a successful launch and a
// failed allocation. The order matters, because the failure relies on buffers sized by the success
// before it.
TEST(GpuPatchMatchHost, LevelRunThroughFakeDevicesAndFallback)
{
    const mvs::test::PlaneScene ps(3, 48, 36);
    ASSERT_FALSE(ps.scene.reference_views.empty());
    const ReferenceView &view = ps.scene.reference_views[0];
    const ViewPyramids vp = ps.view_pyramids(view, 1);
    DepthOptions options;
    DepthMap map;
    map.id = view.image_index;
    map.min_depth = 10, map.max_depth = 30;
    map.resize(48, 36);
    const DepthMap before = map;

    // No pool: the map stays as it was and the processor runs the level.
    ::testing::internal::CaptureStderr();
    configure_cuda_depth_pool(CudaDepthPoolConfig{1, "cpu", {}});
    EXPECT_FALSE(run_cuda_patch_match(ps.scene, view, vp, &map, options, 0, nullptr, nullptr));

    ScopedFakeGpu gpu(1);
    configure_cuda_depth_pool(CudaDepthPoolConfig{1, "", {}});
    ::testing::internal::GetCapturedStderr();
    // Stands in for the propagation kernel. It writes the same values on every call, so the number
    // of iterations and colours does not affect the result.
    gpu.gpu().propagate = [](const PatchMatchParams &p, const PatchMatchBuffers &b) {
        for (int i = 0; i < p.width * p.height; ++i) {
            b.pixels[i].depth = 20;
            b.pixels[i].cost = 0.25f;
            b.pixels[i].valid = 1;
        }
    };
    ASSERT_TRUE(run_cuda_patch_match(ps.scene, view, vp, &map, options, 0, nullptr, nullptr));
    EXPECT_EQ(map.pixels[100].depth, 20);
    EXPECT_TRUE(map.pixels[100].valid);

    // A failing launch (a larger map needs larger buffers) leaves the map
    // unchanged and says why.
    gpu.gpu().allocate_error = "out of memory";
    DepthMap again = before;
    // 48 * 40 = 1920 pixels against the 1728 of the launch before, so the existing buffers cannot
    // be reused and the allocation error is reached.
    again.resize(48, 40);
    const DepthMap again_before = again;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(run_cuda_patch_match(ps.scene, view, vp, &again, options, 0, nullptr, nullptr));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("CUDA patchmatch FAILED phase=initial view=" + std::to_string(view.image_index) +
                       " device=0 level=0 geo=0: out of memory\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(again.pixels[100].depth, again_before.pixels[100].depth);
    EXPECT_EQ(again.pixels[100].valid, again_before.pixels[100].valid);
    gpu.gpu().allocate_error = nullptr;
    ::testing::internal::CaptureStderr();
    // The pool is reached without being passed in, so its setting would carry over to later tests;
    // it is reset while the fake GPU still exists.
    configure_cuda_depth_pool(CudaDepthPoolConfig{1, "cpu", {}});
    ::testing::internal::GetCapturedStderr();
}

TEST(GpuPatchMatchDevice, AgreesWithTheProcessorOnThePlane)
{
    if (!cuda_runtime() || cuda_device_count() <= 0) GTEST_SKIP() << "no CUDA device";
    const mvs::test::PlaneScene ps(5, 128, 96, false, 9.0);
    const ReferenceView *view = nullptr;
    for (const ReferenceView &v : ps.scene.reference_views)
        if (v.image_index == 1) view = &v;
    ASSERT_NE(view, nullptr);
    DepthOptions options;
    const ViewPyramids pyramids = ps.view_pyramids(*view, options.pyramid_levels);
    DepthMap maps[2];
    for (int run = 0; run < 2; ++run) {
        // The first run is the processor's and the second the GPU's. Workers are planned only
        // after the flag is cleared, and both maps start from the same range and size.
        options.cuda_disabled = run == 0;
        if (run == 1) plan_cuda_depth_workers(ps.scene, options);
        DepthMap &m = maps[run];
        m.id = view->image_index;
        m.min_depth = view->min_depth;
        m.max_depth = view->max_depth;
        m.sparse_count = view->sparse_depth_count;
        m.resize(128, 96);
        estimate_view_depth(ps.scene, *view, pyramids, &m, options, nullptr);
    }
    int valid = 0, close = 0;
    for (size_t i = 0; i < maps[0].pixels.size(); ++i) {
        const DepthPixel &c = maps[0].pixels[i], &g = maps[1].pixels[i];
        // The processor's valid pixels are the base of the ratio; pixels that only the GPU filled
        // are not counted.
        if (!c.valid || !(c.depth > 0)) continue;
        ++valid;
        // The tolerance is relative, 0.1 at a depth of 20. A pixel the GPU left invalid counts as
        // a disagreement.
        if (g.valid && std::fabs(g.depth - c.depth) <= 0.005f * c.depth) ++close;
    }
    // Stops the test before the division below when the processor found no depth at all.
    ASSERT_GT(valid, 0);
    EXPECT_GE(double(close) / valid, 0.95) << close << " of " << valid;
    configure_cuda_depth_pool(CudaDepthPoolConfig{1, "cpu", {}});
}

}  // namespace
}  // namespace varelto::mvs::cuda
