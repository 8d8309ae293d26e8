// Measures of an orthophoto tile's label map for the seam tests: the
// photos' colour difference along its seams, the unblended mosaic it gives,
// and the cost of a cut between two reduced single orthos.
#pragma once

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/stitching/detail/seam_finders.hpp>

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "dem.h"
#include "ortho/gain/ortho_gain.h"
#include "ortho/graph_cut/seam_masks.h"
#include "ortho/mosaic/ortho_readers.h"

namespace varelto::dem::test {

// The single orthos at full resolution with their corners in tile t.
struct TileOrthos {
    std::vector<std::vector<uint8_t>> px, mask;
    std::vector<ImgPoint> corner;

    TileOrthos(vexa_t *ctx, dom_t &dom, int t)
    {
        vexa_begin_import_single_dom(ctx);
        for (int k = 0; k < dom.nsdom; ++k) {
            const single_dom_t &s = dom.sdom[k];
            px.emplace_back(size_t(s.nx) * s.ny * 3);
            mask.emplace_back(size_t(s.nx) * s.ny);
            if (s.nx > 0) {
                EXPECT_EQ(vexa_import_single_dom(ctx, &dom, k, px[k].data(), mask[k].data()), 1);
            }
            corner.push_back(ortho_corner(s, dom.tiles[t].x0, dom.tiles[t].y0, dom.cell));
        }
        vexa_end_import_single_dom(ctx);
    }

