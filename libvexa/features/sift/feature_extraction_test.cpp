// Feature extraction on the photos of block-small: what is stored, checked
// against OpenCV's SIFT run directly on the same raster, the incremental and
// cancelled runs, failures of single photos and of the store.

#include <gtest/gtest.h>
#include <opencv2/features2d.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "core/util/mutex_lock.h"
#include "core/store/project_key.h"
#include "core/store/sqlite_db.h"
#include "core/testing/store_fixture.h"
#include "feature_extraction.h"
#include "gpu_extraction.h"
#include "mat_buffer_pool.h"
#include "test_support.h"
#include "vexa/store.h"
#include "vexa/cameras.h"
#include "vexa/runtime.h"
#include "vexa/features.h"

namespace varelto {
namespace {

using varelto::test::Context;
using varelto::test::ScratchDir;

std::string block_small_image(int k)
{
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%04d.JPG", k);
    return (varelto::test::shared_data_dir() / "block-small" / "images" / name).string();
}

std::vector<std::string> block_small_images(int photos)
{
    std::vector<std::string> out;
    for (int k = 1; k <= photos; ++k) out.push_back(block_small_image(k));
    return out;
}

// A project of the first `photos` photos of block-small (or of the given
// image files), written to disk.
struct BlockProject {
    explicit BlockProject(int photos, int edition = 1) : BlockProject(block_small_images(photos), edition) {}
    explicit BlockProject(const std::vector<std::string> &images, int edition = 1)
    {
        ctx->edition = edition;
        for (const std::string &image : images) ctx.add_photo(image.c_str());
        path = dir.file("block.qva");
        ok = vexa_export(ctx.get(), path.c_str()) == 1;
    }
    // The stored features of the photo with id `id`.
    std::vector<fpt_t> stored(int id)
    {
        std::vector<fpt_t> out;
        int capacity = 0;
        fpt_t *array = nullptr;
        vexa_begin_import_fpt(ctx.get());
        const int n = vexa_import_fpt_ext(ctx.get(), id, &capacity, &array);
        vexa_end_import_fpt(ctx.get());
        if (n > 0) out.assign(array, array + n);
        safe_free(array);
        return out;
    }
    ScratchDir dir;
    Context ctx;
    std::string path;
    bool ok = false;
};

// Progress steps of the run, with an optional cancel after `cancel_after`.
struct StepCounter {
    static inline std::atomic<int> steps{0};
    static inline int cancel_after = -1;
    static int32_t on_step(vexa_t *ctx, void *)
    {
        if (++steps == cancel_after) {
            MutexLock lock(ctx->prog.lock);
            ctx->prog.cancel = 1;
        }
        return 0;
    }
    StepCounter(int cancel = -1)
    {
        steps = 0;
        cancel_after = cancel;
        vexa_set_prog_cb(nullptr, on_step, nullptr);
    }
    ~StepCounter() { vexa_set_prog_cb(nullptr, nullptr, nullptr); }
};

// The photo's raster as the engine decodes it: grey and RGB.
struct Raster {
    explicit Raster(const std::string &path)
    {
        Mat m;
        vexa_init_image(&m);
        if (vexa_load_image(&m, path.c_str()) == 1) {
            width = m.width;
            height = m.height;
            gray.resize(static_cast<size_t>(width) * height);
            rgb.resize(gray.size() * 3);
            vexa_get_image_gray8(&m, gray.data());
            vexa_get_image_color(&m, rgb.data());
        }
        vexa_free_image(&m);
    }
    int width = 0, height = 0;
    std::vector<uint8_t> gray, rgb;
};

// OpenCV's SIFT with the run's settings on the same raster, in the stored
// order (size, then response, largest first), cut to `nfeat`, positions moved
// back by the detector's quarter-pixel offset.
void expect_equal_to_opencv(const std::vector<fpt_t> &stored, const Raster &raster, int nfeat, double contrast)
{
    auto sift = cv::SIFT::create(nfeat, 3, contrast, 10.0, 1.6);
    std::vector<cv::KeyPoint> kp;
    cv::Mat desc;
    sift->detectAndCompute(cv::Mat(raster.height, raster.width, CV_8UC1, const_cast<uint8_t *>(raster.gray.data())),
                           cv::noArray(), kp, desc);
    std::vector<int> order(kp.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return kp[a].size != kp[b].size ? kp[a].size > kp[b].size : kp[a].response > kp[b].response;
    });
    const size_t k = std::min<size_t>(order.size(), nfeat);
    ASSERT_EQ(stored.size(), k);
    int descriptor_mismatches = 0, colour_mismatches = 0;
    for (size_t i = 0; i < k; ++i) {
        const fpt_t &f = stored[i];
        const cv::KeyPoint &p = kp[order[i]];
        EXPECT_EQ(f.id, static_cast<int>(i) + 1);
        EXPECT_EQ(f.u, p.pt.x - 0.25);
        EXPECT_EQ(f.v, p.pt.y - 0.25);
        for (int c = 0; c < 128; ++c) {
            const float d = desc.at<float>(order[i], c);
            descriptor_mismatches += f.desc[c] != static_cast<uint8_t>(std::lround(std::clamp(d, 0.0f, 255.0f)));
        }
        const int x = std::clamp(static_cast<int>(std::lround(f.u)), 0, raster.width - 1);
        const int y = std::clamp(static_cast<int>(std::lround(f.v)), 0, raster.height - 1);
        const uint8_t *px = &raster.rgb[(static_cast<size_t>(y) * raster.width + x) * 3];
        colour_mismatches += f.red != px[0] || f.green != px[1] || f.blue != px[2];
    }
    EXPECT_EQ(descriptor_mismatches, 0);
    EXPECT_EQ(colour_mismatches, 0);
}

// Every photo of block-small gets features equal to OpenCV's; a second run
// extracts nothing, still steps once per photo and rewrites the photo table.
TEST(FeatureExtraction, BlockSmallAndIncrementalRun)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    int photos = 0;
    while (std::filesystem::exists(block_small_image(photos + 1))) ++photos;
    ASSERT_GE(photos, 2);
    BlockProject project(photos);
    ASSERT_TRUE(project.ok);
    vexa_t *ctx = project.ctx.get();
    {
        StepCounter steps;
        EXPECT_EQ(vexa_feat_all(ctx), 1);
        EXPECT_EQ(StepCounter::steps, photos);
    }
    for (int i = 0; i < photos; ++i) {
        const pht_t &p = ctx->pht[i];
        EXPECT_GT(p.nf, 0) << p.path;
        EXPECT_LE(p.nf, ctx->featcfg.nfeat);
        EXPECT_EQ(p.fpt, nullptr);
        EXPECT_EQ(p.width, 1000);
        EXPECT_EQ(p.height, 750);
        EXPECT_EQ(p.channels, 3);
        EXPECT_EQ(p.type, 1);
    }
    // Three photos checked in full against OpenCV.
    const MatBufferScope buffers;
    for (int i : {0, photos / 2, photos - 1}) {
        SCOPED_TRACE(ctx->pht[i].path);
        const std::vector<fpt_t> stored = project.stored(ctx->pht[i].id);
        EXPECT_EQ(static_cast<int>(stored.size()), ctx->pht[i].nf);
        expect_equal_to_opencv(stored, Raster(ctx->pht[i].path), ctx->featcfg.nfeat, ctx->featcfg.peakThreshold);
    }

