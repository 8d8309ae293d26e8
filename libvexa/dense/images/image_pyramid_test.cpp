// Grey pyramids: their level sizes, the halving against an independent 2 x 2
// mean on a block-small photo, masks applied before the correction, and the
// colour sample of a map pixel.

#include <gtest/gtest.h>

#include <cstring>

#include "core/testing/project_fixture.h"
#include "dense/images/image_pyramid.h"
#include "dense/testing/block_small_scene.h"
#include "vexa/cameras.h"

namespace varelto::mvs::test {
namespace {

// A project with one photo per size, each a PNG of a fixed pattern, the
// scene's images pointing at them; no camera, so no correction changes them.
struct PhotoProject {
    // Works in two passes: the first writes and registers the photos, the second links the scene's
    // images to the project's records. Checks here are EXPECT because a fatal ASSERT cannot be
    // used in a constructor.
    explicit PhotoProject(const std::vector<std::pair<int, int>> &sizes) : pr(1, 0)
    {
        scene.owner = pr.ctx.get();
        for (const auto &[w, h] : sizes) {
            const std::string file = pr.dir.file("p" + std::to_string(scene.images.size() + 1) + ".png");
            Mat m{};
            vexa_reset_image(&m, w, h, 3, 1);
            // Samples lie between 40 and 239, never 0, so a zero in a masked photo can only come
            // from the mask.
            for (int i = 0; i < m.size; ++i) m.data[i] = static_cast<uint8_t>(40 + (i * 37) % 200);
            EXPECT_EQ(vexa_save_image(&m, file.c_str()), 1);
            vexa_free_image(&m);
            pht_t p{};
            std::snprintf(p.path, sizeof p.path, "%s", file.c_str());
            p.width = w;
            p.height = h;
            p.a1 = p.a2 = p.a3 = 1;
            SceneImage im;
            im.photo_id = vexa_insert_pht(pr.ctx.get(), &p);
            im.width = w;
            im.height = h;
            scene.images.push_back(im);
        }
        // The paths point into the project's own photo records, so they are taken only after the
        // last insertion, when the array no longer changes. Index k matches because the photos
        // were inserted in this order.
        for (size_t k = 0; k < scene.images.size(); ++k) {
            scene.images[k].photo_index = static_cast<int>(k);
            scene.images[k].path = pr.ctx->pht[k].path;
        }
    }
    // Declared before the scene, so it is destroyed after it; the scene's owner and paths point
    // into it.
    varelto::test::Project pr;
    Scene scene;
};

// Also checks on the way that every level holds exactly width x height pixels.
std::vector<std::pair<int, int>> level_sizes(const ImagePyramid &p)
{
    std::vector<std::pair<int, int>> s;
    for (const ImageLevel &l : p.levels) {
        EXPECT_EQ(l.pixels.size(), static_cast<size_t>(l.width) * static_cast<size_t>(l.height));
        s.emplace_back(l.width, l.height);
    }
    return s;
}

TEST(ImagePyramid, LevelSizes)
{
    PhotoProject pp({{5, 3}, {16, 12}, {17, 13}});
    using Sizes = std::vector<std::pair<int, int>>;
    struct Case {
        int image, step, levels;
        Sizes sizes;
    };
    // A step of 8 goes 8, 4, 2, 1, which is three halvings: 16 x 12, 8 x 6, 4 x 3, 2 x 1. A side
    // of 1 stays 1, as when 2 x 1 becomes 1 x 1, and asking for 0 levels still yields the first
    // one.
    const Case cases[] = {
        {0, 1, 3, {{5, 3}, {2, 1}, {1, 1}}},
        {0, 1, 5, {{5, 3}, {2, 1}, {1, 1}}},  // the 1 x 1 level ends it
        {0, 1, 0, {{5, 3}}},
        {1, 4, 3, {{4, 3}, {2, 1}, {1, 1}}},  // halved twice
        {1, 3, 2, {{4, 3}, {2, 1}}},          // 3 also halves twice
        {1, 8, 1, {{2, 1}}},
        {2, 2, 3, {{8, 6}, {4, 3}, {2, 1}}},  // odd column and row dropped
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "image " << c.image << " step " << c.step << " levels " << c.levels);
        DepthOptions o;
        o.sample_step = c.step;
        o.pyramid_levels = c.levels;
        const ImagePyramid p = build_image_pyramid(pp.pr.ctx.get(), pp.scene, c.image, o);
        EXPECT_EQ(p.image_index, c.image);
        EXPECT_EQ(level_sizes(p), c.sizes);
        // Comparing addresses shows that out-of-range levels clamp to the stored first and last
        // ones and that level() returns a reference, not a copy.
        EXPECT_EQ(&p.level(-3), &p.levels.front());
        EXPECT_EQ(&p.level(99), &p.levels.back());
    }
    DepthOptions o;
    // Index 3 is one past the last image: the result carries no index, and level() still returns
    // an empty level instead of failing.
    EXPECT_EQ(build_image_pyramid(pp.pr.ctx.get(), pp.scene, 3, o).image_index, -1);
    EXPECT_TRUE(build_image_pyramid(pp.pr.ctx.get(), pp.scene, 3, o).level(0).empty());
    // A valid index whose photo cannot be read keeps its index but has no levels, which tells it
    // apart from an index out of range.
    pp.scene.images[0].path = "/nowhere/p.png";
    const ImagePyramid missing = build_image_pyramid(pp.pr.ctx.get(), pp.scene, 0, o);
    EXPECT_EQ(missing.image_index, 0);
    EXPECT_TRUE(missing.levels.empty());

