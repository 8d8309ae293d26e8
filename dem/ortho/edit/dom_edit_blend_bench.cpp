// The orthophoto edit's blend next to OpenCV's multi-band blender, run by
// hand (scripts/bench_products_peer.sh), never in CI.
//
// Set up once: block-small's orthophoto at 0.1 m (one tile) from exact input
// (testing/truth_ortho_dom.h, kept in <VARELTO_BENCH_OUT>/dom); a square of
// side 2 * <half> around a seam of its label map, given to the seam's
// eastern photo (which covers the whole square for the 300-pixel one), as
// the edit relabels it. Then on the same rectangle, candidate images and
// blend masks:
//   BM_EditBlend/<half>/0  ours: the edit's blend as the edit runs it
//                          (blend masks from the labels, five bands);
//   BM_EditBlend/<half>/1  ours, the blender alone on the masks made once;
//   BM_EditBlend/<half>/2  cv::detail::MultiBandBlender (five bands, 32-bit
//                          float weights, 16-bit signed images).
// OpenCV runs on one thread, as the image library does. The OpenCV row
// carries the largest and the mean absolute difference of its 8-bit result
// from ours over the pixels it covers, the share of samples more than 2
// apart, and the largest difference at least 32 pixels inside the
// rectangle (the two pad its edges differently). OpenCV accumulates each
// weighted level sample truncated to a 16-bit integer, which alone puts it
// about 2 levels off its input.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/stitching/detail/blenders.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/testing/store_fixture.h"
#include "dem.h"
#include "ortho/edit/dom_edit.h"
#include "testing/dom_seams.h"
#include "testing/truth_ortho_dom.h"

namespace varelto::dem {
namespace {

// The orthophoto with one edit per square size, relabelled and ready to
// blend.
struct EditScene {
    struct Edit {
        dom_edit_t e{};
        std::vector<int> list;
        std::vector<Matb> masks;  // per listed candidate
        std::vector<bool> fed;    // whether the candidate labels any pixel (the blend feeds only those)
        std::vector<cv::Mat> cv_images;
        test::Seam seam;
        ~Edit()
        {
            for (Matb &m : masks) std::free(m.data);
            vexa_free_dom_edit(&e);
        }
    };

    varelto::test::Context ctx;
    dom_t dom{};
    std::vector<test::Seam> seams;
    std::map<int, std::unique_ptr<Edit>> edits;
    std::string error;

    EditScene()
    {
        const std::filesystem::path out = varelto::test::bench_out_dir("build/bench-products");
        error = test::bench_truth_ortho_dom(out);
        if (!error.empty()) return;
        vexa_t *c = ctx.get();
        if (vexa_import(c, (out / "dom" / "local.qva").c_str(), 0) <= 0 || vexa_import_dom(c, &dom) != 1 ||
            dom.nx * dom.ny != 1) {
            error = "orthophoto not read";
            return;
        }
        std::vector<int32_t> labels(size_t(DEM_TILE_SIZE) * DEM_TILE_SIZE);
        std::vector<uint8_t> px(labels.size() * dom.channels * dom.type);
        vexa_begin_import_dom(c);
        vexa_import_dom_tile(c, &dom, 0, px.data(), labels.data());
        vexa_end_import_dom(c);
        seams = test::seams_in_tile(dom, 0, labels, 170);
    }
    ~EditScene()
    {
        edits.clear();
        vexa_free_dom(&dom);
    }

