/*
 * Tests the image cache, the sizing of workers and budget, the loading of photos and the gradient.
 * The cache tests use CountingLoader, which makes small images in memory without a context, while
 * the loading test uses PhotoProject to write real image files and register them with a camera.
 * Two settings are process-wide, the GPU hook and the worker limit, so the tests that set them put
 * them back at the end.
 */
#include "mesh/texture_images/texture_image_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <thread>

#include "core/testing/store_fixture.h"
#include "test_support.h"
#include "vexa/cameras.h"

namespace varelto::mvs {
namespace {

// A context with distortion-free cameras and photos written as image files
// of the given size, channels and bytes per sample: PNG by default, TIFF
// when asked (the engine's writers), or a PNG written by OpenCV.
enum class PhotoFile { png, tiff, opencv_png };
struct PhotoProject {
    varelto::test::Context ctx;
    varelto::test::ScratchDir dir;
    int camera = 0;

    // Registers a new camera, writes the samples to a file and inserts a photo that points to
    // both, returning the photo's id. Depth is in bytes per sample, and `value` may replace the
    // default pattern, which stays below 256 and so fits either depth.
    int add_photo(int width, int height, int channels, int depth, float gain = 1,
                  const std::function<unsigned(int, int, int)> &value = {}, PhotoFile file = PhotoFile::png)
    {
        // Zero-initialised, so every lens coefficient not set below is 0 and correction leaves
        // each pixel in its place.
        cam_t cam{};
        std::snprintf(cam.name, sizeof cam.name, "c%dx%d", width, height);
        cam.nominal.width = cam.calib.width = width;
        cam.nominal.height = cam.calib.height = height;
        cam.nominal.fx = cam.calib.fx = cam.nominal.fy = cam.calib.fy = 1000;
        cam.nominal.px = cam.calib.px = 0.005;
        camera = vexa_insert_cam_direct(ctx.get(), &cam);
        Mat m{};
        vexa_init_image(&m);
        EXPECT_EQ(vexa_reset_image(&m, width, height, channels, depth), 1);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < channels; ++c) {
                    const unsigned v = value ? value(x, y, c) : (x * 7 + y * 3 + c * 50) % 256;
                    // Counts samples, not bytes; the 16-bit branch indexes through a uint16_t
                    // pointer and so uses the same number.
                    const size_t at = (static_cast<size_t>(y) * width + x) * channels + c;
                    if (depth == 1)
                        m.data[at] = static_cast<uint8_t>(v);
                    else
                        reinterpret_cast<uint16_t *>(m.data)[at] = static_cast<uint16_t>(v);
                }
        // The next photo number goes into the name, so each photo of the project gets its own
        // file.
        const std::string path =
            dir.file("p" + std::to_string(ctx->npht + 1) + (file == PhotoFile::tiff ? ".tif" : ".png"));
        if (file == PhotoFile::opencv_png) {
            // `rgb` only wraps the buffer of `m`, which therefore must not be freed until the file
            // is written.
            cv::Mat rgb(height, width, CV_MAKETYPE(depth == 1 ? CV_8U : CV_16U, channels), m.data), bgr;
            if (channels >= 3)
                cv::cvtColor(rgb, bgr, channels == 3 ? cv::COLOR_RGB2BGR : cv::COLOR_RGBA2BGRA);
            else
                bgr = rgb;
            EXPECT_TRUE(cv::imwrite(path, bgr));
        } else {
            EXPECT_EQ(vexa_save_image(&m, path.c_str()), 1);
        }
        vexa_free_image(&m);
        pht_t p{};
        std::snprintf(p.path, sizeof p.path, "%s", path.c_str());
        p.width = width;
        p.height = height;
        p.icam = camera;
        // The same gain on all three channels, so the expected colours are plain multiples of the
        // stored ones.
        p.a1 = p.a2 = p.a3 = gain;
        return vexa_insert_pht(ctx.get(), &p);
    }
};

// A loader that counts its calls and hands out a 10 x 10 image.
struct CountingLoader {
    std::atomic<int> calls{0};
    int delay_ms = 0;
    TextureImageCache::Loader loader()
    {
        // The returned function holds `this`, so the CountingLoader must outlive the cache that
        // uses it. A negative photo number stands for a failed load.
        return [this](vexa_t *, int photo) -> TextureImagePtr {
            ++calls;
            if (photo < 0) return nullptr;
            // The pause keeps the first load running long enough for other threads to miss as
            // well.
            if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            auto image = std::make_shared<CorrectedTextureImage>();
            vexa_reset_image(&image->image, 10, 10, 3, 1);
            image->mask.assign(100, 255);
            return image;
        };
    }
};

TEST(TextureImageCache, HitsLoadsAndBudget)
{
    // The gradient's four bytes per pixel, the three-channel pixels and the mask: 400 + 300 + 100
    // = 800.
    const uint64_t charge = 10 * 10 * 4 + 300 + 100;
    struct Case {
        const char *name;
        uint64_t budget;
        std::vector<int> requests;
        uint64_t hits, loads, retained;
    } cases[] = {
        {"a load then a hit", 1 << 20, {1, 1}, 1, 1, charge},
        {"budget 0: every request loads", 0, {1, 1, 1}, 0, 3, 0},
        {"the second photo does not fit", charge + 10, {1, 2, 2, 1}, 1, 3, charge},
        {"a failed load is not kept", 1 << 20, {-1, -1}, 0, 2, 0},
    };
    // In the third case the budget is 810. Photo 1 takes 800, so photo 2 never fits the last 10
    // and is loaded on both requests, while the final request for photo 1 is a hit: three loads,
    // one hit.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CountingLoader counting;
        TextureImageCache cache(nullptr, c.budget, counting.loader());
        for (int photo : c.requests) EXPECT_EQ(cache.get(photo) != nullptr, photo > 0);
        const auto n = cache.counters();
        EXPECT_EQ(n.hits, c.hits);
        EXPECT_EQ(n.loads, c.loads);
        EXPECT_EQ(n.retained, c.retained);
        EXPECT_EQ(n.budget, c.budget);
    }
}