    // The halving itself on a small level.
    ImageLevel l{3, 3, {0, 1, 9, 2, 6, 9, 7, 7, 9}};
    // Only the upper left block counts; a mean over all nine values would be 50 / 9, truncated to
    // 5.
    const ImageLevel h = downsample_level(l);
    EXPECT_EQ(h.width, 1);
    EXPECT_EQ(h.pixels, std::vector<uint8_t>{2});  // (0 + 1 + 2 + 6) / 4, truncated
    EXPECT_TRUE(downsample_level(ImageLevel{}).empty());
}

TEST(ImagePyramid, BlockSmallLevelIsTheFloorMeanOfTheFinerOne)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const BlockSmallScene *b = block_small_scene();
    ASSERT_NE(b, nullptr);
    DepthOptions o;
    // One halving comes before the first level, so levels[0] is already half the photo's width.
    o.sample_step = 2;
    o.pyramid_levels = 2;
    const ImagePyramid p = build_image_pyramid(b->ctx.get(), b->scene, 1, o);
    ASSERT_EQ(p.levels.size(), 2u);
    const ImageLevel &fine = p.levels[0], &coarse = p.levels[1];
    EXPECT_EQ(fine.width, b->scene.images[1].width / 2);
    EXPECT_EQ(coarse.width, fine.width / 2);
    EXPECT_EQ(coarse.height, fine.height / 2);
    // Mismatches are counted so that a wrong halving gives one failure instead of one for each
    // pixel.
    size_t differ = 0;
    for (int y = 0; y < coarse.height; ++y)
        for (int x = 0; x < coarse.width; ++x) {
            const auto at = [&](int xx, int yy) { return unsigned(fine.pixels[size_t(yy) * size_t(fine.width) + size_t(xx)]); };
            const unsigned mean = (at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1)) >> 2;
            differ += coarse.pixels[size_t(y) * size_t(coarse.width) + size_t(x)] != mean;
        }
    EXPECT_EQ(differ, 0u);
    // The photo is undistorted and carries the picture, not a flat fill.
    const auto [lo, hi] = std::minmax_element(coarse.pixels.begin(), coarse.pixels.end());
    EXPECT_GT(*hi - *lo, 100);
}