    // The counts and sizes reached the project database.
    Context reread;
    ASSERT_GE(vexa_import(reread.get(), project.path.c_str(), 0), 66);
    for (int i = 0; i < photos; ++i) {
        EXPECT_EQ(reread->pht[i].nf, ctx->pht[i].nf);
        EXPECT_EQ(reread->pht[i].width, 1000);
    }

    // A second run touches no photo; a photo whose count was lost is
    // extracted again to the same list.
    const std::vector<fpt_t> first = project.stored(ctx->pht[1].id);
    const int nf1 = ctx->pht[1].nf;
    ctx->pht[1].nf = 0;
    ctx->pht[2].width = 0;  // rewritten from the record by the run's photo-table write
    {
        StepCounter steps;
        EXPECT_EQ(vexa_feat_all(ctx), 1);
        EXPECT_EQ(StepCounter::steps, photos);
    }
    EXPECT_EQ(ctx->pht[1].nf, nf1);
    const std::vector<fpt_t> again = project.stored(ctx->pht[1].id);
    ASSERT_EQ(again.size(), first.size());
    for (size_t i = 0; i < first.size(); ++i) {
        const fpt_t &a = again[i], &b = first[i];
        ASSERT_TRUE(a.id == b.id && a.u == b.u && a.v == b.v && a.red == b.red && a.green == b.green &&
                    a.blue == b.blue && std::memcmp(a.desc, b.desc, 128) == 0)
            << "feature " << i;
    }
    Context after;
    ASSERT_GE(vexa_import(after.get(), project.path.c_str(), 0), 66);
    EXPECT_EQ(after->pht[2].width, 0);
}

