// Graph-cut label maps: the seam between two overlapping orthos runs where
// their colours agree; cells covered by one ortho only stay with it; a tile
// without orthos gets zeros; reduced copies label whole blocks; the pass
// stops between tiles when cancelled; an observer sees each graph before
// its cut.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/stitching/detail/seam_finders.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "core/testing/project_fixture.h"
#include "dem.h"
#include "ortho/gain/ortho_gain.h"
#include "ortho/graph_cut/seam_masks.h"
#include "testing/boost_max_flow.h"
#include "testing/progress_hook.h"

namespace varelto::dem {
namespace {

using varelto::test::Project;

// A grey texture of map position that two photos show alike where they
// agree; the other photo adds `offset` outside the band of columns [b0, b1].
uint8_t texture(int x, int y, int k)
{
    return static_cast<uint8_t>((x * 37 + y * 91 + k * 53 + (x * y) % 17) % 120 + 40);
}

uint8_t shown(int x, int y, int k, bool second, int b0, int b1)
{
    const int v = texture(x, y, k);
    return static_cast<uint8_t>(second && (x < b0 || x > b1) ? v + 60 : v);
}

void fill(Mat &image, Matb &mask, int x0, int y0, int w, int h, bool second, int b0, int b1)
{
    ASSERT_EQ(MatReset(&image, w, h, 3, 1), 1);
    ASSERT_EQ(MatbReset(&mask, w, h, 1), 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            for (int k = 0; k < 3; ++k)
                image.data[(size_t(y) * w + x) * 3 + k] = shown(x0 + x, y0 + y, k, second, b0, b1);
            mask.data[size_t(y) * w + x] = 255;
        }
}

// A: columns 0..39, B: columns 10..49, rows 0..19; they agree only in
// columns 24..25. Afterwards A keeps the columns left of the seam, B those
// right of it, and the seam lies in the band.
TEST(SeamMasks, PairCutRunsWhereColoursAgree)
{
    Mat a{}, b{};
    Matb ma{}, mb{};
    fill(a, ma, 0, 0, 40, 20, false, 24, 25);
    fill(b, mb, 10, 0, 40, 20, true, 24, 25);
    mask_seam_pair({0, 0}, a, ma, {10, 0}, b, mb);
    for (int y = 0; y < 20; ++y) {
        int seam = -1;  // the first map column that B keeps
        for (int x = 0; x < 50; ++x) {
            const bool in_a = x < 40 && ma.data[y * 40 + x];
            const bool in_b = x >= 10 && mb.data[y * 40 + x - 10];
            EXPECT_NE(in_a, in_b) << "each cell has exactly one owner: " << x << ", " << y;
            if (in_b && seam < 0) seam = x;
            if (seam >= 0) {
                EXPECT_TRUE(in_b) << "one seam per row: " << x << ", " << y;
            }
        }
        EXPECT_GE(seam, 24) << y;
        EXPECT_LE(seam, 26) << y;
    }
    // Without overlap nothing changes.
    Mat c{};
    Matb mc{};
    fill(c, mc, 100, 0, 10, 10, true, 0, 0);
    const std::vector<uint8_t> before(ma.data, ma.data + 800);
    mask_seam_pair({0, 0}, a, ma, {40, 0}, c, mc);
    EXPECT_EQ(std::vector<uint8_t>(ma.data, ma.data + 800), before);
    for (int p = 0; p < 100; ++p) EXPECT_EQ(mc.data[p], 255);
    for (void *d : {(void *)a.data, (void *)b.data, (void *)c.data, (void *)ma.data, (void *)mb.data, (void *)mc.data})
        std::free(d);
}

// The observer sees the pair's graph once, before its cut: the overlap with
// the margin around it, no flow yet; cut on a copy it gives the flow that
// Boost finds in the same graph in Boost's form (the benchmark's two sides).
// Pairs without overlap build no graph, and a cleared observer sees nothing.
TEST(SeamMasks, ObserverSeesEachGraphBeforeItsCut)
{
    struct Seen {
        int graphs = 0, vertices = 0;
        float flow_before = -1, flow = -1;
        double boost = -1;
    } seen;
    const SeamGraphObserver observe = [](const Graph &g, void *user) {
        Seen &s = *static_cast<Seen *>(user);
        ++s.graphs;
        s.vertices = g.nvtx;
        s.flow_before = g.flow;
        Graph copy{};
        GraphInit(&copy, g.vtx_cap, g.edge_cap - 2);
        std::memcpy(copy.vtx, g.vtx, sizeof(GraphVtx) * size_t(g.nvtx));
        std::memcpy(copy.edge, g.edge, sizeof(GraphEdge) * size_t(g.nedge));
        copy.nvtx = g.nvtx;
        copy.nedge = g.nedge;
        s.flow = GraphMaxFlow(&copy);
        GraphFree(&copy);
        s.boost = test::boost_flow_graph(g).boykov_kolmogorov();
    };
    Mat a{}, b{}, c{};
    Matb ma{}, mb{}, mc{};
    fill(a, ma, 0, 0, 40, 20, false, 24, 25);
    fill(b, mb, 10, 0, 40, 20, true, 24, 25);
    fill(c, mc, 100, 0, 10, 10, true, 0, 0);
    set_seam_graph_observer(observe, &seen);
    mask_seam_pair({0, 0}, a, ma, {40, 0}, c, mc);
    EXPECT_EQ(seen.graphs, 0);
    mask_seam_pair({0, 0}, a, ma, {10, 0}, b, mb);
    set_seam_graph_observer(nullptr, nullptr);
    mask_seam_pair({0, 0}, a, ma, {10, 0}, b, mb);
    EXPECT_EQ(seen.graphs, 1);
    EXPECT_EQ(seen.vertices, (30 + 2 * kSeamMargin) * (20 + 2 * kSeamMargin));
    EXPECT_EQ(seen.flow_before, 0.0f);
    EXPECT_GT(seen.flow, 0.0f);
    EXPECT_NEAR(seen.flow, seen.boost, 1e-4 * seen.boost);
    for (void *d : {(void *)a.data, (void *)b.data, (void *)c.data, (void *)ma.data, (void *)mb.data, (void *)mc.data})
        std::free(d);
}

// Two orthos that agree only along a winding path in their overlap (A at
// columns 0..59, B at 20..79, rows 0..39). The sum and the mean of the
// colour distances D(p) + D(q) over the neighbour pairs that the seam
// separates, for the straight seam of the nearest projection centre, for
// ours and for OpenCV's graph-cut seam finder (colour cost).
struct Winding {
    static constexpr int W = 60, H = 40, BX = 20;
    Mat a{}, b{};
    Matb ma{}, mb{};

