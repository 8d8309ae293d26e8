// JPEG decoding of the small block's photos through vexa_load_image next to
// OpenCV's imread, and the four conversions of a decoded photo.
#include "vexa/cameras.h"

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>

#include "test_support.h"

namespace {

// Returns an empty list when the shared data or its image folder is absent, which the benchmarks
// turn into a skip. The extension match is case-sensitive, and the order is whatever the directory
// iteration yields.
std::vector<std::string> block_photos()
{
    std::vector<std::string> paths;
    const auto root = varelto::test::shared_data_dir();
    if (root.empty()) return paths;
    const auto dir = root / "block-small" / "images";
    if (!std::filesystem::exists(dir)) return paths;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".JPG") paths.push_back(e.path().string());
    return paths;
}

// Cycles through the photos, wrapping with the modulo when there are more iterations than files.
// One record serves the whole run and is freed once after the loop.
void BM_LoadJpeg_Vexa(benchmark::State &state)
{
    const auto photos = block_photos();
    if (photos.empty()) {
        state.SkipWithError("block-small is absent");
        return;
    }
    Mat image{};
    size_t i = 0;
    int64_t pixels = 0;
    for (auto _ : state) {
        if (!vexa_load_image(&image, photos[i++ % photos.size()].c_str())) state.SkipWithError("decode failed");
        pixels += int64_t(image.width) * image.height;
    }
    vexa_free_image(&image);
    // kIsRate divides the summed megapixels by the elapsed time, so photos of different sizes are
    // weighted by their pixels.
    state.counters["Mpx/s"] = benchmark::Counter(double(pixels) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoadJpeg_Vexa)->Unit(benchmark::kMillisecond);

// The counterpart of BM_LoadJpeg_Vexa over the same list, reported in the same unit. A new cv::Mat
// is made per iteration, so its allocation and release are part of the measured time.
void BM_LoadJpeg_OpenCv(benchmark::State &state)
{
    const auto photos = block_photos();
    if (photos.empty()) {
        state.SkipWithError("block-small is absent");
        return;
    }
    size_t i = 0;
    int64_t pixels = 0;
    for (auto _ : state) {
        cv::Mat m = cv::imread(photos[i++ % photos.size()], cv::IMREAD_UNCHANGED);
        pixels += int64_t(m.cols) * m.rows;
        benchmark::DoNotOptimize(m.data);
    }
    state.counters["Mpx/s"] = benchmark::Counter(double(pixels) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoadJpeg_OpenCv)->Unit(benchmark::kMillisecond);

// A 20-megapixel colour photo (5472 x 3648), synthetic contents.
Mat &big_photo()
{
    // Built on first use and then shared by all conversion benchmarks, so filling its 5472 * 3648
    // * 3 = 59,885,568 bytes is not repeated. The largest i * 31 is about 1.86e9 and still fits an
    // int.
    static Mat image = [] {
        Mat m{};
        vexa_reset_image(&m, 5472, 3648, 3, 1);
        for (int i = 0; i < m.size; ++i) m.data[i] = uint8_t(i * 31 + (i >> 11));
        return m;
    }();
    return image;
}

// Per is the number of output elements per pixel, such as 4 for RGBA. The output is allocated
// before the timed loop, so only the conversion is measured.
template <typename T, int (*Convert)(const Mat *, T *), int Per>
void BM_Convert(benchmark::State &state)
{
    Mat &m = big_photo();
    std::vector<T> out(size_t(m.width) * m.height * Per);
    for (auto _ : state) {
        Convert(&m, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    // The same photo is converted every time, so the total work is its pixel count times the
    // iterations.
    state.counters["Mpx/s"] =
        benchmark::Counter(double(m.width) * m.height * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Convert<uint8_t, vexa_get_image_gray8, 1>)->Name("BM_Convert_Gray8_20MP")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Convert<float, vexa_get_image_gray, 1>)->Name("BM_Convert_GrayFloat_20MP")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Convert<uint8_t, vexa_get_image_color, 3>)->Name("BM_Convert_Color_20MP")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Convert<uint8_t, vexa_get_image_rgba, 4>)->Name("BM_Convert_Rgba_20MP")->Unit(benchmark::kMillisecond);

// PNG save and load of a 3-megapixel colour picture (compression level 1).
void BM_PngSaveLoad_3MP(benchmark::State &state)
{
    Mat m{};
    vexa_reset_image(&m, 2000, 1500, 3, 1);
    // The shifted term changes the pattern every 512 bytes, so the content does not simply repeat.
    for (int i = 0; i < m.size; ++i) m.data[i] = uint8_t(i * 7 + (i >> 9));
    varelto::test::ScratchDir dir;
    const std::string path = dir.file("b.png");
    Mat back{};
    // One iteration is a save plus a load, so the reported time covers both. The path stays the
    // same and each save replaces the previous file.
    for (auto _ : state) {
        vexa_save_image(&m, path.c_str());
        vexa_load_image(&back, path.c_str());
    }
    vexa_free_image(&m);
    vexa_free_image(&back);
}
BENCHMARK(BM_PngSaveLoad_3MP)->Unit(benchmark::kMillisecond);

}  // namespace