// Gaussian blobs of known sub-pixel centres (pixel-centre convention, each
// pixel the blob integrated over its area) from small to large, so that they
// are found in different octaves, in a lossless file: the stored feature
// nearest each centre lies on it.
TEST(FeatureExtraction, BlobCentresAreStoredWhereTheyLie)
{
    struct Blob {
        double x, y, sigma;
    };
    const Blob blobs[] = {{60.3, 50.7, 1.5},  {160.55, 60.2, 2.5},  {280.8, 70.4, 4.0},
                          {90.35, 210.6, 7.0}, {260.1, 230.85, 11.0}};
    const int width = 400, height = 320;
    // The share of a unit Gaussian (centre mu, deviation s) on the pixel at c.
    const auto share = [](int c, double mu, double s) {
        const double k = 1.0 / (s * std::sqrt(2.0));
        return 0.5 * (std::erf((c + 0.5 - mu) * k) - std::erf((c - 0.5 - mu) * k));
    };
    Mat image{};
    ASSERT_EQ(vexa_reset_image(&image, width, height, 1, 1), 1);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            double value = 30.0;
            for (const Blob &b : blobs)
                value += 200.0 * 2.0 * M_PI * b.sigma * b.sigma * share(x, b.x, b.sigma) * share(y, b.y, b.sigma);
            image.data[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(std::lround(std::min(value, 255.0)));
        }
    ScratchDir files;
    const std::string png = files.file("blobs.png");
    const bool saved = vexa_save_image(&image, png.c_str()) == 1;
    vexa_free_image(&image);
    ASSERT_TRUE(saved);

    BlockProject project(std::vector<std::string>{png});
    ASSERT_TRUE(project.ok);
    ASSERT_EQ(vexa_feat_all(project.ctx.get()), 1);
    const std::vector<fpt_t> stored = project.stored(project.ctx->pht[0].id);
    ASSERT_FALSE(stored.empty());
    for (const Blob &b : blobs) {
        const auto nearest = std::min_element(stored.begin(), stored.end(), [&](const fpt_t &p, const fpt_t &q) {
            return std::hypot(p.u - b.x, p.v - b.y) < std::hypot(q.u - b.x, q.v - b.y);
        });
        EXPECT_LT(std::hypot(nearest->u - b.x, nearest->v - b.y), 0.1)
            << "blob of sigma " << b.sigma << " at " << b.x << ", " << b.y << ": nearest feature at " << nearest->u
            << ", " << nearest->v;
    }
}