TEST(TextureImageCache, ThreadsOnOnePhotoShareOneKeptCopy)
{
    CountingLoader counting;
    counting.delay_ms = 20;
    TextureImageCache cache(nullptr, 1 << 20, counting.loader());
    std::vector<TextureImagePtr> got(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { got[t] = cache.get(7); });
    for (auto &t : threads) t.join();
    const auto n = cache.counters();
    // How the eight calls split into hits and loads depends on timing, but each is counted exactly
    // once.
    EXPECT_EQ(n.hits + n.loads, 8u);
    EXPECT_EQ(n.retained, got[0]->charge());  // charged once however many loaded
    // This late request must return the stored copy, which the thread that inserted it also holds.
    const TextureImagePtr kept = cache.get(7);
    int same = 0;
    for (const auto &g : got) same += g == kept;
    EXPECT_GE(same, 1);
}

TEST(TextureImages, WorkerCountAndBudget)
{
    const uint64_t GiB = 1ull << 30;
    struct Case {
        uint64_t per_worker;
        int cap;
        uint64_t available;
        unsigned threads;
        int expected;
    } cases[] = {
        {GiB, 100, 8 * GiB, 64, 4},  // half of 8 GiB holds four workers
        {0, 100, 8 * GiB, 64, 1},    // no estimate: one worker
        {GiB, 100, 0, 64, 1},        // memory unknown
        {1, 3, 8 * GiB, 64, 3},      // the cap
        {1, 100, 8 * GiB, 0, 1},     // no thread count reported
    };
    for (const Case &c : cases)
        EXPECT_EQ(parallel_worker_count(c.per_worker, c.cap, c.available, c.threads), c.expected)
            << c.per_worker << " " << c.cap << " " << c.available << " " << c.threads;
    EXPECT_EQ(texture_cache_budget(0), 0u);
    // 1600 / 16 = 100 is below the ceiling; 64 GiB / 16 would be 4 GiB and is cut to 512 MiB.
    EXPECT_EQ(texture_cache_budget(1600), 100u);
    EXPECT_EQ(texture_cache_budget(64 * GiB), 536870912u);
    set_parallel_worker_limit(2);
    // Only an upper bound can be checked, as the machine's threads and free memory may allow fewer
    // than two.
    EXPECT_LE(parallel_worker_count(1, 100), 2);
    // The limit is global, so without this reset it would cap later tests too.
    set_parallel_worker_limit(0);
}