    static int path(int y) { return 40 + int(std::lround(6 * std::sin(y / 5.0))); }
    static int offset(int x, int y) { return std::abs(x - path(y)) <= 1 ? 3 : 45; }

    Winding()
    {
        EXPECT_EQ(MatReset(&a, W, H, 3, 1), 1);
        EXPECT_EQ(MatReset(&b, W, H, 3, 1), 1);
        EXPECT_EQ(MatbReset(&ma, W, H, 1), 1);
        EXPECT_EQ(MatbReset(&mb, W, H, 1), 1);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                for (int k = 0; k < 3; ++k) {
                    a.data[(size_t(y) * W + x) * 3 + k] = texture(x, y, k);
                    b.data[(size_t(y) * W + x) * 3 + k] = uint8_t(texture(x + BX, y, k) + offset(x + BX, y));
                }
        std::memset(ma.data, 255, size_t(W) * H);
        std::memset(mb.data, 255, size_t(W) * H);
    }
    ~Winding()
    {
        for (void *d : {(void *)a.data, (void *)b.data, (void *)ma.data, (void *)mb.data}) std::free(d);
    }

    // D at map column x (in the overlap BX .. W - 1) and row y.
    double distance(int x, int y) const
    {
        double s = 0;
        for (int k = 0; k < 3; ++k) {
            const double d = double(a.data[(size_t(y) * W + x) * 3 + k]) - b.data[(size_t(y) * W + x - BX) * 3 + k];
            s += d * d;
        }
        return std::sqrt(s);
    }

