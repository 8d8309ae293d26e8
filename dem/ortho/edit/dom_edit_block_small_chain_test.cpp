// The orthophoto edit on block-small's DOM (the ortho step's project, on a
// copy): a polygon across a seam given to the photo on one side. (At 0.1 m
// block-small's DOM is one tile; a larger block's edit may span tiles, and
// the edits over several tiles are also the synthetic layout's, in
// dom_edit_test.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chain.h"
#include "dem.h"
#include "ortho/mosaic/ortho_readers.h"
#include "testing/dom_seams.h"
#include "testing/ortho_step_project.h"

namespace varelto::dem {
namespace {

namespace chain = varelto::test::chain;
using test::OrthoStepProject;
using test::Seam;
using test::seams_in_tile;
// DOM pixel (X, Y) lies in tile column X / S and row Y / S, at index row * nx + column of the
// tiles.
constexpr int S = DEM_TILE_SIZE;

// A failed ASSERT returns from the test at once, so the edit's buffers are released by a
// destructor and not by a call at the end.
struct EditGuard {
    ~EditGuard() { vexa_free_dom_edit(&e); }
    dom_edit_t e{};
};

TEST(DomEditBlockSmall, PolygonAcrossASeamGoesToTheChosenPhoto)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOrtho);
    OrthoStepProject p;
    ASSERT_TRUE(p.ok) << p.error;
    vexa_t *c = p.ctx.get();
    dom_t &dom = p.dom;

    // A seam with room for a 300-pixel square around it.
    constexpr int half = 150, deep = 64;
    std::vector<Seam> seams;
    // The pixels and labels of each tile before the edit, which the reopened DOM is compared with.
    // A tile with no generated data keeps its zeros and adds no seams.
    std::vector<std::vector<uint8_t>> before_px(size_t(dom.nx) * dom.ny);
    std::vector<std::vector<int32_t>> before_labels(before_px.size());
    vexa_begin_import_dom(c);
    for (int t = 0; t < dom.nx * dom.ny; ++t) {
        const dom_tile_t &tile = dom.tiles[t];
        before_px[t].resize(size_t(tile.nx) * tile.ny * dom.channels * dom.type);
        before_labels[t].resize(size_t(tile.nx) * tile.ny);
        if (tile.nx <= 0 || !vexa_dom_data_generated(c, &dom, t)) continue;
        ASSERT_EQ(vexa_import_dom_tile(c, &dom, t, before_px[t].data(), before_labels[t].data()), 1) << t;
        const auto found = seams_in_tile(dom, t, before_labels[t], half + 20);
        seams.insert(seams.end(), found.begin(), found.end());
    }
    vexa_end_import_dom(c);
    ASSERT_FALSE(seams.empty());

    // The first seam whose eastern photo covers the whole polygon.
    EditGuard g;
    dom_edit_t &e = g.e;
    int32_t square[8] = {};
    Seam seam;
    const int cand = test::edit_across_seam(c, dom, seams, half, true, e, square, seam);
    ASSERT_GE(cand, 0) << "no seam whose eastern photo covers a 300-pixel square around it";
    // The tiles under the edit's rectangle (one on block-small).
    const int tiles_x = (e.x + e.width - 1) / S - e.x / S + 1, tiles_y = (e.y + e.height - 1) / S - e.y / S + 1;
    ASSERT_EQ(e.ntiles, tiles_x * tiles_y);
    // Three numberings meet here: cand indexes the edit's candidate list, whose entry indexes
    // dom.sdom, whose id is the value the label map stores.
    const int chosen = dom.sdom[e.cand[cand]].id, chosen_k = e.cand[cand];
    // The rectangle's side is 1.4 times the polygon's: 300 * 1.4 = 420, a margin of 60 pixels on
    // each side. A rectangle clipped at the DOM's edge would be smaller.
    EXPECT_EQ(e.width, 420);
    EXPECT_EQ(e.height, 420);
    std::printf("block-small edit: square of %d px at DOM pixel (%d, %d), seam between photos %d and %d, %d candidates\n",
                2 * half, seam.X, seam.Y, seam.left, seam.right, e.ncand);

    // A pixel on the outline that another photo holds keeps its label.
    int outline_x = -1;
    // X and Y are DOM pixels. The row stride is the tile's own nx, which need not be S.
    const auto label_before = [&](int X, int Y) {
        const int t = (Y / S) * dom.nx + X / S;
        const dom_tile_t &tile = dom.tiles[t];
        return before_labels[t][size_t(Y - tile.row * S) * tile.nx + X - tile.col * S];
    };
    // Walks the outline's edge at Y = seam.Y - half and stops at the first pixel not already
    // labelled with the chosen photo. Without one, outline_x stays -1.
    for (int x = seam.X - half; x <= seam.X + half && outline_x < 0; ++x)
        if (label_before(x, seam.Y - half) != chosen) outline_x = x;

