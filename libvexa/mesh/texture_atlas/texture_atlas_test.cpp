/*
 * Checks how a textured mesh becomes atlas pages: labelled faces are flooded into patches, seams
 * are collected between patches, crops are taken from photos and packed on a skyline, and page
 * coordinates are traced back to camera projections. Hand-worked tables pin the flood and the
 * packer, and a brute-force search gives a second opinion on random sizes. The generation tests
 * read a synthetic photo whose colours encode pixel position, so a copied pixel tells where it
 * came from. They build a scene, derive patches from labels, then run the generator, which fills
 * those patches in place.
 */
#include "mesh/texture_atlas/texture_atlas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <regex>
#include <string>

#include "mesh/testing/texture_photo_scene.h"

namespace varelto::mvs::atlas_test {

// Faces over numbered vertices (positions unused by the flood).
TextureScene faces_scene(const std::vector<std::array<int, 3>> &faces)
{
    TextureScene s;
    int n = 0;
    for (const auto &f : faces) {
        s.faces.push_back({f[0], f[1], f[2], 0, 0});
        // The vertex count is the highest index used plus one, so faces {0, 1, 2} and {2, 3, 4}
        // give five vertices. No faces give none.
        n = std::max({n, f[0] + 1, f[1] + 1, f[2] + 1});
    }
    s.vertices.resize(static_cast<size_t>(n));
    return s;
}

using mesh::test::labels_of;

// Each row gives faces, a view label per face (-1 for untextured), and the patches expected as
// face lists in the exact order of the flood. Faces join only across a shared edge with equal,
// textured labels; one shared vertex is not enough.
TEST(TexturePatches, FloodAndSeams)
{
    const struct {
        const char *name;
        std::vector<std::array<int, 3>> faces;
        std::vector<int> views;
        std::vector<std::vector<int32_t>> patches;
        int untextured;
        // The two counts belong to the same patches, collected with the last argument of
        // collect_texture_seams false and then true. With one textured and one untextured face on
        // an edge they are 0 and 1.
        size_t seams, seams_with_untextured;
    } cases[] = {
        {"shared vertex only", {{0, 1, 2}, {2, 3, 4}}, {0, 0}, {{0}, {1}}, 0, 0, 0},
        {"shared edge, one view", {{0, 1, 2}, {2, 1, 3}}, {0, 0}, {{0, 1}}, 0, 0, 0},
        {"shared edge, two views", {{0, 1, 2}, {2, 1, 3}}, {0, 1}, {{0}, {1}}, 0, 1, 1},
        {"shared edge, one side untextured", {{0, 1, 2}, {2, 1, 3}}, {0, -1}, {{0}, {1}}, 1, 0, 1},
        {"untextured faces stay apart", {{0, 1, 2}, {2, 1, 3}}, {-1, -1}, {{0}, {1}}, 2, 0, 1},
        {"a third face on an edge links to the first", {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}}, {0, 1, 0}, {{0, 2}, {1}},
         0, 1, 1},
        {"not to the second", {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}}, {0, 1, 1}, {{0}, {1}, {2}}, 0, 2, 2},
        {"breadth first", {{0, 1, 2}, {2, 1, 3}, {2, 3, 4}, {0, 2, 5}}, {3, 3, 3, 3}, {{0, 1, 3, 2}}, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const TextureScene s = faces_scene(c.faces);
        std::vector<TexturePatch> patches;
        PatchCounts counts;
        ASSERT_TRUE(build_texture_patches(s, labels_of(c.views), &patches, &counts));
        // Has to stop the test on a mismatch, since the loop below indexes the expected patches by
        // the actual count.
        ASSERT_EQ(patches.size(), c.patches.size());
        for (size_t p = 0; p < patches.size(); ++p) {
            // The order inside a patch matters too. In the breadth-first row face 0 borders faces
            // 1 and 3, so both are taken before face 2, which is reached only through face 1.
            EXPECT_EQ(patches[p].faces, c.patches[p]);
            // A patch carries the label of its faces, read here from the first one in its expected
            // list.
            EXPECT_EQ(patches[p].view, c.views[static_cast<size_t>(c.patches[p][0])]);
            EXPECT_FALSE(patches[p].scaled);
            EXPECT_EQ(patches[p].scale_x, 1.f);
        }
        EXPECT_EQ(counts.patches, static_cast<int>(c.patches.size()));
        EXPECT_EQ(counts.untextured_faces, c.untextured);
        EXPECT_EQ(collect_texture_seams(s, patches, false).size(), c.seams);
        EXPECT_EQ(collect_texture_seams(s, patches, true).size(), c.seams_with_untextured);
    }
    // The seam names the patch that met the edge first and the ordered pair.
    const TextureScene s = faces_scene({{0, 2, 1}, {2, 3, 1}});
    // The first face walks the shared edge from 2 to 1, yet the seam has to report 1 and then 2,
    // so the pair is sorted by index and not by direction of travel.
    std::vector<TexturePatch> patches;
    ASSERT_TRUE(build_texture_patches(s, labels_of({4, 2}), &patches));
    const auto seams = collect_texture_seams(s, patches, false);
    ASSERT_EQ(seams.size(), 1u);
    EXPECT_EQ(seams[0].patch_a, 0);
    EXPECT_EQ(seams[0].patch_b, 1);
    EXPECT_EQ(seams[0].vertex_a, 1);
    EXPECT_EQ(seams[0].vertex_b, 2);

