/*
 * Tests the colour steps on patches cut from photos whose brightness differs by known amounts, so
 * the size of each colour step is known beforehand. GridScene supplies the mesh and the views, and
 * generate runs the atlas stage and captures what it prints. The checks then compare the pixels
 * with those of a run without seam correction, or read figures from the log through numbers_after.
 * Because of this, rewording a log line or renaming one of its keys breaks tests even when the
 * pixels stay right.
 */
#include "mesh/texture_colour/texture_colour.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>

#include "mesh/testing/texture_photo_scene.h"
#include "test_support.h"
#include "vexa/cameras.h"

namespace varelto::mvs::colour_test {

using mesh::test::labels_of;

// The photos of the tests, all 640 x 480: a window in the middle of one
// block-small photo, the same 15 and 35 levels brighter in Y (every channel
// up by as much, limited to 255), and one uniform colour.
enum Photo { kPlain = 1, kBrighter15 = 2, kBrighter35 = 3, kUniform = 4 };
constexpr int kWidth = 640, kHeight = 480;
constexpr uint8_t kUniformColour[3] = {118, 131, 97};

// The photo is read and cropped once, on the first call, and then shared. A missing or too small
// image leaves the window empty, which the tests check for before they build a scene.
const std::vector<uint8_t> &photo_window()
{
    static const std::vector<uint8_t> window = [] {
        std::vector<uint8_t> out;
        const auto path = varelto::test::shared_data_dir() / "block-small" / "images" / "IMG_0001.JPG";
        Mat image{};
        if (vexa_load_image(&image, path.string().c_str()) && image.channels >= 3 && image.depth == 1 &&
            image.width >= kWidth && image.height >= kHeight) {
            const int x0 = (image.width - kWidth) / 2, y0 = (image.height - kHeight) / 2;
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth; ++x)
                    for (int c = 0; c < 3; ++c)
                        out.push_back(image.data[(static_cast<size_t>(y0 + y) * image.width + x0 + x) * image.channels + c]);
        }
        vexa_free_image(&image);
        return out;
    }();
    return window;
}

TextureImagePtr load_photo(vexa_t *, int id)
{
    const std::vector<uint8_t> &window = photo_window();
    if (window.empty()) return nullptr;
    auto image = std::make_shared<CorrectedTextureImage>();
    vexa_reset_image(&image->image, kWidth, kHeight, 3, 1);
    for (size_t i = 0; i < window.size(); ++i) {
        const int lift = id == kBrighter15 ? 15 : id == kBrighter35 ? 35 : 0;
        // Bytes are interleaved, so i % 3 is the channel. Bright pixels saturate: 248 lifted by 35
        // ends at 255, a rise of only 7, which is one reason why the checks below allow some
        // tolerance.
        image->image.data[i] = id == kUniform ? kUniformColour[i % 3] : static_cast<uint8_t>(std::min(window[i] + lift, 255));
    }
    image->mask.assign(static_cast<size_t>(kWidth) * kHeight, 255);
    return image;
}

