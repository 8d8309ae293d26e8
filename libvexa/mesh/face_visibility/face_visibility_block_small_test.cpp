// Visibility on block-small's tile (mesh/testing/block_small_tile.h)
// against its truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "mesh/face_visibility/face_visibility.h"
#include "mesh/testing/block_small_tile.h"
#include "mesh/texture_images/texture_image_cache.h"

namespace varelto::mvs {
namespace {

// The tile's visibility with the driver's options, run once.
struct TruthVisibility {
    // Null when the tile cannot be had. `ok` then stays false and truth_tile() returns null, so
    // the accessors below, which follow this pointer unchecked, are to be reached only through a
    // non-null truth_tile().
    mesh::test::BlockSmallTile *tile = mesh::test::block_small_tile();
    std::vector<std::vector<VisibilityCandidate>> candidates;
    VisibilitySummary summary;
    bool ok = false;
    TruthVisibility()
    {
        if (!tile) return;
        TextureScene &s = tile->scene;
        // The cache goes in before the stage runs, because the stage gets the photos' pixels
        // through the scene it is given.
        s.image_cache = std::make_shared<TextureImageCache>(tile->ctx(), texture_cache_budget());
        ok = compute_face_visibility(s, VisibilityOptions{}, &candidates, &summary);
    }
    // For the checks below, as the tests read them.
    const TextureScene &scene() const { return tile->scene; }
    size_t image_of(int view) const { return tile->image_of(tile->scene, view); }
    std::array<double, 3> centroid(int f) const { return tile->centroid(f); }
    bool sees(size_t i, const std::array<double, 3> &X) const { return tile->sees(i, X); }
    bool gentle(int f) const { return tile->gentle(f); }
};

const TruthVisibility *truth_tile()
{
    // Built on the first call, so both tests share one run. A failed run is kept too: later
    // callers get null again, not a second attempt.
    static TruthVisibility v;
    return v.ok ? &v : nullptr;
}

TEST(FaceVisibilityBlockSmall, AdmittedViewsSeeTheFace)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const TruthVisibility *t = truth_tile();
    ASSERT_TRUE(t);
    const mesh::test::BlockSmallTile &tile = *t->tile;
    const TextureScene &s = t->scene();
    EXPECT_GT(s.faces.size(), 2000u);
    EXPECT_GE(s.views.size(), 6u);
    EXPECT_EQ(t->summary.gpu_views, 0);
    int pairs = 0, unoccluded = 0, whole_faces = 0, short_faces = 0;
    // Faces 0, 3, 6 and so on: the sight test below runs for each candidate and again for each
    // photo.
    for (size_t f = 0; f < s.faces.size(); f += 3) {
        if (!t->gentle(static_cast<int>(f))) continue;
        const auto X = t->centroid(static_cast<int>(f));
        for (const VisibilityCandidate &c : t->candidates[f]) {
            ++pairs;
            // A candidate names a view of the scene while the sight test takes an image of the
            // block, hence image_of between them.
            unoccluded += t->sees(t->image_of(c.view), X);
        }
        // Photos that see the face whole (5 px inside the frame) and its
        // centroid unoccluded.
        int n = 0;
        const TextureFace &face = s.faces[f];
        for (size_t i = 0; i < tile.surface.block.images.size(); ++i) {
            bool inside = true;
            for (int k : {face.a, face.b, face.c}) {
                const double P[3] = {s.vertices[k].x, s.vertices[k].y, s.vertices[k].z};
                double u, v;
                // The && chain stops at the first corner that fails, so u and v are read only
                // after project() has set them.
                inside = inside && tile.surface.block.project(i, P, u, v) && u >= 5 && v >= 5 &&
                         u < tile.surface.block.pixel.width - 5 && v < tile.surface.block.pixel.height - 5;
            }
            n += inside && t->sees(i, X);
        }
        // No photo sees the face whole, so nothing can be demanded of its candidate list.
        if (n == 0) continue;
        ++whole_faces;
        // Nine tenths of the photos that see the face must have become candidates, with 16 as the
        // ceiling: n = 10 asks for 9 candidates, n = 30 would ask for 27 and is held to 16.
        if (static_cast<double>(t->candidates[f].size()) < std::min(16.0, 0.9 * n)) ++short_faces;
    }
    // Keeps the share below from resting on a handful of pairs, or on a division by zero.
    ASSERT_GT(pairs, 1000);
    const double share = static_cast<double>(unoccluded) / pairs;
    std::printf("admitted pairs %d, unoccluded %.4f; faces seen whole %d, short of candidates %d\n", pairs, share,
                whole_faces, short_faces);
    EXPECT_GE(share, 0.98);
    EXPECT_EQ(short_faces, 0);
}

TEST(FaceVisibilityBlockSmall, CandidateColoursMatchTheOrthophoto)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const TruthVisibility *t = truth_tile();
    ASSERT_TRUE(t);
    const mesh::test::BlockSmallTile &tile = *t->tile;
    const TextureScene &s = t->scene();
    const auto &g = tile.ortho[0].geotransform;
    const auto &dg = tile.surface.dsm.geotransform;
    std::vector<double> deltas;
    for (size_t f = 0; f < s.faces.size(); ++f) {
        if (t->candidates[f].empty()) continue;
        const auto X = t->centroid(static_cast<int>(f));
        // Open ground: surface and terrain agree over the 3.2 m square.
        bool open = true;
        // The row step of a north-up geotransform is negative, so its size is taken; the column
        // step is used as it stands.
        for (double y = X[1] - 1.6; y <= X[1] + 1.6 && open; y += std::fabs(dg[5]))
            for (double x = X[0] - 1.6; x <= X[0] + 1.6 && open; x += dg[1]) {
                double a = 0, b = 0;
                // A point without a height in either raster also ends the search, so a face near
                // the rasters' edge does not count as open.
                open = truth::raster_height(tile.surface.dsm, x, y, a) && truth::raster_height(tile.surface.dem, x, y, b) &&
                       std::fabs(a - b) <= 0.05;
            }
        if (!open) continue;
        // The orthophoto's luma over the face's pixels.
        const TextureFace &face = s.faces[f];
        const TextureVertex &a = s.vertices[face.a], &b = s.vertices[face.b], &c = s.vertices[face.c];
        const double x0 = std::min({a.x, b.x, c.x}), x1 = std::max({a.x, b.x, c.x});
        const double y0 = std::min({a.y, b.y, c.y}), y1 = std::max({a.y, b.y, c.y});
        // Twice the signed area of the face in plan, the common divisor of the two barycentric
        // weights below.
        const double d = (b.y - c.y) * (a.x - c.x) + (c.x - b.x) * (a.y - c.y);
        double sum = 0;
        int n = 0;
        // Rows grow as y falls, so the top y1 gives the first row: with origin 100 and step -0.5,
        // y1 = 98 gives row 4 and y0 = 97 gives row 6.
        for (int row = static_cast<int>((y1 - g[3]) / g[5]); row <= static_cast<int>((y0 - g[3]) / g[5]); ++row)
            for (int col = static_cast<int>((x0 - g[0]) / g[1]); col <= static_cast<int>((x1 - g[0]) / g[1]); ++col) {
                if (row < 0 || col < 0 || row >= tile.ortho[0].height || col >= tile.ortho[0].width) continue;
                const double x = g[0] + (col + 0.5) * g[1], y = g[3] + (row + 0.5) * g[5];
                // The weights of corners a and b at the pixel's centre; c has the remaining 1 - l1
                // - l2. The centre lies in the face when none of the three is negative.
                const double l1 = ((b.y - c.y) * (x - c.x) + (c.x - b.x) * (y - c.y)) / d;
                const double l2 = ((c.y - a.y) * (x - c.x) + (a.x - c.x) * (y - c.y)) / d;
                if (l1 < 0 || l2 < 0 || l1 + l2 > 1) continue;
                const size_t at = static_cast<size_t>(row) * tile.ortho[0].width + col;
                // The Rec. 601 luma weights, so that the sum compares with the candidates' y.
                sum += 0.299 * tile.ortho[0].values[at] + 0.587 * tile.ortho[1].values[at] + 0.114 * tile.ortho[2].values[at];
                ++n;
            }
        // A face that covers no pixel centre has no reference luma.
        if (n == 0) continue;
        double y = 0;
        for (const VisibilityCandidate &k : t->candidates[f]) y += k.y;
        // The mean luma over the face's candidates against the orthophoto's mean, so one odd photo
        // weighs little where there are many.
        deltas.push_back(std::fabs(y / t->candidates[f].size() - sum / n));
    }
    ASSERT_GT(deltas.size(), 200u);
    // Only the middle element has to be in its sorted place, and nth_element does that without a
    // full sort. With an even count this is the upper of the two middle values.
    std::nth_element(deltas.begin(), deltas.begin() + deltas.size() / 2, deltas.end());
    const double median = deltas[deltas.size() / 2];
    std::printf("open-ground faces %zu, median |dY| %.2f\n", deltas.size(), median);
    EXPECT_LE(median, 5.0);
}

}  // namespace
}  // namespace varelto::mvs