    // One label for two faces is refused, and so is a null patch output. The counts argument may
    // be left out, as the successful call above does.
    EXPECT_FALSE(build_texture_patches(s, labels_of({4}), &patches));
    EXPECT_FALSE(build_texture_patches(s, labels_of({4, 2}), nullptr));
}

// The steps run on one packer and depend on each other: each expected place follows from the
// skyline the earlier steps left, so a step cannot be moved or removed alone.
TEST(SkylinePacker, MinimumWastePlacements)
{
    SkylinePacker packer(100);
    const struct {
        int w, h;
        bool ok;
        SkylinePacker::Placement at;
    } steps[] = {
        {50, 30, true, {0, 0, 50, 30, false}},
        {50, 40, true, {50, 0, 50, 40, false}},   // lower top beats the same zero waste
        {60, 20, true, {0, 30, 20, 60, true}},    // turned: no waste beats 500
        {30, 10, true, {20, 30, 30, 10, false}},  // equal waste turned is not better
        {90, 70, false, {}},
        {101, 1, false, {}},
    };
    for (const auto &s : steps) {
        SkylinePacker::Placement at;
        // The size is given unturned and the packer tries both ways. 90x70 fails because the
        // lowest place for it, turned to 70 wide, starts at height 40 and would end at 130; 101x1
        // exceeds the side of 100 either way.
        ASSERT_EQ(packer.insert(s.w, s.h, at), s.ok) << s.w << "x" << s.h;
        if (!s.ok) continue;
        EXPECT_EQ(at.x, s.at.x);
        EXPECT_EQ(at.y, s.at.y);
        EXPECT_EQ(at.width, s.at.width);
        EXPECT_EQ(at.height, s.at.height);
        EXPECT_EQ(at.rotated, s.at.rotated);
    }
    // After the third step the segments are {0, 90, 20}, {20, 30, 30} and {50, 40, 50}. The 30x10
    // patch raises the middle one to 40, level with its right neighbour, and the two merge into
    // {20, 40, 80}. The failed inserts after it must leave this unchanged.
    const std::vector<std::array<int, 3>> expected = {{0, 90, 20}, {20, 40, 80}};
    ASSERT_EQ(packer.skyline().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(packer.skyline()[i].x, expected[i][0]);
        EXPECT_EQ(packer.skyline()[i].y, expected[i][1]);
        EXPECT_EQ(packer.skyline()[i].width, expected[i][2]);
    }
    // A level across the middle of a segment splits it in three.
    SkylinePacker p(64);
    // The new level covers columns 16 to 23 at height 0 + 5, leaving 0 to 15 on its left and 24 to
    // 63, 40 columns, on its right.
    p.add_level(16, 0, 8, 5);
    ASSERT_EQ(p.skyline().size(), 3u);
    EXPECT_EQ(p.skyline()[1].y, 5);
    EXPECT_EQ(p.skyline()[2].x, 24);
    EXPECT_EQ(p.skyline()[2].width, 40);
}