    // Ortho k's colour at tile pixel (x, y); false without content.
    bool at(const dom_t &dom, int k, int x, int y, const uint8_t *&rgb) const
    {
        const single_dom_t &s = dom.sdom[k];
        const int c = x - corner[k].x, r = y - corner[k].y;
        if (c < 0 || r < 0 || c >= s.nx || r >= s.ny || !mask[k][size_t(r) * s.nx + c]) return false;
        rgb = px[k].data() + (size_t(r) * s.nx + c) * 3;
        return true;
    }
};

inline double colour_distance(const uint8_t *a, const uint8_t *b)
{
    double s = 0;
    for (int k = 0; k < 3; ++k) s += (double(a[k]) - b[k]) * (double(a[k]) - b[k]);
    return std::sqrt(s);
}

// The single-ortho index of every photo id (index[id - 1]).
inline std::vector<int> ortho_index(vexa_t *ctx, const dom_t &dom)
{
    std::vector<int> index(size_t(last_photo_id(ctx)), -1);
    for (int k = 0; k < dom.nsdom; ++k) index[dom.sdom[k].id - 1] = k;
    return index;
}

// The colour distance of the two photos on either side of every seam of a
// w x h label map, at both pixels of each neighbour pair that it splits:
// the sum and the number of distances added.
inline std::pair<double, long> seam_sum(const dom_t &dom, const TileOrthos &o, const std::vector<int32_t> &labels,
                                        const std::vector<int> &index, int w, int h)
{
    double sum = 0;
    long n = 0;
    for (int y = 0; y + 1 < h; ++y)
        for (int x = 0; x + 1 < w; ++x) {
            const int32_t l = labels[size_t(y) * w + x];
            if (!l) continue;
            for (const auto &[qx, qy] : {std::pair{x + 1, y}, std::pair{x, y + 1}}) {
                const int32_t m = labels[size_t(qy) * w + qx];
                if (!m || m == l) continue;
                const int a = index[l - 1], b = index[m - 1];
                const uint8_t *pa, *pb, *qa, *qb;
                if (!o.at(dom, a, x, y, pa) || !o.at(dom, b, x, y, pb) || !o.at(dom, a, qx, qy, qa) ||
                    !o.at(dom, b, qx, qy, qb))
                    continue;
                sum += colour_distance(pa, pb) + colour_distance(qa, qb);
                n += 2;
            }
        }
    return {sum, n};
}

// Each labelled pixel of a w x h label map painted from its photo's ortho
// (no blending), with the labels of the pixels that photo has content at.
inline void paint(const dom_t &dom, const TileOrthos &o, const std::vector<int32_t> &labels,
                  const std::vector<int> &index, int w, int h, std::vector<uint8_t> &px, std::vector<int32_t> &shown)
{
    px.assign(size_t(w) * h * 3, 0);
    shown.assign(size_t(w) * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t at = size_t(y) * w + x;
            const uint8_t *rgb;
            if (!labels[at] || !o.at(dom, index[labels[at] - 1], x, y, rgb)) continue;
            std::memcpy(&px[at * 3], rgb, 3);
            shown[at] = labels[at];
        }
}

// The stored label map of tile t.
inline std::vector<int32_t> stored_labels(vexa_t *ctx, dom_t &dom, int t)
{
    std::vector<int32_t> labels(size_t(dom.tiles[t].nx) * dom.tiles[t].ny);
    vexa_begin_import_dom(ctx);
    EXPECT_EQ(vexa_import_dom_tile(ctx, &dom, t, nullptr, labels.data()), 1);
    vexa_end_import_dom(ctx);
    return labels;
}

// The cost of a cut over a pair's overlap r, by the owner of each cell
// inside both masks: D(p) + D(q) summed over the neighbour pairs inside both
// masks that it gives to different photos. full: the seam graph's own
// objective over r instead, where a cell inside one mask only keeps that
// photo: every neighbour pair of different photos costs D(p) + D(q) + 1,
// plus the penalty when any of the four mask cells is 0 (a seam that leaves
// the overlap pays for it).
template <class Owner>
double cut_cost(const Mat &a, const Matb &ma, ImgPoint ca, const Mat &b, const Matb &mb, ImgPoint cb, const Roi &r,
                Owner keeps_a, bool full = false)
{
    auto in_a = [&](int x, int y) { return ma.data[size_t(y - ca.y) * ma.width + x - ca.x] != 0; };
    auto in_b = [&](int x, int y) { return mb.data[size_t(y - cb.y) * mb.width + x - cb.x] != 0; };
    // 1 photo A, 2 photo B, 0 none (left out).
    auto owner = [&](int x, int y) {
        const bool pa = in_a(x, y), pb = in_b(x, y);
        if (pa && pb) return keeps_a(x, y) ? 1 : 2;
        if (!full) return 0;
        return pa ? 1 : pb ? 2 : 0;
    };
    auto d = [&](int x, int y) {
        return colour_distance(a.data + (size_t(y - ca.y) * a.width + x - ca.x) * 3,
                               b.data + (size_t(y - cb.y) * b.width + x - cb.x) * 3);
    };
    auto pair_cost = [&](int x, int y, int qx, int qy) {
        const int o = owner(x, y), q = owner(qx, qy);
        if (!o || !q || o == q) return 0.0;
        double c = d(x, y) + d(qx, qy);
        if (full) {
            c += 1;
            if (!in_a(x, y) || !in_b(x, y) || !in_a(qx, qy) || !in_b(qx, qy)) c += kSeamMaskPenalty;
        }
        return c;
    };
    double sum = 0;
    for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x) {
            if (x + 1 < r.x + r.width) sum += pair_cost(x, y, x + 1, y);
            if (y + 1 < r.y + r.height) sum += pair_cost(x, y, x, y + 1);
        }
    return sum;
}

// Our cut and OpenCV's graph-cut seam finder (colour cost) on the same
// pairs of single orthos, reduced as the cut reduces them, up to
// `max_pairs` pairs that overlap by 40 x 40 reduced pixels or more: the
// summed cut costs.
struct PairCosts {
    double ours = 0, opencv = 0;            // inside both masks
    double ours_full = 0, opencv_full = 0;  // the seam graph's objective
    int pairs = 0, len = 1;
};

