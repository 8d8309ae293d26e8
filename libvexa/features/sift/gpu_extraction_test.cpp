// The host rules of feature extraction on a CUDA device: octaves, threshold
// schedule, point test, spread selection, descriptor bytes, worker counts,
// and the device choice and check through a faked device table.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/testing/store_fixture.h"
#include "feature_extraction.h"
#include "gpu_extraction.h"

namespace varelto {
namespace {

using varelto::test::Context;

SiftPoint point(float x, float y, float peak, float scale = 1.0f)
{
    SiftPoint p{};
    p.x = x;
    p.y = y;
    p.peak = peak;
    p.scale = scale;
    p.data[5] = 1.0f;
    return p;
}

std::vector<int32_t> spread(std::vector<SiftPoint> points, int width, int height, int target)
{
    const SiftPointSet set{static_cast<int32_t>(points.size()), static_cast<int32_t>(points.size()), points.data(),
                           nullptr};
    return sift_select_spread_points(set, width, height, target);
}

TEST(GpuSiftRules, OctavesThresholdsAndCapacity)
{
    const struct {
        int w, h, octaves;
    } octaves[] = {{100, 80, 3}, {1000, 255, 3}, {256, 300, 4}, {600, 511, 4},
                   {512, 512, 5}, {1024, 4000, 6}, {6000, 4000, 6}, {1, 1, 3}};
    for (const auto &r : octaves) EXPECT_EQ(sift_gpu_octave_count(r.w, r.h), r.octaves) << r.w << "x" << r.h;

    const struct {
        double peak;
        std::vector<float> schedule;
    } thresholds[] = {
        {static_cast<double>(0.12f), {3.0f, 1.5f, 0.75f, 0.5f}},  // the stored default
        {5.0, {5.0f, 2.5f, 1.25f, 0.625f, 0.5f}},                 // above 1: used as is
        {0.5, {10.0f, 5.0f, 2.5f, 1.25f, 0.625f}},                // 12.5 capped at 10; at most 5 attempts
        {0.0, {3.0f, 1.5f, 0.75f, 0.5f}},                         // unset
        {0.02, {1.0f, 0.5f}},                                     // 0.5 raised to 1
    };
    for (const auto &r : thresholds) EXPECT_EQ(sift_gpu_threshold_schedule(r.peak), r.schedule) << r.peak;

    EXPECT_EQ(sift_gpu_point_capacity(8000), 16000);
    EXPECT_EQ(sift_gpu_point_capacity(32768), 65536);
    EXPECT_EQ(sift_gpu_point_capacity(1 << 30), INT32_MAX);
    EXPECT_EQ(sift_gpu_attempt_target(32768), 16384);
    EXPECT_EQ(sift_gpu_attempt_target(8000), 8000);
    Context ctx;
    ctx->featcfg.nfeat = 0;
    EXPECT_EQ(sift_gpu_feature_target(ctx.get()), 8000);
    // 100 x 80 with one octave: rows of 128 floats for 80 + 40 rows.
    EXPECT_EQ(sift_gpu_scratch_floats(100, 80, 1), 120u * 128u);
}

TEST(GpuSiftRules, PointTestDescriptorBytesAndRecords)
{
    const struct {
        SiftPoint p;
        bool valid;
    } points[] = {
        {point(0.0f, 0.0f, 1), true},
        {point(99.9f, 79.9f, 1), true},
        {point(100.0f, 10.0f, 1), false},  // on the right border
        {point(10.0f, 80.0f, 1), false},   // on the bottom border
        {point(-0.01f, 10.0f, 1), false},
        {point(NAN, 10.0f, 1), false},
        {point(10.0f, INFINITY, 1), false},
    };
    for (const auto &r : points) EXPECT_EQ(sift_point_is_valid(r.p, 100, 80), r.valid) << r.p.x << "," << r.p.y;
    SiftPoint flat = point(10, 10, 1);
    flat.data[5] = 1e-12f;  // not above 1e-12
    EXPECT_FALSE(sift_point_is_valid(flat, 100, 80));
    flat.data[127] = -2e-12f;
    EXPECT_TRUE(sift_point_is_valid(flat, 100, 80));

    const struct {
        float v;
        int byte;
    } bytes[] = {{0.1f, 51}, {0.2f, 102}, {0.5f, 255}, {-0.1f, 0}, {0.5f / 512, 1}, {0.49f / 512, 0}, {NAN, 0}};
    for (const auto &r : bytes) EXPECT_EQ(sift_gpu_descriptor_byte(r.v), r.byte) << r.v;

    // Records in selection order with the colour at the rounded position.
    std::vector<SiftPoint> pts = {point(2.5f, 0.49f, 1), point(10.0f, 10.0f, 1)};
    pts[0].data[0] = 0.25f;
    const SiftPointSet set{2, 2, pts.data(), nullptr};
    std::vector<uint8_t> rgb(4 * 3 * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i);
    const std::vector<fpt_t> f = sift_gpu_features(set, {1, 0}, rgb.data(), 4, 3);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].id, 1);
    EXPECT_EQ(f[0].u, 10.0);
    EXPECT_EQ(f[0].red, (2 * 4 + 3) * 3);  // clamped to (3, 2)
    EXPECT_EQ(f[1].id, 2);
    EXPECT_EQ(f[1].v, static_cast<double>(0.49f));
    EXPECT_EQ(f[1].red, 3 * 3);  // (3, 0): 2.5 rounds away from zero
    EXPECT_EQ(f[1].blue, 3 * 3 + 2);
    EXPECT_EQ(f[1].desc[0], 128);
    EXPECT_EQ(sift_gpu_features(set, {0}, nullptr, 4, 3)[0].red, 0);
}

