// The device pool and memory budget with a table of fake devices: the
// instance estimate, the host limit, the per-device capacity, the
// round-robin distribution, the selection text, the best device, leases
// across threads and the empty pool.

#include "dense/gpu/device_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "dense/options/depth_options.h"
#include "dense/scene/scene.h"
#include "dense/testing/fake_cuda_runtime.h"

namespace varelto::mvs::cuda {
namespace {

using fake::ScopedFakeGpu;

constexpr size_t kMiB = 1048576;

// Counts overlapping matches, because each search resumes one character after the last hit: "aa"
// is found twice in "aaa".
int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(CudaDepthFootprint, InstanceBytes)
{
    // The last two numbers of a footprint are the neighbour count and the geometric flag. The
    // third figure is 1.15 × (4 MiB + 3 × 108 + 5000 × 45 + 3 × 80000) rounded up to a multiple of
    // 256: three cameras, 45 bytes for each of the 100 × 50 pixels, and three 200 × 100 images at
    // 4 bytes a pixel. The geometric pass adds 5 bytes per pixel for each of the two neighbours,
    // 50000 bytes before the margin.
    struct Case {
        CudaDepthFootprint footprint;
        size_t bytes;
    } cases[] = {
        // round-up-256(1.15 (4 MiB + 2 × 108))
        {{0, 0, 0, 0, 1, 0}, 4823808},
        {{0, 0, 0, 0, 1, 1}, 4823808},  // no geometric terms without a map
        {{100, 50, 200, 100, 2, 0}, 5358592},
        {{100, 50, 200, 100, 2, 1}, 5416192},
        {{-3, 50, 0, 0, 1, 1}, 4823808},  // a negative side counts as no map
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.footprint.instance_bytes(), c.bytes) << c.footprint.ref_width << "x" << c.footprint.ref_height;
        EXPECT_EQ(c.footprint.instance_bytes() % 256, 0u);
    }
}

TEST(CudaDepthBudget, HostLimit)
{
    const uint64_t G = uint64_t(1) << 30;
    // In the first three cases memory would allow (32 G − 1 G) / 100 M = 317 workers, so the
    // smaller of references and processors decides. The last three leave memory without a usable
    // figure, and the limit then stays at 1 instead of falling to 0.
    struct Case {
        uint64_t available, cache, worker;
        size_t references;
        unsigned cpus;
        int limit;
    } cases[] = {
        {64 * G, G, 100 * kMiB, 1, 16, 1},      // one reference view
        {64 * G, G, 100 * kMiB, 40, 8, 8},      // processors
        {64 * G, G, 100 * kMiB, 5, 16, 5},      // reference views
        {4 * G, G, 256 * kMiB, 40, 16, 4},      // memory: (2 G − 1 G) / 256 M
        {G, G, 100 * kMiB, 40, 16, 1},          // the caches take half the memory
        {64 * G, G, 0, 40, 16, 1},              // no estimate
        {0, G, 100 * kMiB, 40, 16, 1},          // memory unknown
    };
    for (const Case &c : cases)
        EXPECT_EQ(cuda_depth_host_limit(c.available, c.cache, c.worker, c.references, c.cpus), c.limit)
            << c.available << " " << c.references << " " << c.cpus;
}

TEST(CudaDepthBudget, PlanLogsTheBudgetAndConfiguresThePool)
{
    ScopedFakeGpu gpu(1);
    Scene scene;
    scene.images.resize(2);
    for (SceneImage &im : scene.images) im.width = 400, im.height = 300;
    ReferenceView view;
    view.image_index = 0;
    // A single reference view caps the host limit at 1, so the expected log does not depend on the
    // memory or processors of the machine running the test.
    view.neighbors.resize(1);
    scene.reference_views.push_back(view);
    DepthOptions options;
    options.sample_step = 2;
    ::testing::internal::CaptureStderr();
    plan_cuda_depth_workers(scene, options);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("CUDA depth host budget: available="), std::string::npos) << log;
    EXPECT_NE(log.find("cpus="), std::string::npos);
    EXPECT_NE(log.find(" references=1 limit=1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("CUDA depth pool: 1 GPU(s), 1 PatchMatch instance(s) total\n"), std::string::npos) << log;
    EXPECT_EQ(cuda_depth_worker_count(), 1);
    // The pool is process-wide and outlives this test, so it is emptied while the fake runtime is
    // still in place.
    configure_cuda_depth_pool(CudaDepthPoolConfig{1, "cpu", {}});
    EXPECT_EQ(cuda_depth_worker_count(), 0);
}

TEST(CudaDepthBudget, DeviceCapacity)
{
    const CudaDepthFootprint fp{1000, 1000, 1000, 1000, 4, 1};
    const size_t inst = fp.instance_bytes();
    // The reserve argument is 0 throughout, so the 256 MiB minimum applies and is added to each
    // free_bytes. One byte beyond three instances still gives 3, since only whole instances count.
    // With room for 30 the host limit decides, and a host limit of 0 is raised to 1.
    struct Case {
        bool memory_fails;
        size_t free_bytes;
        int host_limit;
        int capacity;
        const char *line;
    } cases[] = {
        {true, 0, 8, 1, "CUDA depth: unable to query memory on device 0, using 1 instance\n"},
        {false, 256 * kMiB + inst, 8, 1, "one instance needs ~"},
        {false, 256 * kMiB + 3 * inst + 1, 8, 3, "memory_limit=3 capacity=3\n"},
        {false, 256 * kMiB + 30 * inst, 2, 2, "host_limit=2 memory_limit=30 capacity=2\n"},
        {false, 256 * kMiB + 30 * inst, 0, 1, "host_limit=1 memory_limit=30 capacity=1\n"},
    };
    for (const Case &c : cases) {
        ScopedFakeGpu gpu(1);
        gpu.gpu().devices[0].memory_fails = c.memory_fails;
        gpu.gpu().devices[0].free_bytes = c.free_bytes;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(device_instance_capacity(0, c.host_limit, fp, 0), c.capacity) << c.free_bytes;
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
    // A fresh fake restores the default device, whose name and total memory the line below
    // expects.
    ScopedFakeGpu gpu(1);
    ::testing::internal::CaptureStderr();
    device_instance_capacity(0, 4, fp, 0);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("CUDA depth device 0 (sm_75) memory: total=8192.0 MB"),
              std::string::npos);
}

TEST(CudaDepthPool, RoundRobinOverCapacities)
{
    const CudaDepthFootprint fp{1000, 1000, 1000, 1000, 4, 0};
    const size_t inst = fp.instance_bytes();
    // Instances are dealt one per device in turn, skipping full devices. Limit 4 goes 0, 1, 0, 0,
    // because device 1 is full after one. Limit 9 stops at the same four, the sum of the
    // capacities. With limit 1 device 1 gets nothing and is left out of the list.
    struct Case {
        int limit;
        std::vector<std::pair<int, int>> instances;
    } cases[] = {{4, {{0, 3}, {1, 1}}}, {2, {{0, 1}, {1, 1}}}, {1, {{0, 1}}}, {9, {{0, 3}, {1, 1}}}};
    for (const Case &c : cases) {
        ScopedFakeGpu gpu(2);
        gpu.gpu().devices[0].free_bytes = 256 * kMiB + 3 * inst + 1;  // capacity 3
        gpu.gpu().devices[1].free_bytes = 256 * kMiB + inst;          // capacity 1
        // Declared after the fake, so the pool is destroyed first, while the fake runtime still
        // exists.
        CudaDepthPool pool;
        ::testing::internal::CaptureStderr();
        pool.configure(CudaDepthPoolConfig{c.limit, "0,1", fp});
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(pool.device_instances(), c.instances) << c.limit;
        // An empty selection tears down the instances of the previous configuration, each with its
        // own stream, so the fake's count of live streams must return to zero.
        pool.configure(CudaDepthPoolConfig{1, "none", fp});
        EXPECT_EQ(gpu.gpu().streams.load(), 0) << "every stream of the old configuration destroyed";
    }
}

TEST(CudaDeviceSelection, ParseDeviceList)
{
    ScopedFakeGpu gpu(2);
    gpu.gpu().devices[1].properties.multiprocessors = 80;  // the best device
    // Blanks around the text are ignored, repeated ordinals keep their first position, and empty
    // entries are dropped. An unknown ordinal is skipped with a log line; if none remains, as with
    // "7", the best device is used instead. The keywords are case-sensitive, so "Auto" is read as
    // a number.
    struct Case {
        const char *text;
        std::vector<int> ids;
        bool skip_line;
    } cases[] = {
        {"  auto \t", {1}, false}, {"", {1}, false},     {"-1", {1}, false},    {"cpu", {}, false},
        {"none", {}, false},       {"-2", {}, false},    {"1,1,0", {1, 0}, false}, {"1,,0", {1, 0}, false},
        {"7", {1}, true},          {"0, 7", {0}, true},  {"Auto", {0}, false},  // atoi("Auto") is 0
    };
    for (const Case &c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(parse_cuda_device_list(c.text), c.ids) << '"' << c.text << '"';
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("CUDA depth: skipping invalid device id 7\n") != std::string::npos, c.skip_line)
            << c.text << ": " << log;
    }
    // Device 0 exists by count but is rejected by its properties, so the list ends up empty and
    // falls back to device 1.
    gpu.gpu().devices[0].properties.major = 0;  // not a CUDA device
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(parse_cuda_device_list("0"), std::vector<int>{1});
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("skipping invalid device id 0"), std::string::npos);
    // When the device count itself cannot be read there is no fallback: the list is empty and the
    // best device is −1.
    gpu.gpu().count_fails = true;
    EXPECT_TRUE(parse_cuda_device_list("auto").empty());
    EXPECT_EQ(select_best_cuda_device(), -1);
}