inline PairCosts reduced_pair_costs(vexa_t *ctx, const dom_t &dom, const TileOrthos &o, int max_pairs)
{
    PairCosts out;
    const int len = out.len = sdom_reduction_factor(ctx, kSeamMaxSide);
    std::vector<Mat> red(size_t(dom.nsdom));
    std::vector<Matb> redm(size_t(dom.nsdom));
    std::vector<ImgPoint> rc(size_t(dom.nsdom));
    for (int k = 0; k < dom.nsdom; ++k) {
        const single_dom_t &s = dom.sdom[k];
        if (!MatReset(&red[k], s.nx, s.ny, 3, 1) || !MatbReset(&redm[k], s.nx, s.ny, 1)) return out;
        std::memcpy(red[k].data, o.px[k].data(), o.px[k].size());
        std::memcpy(redm[k].data, o.mask[k].data(), o.mask[k].size());
        sdom_decimate_image(&red[k], len, o.corner[k].x, o.corner[k].y);
        sdom_decimate_mask(&redm[k], len, o.corner[k].x, o.corner[k].y);
        rc[k] = {floor_div(o.corner[k].x + len - 1, len), floor_div(o.corner[k].y + len - 1, len)};
    }
    for (int a = 0; a < dom.nsdom && out.pairs < max_pairs; ++a)
        for (int b = a + 1; b < dom.nsdom && out.pairs < max_pairs; ++b) {
            Roi r{};
            if (!overlapRoi(rc[a], rc[b], {red[a].width, red[a].height}, {red[b].width, red[b].height}, &r) ||
                r.width < 40 || r.height < 40)
                continue;
            Matb ma{}, mb{};
            const Roi whole_a{0, 0, redm[a].width, redm[a].height}, whole_b{0, 0, redm[b].width, redm[b].height};
            if (get_sub_mask(&redm[a], &whole_a, &ma) != 1 || get_sub_mask(&redm[b], &whole_b, &mb) != 1) {
                std::free(ma.data);
                std::free(mb.data);
                continue;
            }
            mask_seam_pair(rc[a], red[a], ma, rc[b], red[b], mb);
            const auto ours_keeps = [&](int x, int y) {
                return ma.data[size_t(y - rc[a].y) * ma.width + x - rc[a].x] != 0;
            };
            out.ours += cut_cost(red[a], redm[a], rc[a], red[b], redm[b], rc[b], r, ours_keeps);
            out.ours_full += cut_cost(red[a], redm[a], rc[a], red[b], redm[b], rc[b], r, ours_keeps, true);
            std::vector<cv::UMat> src(2), cm(2);
            for (int k = 0; k < 2; ++k) {
                const int j = k ? b : a;
                cv::Mat(red[j].height, red[j].width, CV_8UC3, red[j].data).convertTo(src[k], CV_32FC3);
                cv::Mat(redm[j].height, redm[j].width, CV_8U, redm[j].data).copyTo(cm[k]);
            }
            cv::detail::GraphCutSeamFinder finder(cv::detail::GraphCutSeamFinderBase::COST_COLOR);
            finder.find(src, {cv::Point(rc[a].x, rc[a].y), cv::Point(rc[b].x, rc[b].y)}, cm);
            const cv::Mat keep = cm[0].getMat(cv::ACCESS_READ);
            const auto opencv_keeps = [&](int x, int y) { return keep.at<uint8_t>(y - rc[a].y, x - rc[a].x) != 0; };
            out.opencv += cut_cost(red[a], redm[a], rc[a], red[b], redm[b], rc[b], r, opencv_keeps);
            out.opencv_full += cut_cost(red[a], redm[a], rc[a], red[b], redm[b], rc[b], r, opencv_keeps, true);
            ++out.pairs;
            std::free(ma.data);
            std::free(mb.data);
        }
    for (int k = 0; k < dom.nsdom; ++k) {
        std::free(red[k].data);
        std::free(redm[k].data);
    }
    return out;
}

}  // namespace varelto::dem::test