// The minimum-waste place of w x h on a skyline, straight from the rule:
// every segment's left end as start, the highest segment under the width as
// bottom, the area between them as waste; least waste, then lowest, then
// first. {found, x, y, waste}.
std::array<int64_t, 4> reference_fit(const std::vector<SkylinePacker::Segment> &line, int size, int w, int h)
{
    std::array<int64_t, 4> best = {0, 0, 0, 0};
    for (const SkylinePacker::Segment &start : line) {
        // Later segments start further right, but skipping is enough here; the plain scan favours
        // obviousness over speed.
        if (start.x + w > size) continue;
        int64_t top = 0, waste = 0;
        // Finds the bottom first, because the waste under it can be summed only once the highest
        // covered segment is known. Segments that merely touch the span do not count.
        for (const SkylinePacker::Segment &s : line)
            if (s.x < start.x + w && s.x + s.width > start.x) top = std::max<int64_t>(top, s.y);
        for (const SkylinePacker::Segment &s : line) {
            // Columns of this segment under the rectangle; zero or negative means they do not
            // meet. On {0, 30, 50}, {50, 40, 50} a width of 60 from x = 0 has its bottom at 40,
            // and the waste is 50 * 10 + 10 * 0 = 500.
            const int64_t overlap = std::min(s.x + s.width, start.x + w) - std::max(s.x, start.x);
            if (overlap > 0) waste += overlap * (top - s.y);
        }
        if (top + h > size) continue;
        // Strict comparisons keep the earlier start on a full tie, which makes the result depend
        // on the left-to-right order of the segments.
        if (!best[0] || waste < best[3] || (waste == best[3] && top < best[2])) best = {1, start.x, top, waste};
    }
    return best;
}

// Compares every insert with the brute-force rule, so a packer that takes shortcuts must still
// give the same place, the same turn and the same misses.
TEST(SkylinePacker, RandomSizesTakeTheReferencePlaces)
{
    // Until the pages are full, and long after: misses and the sizes they
    // rule out included.
    std::mt19937 rng(11);
    // Both rounds draw from the one generator, so the fixed seed makes the whole sequence
    // repeatable, and changing the first round also changes the sizes in the second.
    for (const int side : {64, 37}) {
        SkylinePacker packer(256);
        std::uniform_int_distribution<int> extent(1, side);
        for (int k = 0; k < 1500; ++k) {
            const int w = extent(rng), h = extent(rng);
            // Copied before the insert, because the reference has to see the skyline the packer
            // chose from and not the one it leaves behind.
            const std::vector<SkylinePacker::Segment> line = packer.skyline();
            std::array<int64_t, 4> fit = reference_fit(line, 256, w, h);
            bool rotated = false;
            if (w != h) {
                const std::array<int64_t, 4> turned = reference_fit(line, 256, h, w);
                // The turned place wins only with less waste, or equal waste and a lower bottom; a
                // full tie stays unturned. If the upright size fits nowhere, any turned fit is
                // taken.
                if (turned[0] && (!fit[0] || turned[3] < fit[3] || (turned[3] == fit[3] && turned[2] < fit[2]))) {
                    fit = turned;
                    rotated = true;
                }
            }
            SkylinePacker::Placement at;
            ASSERT_EQ(packer.insert(w, h, at), fit[0] == 1) << k;
            // After an agreed miss there is no placement to compare, but the packer stays in use,
            // so later and smaller sizes may still fit.
            if (!fit[0]) continue;
            ASSERT_EQ(at.x, fit[1]) << k;
            ASSERT_EQ(at.y, fit[2]) << k;
            ASSERT_EQ(at.rotated, rotated) << k;
        }
    }
}

// A patch of w x h pixels whose pixel (x, y) is (x, y, id) and whose one
// face has the given coordinates.
TexturePatch image_patch(int w, int h, int id, std::vector<TexturePoint> texcoords = {{0, 0}, {1, 0}, {0, 1}})
{
    TexturePatch p;
    p.view = 0;
    p.faces = {id};
    p.width = w;
    p.height = h;
    p.texcoords = std::move(texcoords);
    // Row by row with three bytes per pixel, the layout the packer's output is checked against.
    // Values wrap above 255, so sizes up to 256 keep every position distinct.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p.pixels.insert(p.pixels.end(), {uint8_t(x), uint8_t(y), uint8_t(id)});
    return p;
}