    vexa_apply_dom_edit(c, &dom, &e, 4, square, cand);
    ASSERT_EQ(e.nupdated, e.ntiles);
    for (int k = 0; k < e.nupdated; ++k) EXPECT_EQ(e.updated[k], e.tiles[k].col + e.tiles[k].row * dom.nx) << k;
    const int ex = e.x, ey = e.y, ew = e.width, eh = e.height;

    // Reopened.
    OrthoStepProject::Reopened again(p);
    ASSERT_TRUE(again.ok);
    vexa_t *c2 = again.ctx.get();
    // The same index must still name the same photo after reopening, or the comparison below would
    // read another photo's ortho.
    const single_dom_t &s = again.dom.sdom[chosen_k];
    ASSERT_EQ(s.id, chosen);
    std::vector<uint8_t> ortho(size_t(s.nx) * s.ny * 3), ortho_mask(size_t(s.nx) * s.ny);
    vexa_begin_import_single_dom(c2);
    ASSERT_EQ(vexa_import_single_dom(c2, &again.dom, chosen_k, ortho.data(), ortho_mask.data()), 1);
    vexa_end_import_single_dom(c2);
    // The ortho's corner in DOM pixels; subtracting it turns a DOM pixel into a pixel of the
    // ortho.
    const ImgPoint corner = ortho_corner(s, again.dom.x0, again.dom.y0, again.dom.cell);

    std::vector<uint8_t> px;
    std::vector<int32_t> labels;
    // Mismatches are counted and checked once after the loop, so a broken edit gives one failure
    // and not one per pixel.
    size_t changed_outside = 0, wrong_label = 0, far_from_ortho = 0, deep_pixels = 0;
    vexa_begin_import_dom(c2);
    for (int t = 0; t < dom.nx * dom.ny; ++t) {
        const dom_tile_t &tile = dom.tiles[t];
        if (before_labels[t].empty() || tile.nx <= 0) continue;
        px.resize(before_px[t].size());
        labels.resize(before_labels[t].size());
        if (!vexa_dom_data_generated(c2, &again.dom, t)) continue;
        ASSERT_EQ(vexa_import_dom_tile(c2, &again.dom, t, px.data(), labels.data()), 1);
        for (int y = 0; y < tile.ny; ++y)
            for (int x = 0; x < tile.nx; ++x) {
                const int X = tile.col * S + x, Y = tile.row * S + y;
                const size_t at = size_t(y) * tile.nx + x;
                // Outside the half-open rectangle both the label and the three colour bytes must
                // be unchanged.
                if (X < ex || Y < ey || X >= ex + ew || Y >= ey + eh) {
                    changed_outside += labels[at] != before_labels[t][at] ||
                                       std::memcmp(&px[at * 3], &before_px[t][at * 3], 3) != 0;
                    continue;
                }
                const int dx = std::abs(X - seam.X), dy = std::abs(Y - seam.Y);
                // Strict comparison leaves out the outline, which the edit does not relabel: dx
                // and dy reach 149.
                if (dx < half && dy < half) wrong_label += labels[at] != chosen;
                // Near the outline the blend mixes in neighbouring photos, so colours are compared
                // only 64 pixels or more inside it, where dx and dy are at most 150 - 64 = 86.
                if (dx <= half - deep && dy <= half - deep) {
                    const size_t o = size_t(Y - corner.y) * s.nx + (X - corner.x);
                    ++deep_pixels;
                    // The ortho must have content here, and each channel may differ by up to 3
                    // levels, since the blended result need not equal its input exactly.
                    bool near = ortho_mask[o] != 0;
                    for (int k = 0; k < 3 && near; ++k) near = std::abs(int(px[at * 3 + k]) - ortho[o * 3 + k]) <= 3;
                    far_from_ortho += !near;
                }
                // Only the label is compared, as blending may change the colour of an outline
                // pixel.
                if (X == outline_x && Y == seam.Y - half) {
                    EXPECT_EQ(labels[at], before_labels[t][at]) << "outline pixel (" << X << ", " << Y << ")";
                }
            }
    }
    vexa_end_import_dom(c2);
    EXPECT_EQ(changed_outside, 0u);
    EXPECT_EQ(wrong_label, 0u);
    // (2 * 86 + 1) squared is 173 * 173 = 29929 pixels. A tile skipped above would lower the
    // count, so the colour check cannot pass by comparing too little.
    EXPECT_EQ(deep_pixels, size_t(2 * (half - deep) + 1) * (2 * (half - deep) + 1));
    EXPECT_EQ(far_from_ortho, 0u);
    // With outline_x at -1 the outline check in the loop never runs, so finding such a pixel is
    // required here.
    EXPECT_GE(outline_x, 0);
}

}  // namespace
}  // namespace varelto::dem