    // Sum and count of the cut neighbour pairs of the overlap; owner(x, y)
    // says whether A keeps the cell.
    template <class Owner>
    std::pair<double, int> seam(Owner owner) const
    {
        double sum = 0;
        int n = 0;
        for (int y = 0; y < H; ++y)
            for (int x = BX; x < W; ++x) {
                if (x + 1 < W && owner(x, y) != owner(x + 1, y)) {
                    sum += distance(x, y) + distance(x + 1, y);
                    ++n;
                }
                if (y + 1 < H && owner(x, y) != owner(x, y + 1)) {
                    sum += distance(x, y) + distance(x, y + 1);
                    ++n;
                }
            }
        return {sum, n};
    }
};

TEST(SeamMasks, CutBeatsNearestCentreAndMatchesOpenCv)
{
    Winding w;
    // Centres at columns 10 and 70: the straight seam between 39 and 40.
    const auto nearest = w.seam([](int x, int) { return x < 40; });

    Winding ours;
    mask_seam_pair({0, 0}, ours.a, ours.ma, {Winding::BX, 0}, ours.b, ours.mb);
    for (int y = 0; y < Winding::H; ++y)
        for (int x = Winding::BX; x < Winding::W; ++x)
            ASSERT_NE(ours.ma.data[y * Winding::W + x] != 0, ours.mb.data[y * Winding::W + x - Winding::BX] != 0);
    const auto cut = w.seam([&](int x, int y) { return ours.ma.data[y * Winding::W + x] != 0; });

    std::vector<cv::UMat> src(2), masks(2);
    for (int k = 0; k < 2; ++k) {
        const Mat &m = k == 0 ? w.a : w.b;
        cv::Mat(m.height, m.width, CV_8UC3, m.data).convertTo(src[k], CV_32FC3);
        cv::Mat(m.height, m.width, CV_8U, cv::Scalar(255)).copyTo(masks[k]);
    }
    cv::detail::GraphCutSeamFinder finder(cv::detail::GraphCutSeamFinderBase::COST_COLOR);
    finder.find(src, {cv::Point(0, 0), cv::Point(Winding::BX, 0)}, masks);
    const cv::Mat keep_a = masks[0].getMat(cv::ACCESS_READ);
    const auto opencv = w.seam([&](int x, int y) { return keep_a.at<uint8_t>(y, x) != 0; });

    std::printf("seam cost: nearest centre %.0f over %d pairs, graph cut %.0f over %d, OpenCV %.0f over %d\n",
                nearest.first, nearest.second, cut.first, cut.second, opencv.first, opencv.second);
    ASSERT_GT(cut.second, 0);
    EXPECT_LE(cut.first / cut.second, 0.75 * nearest.first / nearest.second);
    EXPECT_LE(cut.first, 1.1 * opencv.first + 1e-9);
}

TEST(SeamMasks, ReductionFactor)
{
    struct Case {
        int w, h, len;
    } cases[] = {{6000, 4000, 16}, {400, 300, 1}, {401, 300, 2}, {300, 1601, 4}, {300, 801, 2}, {0, 0, 1}};
    for (const Case &c : cases) {
        varelto::test::Context ctx;
        ctx.add_photo("/img/a.jpg");
        ctx.get()->pht[0].width = c.w;
        ctx.get()->pht[0].height = c.h;
        EXPECT_EQ(sdom_reduction_factor(ctx.get(), kSeamMaxSide), c.len) << c.w << " x " << c.h;
    }
}

// Three tiles of 64 x 32 cells of 1 m in a row. Photo 1 covers x 0..99,
// photo 2 x 70..119 (both rows 0..31); they agree in columns 88..95 only.
// Tile 0 sees photo 1 alone, tile 1 both, tile 2 neither.
struct Strip {
    static constexpr int W = 64, H = 32, B0 = 88, B1 = 95;

    explicit Strip(int photo_width) : p(1, 2)
    {
        vexa_t *c = p.ctx.get();
        for (int k = 0; k < 2; ++k) {
            c->pht[k].width = photo_width;
            c->pht[k].height = photo_width / 2;
        }
        dom.cell = 1;
        dom.proj3 = dom.proj5 = 1;
        dom.nx = 3;
        dom.ny = 1;
        dom.channels = 3;
        dom.type = 1;
        dom.tiles = static_cast<dom_tile_t *>(safe_calloc(3, sizeof(dom_tile_t)));
        for (int t = 0; t < 3; ++t) dom.tiles[t] = dom_tile_t{t, 0, t * 64.0, 0, W, H, 1, 3, 1, nullptr, nullptr};
        dom.nsdom = 2;
        dom.sdom = static_cast<single_dom_t *>(safe_calloc(2, sizeof(single_dom_t)));
        for (int k = 0; k < 2; ++k) {
            single_dom_t &s = dom.sdom[k];
            s.id = k + 1;
            s.x0 = k == 0 ? 0 : 70;
            s.nx = k == 0 ? 100 : 50;
            s.ny = H;
            s.cell = 1;
            s.channels = 3;
            s.type = 1;
        }
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(vexa_export_dom(c, &dom), 1);
        vexa_begin_export_single_dom(c);
        int32_t dc = 0, mc = 0;
        void *db = nullptr, *mb = nullptr;
        for (int k = 0; k < 2; ++k) {
            single_dom_t s = dom.sdom[k];
            std::vector<uint8_t> px(size_t(s.nx) * s.ny * 3), mask(size_t(s.nx) * s.ny, 255);
            for (int y = 0; y < s.ny; ++y)
                for (int x = 0; x < s.nx; ++x)
                    for (int ch = 0; ch < 3; ++ch)
                        px[(size_t(y) * s.nx + x) * 3 + ch] = shown(int(s.x0) + x, y, ch, k == 1, B0, B1);
            s.data = px.data();
            s.mask = mask.data();
            EXPECT_EQ(vexa_export_single_dom(c, &dom, &s, &dc, &db, &mc, &mb), 1);
        }
        vexa_end_export_single_dom(c);
        safe_free(db);
        safe_free(mb);
    }
    ~Strip() { vexa_free_dom(&dom); }