TEST(TextureAtlasPacking, PagesAndTurnedPatches)
{
    std::vector<TexturePatch> one;
    one.push_back(image_patch(100, 60, 0));
    std::vector<TextureAtlas> pages;
    ASSERT_TRUE(pack_texture_patches(one, 8192, false, pages));
    ASSERT_EQ(pages.size(), 1u);
    // The limit of 8192 is only an upper bound: a 100 x 60 patch gets a page of 128. With a limit
    // of 64 the same patch cannot fit, so packing fails and adds no page.
    EXPECT_EQ(pages[0].width, 128);
    EXPECT_EQ(pages[0].height, 128);
    EXPECT_FALSE(pages[0].downscaled);
    pages.clear();
    EXPECT_FALSE(pack_texture_patches(one, 64, false, pages));
    EXPECT_TRUE(pages.empty());

    // 128 x 64 takes the top half of a 128 page; 64 x 128 only fits turned.
    std::vector<TexturePatch> two;
    two.push_back(image_patch(128, 64, 0));
    two.push_back(image_patch(64, 128, 1, {{10, 20}, {30, 40}, {50, 60}}));
    ASSERT_TRUE(pack_texture_patches(two, 128, true, pages));
    ASSERT_EQ(pages.size(), 1u);
    const TextureAtlas &page = pages[0];
    EXPECT_TRUE(page.downscaled);
    ASSERT_EQ(page.placements.size(), 2u);
    const auto &turned = page.placements[1];
    EXPECT_EQ(turned.patch, 1);
    EXPECT_TRUE(turned.at.rotated);
    EXPECT_EQ(turned.at.x, 0);
    EXPECT_EQ(turned.at.y, 64);
    // Patch pixel (row i, column j) lies at page row 64 + j, column i.
    for (int i : {0, 5, 127})
        for (int j : {0, 3, 63}) {
            // The page is 128 pixels wide, and turning swaps the axes: column j of the patch
            // selects the page row and row i the page column. Testing the first and last values of
            // both catches an offset or a mirrored copy.
            const uint8_t *px = &page.pixels[((64 + static_cast<size_t>(j)) * 128 + i) * 3];
            EXPECT_EQ(px[0], j);
            EXPECT_EQ(px[1], i);
            EXPECT_EQ(px[2], 1);
        }
    ASSERT_EQ(page.faces.size(), 2u);
    EXPECT_EQ(page.faces[1].face, 1);
    // Corners are indices into the page's own coordinate list. The patch point (10, 20) swaps to
    // (20, 10), moves by the placement (0, 64) and gets half a pixel for the pixel centre, giving
    // 20.5 / 128 and 74.5 / 128.
    const TexturePoint &c0 = page.texcoords[static_cast<size_t>(page.faces[1].corner[0])];
    EXPECT_FLOAT_EQ(c0[0], (0 + 20 + 0.5f) / 128);
    EXPECT_FLOAT_EQ(c0[1], (64 + 10 + 0.5f) / 128);
    // Several pages once the maximum is reached; every patch placed once.
    std::vector<TexturePatch> many;
    for (int k = 0; k < 9; ++k) many.push_back(image_patch(40, 40, k));
    pages.clear();
    ASSERT_TRUE(pack_texture_patches(many, 64, false, pages));
    // Two patches of 40 need 80 pixels side by side, more than the limit of 64, so each one takes
    // a page of its own.
    EXPECT_EQ(pages.size(), 9u);
}

// A photo of 640 x 480 whose pixel (x, y) is (x, y, x + y) modulo 256.
TextureImagePtr pattern_photo()
{
    auto image = std::make_shared<CorrectedTextureImage>();
    vexa_reset_image(&image->image, 640, 480, 3, 1);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            // Assumes rows packed without padding, 640 * 3 bytes apart.
            uint8_t *p = image->image.data + (static_cast<size_t>(y) * 640 + x) * 3;
            p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t(x + y);
        }
    image->mask.assign(640 * 480, 255);
    return image;
}

