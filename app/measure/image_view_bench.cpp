// The photo view's rendering of a block-medium photo (2000 x 1500) with a
// mask into a 1280 x 800 view, fitted and at zoom 4, next to OpenCV's
// warpAffine (INTER_NEAREST) of photo and mask and addWeighted; and the
// photo's load (vexa_load_image, vexa_get_image_color) next to cv::imread.
// The view renders on one thread, so OpenCV runs on one thread too.
#include <filesystem>

#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <vexa.h>

#include "measure/image_mask_loading.h"
#include "measure/image_view_geometry.h"
#include "test_support.h"

namespace image_view_bench {

// The path comes from the shared test data, so the benchmarks need no arguments, and the two load
// benchmarks read the same file.
std::string PhotoPath()
{
    return (varelto::test::shared_data_dir() / "block-medium" / "images" / "IMG_0001.JPG").string();
}

// The function-local static decodes the file on the first call and keeps the result, so callers
// can use it freely inside timed loops. A failed read is kept too, which is why the render
// benchmarks check IsOk() first.
const wxImage &Photo()
{
    static const wxImage photo = ReadRgbImage(wxString::FromUTF8(PhotoPath()));
    return photo;
}

// White inside a rectangle of the photo's middle, black elsewhere.
const cv::Mat &Mask()
{
    static const cv::Mat mask = [] {
        // The mask has the photo's size and three channels because RenderImageView walks it with
        // the photo's row stride. A freshly allocated cv::Mat has no row padding, so its data
        // pointer can be passed as a packed buffer.
        cv::Mat m(Photo().GetHeight(), Photo().GetWidth(), CV_8UC3, cv::Scalar(0, 0, 0));
        cv::rectangle(m, cv::Point(m.cols / 5, m.rows / 5), cv::Point(m.cols * 4 / 5, m.rows * 4 / 5),
                      cv::Scalar(255, 255, 255), cv::FILLED);
        return m;
    }();
    return mask;
}

// With a 2000 x 1500 photo, zoom 4 shows 320 x 200 photo pixels around (1000, 750), so no
// background is drawn, while the fitted view has background at its sides.
ImageViewGeometry ViewOf(bool zoom)
{
    ImageViewGeometry g = FitImageView(1280, 800, Photo().GetWidth(), Photo().GetHeight());
    if (zoom) CentreImageView(g, 1280, 800, Photo().GetWidth() / 2.0, Photo().GetHeight() / 2.0, 4, 4);
    return g;
}

void BM_RenderView(benchmark::State &state)
{
    // This check also triggers the first decode, which keeps it out of the timed loop.
    if (!Photo().IsOk()) return state.SkipWithError("block-medium's photo is missing");
    const ImageViewGeometry g = ViewOf(state.range(0) != 0);
    std::vector<uint8_t> view(1280 * 800 * 3);
    for (auto _ : state) {
        RenderImageView(Photo().GetData(), Photo().GetWidth(), Photo().GetHeight(), Mask().data, view.data(), 1280, 800,
                        g, kImageViewBackground);
        benchmark::DoNotOptimize(view.data());
    }
}

void BM_OpenCvWarpAddWeighted(benchmark::State &state)
{
    if (!Photo().IsOk()) return state.SkipWithError("block-medium's photo is missing");
    cv::setNumThreads(1);
    const ImageViewGeometry g = ViewOf(state.range(0) != 0);
    // Wraps the photo's pixels without copying. The const_cast is needed only because the
    // constructor takes a non-const pointer; the Mat is used purely as a source.
    const cv::Mat photo(Photo().GetHeight(), Photo().GetWidth(), CV_8UC3, const_cast<unsigned char *>(Photo().GetData()));
    // This is ToWindowX and ToWindowY as a matrix: X = scaleX * x + offsetX * scaleX. It maps
    // photo to window, and warpAffine inverts it itself because WARP_INVERSE_MAP is not given.
    const cv::Mat map =
        (cv::Mat_<double>(2, 3) << g.scaleX, 0, g.offsetX * g.scaleX, 0, g.scaleY, g.offsetY * g.scaleY);
    cv::Mat a(800, 1280, CV_8UC3), b(800, 1280, CV_8UC3), out;
    for (auto _ : state) {
        cv::warpAffine(photo, a, map, a.size(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(18, 22, 28));
        cv::warpAffine(Mask(), b, map, b.size(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0));
        cv::addWeighted(b, 0.3, a, 0.7, 0, out);
        benchmark::DoNotOptimize(out.data);
    }
}

void BM_LoadPhoto(benchmark::State &state)
{
    for (auto _ : state) {
        // Photo() would return its cached image, so the file is read anew in each iteration.
        const wxImage photo = ReadRgbImage(wxString::FromUTF8(PhotoPath()));
        benchmark::DoNotOptimize(photo.GetData());
    }
}

void BM_OpenCvImread(benchmark::State &state)
{
    cv::setNumThreads(1);
    for (auto _ : state) {
        cv::Mat photo = cv::imread(PhotoPath(), cv::IMREAD_COLOR);
        // imread delivers BGR; the conversion to RGB is counted in the time.
        cv::cvtColor(photo, photo, cv::COLOR_BGR2RGB);
        benchmark::DoNotOptimize(photo.data);
    }
}

// Argument 0 is the fitted view and 1 is zoom 4; both render benchmarks take the same arguments so
// that their results pair up.
BENCHMARK(BM_RenderView)->Arg(0)->Arg(1);
BENCHMARK(BM_OpenCvWarpAddWeighted)->Arg(0)->Arg(1);
BENCHMARK(BM_LoadPhoto)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvImread)->Unit(benchmark::kMillisecond);

}  // namespace image_view_bench