TEST(CudaDeviceSelection, BestDeviceByScoreFirstOnTie)
{
    ScopedFakeGpu gpu(3);
    EXPECT_EQ(select_best_cuda_device(), 0);  // all equal
    // One more MiB raises the score by exactly 1, enough to break the tie.
    gpu.gpu().devices[2].properties.total_memory += kMiB;
    EXPECT_EQ(select_best_cuda_device(), 2);
    gpu.gpu().devices[1].properties.clock_khz += 1;  // + 40 beats + 1 MiB
    EXPECT_EQ(select_best_cuda_device(), 1);
    // A device whose properties cannot be read is passed over, so the next best score wins.
    gpu.gpu().devices[1].properties_fail = true;
    EXPECT_EQ(select_best_cuda_device(), 2);
    // With devices present but none readable the choice is ordinal 0, not −1.
    for (auto &d : gpu.gpu().devices) d.properties_fail = true;
    EXPECT_EQ(select_best_cuda_device(), 0);
}

TEST(CudaDepthPool, LeasesSpreadAndReleaseWakesAWaiter)
{
    ScopedFakeGpu gpu(2);
    CudaDepthPool pool;
    ::testing::internal::CaptureStderr();
    pool.configure(CudaDepthPoolConfig{2, "0,1", CudaDepthFootprint{}});
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(pool.instance_count(), 2);
    // Leases hold raw pointers into the pool. Declared after it, they are released before it is
    // destroyed, even when an assertion ends the test early.
    CudaDepthLease a, b;
    pool.acquire(a);
    pool.acquire(b);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_NE(a.device, b.device) << "consecutive leases go to the next device";
    EXPECT_NE(a.instance(), nullptr);
    EXPECT_NE(a.stream(), nullptr);

    std::atomic<bool> got{false};
    std::atomic<int> device{-1};
    std::thread waiter([&] {
        // The lease ends with the thread, so its instance is free again for the workers below.
        CudaDepthLease c;
        pool.acquire(c);
        device = c.device;
        got = true;
    });
    // The delay cannot cause a false failure: if the waiter has not started yet, got is false as
    // well. A slow machine only weakens the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(got.load()) << "every instance is leased";
    // Read before the release, which empties the lease.
    const int freed = b.device;
    b.release();
    waiter.join();
    EXPECT_TRUE(got.load());
    // Lease a still holds the other instance, so the waiter can only have received the one just
    // freed.
    EXPECT_EQ(device.load(), freed);
    EXPECT_TRUE(b.empty());

    // Many workers, few instances: every lease completes.
    std::vector<std::thread> workers;
    std::atomic<int> done{0};
    // Both instances must be available to the six workers, which ask for 6 × 20 = 120 leases in
    // all.
    a.release();
    for (int t = 0; t < 6; ++t)
        workers.emplace_back([&] {
            for (int k = 0; k < 20; ++k) {
                // Scoped to one round, so the destructor hands the instance back before the thread
                // asks for the next.
                CudaDepthLease l;
                pool.acquire(l);
                if (!l.empty()) ++done;
            }
        });
    for (auto &w : workers) w.join();
    EXPECT_EQ(done.load(), 120);
    ::testing::internal::CaptureStderr();
    // The workers are joined and a and b released, so no lease points into the instances torn down
    // here.
    pool.configure(CudaDepthPoolConfig{1, "cpu", CudaDepthFootprint{}});
    ::testing::internal::GetCapturedStderr();
}