// One view from 20 m above reading the pattern photo.
struct PhotoScene : mesh::test::TexturePhotoScene {
    // The loader ignores its arguments, so every view index reads the same pattern. The seam test
    // relies on this when it adds a second view.
    PhotoScene() : TexturePhotoScene([](vexa_t *, int) { return pattern_photo(); }) {}
};

// Keeps everything one run produced, including the log, so that a failed check can print it.
struct Generated {
    bool ok = false;
    std::vector<TextureAtlas> pages;
    AtlasStats stats;
    std::string log;
};

// Stderr is captured around the call alone. GoogleTest allows one such capture at a time, so a
// caller must not have its own running. The patches are changed in place and stay readable
// afterwards.
Generated generate(const TextureScene &s, std::vector<TexturePatch> &patches, const AtlasOptions &o)
{
    Generated g;
    testing::internal::CaptureStderr();
    g.ok = generate_texture_atlases(s, &patches, o, &g.pages, &g.stats);
    g.log = testing::internal::GetCapturedStderr();
    return g;
}

// Sharpening is off by default here so that page pixels can equal photo pixels exactly; a divisor
// above 1 asks for a reduced crop.
AtlasOptions plain(int divisor = 1, double sharpen = 0)
{
    AtlasOptions o;
    o.scale_divisor = divisor;
    o.sharpen = sharpen;
    return o;
}

TEST(TextureAtlasGeneration, CropsCopiedAndRegistered)
{
    PhotoScene ps;
    ps.face_at({{{100.25, 50.5}, {140.75, 52}, {110, 90.5}}});
    std::vector<TexturePatch> patches = ps.patches({0});
    const Generated g = generate(ps.scene, patches, plain());
    ASSERT_TRUE(g.ok) << g.log;
    const TexturePatch &p = patches[0];
    // The smallest corner column 100.25 rounds down to 100 and loses a border of 2, giving 98. At
    // the far side 140.75 rounds up to 141; adding 3 covers the border and makes the end
    // exclusive, so the width is 46.
    EXPECT_EQ(p.x, 98);
    EXPECT_EQ(p.y, 48);
    EXPECT_EQ(p.width, 141 + 3 - 98);
    EXPECT_EQ(p.height, 91 + 3 - 48);
    EXPECT_FALSE(p.scaled);
    ASSERT_EQ(g.pages.size(), 1u);
    const TextureAtlas &page = g.pages[0];
    EXPECT_EQ(page.width, 64);
    const auto &at = page.placements[0].at;
    // The page holds the crop as it is (sharpening off)...
    for (int i = 0; i < p.height; ++i)
        for (int j = 0; j < p.width; ++j) {
            // Written for either orientation, so the check holds whichever way the packer lays the
            // crop.
            const int row = at.rotated ? at.y + j : at.y + i, col = at.rotated ? at.x + i : at.x + j;
            const uint8_t *px = &page.pixels[(static_cast<size_t>(row) * 64 + col) * 3];
            ASSERT_EQ(px[0], uint8_t(p.x + j));
            ASSERT_EQ(px[1], uint8_t(p.y + i));
        }
    // ... and every corner's page coordinate leads back to its projection.
    ASSERT_TRUE(validate_texture_atlases(ps.scene, g.pages));
    const AtlasFace &f = page.faces[0];
    const int corner[3] = {ps.scene.faces[0].a, ps.scene.faces[0].b, ps.scene.faces[0].c};
    for (int k = 0; k < 3; ++k) {
        const TexturePoint &t = page.texcoords[static_cast<size_t>(f.corner[k])];
        // Undoes the packing in reverse: scale by the page side, drop the half pixel, subtract the
        // placement. Only then may the axes be swapped, because the placement is given in page
        // axes. Adding the crop origin below yields photo pixels.
        double u = t[0] * 64 - 0.5 - at.x, v = t[1] * 64 - 0.5 - at.y;
        if (at.rotated) std::swap(u, v);
        const TextureVertex &x = ps.scene.vertices[static_cast<size_t>(corner[k])];
        const double X[3] = {x.x, x.y, x.z};
        double pixel[2], distance;
        ASSERT_TRUE(ps.scene.views[0].camera.project(X, pixel, &distance));
        EXPECT_NEAR(u + p.x, pixel[0], 1e-3);
        EXPECT_NEAR(v + p.y, pixel[1], 1e-3);
    }
    // Nine timing lines in order, the harmonisation line after local-seams.
    const std::regex timing(R"(\[Tessio texture atlas timing\] tile=1 level=0 stage=([a-z-]+) seconds=\d+\.\d{3} patches=1)");
    std::vector<std::string> stages;
    for (std::sregex_iterator it(g.log.begin(), g.log.end(), timing), end; it != end; ++it) stages.push_back((*it)[1]);
    EXPECT_EQ(stages, (std::vector<std::string>{"load-and-crop", "sharpen", "collect-and-measure-seams", "global-seams",
                                                "measure-global-seams", "local-seams", "measure-local-seams",
                                                "fallback-seams", "pack-and-copy"}));
    // The search includes "stage=" so that it cannot hit the tail of measure-local-seams.
    EXPECT_LT(g.log.find("stage=local-seams"), g.log.find("[Tessio texture harmonization]"));
    EXPECT_GT(g.log.find("stage=measure-local-seams"), g.log.find("[Tessio texture harmonization]"));
    EXPECT_EQ(g.stats.pages, 1);
    EXPECT_EQ(g.stats.faces, 1);
    EXPECT_EQ(g.stats.texcoords, 3);

    // Sharpening changes the pixels of the same crop.
    std::vector<TexturePatch> sharp = ps.patches({0});
    ASSERT_TRUE(generate(ps.scene, sharp, plain(1, 0.5)).ok);
    // The first run, with sharpening off, is the baseline, so its patches must stay untouched
    // until here.
    EXPECT_NE(sharp[0].pixels, p.pixels);
}