// Small sets whose selection is worked out by hand (160 x 120: cells of
// 10 x 10 pixels).
TEST(GpuSiftSpread, PhasesOnSmallSets)
{
    // K = Kc = 5, quota 4, r = 21.7: the round robin takes the strongest
    // point of each cell in cell order, passes over points within r of a
    // selected one (5 and, in the second pass, 1 and 2), and best-first
    // fills up to Kc. The border point 6 is never valid.
    EXPECT_EQ(spread({point(1, 1, 10), point(2, 2, 9), point(3, 1, 8), point(155, 115, 5), point(85, 65, -3),
                      point(90, 65, 2), point(160, 60, 100)},
                     160, 120, 5),
              (std::vector<int32_t>{0, 3, 4, 1, 2}));
    // K = Kc = 4, quota 3, r = 24.2: point 2 lies 20 px from point 0, within
    // r but beyond r / 2, so the half-distance phase takes it before the
    // stronger point 1 (2 px from point 0).
    EXPECT_EQ(spread({point(10, 10, 10), point(12, 10, 9), point(30, 10, 1), point(150, 110, 0.5f)}, 160, 120, 4),
              (std::vector<int32_t>{0, 3, 2, 1}));
    // Peak magnitudes within 1e-6: the larger scale is the stronger point.
    EXPECT_EQ(spread({point(1, 1, 5.0000005f, 1), point(2, 2, -5.0f, 2)}, 160, 120, 1), (std::vector<int32_t>{1}));
    EXPECT_EQ(spread({point(1, 1, 5.00001f, 1), point(2, 2, -5.0f, 2)}, 160, 120, 1), (std::vector<int32_t>{0}));
    // Fewer valid points than the target: all of them; none: nothing.
    EXPECT_EQ(spread({point(1, 1, 1), point(100, 100, 2)}, 160, 120, 10).size(), 2u);
    EXPECT_TRUE(spread({point(-1, 1, 1)}, 160, 120, 10).empty());
}

