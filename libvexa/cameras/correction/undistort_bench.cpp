// Undistortion of a 20-megapixel photo, colour gains, and metadata reading of
// the small block's photos and of a large JPEG (header segments only).
#include "vexa/cameras.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "undistort.h"
#include "test_support.h"

namespace {

// Times in-place pixel work and header reading under Google Benchmark, with setup kept outside the
// measured loops. The two pixel benchmarks fill one image with noise and pass that same buffer to
// every iteration. The metadata benchmarks pass a path and a freshly zeroed record each time,
// either cycling through a folder or rereading one JPEG written for the run.
struct Photo {
    Mat image{};
    Photo(int w, int h)
    {
        vexa_reset_image(&image, w, h, 3, 1);
        // The unsigned product wraps and its top byte is kept, so neighbouring bytes differ
        // strongly: k = 1 gives 158, k = 2 gives 60.
        for (int k = 0; k < image.size; ++k) image.data[k] = uint8_t(k * 2654435761u >> 24);
    }
    ~Photo() { vexa_free_image(&image); }
};

void BM_UndistortImage(benchmark::State &state)
{
    const int w = 5472, h = 3648;
    Photo photo(w, h);
    cam_param_t cam{};
    cam.width = w, cam.height = h, cam.fx = cam.fy = 3650, cam.k1 = -0.1, cam.k2 = 0.05, cam.p1 = 1e-4;
    for (auto _ : state) benchmark::DoNotOptimize(varelto::undistortion::undistort_image(cam, photo.image, nullptr));
    state.SetItemsProcessed(state.iterations() * int64_t(w) * h);
}
BENCHMARK(BM_UndistortImage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ColourGains(benchmark::State &state)
{
    Photo photo(5472, 3648);
    // Identity gains keep the samples unchanged, so repeated in-place passes do not drift towards
    // clamping.
    const float g[3] = {1.0f, 1.0f, 1.0f}, b[3] = {0.0f, 0.0f, 0.0f};
    for (auto _ : state) apply_colour_gains(&photo.image, g, b);
    state.SetItemsProcessed(state.iterations() * int64_t(5472) * 3648);
}
BENCHMARK(BM_ColourGains)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExifBlockPhotos(benchmark::State &state)
{
    std::vector<std::string> photos;
    const auto root = varelto::test::shared_data_dir();
    const auto dir = root / "block-small" / "images";
    // An empty root would leave dir relative to the working directory, so it is tested separately
    // from the folder's existence.
    if (!root.empty() && std::filesystem::exists(dir))
        for (const auto &e : std::filesystem::directory_iterator(dir)) photos.push_back(e.path().string());
    if (photos.empty()) {
        state.SkipWithError("block-small is absent");
        return;
    }
    size_t i = 0;
    for (auto _ : state) {
        exif_t r{};
        benchmark::DoNotOptimize(exif_extract_v2(photos[i++ % photos.size()].c_str(), &r));
    }
}
BENCHMARK(BM_ExifBlockPhotos)->Unit(benchmark::kMicrosecond);

// A 20-megapixel JPEG: only the bytes before its image data are read.
void BM_ExifLargeJpeg(benchmark::State &state)
{
    varelto::test::ScratchDir dir;
    const std::string path = dir.file("large.jpg");
    {
        // The inner scope frees the roughly 60 MB of pixels before timing starts; only the file
        // remains.
        Photo photo(5472, 3648);
        vexa_save_image(&photo.image, path.c_str());
    }
    for (auto _ : state) {
        exif_t r{};
        benchmark::DoNotOptimize(exif_extract_v2(path.c_str(), &r));
    }
    state.counters["file_MB"] = double(std::filesystem::file_size(path)) / 1e6;
}
BENCHMARK(BM_ExifLargeJpeg)->Unit(benchmark::kMicrosecond);

}  // namespace