// A cancelled run stops between photos and keeps what it stored; an
// unreadable image keeps no features and the run goes on.
TEST(FeatureExtraction, CancelAndUnreadableImage)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    ScratchDir junk;
    BlockProject project(4);
    ASSERT_TRUE(project.ok);
    vexa_t *ctx = project.ctx.get();
    ctx->featcfg.nfeat = 300;  // small lists keep the test quick
    const std::string broken = junk.file("broken.jpg");
    std::ofstream(broken) << "not an image";
    std::snprintf(ctx->pht[1].path, sizeof ctx->pht[1].path, "%s", broken.c_str());

    {
        StepCounter steps(3);  // cancel after the third photo
        testing::internal::CaptureStderr();
        EXPECT_EQ(vexa_feat_all(ctx), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("photo 2"), std::string::npos) << err;
        EXPECT_EQ(StepCounter::steps, 3);
    }
    EXPECT_EQ(ctx->pht[0].nf, 300);
    EXPECT_EQ(ctx->pht[1].nf, 0);
    EXPECT_EQ(ctx->pht[2].nf, 300);
    EXPECT_EQ(ctx->pht[3].nf, 0);
    EXPECT_EQ(project.stored(ctx->pht[0].id).size(), 300u);
    EXPECT_TRUE(project.stored(ctx->pht[1].id).empty());
    EXPECT_EQ(project.stored(ctx->pht[2].id).size(), 300u);

    // Not cancelled: the rest is extracted, the broken photo still fails, and
    // the run reports 1.
    ctx->prog.cancel = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_feat_all(ctx), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx->pht[1].nf, 0);
    EXPECT_EQ(ctx->pht[3].nf, 300);
    Context reread;
    ASSERT_GE(vexa_import(reread.get(), project.path.c_str(), 0), 66);
    EXPECT_EQ(reread->pht[3].nf, 300);
    EXPECT_EQ(reread->pht[1].nf, 0);
}

// A feature file that the project's key does not open is never written over.
TEST(FeatureExtraction, ForeignFeatureFileIsLeftAlone)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    BlockProject project(1);
    ASSERT_TRUE(project.ok);
    vexa_t *ctx = project.ctx.get();
    char feat[VEXA_DAT_PATH_MAX];
    vexa_get_dat_path(ctx, VEXA_DAT_FEAT, feat);
    {
        // The same path written under another key.
        Context other;
        std::memset(other->data_key, 'x', sizeof other->data_key);
        SqliteDb db;
        ASSERT_TRUE(open_data_file(db, other.get(), feat, true));
        ASSERT_TRUE(db.exec("create table keep(a); insert into keep values(42);"));
    }
    const auto before = std::filesystem::file_size(feat);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_feat_all(ctx), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "SIFT extraction failed: cannot open feature storage\n");
    EXPECT_EQ(ctx->pht[0].nf, 0);
    EXPECT_EQ(std::filesystem::file_size(feat), before);
    vexa_prog_t prog;
    vexa_get_prog(ctx, &prog);
    EXPECT_EQ(prog.total, 0);  // the progress phase was ended
}

// The folder layout keeps one feature file per photo with its count.
TEST(FeatureExtraction, FolderLayout)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    BlockProject project(2, 2);
    ASSERT_TRUE(project.ok);
    vexa_t *ctx = project.ctx.get();
    ctx->featcfg.nfeat = 200;
    EXPECT_EQ(vexa_feat_all(ctx), 1);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ctx->pht[i].nf, 200);
        const std::vector<fpt_t> stored = project.stored(ctx->pht[i].id);
        ASSERT_EQ(stored.size(), 200u);
        EXPECT_EQ(stored.back().id, 200);
    }
}

// Job 3 of the job starter runs the extraction on its thread.
TEST(FeatureExtraction, FeatureJobStoresFeatures)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    BlockProject project(2);
    ASSERT_TRUE(project.ok);
    vexa_t *ctx = project.ctx.get();
    ctx->featcfg.nfeat = 100;
    ASSERT_EQ(vexa_start_thread(ctx, VEXA_JOB_FEATURES, nullptr, nullptr), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (vexa_thread_finish(ctx) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(vexa_thread_finish(ctx), 0);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ctx->pht[i].nf, 100);
        const std::vector<fpt_t> stored = project.stored(ctx->pht[i].id);
        ASSERT_EQ(stored.size(), 100u);
        // Size-then-response order: the first feature is the largest.
        EXPECT_EQ(stored.front().id, 1);
    }
    expect_equal_to_opencv(project.stored(ctx->pht[0].id), Raster(ctx->pht[0].path), 100,
                           ctx->featcfg.peakThreshold);
}