// 1920 points, ten in each of the 16 x 12 cells of a 1600 x 1200 image, all
// at least 25 px apart (beyond r = 15.2); target 1500: Kc = 1024, quota 768.
TEST(GpuSiftSpread, QuotaCellsAndFourPhases)
{
    const int width = 1600, height = 1200, target = 1500;
    std::vector<SiftPoint> pts;
    std::vector<int> cell_of;
    unsigned seed = 12345;
    for (int cy = 0; cy < 12; ++cy)
        for (int cx = 0; cx < 16; ++cx)
            for (int k = 0; k < 10; ++k) {
                seed = seed * 1103515245u + 12345u;
                const float peak = 1.0f + static_cast<float>((seed >> 8) % 100000) / 1000.0f + pts.size() * 1e-7f;
                pts.push_back(point(cx * 100 + 5 + 30 * (k % 3), cy * 100 + 5 + 25 * (k / 3), peak));
                cell_of.push_back(cy * 16 + cx);
            }
    const std::vector<int32_t> sel = spread(pts, width, height, target);
    ASSERT_EQ(sel.size(), static_cast<size_t>(target));
    ASSERT_EQ(std::set<int32_t>(sel.begin(), sel.end()).size(), sel.size());

    auto stronger = [&](int32_t a, int32_t b) { return pts[a].peak > pts[b].peak; };
    std::map<int, std::vector<int32_t>> cells;  // each cell strongest first
    for (int32_t i = 0; i < static_cast<int32_t>(pts.size()); ++i) cells[cell_of[i]].push_back(i);
    std::vector<int> order;
    for (auto &[c, v] : cells) {
        std::sort(v.begin(), v.end(), stronger);
        order.push_back(c);
    }
    std::sort(order.begin(), order.end(), [&](int a, int b) { return stronger(cells[a][0], cells[b][0]); });

    // Phase 1: four round-robin passes over the cells in order, each taking
    // the next strongest point of every cell.
    for (int pass = 0; pass < 4; ++pass)
        for (size_t c = 0; c < order.size(); ++c)
            ASSERT_EQ(sel[pass * order.size() + c], cells[order[c]][pass]) << "pass " << pass << " cell " << c;
    // Phase 2: the 256 strongest of the rest, best first.
    std::vector<int32_t> rest;
    for (auto &[c, v] : cells) rest.insert(rest.end(), v.begin() + 4, v.end());
    std::sort(rest.begin(), rest.end(), stronger);
    for (int k = 0; k < 256; ++k) ASSERT_EQ(sel[768 + k], rest[k]) << k;
    // Phase 4: round robin again from the start of every cell, skipping
    // selected points, until K = 1500.
    std::set<int32_t> taken(sel.begin(), sel.begin() + 1024);
    std::vector<int32_t> fill;
    while (fill.size() < 476)
        for (int c : order) {
            if (fill.size() == 476) break;
            for (int32_t i : cells[c])
                if (!taken.count(i)) {
                    taken.insert(i);
                    fill.push_back(i);
                    break;
                }
        }
    EXPECT_EQ(std::vector<int32_t>(sel.begin() + 1024, sel.end()), fill);
}