TEST(TextureAtlasGeneration, CoarseLevelsReduceTheCrop)
{
    // Corners from column 100.5 to 494.6: a crop of 400 at border 2.
    PhotoScene ps;
    ps.face_at({{{100.5, 100.3}, {494.6, 100.3}, {300, 199.5}}});
    std::vector<TexturePatch> patches = ps.patches({0});
    const Generated g = generate(ps.scene, patches, plain(4));
    ASSERT_TRUE(g.ok) << g.log;
    const TexturePatch &p = patches[0];
    EXPECT_EQ(p.x, 98);
    EXPECT_TRUE(p.scaled);
    EXPECT_EQ(p.border, 2);
    // The crop runs from 98 to 495 + 3 = 498, so 400 columns shrink to 100. The border of 2 is
    // then added on each side, outside the scaled part. The 105 rows give 26.25, rounded up to 27.
    EXPECT_FLOAT_EQ(p.scale_x, 100.f / 400);
    EXPECT_EQ(p.width, 100 + 2 + 2);
    EXPECT_EQ(p.height, 27 + 2 + 2);  // a crop of 105 rows
    EXPECT_TRUE(g.pages[0].downscaled);
    // The corner's coordinate in the reduced patch is where
    // patch_vertex_texcoord puts it.
    for (int k = 0; k < 3; ++k) {
        TexturePoint t;
        ASSERT_TRUE(patch_vertex_texcoord(ps.scene, p, k, t));
        EXPECT_NEAR(t[0], p.texcoords[static_cast<size_t>(k)][0], 1e-4);
        EXPECT_NEAR(t[1], p.texcoords[static_cast<size_t>(k)][1], 1e-4);
    }
    // Scaling works from pixel edges, hence half a pixel added before and taken off after: (2.5 +
    // 0.5) * 0.25 - 0.5 + 2 = 2.25.
    EXPECT_NEAR(p.texcoords[0][0], (100.5 - 98 + 0.5) * 0.25 - 0.5 + 2, 1e-4);
}