TEST(CudaDepthPool, EmptyPoolGivesAnEmptyLeaseAtOnce)
{
    ScopedFakeGpu gpu(1);
    // The pool is tried first without any configuration and then configured with no device;
    // acquire must not wait in either state, as no release could ever wake it.
    CudaDepthPool pool;
    CudaDepthLease lease;
    const auto start = std::chrono::steady_clock::now();
    pool.acquire(lease);
    EXPECT_TRUE(lease.empty());
    EXPECT_EQ(lease.instance(), nullptr);
    ::testing::internal::CaptureStderr();
    pool.configure(CudaDepthPoolConfig{4, "cpu", CudaDepthFootprint{}});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "CUDA depth pool: no usable GPU devices\n");
    pool.acquire(lease);
    EXPECT_TRUE(lease.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(PatchMatchInstance, BuffersGrowOnlyAndReportFailures)
{
    ScopedFakeGpu gpu(1);
    PatchMatchInstance inst;
    char error[64] = {};
    // 1200 ray bytes are three floats for each of the 100 pixels. The two zeros ask for no
    // geometric data, so those buffers stay null.
    ASSERT_TRUE(inst.ensure_buffers(0, 3, 100, 1200, 0, 0, error, sizeof error));
    EXPECT_EQ(inst.camera_capacity, 3u);
    EXPECT_EQ(inst.pixel_capacity, 100u);
    // Prior depths are counted in bytes: 100 pixels × 4.
    EXPECT_EQ(inst.prior_depth_capacity, 400u);
    EXPECT_EQ(inst.d_geometric_valid, nullptr) << "no geometric request";
    const int allocations = gpu.gpu().allocations;
    ASSERT_TRUE(inst.ensure_buffers(0, 2, 50, 600, 0, 0, error, sizeof error));
    EXPECT_EQ(gpu.gpu().allocations.load(), allocations) << "smaller requests reuse the buffers";
    // 4000 bytes of geometric depths are 1000 floats, and the validity buffer gets one byte for
    // each.
    ASSERT_TRUE(inst.ensure_buffers(0, 3, 100, 1200, 4000, 2, error, sizeof error));
    EXPECT_EQ(inst.geometric_valid_capacity, 1000u);
    gpu.gpu().allocate_error = "out of memory";
    // The 200 pixels exceed the capacity of 100 and force an allocation; a request that fits would
    // reuse the buffers and never meet the error.
    EXPECT_FALSE(inst.ensure_buffers(0, 3, 200, 1200, 0, 0, error, sizeof error));
    EXPECT_STREQ(error, "out of memory");
    // The allocation error is still set, yet the ordinal's own error is reported: the device is
    // checked before any memory is requested.
    EXPECT_FALSE(inst.ensure_buffers(5, 1, 1, 1, 0, 0, error, sizeof error));
    EXPECT_STREQ(error, "invalid device ordinal");
    gpu.gpu().allocate_error = nullptr;
    // PatchMatchInstance has no destructor, so its device buffers must be freed by this call,
    // while the fake runtime still exists.
    inst.release();
    EXPECT_EQ(inst.d_cameras, nullptr);
    EXPECT_EQ(inst.pixel_capacity, 0u);
    EXPECT_EQ(gpu.gpu().allocations.load(), gpu.gpu().releases.load()) << "every buffer freed";
}

TEST(CudaDepthProbe, NoDeviceSaysSoOnce)
{
    {
        // The enclosing block removes the fake before the cached probe below runs. The probe used
        // here keeps no answer, so the fake can change between calls.
        ScopedFakeGpu gpu(0);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(probe_cuda_depth_devices());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "CUDA depth: no CUDA devices found\n");
        gpu.gpu().devices.resize(1);
        gpu.gpu().devices[0].properties_fail = true;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(probe_cuda_depth_devices());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "unreadable properties fail silently";
        gpu.gpu().devices[0].properties_fail = false;
        EXPECT_TRUE(probe_cuda_depth_devices());
    }
    // This machine: without a device (or without nvcc) the probe fails, and
    // the cached answer prints at most once.
    ::testing::internal::CaptureStderr();
    const bool first = cuda_depth_available();
    const bool second = cuda_depth_available();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, second);
    // The count may also be 0, when a device exists or the answer was already cached earlier in
    // the process.
    EXPECT_LE(count_of(log, "CUDA depth: no CUDA devices found"), 1);
}

}  // namespace
}  // namespace varelto::mvs::cuda