TEST(GpuSiftWorkers, CountsFromMemoryFigures)
{
    // Per extraction worker with 8000 features on 1000 x 750 photos:
    // 205,884,000 device bytes and 32,996,000 host bytes.
    const struct {
        uint64_t device, host;
        int features, photos;
        unsigned threads;
        int workers;
    } extraction[] = {
        {1'000'000'000, 8'000'000'000, 8000, 10, 8, 4},  // device bound
        {4'000'000'000, 100'000'000, 8000, 10, 8, 3},    // host bound
        {4'000'000'000, 0, 8000, 10, 8, 8},              // host unknown: thread bound
        {4'000'000'000, 8'000'000'000, 8000, 3, 8, 3},   // photo bound
        {0, 8'000'000'000, 8000, 10, 8, 1},              // no device memory: still one
        {4'000'000'000, 8'000'000'000, 8000, 10, 0, 1},  // unknown threads count as one
    };
    for (const auto &r : extraction)
        EXPECT_EQ(sift_extraction_worker_limit(r.device, r.host, r.features, 1000, 750, r.photos, r.threads), r.workers)
            << r.device << " " << r.host;

    // Per match worker with 32768 features: 54,525,952 device bytes (of half
    // the free memory) and 98,566,144 host bytes (of a quarter).
    const struct {
        uint64_t device, host;
        unsigned threads;
        int requested, workers;
    } matching[] = {
        {2'000'000'000, 8'000'000'000, 32, 64, 18},  // device bound
        {8'000'000'000, 4'000'000'000, 32, 64, 10},  // host bound
        {8'000'000'000, 8'000'000'000, 8, 64, 8},    // thread bound
        {8'000'000'000, 8'000'000'000, 8, 1, 1},     // one pair requested
        {100'000'000, 8'000'000'000, 8, 64, 1},      // little device memory
        {8'000'000'000, 0, 8, 64, 1},                // host memory unknown
    };
    for (const auto &r : matching)
        EXPECT_EQ(sift_match_worker_limit(r.device, r.host, 32768, r.threads, r.requested), r.workers)
            << r.device << " " << r.host;
}

// A device table of fakes: per-device clock and multiprocessors, optional
// failing queries, and what the listing shows.
struct FakeDevices {
    static inline std::vector<int> clock, processors;
    static inline int failing = -1;
    static inline int bound = -1;
    static int count() { return static_cast<int>(clock.size()); }
    static bool attribute(SiftDeviceAttribute what, int d, int &v)
    {
        if (d == failing || d < 0 || d >= count()) return false;
        v = what == SiftDeviceAttribute::ClockRate             ? clock[d]
            : what == SiftDeviceAttribute::MultiprocessorCount ? processors[d]
            : what == SiftDeviceAttribute::ComputeMajor        ? 8
                                                               : 6;
        return true;
    }
    static bool describe(int d, SiftDeviceInfo &info)
    {
        info = SiftDeviceInfo{};
        std::snprintf(info.name, sizeof info.name, "Fake %d", d);
        info.major = 8;
        info.minor = 6;
        info.total_memory = 8ull << 30;
        info.bus_width = 256;
        info.l2_cache = 4 << 20;
        info.max_threads_per_block = 1024;
        info.multiprocessors = processors[d];
        return true;
    }
    static bool set_device(int d)
    {
        bound = d;
        return true;
    }
    static SiftCudaEngine table()
    {
        SiftCudaEngine e{};
        e.device_count = count;
        e.attribute = attribute;
        e.describe = describe;
        e.set_device = set_device;
        return e;
    }
};

struct InstalledEngine {
    explicit InstalledEngine(const SiftCudaEngine *e) { set_sift_cuda_engine(e); }
    ~InstalledEngine() { set_sift_cuda_engine(nullptr); }
};

struct Environment {
    Environment(const char *name, const char *value) : name_(name) { setenv(name, value, 1); }
    ~Environment() { unsetenv(name_); }
    const char *name_;
};

TEST(GpuSiftDevice, ChoiceFromDeviceAttributes)
{
    FakeDevices::clock = {1000, 2000, 1500, 1500, 900};
    FakeDevices::processors = {10, 4, 20, 20, 40};
    FakeDevices::failing = 4;  // would win (36000) but its query fails
    const SiftCudaEngine table = FakeDevices::table();
    InstalledEngine installed(&table);
    Context ctx;
    struct Row {
        int bestgpu, count, device;
    };
    // Scores 10000, 8000, 30000, 30000: the first of the two largest wins.
    for (const Row &r : {Row{-1, 5, 2}, Row{-1, 2, 0}, Row{3, 5, 3}, Row{5, 5, -1}, Row{7, 5, -1}, Row{-1, 0, -1}}) {
        ctx->featcfg.bestgpu = r.bestgpu;
        EXPECT_EQ(sift_select_cuda_device(ctx.get(), r.count), r.device) << r.bestgpu << " of " << r.count;
    }
    // The product is taken in 64 bits.
    FakeDevices::clock = {2'000'000, 2'100'000};
    FakeDevices::processors = {3000, 2000};
    FakeDevices::failing = -1;
    ctx->featcfg.bestgpu = -1;
    EXPECT_EQ(sift_select_cuda_device(ctx.get(), 2), 0);
    EXPECT_EQ(sift_cuda_device_count(), 2);
}

TEST(GpuSiftDevice, CheckAndListing)
{
    FakeDevices::clock = {};
    FakeDevices::processors = {};
    const SiftCudaEngine table = FakeDevices::table();
    {
        InstalledEngine installed(&table);
        testing::internal::CaptureStderr();
        InitSiftDevice(0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "No CUDA devices available\n");
    }
    // The engine as built: no device on the project's machines, whether or
    // not the CUDA runtime was compiled in (a failing count stays 0).
    if (sift_cuda_device_count() == 0) {
        testing::internal::CaptureStderr();
        InitSiftDevice(0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "No CUDA devices available\n");
        Context ctx;
        EXPECT_EQ(sift_select_cuda_device(ctx.get(), sift_cuda_device_count()), -1);
    }

    FakeDevices::clock = {1000, 1000};
    FakeDevices::processors = {10, 12};
    InstalledEngine installed(&table);
    for (const char *value : {"true", "0", ""}) {
        Environment env("VARELTO_SIFT_DIAGNOSTICS", value);
        testing::internal::CaptureStdout();
        InitSiftDevice(1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << value;
    }
    Environment env("VARELTO_SIFT_DIAGNOSTICS", "1");
    testing::internal::CaptureStdout();
    InitSiftDevice(5);  // clamped to the last device
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Device Number: 1\n  Device name: Fake 1\n  Compute Capability: 8.6\n  Total Global Memory: 8192 MB\n"
              "  Memory Bus Width (bits): 256\n  L2 Cache Size: 4096 KB\n  Max Threads per Block: 1024\n"
              "  Multiprocessor Count: 12\n\n");
    EXPECT_EQ(FakeDevices::bound, 1);
}

}  // namespace
}  // namespace varelto