    std::vector<int32_t> stored(int t)
    {
        std::vector<int32_t> labels(size_t(W) * H, -1);
        vexa_begin_import_dom(p.ctx.get());
        EXPECT_EQ(vexa_import_dom_tile(p.ctx.get(), &dom, t, nullptr, labels.data()), 1);
        vexa_end_import_dom(p.ctx.get());
        return labels;
    }

    Project p;
    dom_t dom{};
};

// Photo sides of 300 leave the orthos as they are (len 1), of 600 halve
// them (len 2: every label fills a 2 x 2 block).
class SeamTiles : public testing::TestWithParam<int> {};

TEST_P(SeamTiles, LabelsFollowTheCut)
{
    const int len = GetParam();
    Strip s(len == 1 ? 300 : 600);
    std::vector<int32_t> flags(2);
    std::vector<Mat> images(2);
    std::vector<Matb> masks(2);
    vexa_cal_mask_gc(s.p.ctx.get(), &s.dom, flags.data(), images.data(), masks.data());
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(images[k].data, nullptr);
        EXPECT_EQ(masks[k].data, nullptr);
    }
    const auto t0 = s.stored(0), t1 = s.stored(1), t2 = s.stored(2);
    for (int y = 0; y < Strip::H; ++y)
        for (int x = 0; x < Strip::W; ++x) {
            const size_t p = size_t(y) * Strip::W + x;
            ASSERT_EQ(t0[p], 1) << x << ", " << y;
            ASSERT_EQ(t2[p], 0) << x << ", " << y;
        }
    for (int y = 0; y < Strip::H; ++y) {
        const int32_t *row = t1.data() + size_t(y) * Strip::W;
        int seam = -1;
        for (int x = 0; x < Strip::W; ++x) {
            const int mx = 64 + x;
            // Photo 1 left of the band, photo 2 right of it, nothing beyond x 119.
            const int32_t want = mx < Strip::B0 ? 1 : mx > Strip::B1 + 1 && mx < 120 ? 2 : mx >= 120 ? 0 : -1;
            if (want >= 0) {
                EXPECT_EQ(row[x], want) << mx << ", " << y;
            }
            if (row[x] == 2 && seam < 0) seam = mx;
            if (len == 2) {
                EXPECT_EQ(row[x], t1[size_t(y / 2 * 2) * Strip::W + x / 2 * 2]) << mx << ", " << y;
            }
        }
        EXPECT_GE(seam, Strip::B0) << y;
        EXPECT_LE(seam, Strip::B1 + 1) << y;
    }
}

INSTANTIATE_TEST_SUITE_P(Reduction, SeamTiles, testing::Values(1, 2));

// The cancel flag is read between tiles: cancelled after the first tile,
// only that tile's mask is stored.
TEST(SeamMasks, CancelStopsBetweenTiles)
{
    Strip s(300);
    test::ProgressHook hook;
    hook.on_step = [](vexa_t *c) {
        if (test::ProgressHook::in_phase(c, "Calculating mask")) c->prog.cancel = 1;
    };
    std::vector<int32_t> flags(2);
    std::vector<Mat> images(2);
    std::vector<Matb> masks(2);
    vexa_cal_mask_gc(s.p.ctx.get(), &s.dom, flags.data(), images.data(), masks.data());
    vexa_begin_import_dom(s.p.ctx.get());
    EXPECT_NE(vexa_dom_mask_generated(s.p.ctx.get(), &s.dom, 0), 0);
    EXPECT_EQ(vexa_dom_mask_generated(s.p.ctx.get(), &s.dom, 1), 0);
    EXPECT_EQ(vexa_dom_mask_generated(s.p.ctx.get(), &s.dom, 2), 0);
    vexa_end_import_dom(s.p.ctx.get());
}

}  // namespace
}  // namespace varelto::dem
