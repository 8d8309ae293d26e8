// The neighbour cells' resampling (nearest pixel, a 320 x 127 window of a
// block-medium photo at several zooms) next to OpenCV's warpAffine with
// INTER_NEAREST on the same window and photo.
#include <cstdio>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <vexa.h>

#include "photos/neighbour_view.h"
#include "test_support.h"

namespace {

// The first block-medium photo, decoded once.
const wxImage &Photo()
{
    static const wxImage photo = [] {
        const std::filesystem::path path =
            varelto::test::shared_data_dir() / "block-medium" / "images" / "IMG_0001.JPG";
        Mat mat;
        vexa_init_image(&mat);
        wxImage image;
        if (vexa_load_image(&mat, path.string().c_str()) && mat.width > 0) {
            image.Create(mat.width, mat.height, false);
            if (!vexa_get_image_color(&mat, image.GetData())) image = wxImage();
        }
        vexa_free_image(&mat);
        return image;
    }();
    return photo;
}

// The view of a cell centred on the photo's middle at zoom 2^zoomLog2.
NeighbourTransform CellView(int zoomLog2)
{
    NeighbourTransform t;
    CentreNeighbourView(t, 320, 127, Photo().GetWidth() / 2.0, Photo().GetHeight() / 2.0);
    for (int i = 0; i < std::abs(zoomLog2); ++i) ZoomNeighbourView(t, 160, 63, zoomLog2 > 0);
    return t;
}

void BM_CellResampling(benchmark::State &state)
{
    if (!Photo().IsOk()) {
        state.SkipWithError("block-medium's photo is missing");
        return;
    }
    const NeighbourTransform t = CellView(static_cast<int>(state.range(0)));
    wxImage view(320, 127, false);
    for (auto _ : state) {
        RenderNeighbourView(Photo(), view, t);
        benchmark::DoNotOptimize(view.GetData());
    }
    state.SetItemsProcessed(state.iterations() * 320 * 127);
}

void BM_OpenCvWarpAffineNearest(benchmark::State &state)
{
    if (!Photo().IsOk()) {
        state.SkipWithError("block-medium's photo is missing");
        return;
    }
    const NeighbourTransform t = CellView(static_cast<int>(state.range(0)));
    const cv::Mat source(Photo().GetHeight(), Photo().GetWidth(), CV_8UC3, const_cast<unsigned char *>(Photo().GetData()));
    // Cell pixel (i, j) = photo pixel ((i / s) - offset): the photo-to-cell map.
    const cv::Mat map = (cv::Mat_<double>(2, 3) << t.scaleX, 0, t.offsetX * t.scaleX, 0, t.scaleY, t.offsetY * t.scaleY);
    cv::Mat view(127, 320, CV_8UC3);
    for (auto _ : state) {
        cv::warpAffine(source, view, map, view.size(), cv::INTER_NEAREST, cv::BORDER_CONSTANT,
                       cv::Scalar(100, 100, 100));
        benchmark::DoNotOptimize(view.data);
    }
    state.SetItemsProcessed(state.iterations() * 320 * 127);
}

}  // namespace

BENCHMARK(BM_CellResampling)->DenseRange(-2, 2);
BENCHMARK(BM_OpenCvWarpAffineNearest)->DenseRange(-2, 2);