    // The edit of the square of side 2 * half, made on first use; null with
    // `error` set when none fits.
    Edit *edit(int half)
    {
        auto &slot = edits[half];
        if (slot) return slot.get();
        if (!error.empty()) return nullptr;
        auto ed = std::make_unique<Edit>();
        vexa_t *c = ctx.get();
        int32_t square[8] = {};
        std::vector<test::Seam> room;
        for (const test::Seam &s : seams)
            if (s.X - half * 7 / 5 >= 0 && s.Y - half * 7 / 5 >= 0 && s.X + half * 7 / 5 < dom.tiles[0].nx &&
                s.Y + half * 7 / 5 < dom.tiles[0].ny)
                room.push_back(s);
        const int cand = test::edit_across_seam(c, dom, room, half, half <= 150, ed->e, square, ed->seam);
        if (cand < 0) {
            error = "no seam for a square of " + std::to_string(2 * half) + " pixels";
            return nullptr;
        }
        ed->list = give_polygon_to_candidate(c, &dom, &ed->e, 4, square, cand);
        for (int i : ed->list) {
            Matb m{};
            ed->fed.push_back(edit_blend_mask(&ed->e, i, dom.sdom[ed->e.cand[i]].id, m) > 0);
            ed->masks.push_back(m);
            const Mat &img = ed->e.cand_images[i];
            cv::Mat converted;
            cv::Mat(img.height, img.width, CV_8UC(img.channels), img.data).convertTo(converted, CV_16S);
            ed->cv_images.push_back(converted);
        }
        std::printf("edit of a %d-pixel square at DOM pixel (%d, %d) across the seam of photos %d and %d: rectangle "
                    "%d x %d, %zu photos blended\n",
                    2 * half, ed->seam.X, ed->seam.Y, ed->seam.left, ed->seam.right, ed->e.width, ed->e.height,
                    ed->list.size());
        std::fflush(stdout);
        slot = std::move(ed);
        return slot.get();
    }
};

EditScene &scene()
{
    static EditScene s;
    return s;
}

cv::Mat opencv_blend(const EditScene::Edit &ed, cv::Mat &covered)
{
    const dom_edit_t &e = ed.e;
    cv::detail::MultiBandBlender blender(false, 5);
    blender.prepare(cv::Rect(e.x, e.y, e.width, e.height));
    for (size_t k = 0; k < ed.list.size(); ++k)
        if (ed.fed[k])
            blender.feed(ed.cv_images[k], cv::Mat(e.height, e.width, CV_8U, ed.masks[k].data), cv::Point(e.x, e.y));
    cv::Mat out;
    blender.blend(out, covered);
    return out;
}

void BM_EditBlend(benchmark::State &state)
{
    cv::setNumThreads(1);
    EditScene &s = scene();
    EditScene::Edit *ed = s.edit(static_cast<int>(state.range(0)));
    if (!ed) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const dom_edit_t &e = ed->e;
    const int which = static_cast<int>(state.range(1));
    vexa_t *ctx = s.ctx.get();
    if (which == 0) {
        for (auto _ : state) {
            Mat result{};
            blend_edit_area(ctx, &s.dom, &e, ed->list, result);
            benchmark::DoNotOptimize(result.data);
            std::free(result.data);
        }
    } else if (which == 1) {
        const Roi region{e.x, e.y, e.width, e.height};
        for (auto _ : state) {
            MultiBandBlender blender{};
            multi_band_blender_setbands(&blender, 5);
            multi_band_blender_prepare(&blender, s.dom.channels, &region);
            for (size_t k = 0; k < ed->list.size(); ++k)
                if (ed->fed[k])
                    multi_band_blender_feed(&blender, &e.cand_images[ed->list[k]], &ed->masks[k], ImgPoint{e.x, e.y});
            Mat result{};
            multi_band_blender_blend(&blender, &result, s.dom.type);
            benchmark::DoNotOptimize(result.data);
            std::free(result.data);
        }
    } else {
        cv::Mat covered;
        for (auto _ : state) {
            cv::Mat out = opencv_blend(*ed, covered);
            benchmark::DoNotOptimize(out.data);
        }
        // The differences from ours over the pixels OpenCV covers.
        Mat ours{};
        blend_edit_area(ctx, &s.dom, &e, ed->list, ours);
        cv::Mat theirs;
        opencv_blend(*ed, covered).convertTo(theirs, CV_8U);
        int largest = 0, largest_inner = 0;
        double sum = 0;
        size_t n = 0, over2 = 0;
        const int ch = s.dom.channels, border = 32;
        for (int j = 0; j < e.height && ours.data; ++j)
            for (int k = 0; k < e.width; ++k) {
                if (!covered.at<uint8_t>(j, k)) continue;
                const bool inner = j >= border && k >= border && j + border < e.height && k + border < e.width;
                for (int c = 0; c < ch; ++c) {
                    const int d = std::abs(int(ours.data[(size_t(j) * e.width + k) * ch + c]) -
                                           int(theirs.ptr<uint8_t>(j)[k * ch + c]));
                    largest = std::max(largest, d);
                    if (inner) largest_inner = std::max(largest_inner, d);
                    sum += d;
                    over2 += d > 2;
                    ++n;
                }
            }
        std::free(ours.data);
        state.counters["max_diff"] = largest;
        state.counters["max_diff_inner"] = largest_inner;
        state.counters["mean_diff"] = n ? sum / n : 0;
        state.counters["share_over_2"] = n ? double(over2) / n : 0;
    }
    state.counters["width"] = e.width;
    state.counters["photos"] = static_cast<double>(ed->list.size());
    state.SetItemsProcessed(state.iterations() * int64_t(e.width) * e.height);
    varelto::test::put_load(state);
}
BENCHMARK(BM_EditBlend)->ArgsProduct({{150, 600}, {0, 1, 2}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace varelto::dem