// A device that detects 40 points per photo on a grid and is lost from its
// third photo on (every later call fails as well).
struct FailingDevice {
    static inline std::atomic<int> calls{0};
    static int count() { return 1; }
    static bool attribute(SiftDeviceAttribute, int, int &value)
    {
        value = 1000;
        return true;
    }
    static bool set_device(int) { return true; }
    static bool memory_info(uint64_t &free_bytes, uint64_t &total)
    {
        free_bytes = total = 8ull << 30;
        return true;
    }
    static void detect(int, const float *, int width, int height, int, double, SiftPointSet &points)
    {
        if (++calls >= 3) throw SiftCudaError("device lost");
        points.h_data = new SiftPoint[40]{};
        points.count = points.capacity = 40;
        for (int k = 0; k < 40; ++k) {
            SiftPoint &p = points.h_data[k];
            p.x = (k % 8 + 0.5f) * width / 8;
            p.y = (k / 8 + 0.5f) * height / 5;
            p.peak = 40.0f - k;
            p.data[k] = 0.25f;
        }
    }
    static void release(SiftPointSet &points)
    {
        delete[] points.h_data;
        points = SiftPointSet{};
    }
};

// The device fails on the third photo: the two photos done on it keep their
// GPU features, every other photo is extracted by the CPU engine, one line
// says so, each photo is stepped once and the run reports 1.
TEST(FeatureExtraction, FailingDeviceFallsBackToTheCpu)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    BlockProject project(5);
    ASSERT_TRUE(project.ok);
    vexa_t *ctx = project.ctx.get();
    ctx->featcfg.nfeat = 300;
    SiftCudaEngine device{};
    device.device_count = FailingDevice::count;
    device.attribute = FailingDevice::attribute;
    device.set_device = FailingDevice::set_device;
    device.memory_info = FailingDevice::memory_info;
    device.detect_photo = FailingDevice::detect;
    device.release_points = FailingDevice::release;
    FailingDevice::calls = 0;
    set_sift_cuda_engine(&device);
    StepCounter steps;
    testing::internal::CaptureStderr();
    const int32_t result = vexa_feat_all(ctx);
    const std::string err = testing::internal::GetCapturedStderr();
    set_sift_cuda_engine(nullptr);

    EXPECT_EQ(result, 1);
    EXPECT_EQ(StepCounter::steps, 5);
    EXPECT_EQ(err, "SIFT extraction: the GPU engine failed; the remaining photos are extracted on the CPU\n");
    int on_gpu = 0, on_cpu = 0;
    for (int i = 0; i < 5; ++i) {
        const pht_t &p = ctx->pht[i];
        EXPECT_EQ(p.width, 1000);
        const std::vector<fpt_t> stored = project.stored(p.id);
        ASSERT_EQ(static_cast<int>(stored.size()), p.nf);
        if (p.nf == 40) {
            ++on_gpu;
            // Spread order: the strongest point first, one per cell.
            EXPECT_EQ(stored[0].u, 62.5);
            EXPECT_EQ(stored[0].desc[0], 128);
            EXPECT_EQ(stored[39].id, 40);
        } else {
            EXPECT_EQ(p.nf, 300);
            ++on_cpu;
        }
    }
    EXPECT_EQ(on_gpu, 2);
    EXPECT_EQ(on_cpu, 3);
}

TEST(FeatureExtraction, RejectedRuns)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_feat_all(nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "SIFT extraction rejected: null project\n");
    Context empty;
    StepCounter steps;
    EXPECT_EQ(vexa_opencv_sift_feat_all(empty.get()), 0);
    EXPECT_EQ(StepCounter::steps, 0);
}