TEST(TextureAtlasGeneration, UntexturedRampAndEmptyLevel)
{
    PhotoScene ps;
    ps.face_at({{{10, 10}, {20, 10}, {10, 20}}});
    const double colour[3][3] = {{200, 10, 10}, {10, 200, 10}, {10, 10, 250.7}};
    for (int k = 0; k < 3; ++k) {
        TextureVertex &v = ps.scene.vertices[static_cast<size_t>(k)];
        v.red = colour[k][0], v.green = colour[k][1], v.blue = colour[k][2], v.quality = 0.5;
    }
    // The label -1 leaves the face without a photo, so its patch is drawn from the vertex colours.
    std::vector<TexturePatch> patches = ps.patches({-1});
    const Generated g = generate(ps.scene, patches, AtlasOptions{});
    ASSERT_TRUE(g.ok) << g.log;
    const TexturePatch &p = patches[0];
    ASSERT_EQ(p.width, 20);
    ASSERT_EQ(p.height, 20);
    // The three corners sit inside a fixed 20 x 20 tile with legs of 15 pixels, leaving a margin
    // of 2 around them.
    EXPECT_EQ(p.texcoords, (std::vector<TexturePoint>{{2, 2}, {17, 2}, {2, 17}}));
    auto pixel = [&p](int row, int col) {
        const uint8_t *q = &p.pixels[(static_cast<size_t>(row) * 20 + col) * 3];
        return std::array<int, 3>{q[0], q[1], q[2]};
    };
    EXPECT_EQ(pixel(2, 2), (std::array<int, 3>{200, 10, 10}));
    EXPECT_EQ(pixel(0, 0), (std::array<int, 3>{200, 10, 10}));
    EXPECT_EQ(pixel(2, 17), (std::array<int, 3>{10, 200, 10}));
    // The blue of 250.7 becomes 250: colours are cut off, not rounded.
    EXPECT_EQ(pixel(17, 2), (std::array<int, 3>{10, 10, 250}));
    // This pixel lies beyond the long side, so its weights are brought back to that side, half
    // each for the second and third corner. Blue is (10 + 250.7) / 2 = 130.35, stored as 130, and
    // green is (200 + 10) / 2 = 105.
    EXPECT_EQ(pixel(19, 19), (std::array<int, 3>{10, 105, 130}));  // s = t = 1/2
    ASSERT_TRUE(validate_texture_atlases(ps.scene, g.pages));

    // An empty level: no pages, every line all the same.
    std::vector<TexturePatch> none;
    TextureScene empty = ps.scene;
    empty.faces.clear();
    const Generated e = generate(empty, none, AtlasOptions{});
    ASSERT_TRUE(e.ok);
    EXPECT_TRUE(e.pages.empty());
    size_t lines = 0;
    // Starting one past the last hit moves the search on; the loop ends when nothing more is
    // found.
    for (size_t at = e.log.find("[Tessio texture atlas timing]"); at != std::string::npos;
         at = e.log.find("[Tessio texture atlas timing]", at + 1))
        ++lines;
    EXPECT_EQ(lines, 9u);
    EXPECT_NE(e.log.find("[Tessio texture harmonization] seams=0 samples=0 rgb_rms=0.000000->0.000000->0.000000 "
                         "global=1 local=1\n"),
              std::string::npos)
        << e.log;
}