// A 6 x 6 grid of square cells (20 pixels by default) around the photo's
// middle, two faces a cell, vertices shared; views 0 to 3 read photos 1
// to 4.
struct GridScene : mesh::test::TexturePhotoScene {
    static constexpr int kCells = 6;
    explicit GridScene(double cell = 20) : TexturePhotoScene(load_photo)
    {
        for (int photo : {kBrighter15, kBrighter35, kUniform}) add_view(photo);
        // Cells of 20 pixels cover x 260 to 380 and y 180 to 300; cells of 50 cover 170 to 470 and
        // 90 to 390. Both fit inside the photo.
        const double x0 = 320 - 3 * cell, y0 = 240 - 3 * cell;
        for (int j = 0; j <= kCells; ++j)
            for (int i = 0; i <= kCells; ++i) vertex_at({x0 + cell * i, y0 + cell * j});
        for (int j = 0; j < kCells; ++j)
            for (int i = 0; i < kCells; ++i) {
                // Relies on the vertices having been added row by row, 7 to a row. Cell (2, 1) has
                // v00 = 9, v10 = 10, v01 = 16 and v11 = 17. Its two faces share the diagonal from
                // v10 to v01.
                const int v00 = j * (kCells + 1) + i, v10 = v00 + 1, v01 = v00 + kCells + 1, v11 = v01 + 1;
                scene.faces.push_back({v00, v10, v01, 0, 0});
                scene.faces.push_back({v10, v11, v01, 0, 0});
            }
    }
    // The label of every grid face from its cell and half (0 or 1).
    std::vector<int> label(const std::function<int(int, int, int)> &view) const
    {
        // Must follow the order in which the constructor adds faces: row, column, half. Half 0 of
        // cell (2, 2) is face 2 * (6 * 2 + 2) = 28.
        std::vector<int> out;
        for (int j = 0; j < kCells; ++j)
            for (int i = 0; i < kCells; ++i)
                for (int k = 0; k < 2; ++k) out.push_back(view(i, j, k));
        return out;
    }
};

struct AtlasRun {
    std::vector<TexturePatch> patches;
    std::string log;
};

// The stage works on r.patches through a pointer, so the returned patches hold the pixels after
// the chosen steps. A failed expectation does not stop the function; the caller still gets the
// patches and the log.
AtlasRun generate(const TextureScene &s, const std::vector<int> &views, AtlasOptions o)
{
    AtlasRun r;
    EXPECT_TRUE(build_texture_patches(s, labels_of(views), &r.patches));
    std::vector<TextureAtlas> pages;
    testing::internal::CaptureStderr();
    // The result is kept and checked after the capture has ended, so that a failure can show the
    // log.
    const bool ok = generate_texture_atlases(s, &r.patches, o, &pages);
    r.log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ok) << r.log;
    EXPECT_TRUE(validate_texture_atlases(s, pages));
    return r;
}

// The numbers of a log line after `key=`, as many as `count`.
std::vector<double> numbers_after(const std::string &log, const std::string &line, const std::string &key,
                                  int count)
{
    // Only the first line containing the text is searched. A missing line or key gives an empty
    // result, so callers check the size before they use the numbers.
    const size_t at = log.find(line);
    if (at == std::string::npos) return {};
    const size_t end = log.find('\n', at);
    const std::string text = log.substr(at, end - at);
    // The leading space stops a key from matching the tail of a longer one: `Y` does not find
    // `raw_Y=`.
    const size_t k = text.find(" " + key + "=");
    if (k == std::string::npos) return {};
    std::vector<double> out;
    const std::regex number(R"(-?\d+(\.\d+)?)");
    // Skips the space, the key and the equals sign. ` raw_Y=[-32.4,2.6]` with a count of 2 gives
    // -32.4 and 2.6. The search does not stop at the next key, so the count must not exceed the
    // numbers that belong to this one.
    const std::string rest = text.substr(k + key.size() + 2);
    for (std::sregex_iterator it(rest.begin(), rest.end(), number), e; it != e && int(out.size()) < count; ++it)
        out.push_back(std::stod(it->str()));
    return out;
}

// The Y value at the middle of a patch's first face.
float face_middle_y(const TexturePatch &p)
{
    const TexturePoint &a = p.texcoords[0], &b = p.texcoords[1], &c = p.texcoords[2];
    // Rounding puts the sample on a pixel centre, so it reads one pixel instead of a blend of
    // several.
    return rgb_to_ycbcr(sample_patch_bilinear(p, std::round((a[0] + b[0] + c[0]) / 3),
                                              std::round((a[1] + b[1] + c[1]) / 3)))[0];
}

// Returns the first match, or null. A view of -1 finds the first untextured patch. The pointer is
// valid only as long as the vector is unchanged.
const TexturePatch *patch_with_view(const std::vector<TexturePatch> &patches, int view)
{
    for (const TexturePatch &p : patches)
        if (p.view == view) return &p;
    return nullptr;
}