TEST(FeatureExtraction, DetectorSettings)
{
    struct Row {
        int nfeat;
        double peak;
        int features;
        double contrast;
    };
    Context ctx;
    EXPECT_EQ(ctx->featcfg.nfeat, 32768);
    const Row rows[] = {{32768, ctx->featcfg.peakThreshold, 32768, static_cast<double>(0.12f)},
                        {0, 0.12, 8000, 0.12},
                        {-5, 1e-6, 8000, 0.04},
                        {100, 0.0, 100, 0.04},
                        {1, 2e-6, 1, 2e-6}};
    for (const Row &r : rows) {
        ctx->featcfg.nfeat = r.nfeat;
        ctx->featcfg.peakThreshold = r.peak;
        const SiftSettings s = sift_cpu_settings(ctx.get());
        EXPECT_EQ(s.nfeatures, r.features) << r.nfeat;
        EXPECT_EQ(s.contrast_threshold, r.contrast) << r.peak;
    }
}

// As many photos in flight as three quarters of the available memory hold,
// one per thread and photo at most, never none; unknown memory or sizes set
// no bound. 20 Mpx drone photos take about 4.8 GB each.
TEST(FeatureExtraction, WorkersFitTheAvailableMemory)
{
    constexpr uint64_t GiB = uint64_t{1} << 30;
    struct Row {
        uint64_t available;
        int width, height, photos, threads;
        int workers;
    };
    const Row rows[] = {
        {22 * GiB, 5472, 3648, 100, 4, 3},  // a 24 GiB machine
        {14 * GiB, 5472, 3648, 100, 4, 2},  {8 * GiB, 5472, 3648, 100, 4, 1},
        {GiB / 1024, 5472, 3648, 100, 4, 1},  // one photo even when it does not fit
        {13 * GiB, 2000, 1500, 100, 4, 4},      {13 * GiB, 2000, 1500, 100, 6, 6},
        {13 * GiB, 2000, 1500, 3, 6, 3},        {0, 5472, 3648, 100, 4, 4},
        {8 * GiB, 0, 0, 100, 4, 4},             {8 * GiB, 5472, 3648, 0, 4, 1},
    };
    for (const Row &r : rows) {
        const int workers = sift_cpu_worker_limit(r.available, r.width, r.height, 32768, r.photos, r.threads);
        EXPECT_EQ(workers, r.workers) << r.available / GiB << " GiB, " << r.width << " x " << r.height;
        if (workers > 1 && r.available != 0 && r.width > 0)
            EXPECT_LE(workers * sift_cpu_photo_bytes(r.width, r.height, 32768), r.available / 4 * 3);
    }
    // The estimate grows with the features kept and with the area.
    EXPECT_GT(sift_cpu_photo_bytes(2000, 1500, 32768), sift_cpu_photo_bytes(2000, 1500, 8000));
    EXPECT_GT(sift_cpu_photo_bytes(5472, 3648, 0), 6 * sift_cpu_photo_bytes(2000, 1500, 0));
}

TEST(FeatureExtraction, DeviceChoice)
{
    // Scores by device; 0 marks a device whose query fails.
    const std::vector<uint64_t> scores = {0, 500, 900, 900, 100};
    const CudaDeviceScore query = [&](int d, uint64_t &s) {
        s = scores[d];
        return s != 0;
    };
    const CudaDeviceScore silent = [](int, uint64_t &) { return false; };
    struct Row {
        int bestgpu, count;
        const CudaDeviceScore *score;
        int device;
    };
    const Row rows[] = {
        {-1, 0, &query, -1}, {2, 0, &query, -1},   {-1, 5, &query, 2}, {-1, 2, &query, 1},
        {4, 5, &query, 4},   {5, 5, &query, -1},   {0, 1, &query, 0},  {-1, 3, &silent, 0},
    };
    Context ctx;
    for (const Row &r : rows) {
        ctx->featcfg.bestgpu = r.bestgpu;
        EXPECT_EQ(sift_select_cuda_device(ctx.get(), r.count, *r.score), r.device) << r.bestgpu << " " << r.count;
    }
    ctx->featcfg.bestgpu = -1;
    EXPECT_EQ(sift_select_cuda_device(ctx.get(), 0), -1);
}

}  // namespace
}  // namespace varelto