// Each case spoils one thing in an otherwise valid setup, so the failure can be traced to that one
// cause.
TEST(TextureAtlasGeneration, Failures)
{
    PhotoScene ps;
    ps.face_at({{{10, 10}, {20, 10}, {10, 20}}});
    const struct {
        const char *name;
        std::function<void(TextureScene &, std::vector<TexturePatch> &, AtlasOptions &)> spoil;
    } cases[] = {
        {"view out of range", [](TextureScene &, std::vector<TexturePatch> &p, AtlasOptions &) { p[0].view = 1; }},
        {"corner behind the camera",
         [](TextureScene &s, std::vector<TexturePatch> &, AtlasOptions &) { s.vertices[1].z = 40; }},
        {"photo missing",
         [](TextureScene &s, std::vector<TexturePatch> &, AtlasOptions &) {
             // The replacement cache loads a null image, which must fail the run and not be read.
             s.image_cache = std::make_shared<TextureImageCache>(s.owner, 1 << 30,
                                                                 [](vexa_t *, int) { return TextureImagePtr{}; });
         }},
        {"photo smaller than the view",
         [](TextureScene &s, std::vector<TexturePatch> &, AtlasOptions &) {
             // Widening the view lets column 1000 count as inside it, so only the photo's real
             // width can reject the crop. The ASSERT leaves just this lambda, which is why the
             // lambda must return void.
             s.views[0].width = 2000;
             const double far[2] = {1000, 10};  // past the photo's 640 columns
             double p[3];
             ASSERT_TRUE(s.views[0].camera.backproject(far, 15, p));
             s.vertices[1].x = p[0], s.vertices[1].y = p[1], s.vertices[1].z = p[2];
         }},
        {"patch above the page size", [](TextureScene &, std::vector<TexturePatch> &, AtlasOptions &o) { o.max_size = 8; }},
    };
    for (const auto &c : cases) {
        // A fresh copy for each case keeps one case's damage from reaching the next. The patches
        // are also rebuilt, from the unspoiled scene.
        TextureScene s = ps.scene;
        std::vector<TexturePatch> patches = ps.patches({0});
        AtlasOptions o;
        c.spoil(s, patches, o);
        EXPECT_FALSE(generate(s, patches, o).ok) << c.name;
    }
    std::vector<TextureAtlas> pages;
    EXPECT_FALSE(generate_texture_atlases(ps.scene, nullptr, AtlasOptions{}, &pages));
}

TEST(TextureAtlasGeneration, SeamSamplesCompareBothSides)
{
    // Two faces over one edge seen in the same photo by two patches: the
    // same pixels on both sides, so nothing differs along the seam.
    PhotoScene ps;
    ps.face_at({{{100, 100}, {200, 100}, {100, 200}}});
    ps.scene.vertices.push_back(ps.scene.vertices[1]);
    ps.scene.vertices.push_back(ps.scene.vertices[2]);
    double p[3];
    const double px[2] = {200, 200};
    ASSERT_TRUE(ps.scene.views[0].camera.backproject(px, 15, p));
    TextureVertex v;
    v.x = p[0], v.y = p[1], v.z = p[2];
    ps.scene.vertices.push_back(v);
    // Walks the edge between vertices 1 and 2 against the first face's direction, as neighbours
    // with the same winding do. The last corner is an index, so it depends on how many vertices
    // were pushed before it.
    ps.scene.faces.push_back({2, 1, 5, 0, 0});
    // With one label both faces would flood into a single patch and leave no seam; a second view
    // of the same photo separates them without changing the colours.
    ps.scene.views.push_back(ps.scene.views[0]);  // the same photo twice
    std::vector<TexturePatch> patches = ps.patches({0, 1});
    ASSERT_EQ(patches.size(), 2u);
    const Generated g = generate(ps.scene, patches, plain());
    ASSERT_TRUE(g.ok);
    EXPECT_NE(g.log.find("seams=1 samples=5 rgb_rms=0.000000"), std::string::npos) << g.log;
    // Shifting one side's photo by a level shows as that rms.
    for (size_t k = 0; k < patches[1].pixels.size(); k += 3) ++patches[1].pixels[k];
    const auto seams = collect_texture_seams(ps.scene, patches, false);
    int64_t samples = 0;
    EXPECT_NEAR(measure_seam_rms(ps.scene, patches, seams, &samples), std::sqrt(1.0 / 3), 1e-6);
    EXPECT_EQ(samples, 5);
    // Bilinear samples between pixel centres and clamped outside.
    const auto mid = sample_patch_bilinear(patches[0], 1.5f, 0.25f);
    EXPECT_NEAR(mid[0], static_cast<float>(patches[0].x) + 1.5f, 1e-4);
    EXPECT_NEAR(mid[1], static_cast<float>(patches[0].y) + 0.25f, 1e-4);
    const auto outside = sample_patch_bilinear(patches[0], -3, -3);
    // Coordinates left of and above the crop fall back to its first pixel, whose red is the crop's
    // first column.
    EXPECT_EQ(outside[0], static_cast<float>(patches[0].x));
}

}  // namespace varelto::mvs::atlas_test