TEST(TextureColour, ConversionRoundTrip)
{
    const ColourTriple grey = rgb_to_ycbcr({100, 100, 100});
    EXPECT_NEAR(grey[0], 100, 1e-3);
    EXPECT_NEAR(grey[1], 128, 1e-3);
    EXPECT_NEAR(grey[2], 128, 1e-3);
    // Pure red has a Cr of 255.5, which makes the way back exact only because the triples stay
    // unclamped floats.
    for (const ColourTriple &c : {ColourTriple{255, 0, 0}, ColourTriple{0, 255, 0}, ColourTriple{12, 200, 77}}) {
        const ColourTriple back = ycbcr_to_rgb(rgb_to_ycbcr(c));
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(back[ch], c[ch], 0.01) << ch;
    }
}

// The colour steps as the atlas stage runs them, each case against the
// same patches cut with the steps switched off.
TEST(TextureColour, StepsOnPatchesOfOnePhoto)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    ASSERT_FALSE(photo_window().empty());
    AtlasOptions off;
    off.global_seams = off.local_seams = false;
    AtlasOptions global_only;
    global_only.local_seams = false;
    AtlasOptions local_only;
    local_only.global_seams = false;
    // `view` labels the grid faces and `prepare`, which may be empty, changes the scene before the
    // runs. `check` receives the run with the case's options first and the run without seam steps
    // second.
    const struct {
        const char *name;
        std::function<int(int, int, int)> view;  // cell column, row, half
        AtlasOptions options;
        std::function<void(GridScene &)> prepare;
        std::function<void(const AtlasRun &on, const AtlasRun &off)> check;
    } cases[] = {
        {"one side 15 levels brighter", [](int i, int, int) { return i < 3 ? 0 : 1; }, AtlasOptions{}, nullptr,
         [](const AtlasRun &on, const AtlasRun &) {
             // The three figures follow the stages: the seam error before, after the global step
             // and at the end. The next case, where the global step is off, expects the first two
             // to be equal.
             const auto rms = numbers_after(on.log, "[Tessio texture harmonization]", "rgb_rms", 3);
             ASSERT_EQ(rms.size(), 3u) << on.log;
             std::printf("rgb_rms %.3f -> %.3f -> %.3f\n", rms[0], rms[1], rms[2]);
             // Every channel differs by about 15 across the seam, so a much smaller start would
             // mean that the test had no step to remove.
             EXPECT_GT(rms[0], 10);
             EXPECT_LT(rms[1], rms[0]);
             EXPECT_LE(rms[2], 0.3 * rms[0]);
             EXPECT_NE(on.log.find("[Tessio texture global solver] variables="), std::string::npos);
         }},
        {"one side 15 levels brighter, levelled only", [](int i, int, int) { return i < 3 ? 0 : 1; }, local_only, nullptr,
         [](const AtlasRun &on, const AtlasRun &) {
             const auto rms = numbers_after(on.log, "[Tessio texture harmonization]", "rgb_rms", 3);
             ASSERT_EQ(rms.size(), 3u) << on.log;
             std::printf("levelled only: rgb_rms %.3f -> %.3f -> %.3f\n", rms[0], rms[1], rms[2]);
             // An exact comparison is right here, as nothing touches the pixels between the two
             // figures when the global step is off.
             EXPECT_EQ(rms[1], rms[0]);
             EXPECT_LE(rms[2], 0.3 * rms[0]);
         }},
        {"one cell 35 levels brighter", [](int i, int j, int) { return i == 2 && j == 2 ? 2 : 0; }, global_only,
         nullptr,
         [](const AtlasRun &on, const AtlasRun &off) {
             // There are 53 variables: 49 grid vertices of the surrounding patch and 4 of the
             // bright cell. Centring a step of 35 puts the cell near -35 * 49 / 53 = -32.4 and the
             // rest near 2.6.
             const auto y = numbers_after(on.log, "[Tessio texture global correction]", "raw_Y", 2);
             const auto clamped = numbers_after(on.log, "[Tessio texture global correction]", "clamped", 1);
             ASSERT_EQ(y.size(), 2u) << on.log;
             ASSERT_EQ(clamped.size(), 1u);
             // The cell's four vertices take most of the 35 levels, beyond
             // the limit; the raw range reports the whole step.
             EXPECT_LT(y[0], -25) << on.log;
             EXPECT_NEAR(y[1] - y[0], 35, 3) << on.log;
             // The lift is the same in all three channels, so it leaves chroma nearly alone; only
             // the Y offsets of the cell's four corners pass their limit.
             EXPECT_EQ(clamped[0], 4) << on.log;
             const TexturePatch *bright_on = patch_with_view(on.patches, 2), *bright_off = patch_with_view(off.patches, 2);
             ASSERT_TRUE(bright_on && bright_off);
             // All three corners of the face carry the limited offset, so its middle drops by 20
             // and not by the raw 32.
             EXPECT_NEAR(face_middle_y(*bright_on) - face_middle_y(*bright_off), -20, 1);
         }},
        {"an untextured face in a uniform patch", [](int i, int j, int k) { return i == 2 && j == 2 && k == 0 ? -1 : 3; },
         AtlasOptions{},
         [](GridScene &g) {
             // Vertex colours far from the photo's 118, 131, 97 give the untextured face a large
             // error to remove.
             for (TextureVertex &v : g.scene.vertices) v.red = 250, v.green = 20, v.blue = 200, v.quality = 1;
         },
         [](const AtlasRun &on, const AtlasRun &off) {
             EXPECT_NE(on.log.find(" accepted=1\n"), std::string::npos) << on.log;
             const TexturePatch *untextured = patch_with_view(on.patches, -1);
             ASSERT_TRUE(untextured);
             const TexturePoint *t = untextured->texcoords.data();
             // The ramp's legs run along x and y from the first corner, so a point 4 pixels in
             // along both lies inside the face. With one colour all around, the whole ramp should
             // take that colour.
             const auto inside = sample_patch_bilinear(*untextured, t[0][0] + 4, t[0][1] + 4);
             for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(inside[ch], kUniformColour[ch], 2) << ch;
             EXPECT_NE(untextured->pixels, patch_with_view(off.patches, -1)->pixels);
         }},
        {"two untextured faces over one edge", [](int i, int j, int) { return i == 2 && j == 2 ? -1 : 3; },
         AtlasOptions{},
         [](GridScene &g) {
             // Both halves of the cell are untextured here and form a patch each, hence two
             // patches in the expected line. Its four seams are the outer edges of the cell; the
             // diagonal between the halves is not among them.
             for (TextureVertex &v : g.scene.vertices) v.red = 250, v.green = 20, v.blue = 200, v.quality = 1;
         },
         [](const AtlasRun &on, const AtlasRun &) {
             // Four corners between them, every one on the uniform patch.
             EXPECT_NE(on.log.find("[Tessio texture fallback harmonization] patches=2 vertices=4 anchors=4 seams=4 "),
                       std::string::npos)
                 << on.log;
             EXPECT_NE(on.log.find(" accepted=1\n"), std::string::npos);
         }},
        {"one patch", [](int, int, int) { return 0; }, AtlasOptions{}, nullptr,
         [](const AtlasRun &on, const AtlasRun &) {
             // With a single patch there is nothing to match, so neither solver may print its
             // line.
             EXPECT_EQ(on.log.find("[Tessio texture global"), std::string::npos) << on.log;
             EXPECT_EQ(on.log.find("[Tessio texture fallback"), std::string::npos) << on.log;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh scene, because `prepare` changes the vertices.
        GridScene g;
        if (c.prepare) c.prepare(g);
        const std::vector<int> views = g.label(c.view);
        // Both runs use the same scene and labels, so equal indices mean the same patch. The
        // comparison of pixels below depends on that.
        const AtlasRun on = generate(g.scene, views, c.options), plain = generate(g.scene, views, off);
        c.check(on, plain);
        // Patches without a seam keep their bytes.
        const auto seams = collect_texture_seams(g.scene, on.patches, true);
        ASSERT_EQ(on.patches.size(), plain.patches.size());
        for (size_t p = 0; p < on.patches.size(); ++p) {
            // The seams were collected with untextured patches included, so a patch that borders
            // only an untextured face counts as seamed and may change.
            bool seamed = false;
            for (const TextureSeam &s : seams) seamed = seamed || s.patch_a == int(p) || s.patch_b == int(p);
            if (!seamed) {
                EXPECT_EQ(on.patches[p].pixels, plain.patches[p].pixels) << "patch " << p;
            }
        }
    }
}

// A patch above 65535 pixels may go to the GPU; without a device it is
// corrected as it would be on the processor.
TEST(TextureColour, LargePatchWithoutDeviceTakesTheProcessorPath)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    ASSERT_FALSE(photo_window().empty());
    // With cells of 50 pixels the five columns of view 0 span 250 x 300 = 75000 pixels, above the
    // GPU threshold, while the single column of view 1 spans 50 x 300 = 15000. The size check
    // below makes sure that patches[0] is the large one.
    GridScene g(50);
    AtlasOptions off;
    off.global_seams = off.local_seams = false;
    AtlasRun r = generate(g.scene, g.label([](int i, int, int) { return i == 0 ? 1 : 0; }), off);
    ASSERT_EQ(r.patches.size(), 2u);
    ASSERT_GT(static_cast<int64_t>(r.patches[0].width) * r.patches[0].height, 65535);
    const auto seams = collect_texture_seams(g.scene, r.patches, false);
    const std::vector<uint8_t> before = r.patches[0].pixels;
    std::vector<uint8_t> corrected[2];
    for (bool gpu : {false, true}) {
        // The correction writes in place, so each run gets its own copy of the uncorrected
        // patches.
        std::vector<TexturePatch> copy;
        for (const TexturePatch &p : r.patches) {
            TexturePatch c;
            c.view = p.view, c.faces = p.faces, c.x = p.x, c.y = p.y, c.width = p.width, c.height = p.height;
            c.texcoords = p.texcoords, c.pixels = p.pixels;
            copy.push_back(std::move(c));
        }
        testing::internal::CaptureStderr();
        correct_texture_colors_global(g.scene, copy, seams, gpu);
        testing::internal::GetCapturedStderr();
        // `gpu` serves as the index: 0 holds the processor result and 1 the result with the GPU
        // allowed.
        corrected[gpu] = copy[0].pixels;
    }
    // Shows that the correction changed something; otherwise the equality below would also hold if
    // both runs did nothing.
    EXPECT_NE(corrected[0], before);
    EXPECT_EQ(corrected[1], corrected[0]);
}