TEST(TextureImages, LoadingCorrectsOnTheRightPath)
{
    PhotoProject pr;
    std::vector<int> gpu_tried;
    // Records which photos reach the GPU step. The hook refers to the local vector and so has to
    // be cleared before the test ends.
    texture_gpu_hooks().correct = [&](vexa_t *, const pht_t &p, CorrectedTextureImage &) {
        gpu_tried.push_back(p.id);
        return false;  // as without a device: the CPU correction follows
    };
    const int small = pr.add_photo(200, 300, 3, 1);   // 60,000 pixels
    const int large = pr.add_photo(256, 256, 3, 1);   // 65,536 pixels
    const int grey = pr.add_photo(64, 64, 1, 1);
    // 16-bit samples whose low bytes are all ones: only their high bytes may
    // reach the photo.
    const auto wide_value = [](int x, int, int c) { return (0x2000 + x * 0x100 + c * 0x400) | 0xff; };
    const int wide_tiff = pr.add_photo(40, 30, 3, 2, 2.0f, wide_value, PhotoFile::tiff);
    const int wide_png = pr.add_photo(40, 30, 3, 2, 2.0f, wide_value, PhotoFile::opencv_png);
    ASSERT_TRUE(load_corrected_texture_image(pr.ctx.get(), small));
    EXPECT_TRUE(gpu_tried.empty());
    ASSERT_TRUE(load_corrected_texture_image(pr.ctx.get(), large));
    // Only the photo exactly at the threshold was offered to the GPU, and it still loaded although
    // the hook returned false.
    EXPECT_EQ(gpu_tried, std::vector<int>{large});
    // One channel is below the three the loader requires, and 99 is the id of no photo in this
    // project.
    EXPECT_FALSE(load_corrected_texture_image(pr.ctx.get(), grey));
    EXPECT_FALSE(load_corrected_texture_image(pr.ctx.get(), 99));

    // 16-bit samples, from a TIFF and from a 16-bit PNG: their high bytes,
    // then the photo's gain of 2 (applied to 8-bit samples only).
    for (const int wide : {wide_tiff, wide_png}) {
        SCOPED_TRACE(wide == wide_png ? "16-bit PNG" : "16-bit TIFF");
        const TextureImagePtr w = load_corrected_texture_image(pr.ctx.get(), wide);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->image.depth, 1);
        ASSERT_EQ(w->channels(), 3);
        for (const auto &[x, y] : {std::pair{20, 15}, std::pair{8, 6}, std::pair{31, 24}}) {
            const size_t at = static_cast<size_t>(y) * 40 + x;
            EXPECT_NE(w->mask[at], 0);
            // For x = 20 and c = 1 the high byte is 32 + 20 + 4 = 56, and the gain makes it 112.
            // The largest value sampled is 142, so nothing saturates.
            for (int c = 0; c < 3; ++c) EXPECT_EQ(w->pixels()[at * 3 + c], 2 * (0x20 + x + 4 * c)) << x << " " << c;
        }
    }
    texture_gpu_hooks().correct = nullptr;
    // The flat image call still refuses the 16-bit PNG.
    Mat refused{};
    vexa_init_image(&refused);
    EXPECT_EQ(vexa_load_image(&refused, vexa_get_pht(pr.ctx.get(), wide_png)->path), 0);
    vexa_free_image(&refused);
}

TEST(TextureImages, GradientIsSobelMagnitudeThenBlur)
{
    const int width = 61, height = 47;
    std::mt19937 rng(5);
    // Four channels per pixel check that the fourth sample is stepped over and adds nothing to the
    // grey value.
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    for (auto &p : pixels) p = static_cast<uint8_t>(rng() % 256);
    const GradientImage g = cpu_texture_gradient(pixels.data(), width, height, 4);
    ASSERT_EQ(g.width, width);
    ASSERT_EQ(g.height, height);

    cv::Mat grey(height, width, CV_32F);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint8_t *p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
            grey.at<float>(y, x) = (0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2]) / 255.0f;
        }
    cv::Mat gx, gy, m, expected;
    cv::Sobel(grey, gx, CV_32F, 1, 0, 3, 0.125, 0, cv::BORDER_REFLECT_101);
    cv::Sobel(grey, gy, CV_32F, 0, 1, 3, 0.125, 0, cv::BORDER_REFLECT_101);
    cv::magnitude(gx, gy, m);
    // The reference names sigma 2.6 outright, whereas the tested code lets OpenCV derive it;
    // agreement confirms the derived value.
    cv::GaussianBlur(m, expected, cv::Size(15, 15), 2.6, 2.6, cv::BORDER_REFLECT_101);
    double worst = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) worst = std::max(worst, std::fabs(double(g.at(x, y)) - expected.at<float>(y, x)));
    EXPECT_LT(worst, 1e-5);

    // Computed once: a second call shares the first result; no device, so
    // the GPU path falls back to the same values.
    CorrectedTextureImage image;
    // 300 x 300 = 90,000 pixels is above the GPU threshold, so that branch is really entered
    // before the CPU takes over.
    vexa_reset_image(&image.image, 300, 300, 3, 1);
    std::memset(image.image.data, 0, image.image.size);
    // A row takes 300 x 3 = 900 bytes, so this is the first channel of pixel (150, 150), the only
    // non-zero sample.
    image.image.data[150 * 900 + 450] = 255;
    const GradientImage first = texture_gradient_image(image, true);
    const GradientImage second = texture_gradient_image(image, true);
    // Comparing the pointers shows that the values were shared, where equal numbers could also
    // come from a second computation.
    EXPECT_EQ(first.values.get(), second.values.get());
    EXPECT_FALSE(image.gradient_on_gpu);
    // Sobel gives 0 at a lone bright pixel itself, since its centre weight is 0 in both
    // directions; a positive value here can only come from the blur spreading the neighbours'
    // response.
    EXPECT_GT(first.at(150, 150), 0.f);
}

}  // namespace
}  // namespace varelto::mvs