// Goes from no mask, to a mask alone, to a mask with a correction that changes pixels, since the
// order of the two steps shows only in the last case.
TEST(ImagePyramid, MaskZeroesItsBlackPixelsBeforeTheCorrection)
{
    PhotoProject pp({{32, 24}});
    vexa_t *ctx = pp.pr.ctx.get();
    const SceneImage &im = pp.scene.images[0];
    Mat raw{};
    ASSERT_EQ(vexa_load_image(&raw, im.path), 1);

    // No mask file: the photo whole (no camera: nothing corrects it).
    Mat whole{};
    ASSERT_TRUE(load_view_image(ctx, im, &whole));
    ASSERT_EQ(whole.size, raw.size);
    EXPECT_EQ(std::memcmp(whole.data, raw.data, static_cast<size_t>(raw.size)), 0);
    vexa_free_image(&whole);

    // Our mask files: 8-bit RGB, white inside the polygon, black elsewhere.
    const double square[] = {4, 3, 20, 3, 20, 15, 4, 15};
    // The corners span 16 x 12 pixels, about 192 of the photo's 768.
    ASSERT_EQ(vexa_gen_mask(ctx, im.photo_id, 4, square), 1);
    char mask_path[1024];
    vexa_get_mask_path(ctx, im.photo_id, mask_path);
    Mat mask{};
    ASSERT_EQ(vexa_load_image(&mask, mask_path), 1);
    // The loops below read sample 3 * i of pixel i, which holds only for three one-byte channels.
    ASSERT_EQ(mask.channels, 3);
    ASSERT_EQ(mask.depth, 1);
    Mat masked{};
    ASSERT_TRUE(load_view_image(ctx, im, &masked));
    size_t black = 0;
    for (int i = 0; i < 32 * 24; ++i) {
        const bool excluded = mask.data[3 * i] == 0;
        black += excluded;
        for (int c = 0; c < 3; ++c)
            ASSERT_EQ(masked.data[3 * i + c], excluded ? 0 : raw.data[3 * i + c]) << "pixel " << i;
    }
    // About 576 pixels should be black; the wide bounds leave the polygon's edge pixels open and
    // only rule out a mask that is nearly all black or all white.
    EXPECT_GT(black, 100u);
    EXPECT_LT(black, 32u * 24u - 100u);
    vexa_free_image(&masked);

    // With a distorting camera and colour gains: the mask comes first, the
    // correction resamples the masked photo.
    cam_t cam{};
    std::snprintf(cam.name, sizeof cam.name, "distorting");
    cam.calib = {32, 24, 30, 30, 0.005, 0.4, -0.3, 0, 0, 0.08, 0, 0, 0, 0};
    cam.nominal = cam.calib;
    // The record is changed in place: linking a camera and raising one gain makes the correction
    // alter the photo, which it did not do above.
    pht_t *p = vexa_get_pht(ctx, im.photo_id);
    p->icam = vexa_insert_cam_direct(ctx, &cam);
    p->a1 = 1.5f;
    // The expected result is built by hand in the required order: load, zero the masked pixels,
    // then correct.
    Mat expected{};
    ASSERT_EQ(vexa_load_image(&expected, im.path), 1);
    for (int i = 0; i < 32 * 24; ++i)
        if (mask.data[3 * i] == 0) std::memset(expected.data + 3 * i, 0, 3);
    ASSERT_EQ(vexa_correct_image(ctx, im.photo_id, &expected), 1);
    Mat corrected{};
    ASSERT_TRUE(load_view_image(ctx, im, &corrected));
    ASSERT_EQ(corrected.size, expected.size);
    EXPECT_EQ(std::memcmp(corrected.data, expected.data, static_cast<size_t>(expected.size)), 0);
    // The opposite order must give different bytes; otherwise the comparison above could not tell
    // which step came first.
    Mat unmasked_then_zeroed{};
    ASSERT_EQ(vexa_load_image(&unmasked_then_zeroed, im.path), 1);
    ASSERT_EQ(vexa_correct_image(ctx, im.photo_id, &unmasked_then_zeroed), 1);
    for (int i = 0; i < 32 * 24; ++i)
        if (mask.data[3 * i] == 0) std::memset(unmasked_then_zeroed.data + 3 * i, 0, 3);
    EXPECT_NE(std::memcmp(corrected.data, unmasked_then_zeroed.data, static_cast<size_t>(expected.size)), 0);
    for (Mat *m : {&raw, &mask, &expected, &corrected, &unmasked_then_zeroed}) vexa_free_image(m);

    Mat none{};
    // A copy, so that clearing the path leaves the scene's image intact for the next check.
    SceneImage nowhere = im;
    nowhere.path = nullptr;
    EXPECT_FALSE(load_view_image(ctx, nowhere, &none));
    EXPECT_FALSE(load_view_image(nullptr, im, &none));
}

TEST(ImagePyramid, ColourSample)
{
    FusionColorImage img{4, 2, {}};
    // Byte values equal their offsets, so pixel (x, y) starts with 3 * (4 * y + x); (3, 1) gives
    // 21.
    for (int i = 0; i < 24; ++i) img.bytes.push_back(static_cast<uint8_t>(i));
    EXPECT_EQ(sample_color(img, 2, 1, 1, 0), (std::array<uint8_t, 3>{21, 22, 23}));  // image pixel (3, 1)
    EXPECT_EQ(sample_color(img, 2, 1, 0, 0), (std::array<uint8_t, 3>{15, 16, 17}));  // (1, 1)
    // The clamp acts on image coordinates after scaling: row -4 lands above the image and becomes
    // row 0, whereas clamping the map row first would give image row 1.
    EXPECT_EQ(sample_color(img, 2, 1, 9, -4), (std::array<uint8_t, 3>{9, 10, 11}));  // clamped to (3, 0)
    EXPECT_EQ(sample_color(img, 0, 0, 0, 0), (std::array<uint8_t, 3>{18, 19, 20}));  // map size 1: (2, 1)
    EXPECT_EQ(sample_color(FusionColorImage{}, 2, 1, 0, 0), (std::array<uint8_t, 3>{128, 128, 128}));
    // A map that dropped the image's last two columns: 3 pixels over 14
    // stand for columns of four, the last one for columns 8 to 11.
    FusionColorImage wide;
    wide.width = 14, wide.height = 1;
    for (int i = 0; i < 42; ++i) wide.bytes.push_back(uint8_t(i));
    // Column 2 * 4 + 2 = 10 starts at byte 30. Scaling by 14 / 3 would give 2.5 * 14 / 3 = 11.67,
    // column 11 and byte 33.
    EXPECT_EQ(sample_color(wide, 3, 1, 2, 0), (std::array<uint8_t, 3>{30, 31, 32}));  // (10, 0)
}

}  // namespace
}  // namespace varelto::mvs::test