// Two patches of different photos that share no edge keep every byte.
TEST(TextureColour, PatchesWithoutSeamsKeepTheirBytes)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    ASSERT_FALSE(photo_window().empty());
    GridScene g;
    // Drops the grid but keeps the views, so the two triangles below are the whole mesh.
    g.scene.faces.clear();
    g.scene.vertices.clear();
    g.face_at({{{260, 180}, {300, 180}, {260, 220}}});
    g.face_at({{{300, 181}, {300, 221}, {260, 221}}});  // apart by a pixel
    AtlasOptions off;
    off.global_seams = off.local_seams = false;
    const AtlasRun on = generate(g.scene, {0, 1}, AtlasOptions{}), plain = generate(g.scene, {0, 1}, off);
    ASSERT_EQ(on.patches.size(), 2u);
    for (size_t p = 0; p < 2; ++p) EXPECT_EQ(on.patches[p].pixels, plain.patches[p].pixels);
    EXPECT_NE(on.log.find("[Tessio texture harmonization] seams=0 "), std::string::npos) << on.log;
    // The harmonisation line is printed even without seams, whereas the global step returns before
    // it prints.
    EXPECT_EQ(on.log.find("[Tessio texture global"), std::string::npos);
}

// The untextured face's corners put ever further off the texture around
// them: small improvements (after at least 95 % of before) are refused and
// leave the bytes as they were, larger ones are kept.
TEST(TextureColour, FallbackKeepsOnlyClearImprovements)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    ASSERT_FALSE(photo_window().empty());
    GridScene g;
    AtlasOptions off;
    off.global_seams = off.local_seams = false;
    AtlasRun r = generate(g.scene, g.label([](int i, int j, int k) { return i == 2 && j == 2 && k == 0 ? -1 : 0; }), off);
    TexturePatch *untextured = nullptr, *textured = nullptr;
    // The labels are 0 everywhere but on one face, so there is exactly one patch of each kind for
    // the two pointers.
    for (TexturePatch &p : r.patches) (p.view < 0 ? untextured : textured) = &p;
    ASSERT_TRUE(untextured && textured);
    const TextureFace &face = g.scene.faces[static_cast<size_t>(untextured->faces[0])];
    ColourTriple under[3];
    int k = 0;
    // Reads the texture under the face's three corners, the colours with which the face would
    // match its surroundings at those points.
    for (int v : {face.a, face.b, face.c}) {
        TexturePoint t;
        ASSERT_TRUE(patch_vertex_texcoord(g.scene, *textured, v, t));
        under[k++] = sample_patch_bilinear(*textured, t[0], t[1]);
    }
    const std::vector<uint8_t> textured_bytes = textured->pixels;
    int refused = 0, kept = 0;
    for (float delta = 0; delta <= 40; delta += 1) {
        ColourTriple c[3];
        for (int j = 0; j < 3; ++j)
            for (int ch = 0; ch < 3; ++ch) c[j][ch] = std::clamp(under[j][ch] + delta, 0.f, 255.f);
        // Repainted on every turn, so a correction accepted in one turn does not carry over into
        // the next.
        paint_untextured_patch(*untextured, c[0], c[1], c[2]);
        const std::vector<uint8_t> painted = untextured->pixels;
        testing::internal::CaptureStderr();
        const bool accepted = harmonize_untextured_patches(g.scene, r.patches);
        const std::string log = testing::internal::GetCapturedStderr();
        const auto rms = numbers_after(log, "[Tessio texture fallback harmonization]", "rgb_rms", 2);
        if (rms.size() < 2) continue;  // below one level: nothing to do
        // An error falling from 20 to 19.5 gives 0.975 and must be refused; from 20 to 18 gives
        // 0.9 and must be kept.
        const double ratio = rms[1] / rms[0];
        SCOPED_TRACE(log);
        EXPECT_EQ(accepted, ratio < 0.95);
        EXPECT_NE(log.find(accepted ? " accepted=1\n" : " accepted=0\n"), std::string::npos);
        if (accepted) {
            ++kept;
            EXPECT_NE(untextured->pixels, painted);
        } else if (ratio < 1) {
            // Counts only results that were better and still refused. A ratio of 1 or more would
            // be refused without any threshold and so proves nothing about it.
            ++refused;
            EXPECT_EQ(untextured->pixels, painted);
        }
        // Whether accepted or not, only the untextured side may change; this also keeps the
        // colours in `under` valid for the next turn.
        EXPECT_EQ(textured->pixels, textured_bytes);
    }
    std::printf("refused below the threshold %d, kept %d\n", refused, kept);
    // Both outcomes must occur, otherwise the range of deltas did not cross the threshold and the
    // checks in the loop tested one side only.
    EXPECT_GT(refused, 0);
    EXPECT_GT(kept, 0);
}

}  // namespace varelto::mvs::colour_test
