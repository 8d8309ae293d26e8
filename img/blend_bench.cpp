// Blending and pyramids on photo-sized inputs, next to OpenCV's stitching
// blenders and pyrDown/pyrUp on the same inputs. OpenCV is held to one thread:
// the image library's loops run on the calling thread.
#include <cstring>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/blenders.hpp>

#include "img.h"
#include "pyramid.h"
#include "test_photos.h"

using namespace varelto::img;
using varelto::img::test::Owned;
using varelto::img::test::OwnedMat;

namespace {

// Two different 4000 x 3000 photos (block-medium photos enlarged), or noise
// when the data set is absent, with complementary masks split at the middle.
struct Pair {
    // ma and mb are exact complements: ma is 255 over columns 0 to 1999 and zero elsewhere, mb the
    // reverse, so each pixel is selected from exactly one of a and b.
    cv::Mat a, b, ma, mb;
    Pair()
    {
        const cv::Size size(4000, 3000);
        cv::Mat p1 = test::load_photo("block-medium", "IMG_0010.JPG");
        cv::Mat p2 = test::load_photo("block-medium", "IMG_0011.JPG");
        // One missing photo replaces both, so the benchmarks never mix a photo with noise. The
        // upper bound of randu is exclusive, which gives values 0 to 254.
        if (p1.empty() || p2.empty()) {
            p1.create(size, CV_8UC3);
            p2.create(size, CV_8UC3);
            cv::randu(p1, 0, 255);
            cv::randu(p2, 0, 255);
        }
        // With both scale factors zero, the scale follows from size alone, so a photo of another
        // aspect ratio is stretched, not cropped. The noise already has this size.
        cv::resize(p1, a, size, 0, 0, cv::INTER_LINEAR);
        cv::resize(p2, b, size, 0, 0, cv::INTER_LINEAR);
        ma = cv::Mat(size, CV_8U, cv::Scalar(0));
        ma(cv::Rect(0, 0, size.width / 2, size.height)).setTo(255);
        cv::bitwise_not(ma, mb);
    }
};

// The pair is built on the first call and then shared by the benchmarks, which call this before
// their timed loops so that loading and resizing are not measured. It is const because a change
// made by one benchmark would alter the input of the next.
const Pair &pair()
{
    static Pair p;
    return p;
}

void BM_MultiBandBlend_Img(benchmark::State &state)
{
    cv::setNumThreads(1);
    const Pair &p = pair();
    OwnedMat a(p.a), b(p.b);
    Owned<Matb> ma, mb;
    test::to_mask(p.ma, ma.m);
    test::to_mask(p.mb, mb.m);
    // Both images are fed at offset (0, 0) into a region of their own size, so they overlap
    // completely and the masks alone place the seam, at column 2000.
    Roi region{0, 0, p.a.cols, p.a.rows};
    OwnedMat out;
    // The blender and the output outlive the iterations and are prepared again in each one; the
    // OpenCV counterpart constructs its blender inside the loop.
    MultiBandBlender blender{};
    multi_band_blender_setbands(&blender, 5);
    for (auto _ : state) {
        multi_band_blender_prepare(&blender, 3, &region);
        multi_band_blender_feed(&blender, a.get(), ma.get(), {0, 0});
        multi_band_blender_feed(&blender, b.get(), mb.get(), {0, 0});
        multi_band_blender_blend(&blender, out.get(), 1);
        benchmark::DoNotOptimize(out->data);
    }
    // total() counts pixels, not channels: two inputs of 4000 x 3000 make 24 million items per
    // iteration, so the rate reads as input pixels per second.
    state.SetItemsProcessed(state.iterations() * 2 * p.a.total());
}
BENCHMARK(BM_MultiBandBlend_Img)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MultiBandBlend_OpenCV(benchmark::State &state)
{
    // The thread count is a process-wide OpenCV setting. Setting it here keeps the result
    // independent of which benchmarks a filter selects.
    cv::setNumThreads(1);
    const Pair &p = pair();
    cv::Mat a, b;  // OpenCV's blender takes 16-bit signed images
    // Widening happens before the loop, so its cost is not in the measured time; the values 0 to
    // 255 are unchanged.
    p.a.convertTo(a, CV_16SC3);
    p.b.convertTo(b, CV_16SC3);
    cv::Mat out, out_mask;
    for (auto _ : state) {
        // Construction and destruction are timed too. The arguments turn the GPU off and ask for 5
        // bands, as in the benchmark above.
        cv::detail::MultiBandBlender blender(false, 5);
        blender.prepare(cv::Rect(0, 0, p.a.cols, p.a.rows));
        blender.feed(a, p.ma, {0, 0});
        blender.feed(b, p.mb, {0, 0});
        blender.blend(out, out_mask);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetItemsProcessed(state.iterations() * 2 * p.a.total());
}
BENCHMARK(BM_MultiBandBlend_OpenCV)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FeatherBlend_Img(benchmark::State &state)
{
    const Pair &p = pair();
    OwnedMat a(p.a), b(p.b);
    Owned<Matb> ma, mb;
    test::to_mask(p.ma, ma.m);
    test::to_mask(p.mb, mb.m);
    Roi region{0, 0, p.a.cols, p.a.rows};
    OwnedMat out;
    FeatherBlender blender{};
    for (auto _ : state) {
        feather_blender_prepare(&blender, 3, &region);
        feather_blender_feed(&blender, a.get(), ma.get(), {0, 0});
        feather_blender_feed(&blender, b.get(), mb.get(), {0, 0});
        feather_blender_blend(&blender, out.get(), 1);
        benchmark::DoNotOptimize(out->data);
    }
    state.SetItemsProcessed(state.iterations() * 2 * p.a.total());
}
BENCHMARK(BM_FeatherBlend_Img)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FeatherBlend_OpenCV(benchmark::State &state)
{
    cv::setNumThreads(1);
    const Pair &p = pair();
    cv::Mat a, b;
    p.a.convertTo(a, CV_16SC3);
    p.b.convertTo(b, CV_16SC3);
    cv::Mat out, out_mask;
    for (auto _ : state) {
        // The sharpness scales the distance to the mask's edge, and the weight is capped at 1: at
        // 0.02 it reaches full weight 1 / 0.02 = 50 pixels inside.
        cv::detail::FeatherBlender blender(0.02f);
        blender.prepare(cv::Rect(0, 0, p.a.cols, p.a.rows));
        blender.feed(a, p.ma, {0, 0});
        blender.feed(b, p.mb, {0, 0});
        blender.blend(out, out_mask);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetItemsProcessed(state.iterations() * 2 * p.a.total());
}
BENCHMARK(BM_FeatherBlend_OpenCV)->Unit(benchmark::kMillisecond)->UseRealTime();

// One pyramid step down and up on a 4000 x 3000 three-channel float image.
void BM_PyramidReduceExpand_Img(benchmark::State &state)
{
    cv::Mat f;
    pair().a.convertTo(f, CV_32FC3);
    Owned<Matf> src, down, up;
    test::to_matf(f, src.m);
    // Both outputs get their sizes before the loop: half the source in each direction, then the
    // full size again.
    MatfReset(down.get(), 2000, 1500, 3);
    MatfReset(up.get(), 4000, 3000, 3);
    for (auto _ : state) {
        pyramid_reduce(src.m, down.m, kBorderMirror);
        pyramid_expand(down.m, up.m);
        benchmark::DoNotOptimize(up->data);
    }
    // An iteration counts the 12 million source pixels once, although it runs both a reduction and
    // an expansion.
    state.SetItemsProcessed(state.iterations() * f.total());
}
BENCHMARK(BM_PyramidReduceExpand_Img)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PyramidReduceExpand_OpenCV(benchmark::State &state)
{
    cv::setNumThreads(1);
    cv::Mat f, down, up;
    pair().a.convertTo(f, CV_32FC3);
    for (auto _ : state) {
        // The first iteration allocates down and up; later ones reuse them, since size and type
        // stay the same.
        cv::pyrDown(f, down);
        cv::pyrUp(down, up);
        benchmark::DoNotOptimize(up.data);
    }
    state.SetItemsProcessed(state.iterations() * f.total());
}
BENCHMARK(BM_PyramidReduceExpand_OpenCV)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LaplacianPyramid5_Img(benchmark::State &state)
{
    cv::Mat f;
    pair().a.convertTo(f, CV_32FC3);
    Owned<Matf> src;
    test::to_matf(f, src.m);
    for (auto _ : state) {
        // Six slots serve a depth of 5, indices 0 to 5. The array starts zeroed in each iteration
        // and its blocks are freed at the end of it, so that memory does not grow with the
        // iteration count; this allocation and release are part of the measured time.
        Matf levels[6] = {};
        laplacian_pyramid(src.m, 5, levels);
        benchmark::DoNotOptimize(levels[0].data);
        for (Matf &m : levels) std::free(m.data);
    }
    state.SetItemsProcessed(state.iterations() * f.total());
}
BENCHMARK(BM_LaplacianPyramid5_Img)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
