// Labelling and atlases on block-small's tile (mesh/testing/block_small_tile.h):
// belief propagation against the greedy choice, and every page coordinate
// against the photo it was cut from; the colour steps across the seams.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "mesh/face_visibility/face_visibility.h"
#include "mesh/testing/block_small_tile.h"
#include "mesh/texture_atlas/texture_atlas.h"
#include "mesh/texture_images/texture_image_cache.h"

namespace varelto::mvs::atlas_block_small_test {

// A tile's candidates and labels, made once.
struct LabelledTile {
    mesh::test::BlockSmallTile *tile = nullptr;
    std::vector<std::vector<VisibilityCandidate>> candidates;
    std::vector<TextureViewLabel> labels;
    // What label_texture_views wrote to stderr; printed_energy reads the final energy out of it.
    std::string log;
    // Stays false on each early return, and the accessors below then hand out null.
    bool ok = false;
    explicit LabelledTile(mesh::test::BlockSmallTile *of) : tile(of)
    {
        if (!tile) return;
        TextureScene &s = tile->scene;
        // A cache the scene already has is kept. The scene belongs to the tile, so a new cache
        // stays there after this constructor.
        if (!s.image_cache) s.image_cache = std::make_shared<TextureImageCache>(tile->ctx(), texture_cache_budget());
        VisibilitySummary summary;
        if (!compute_face_visibility(s, VisibilityOptions{}, &candidates, &summary)) return;
        // Capturing starts after the visibility step, so the log holds the labelling output alone.
        testing::internal::CaptureStderr();
        ok = label_texture_views(s, candidates, LabelingOptions{}, &labels);
        log = testing::internal::GetCapturedStderr();
    }
    // Needs a tile; the accessors ensure this by returning the object only when `ok` is set.
    const TextureScene &scene() const { return tile->scene; }
};

const LabelledTile *labelled_tile()
{
    // A function-local static is built on the first call and then reused, so the slow visibility
    // step is not repeated.
    static LabelledTile t(mesh::test::block_small_tile());
    return t.ok ? &t : nullptr;
}

const LabelledTile *labelled_wide_tile()
{
    // Two tests share this tile, and whichever runs first pays for building it. They take it as
    // const and make their own patches and pages.
    static LabelledTile t(mesh::test::block_small_wide_tile());
    return t.ok ? &t : nullptr;
}

// Reads the number after " energy=", eight characters long, at or behind the labelling tag.
// Without either text the result is NaN, which fails the comparison in the caller instead of
// passing unnoticed.
double printed_energy(const std::string &log)
{
    const size_t at = log.find("[Tessio texture labeling]");
    const size_t e = log.find(" energy=", at);
    return at == std::string::npos || e == std::string::npos ? NAN : std::stod(log.substr(e + 8));
}

size_t patch_count(const TextureScene &s, const std::vector<TextureViewLabel> &labels)
{
    std::vector<TexturePatch> patches;
    EXPECT_TRUE(build_texture_patches(s, labels, &patches));
    return patches.size();
}

// Belief propagation ends below the data-only labelling, in fewer patches.
void lower_energy_and_fewer_patches_than_greedy(const LabelledTile *t)
{
    const TextureScene &s = t->scene();
    // Captured and dropped to keep the graph's messages out of the test output.
    testing::internal::CaptureStderr();
    LabelingGraph graph;
    build_labeling_graph(s, t->candidates, LabelingOptions{}, graph);
    testing::internal::GetCapturedStderr();
    std::vector<int32_t> greedy_labels;
    // This call also fills greedy_labels, which the loop below reads for each face.
    const double greedy_energy = labeling_energy(s.faces.size(), graph.faces, graph.edges, greedy_labels);
    std::vector<TextureViewLabel> greedy(s.faces.size());
    // Labels are view numbers plus one: label 3 is view 2, and label 0 becomes -1, no view.
    for (size_t f = 0; f < greedy.size(); ++f) greedy[f].view = greedy_labels[f] - 1;

    const double energy = printed_energy(t->log);
    // Both labellings go through the same patch builder, so the counts differ only through the
    // labels.
    const size_t patches = patch_count(s, t->labels), greedy_patches = patch_count(s, greedy);
    EXPECT_LT(energy, greedy_energy);
    EXPECT_LT(patches, greedy_patches);
    std::printf("energy %.6g (greedy %.6g), patches %zu (greedy %zu), faces %zu\n", energy, greedy_energy, patches,
                greedy_patches, s.faces.size());
    // Guards against a low energy reached by leaving faces without a view: more than nine in ten
    // must have one.
    int textured = 0;
    for (const TextureViewLabel &l : t->labels) textured += l.view >= 0;
    EXPECT_GT(textured, 0.9 * static_cast<double>(s.faces.size()));
}

// The corrected photo of a view as a patch, for bilinear samples.
TexturePatch photo_patch(const TextureScene &s, int view)
{
    // The pixels are copied because the ViewRgb, which may hold the only reference this function
    // has to the photo, ends with the call.
    ViewRgb rgb;
    EXPECT_TRUE(load_view_rgb(s, view, rgb));
    TexturePatch p;
    p.width = rgb.width;
    p.height = rgb.height;
    p.pixels.assign(rgb.rgb(), rgb.rgb() + static_cast<size_t>(rgb.width) * rgb.height * 3);
    return p;
}

// Wraps a page so that sample_patch_bilinear can read it; that function looks at width, height and
// pixels, so the other fields keep their defaults.
TexturePatch page_patch(const TextureAtlas &a)
{
    TexturePatch p;
    p.width = a.width;
    p.height = a.height;
    p.pixels = a.pixels;
    return p;
}

// Pages made with sharpening and the colour steps off: they validate, and
// every face corner's page coordinate, taken back through its patch's
// placement, lands on its projection into the photo, with the photo's colour.
void pages_lead_back_to_the_photos(const TextureScene &s, const std::vector<TextureViewLabel> &labels,
                                   const AtlasOptions &o, std::vector<TexturePatch> &patches,
                                   std::vector<TextureAtlas> &pages)
{
    ASSERT_TRUE(build_texture_patches(s, labels, &patches));
    testing::internal::CaptureStderr();
    const bool ok = generate_texture_atlases(s, &patches, o, &pages);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << log;
    // A second capture, separate from the generator's log, so that the validator's silence can be
    // checked on its own.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(validate_texture_atlases(s, pages));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // Built after the atlases because generating them sorts the patches, and placements count in
    // the sorted order. An index taken earlier would lead to the wrong patch.
    std::vector<int> patch_of(s.faces.size(), -1);
    for (size_t p = 0; p < patches.size(); ++p)
        for (int32_t f : patches[p].faces) patch_of[static_cast<size_t>(f)] = static_cast<int>(p);
    // Each photo is copied once per view and kept across pages, since many faces share a view.
    std::map<int, TexturePatch> photos;
    double worst_position = 0, worst_colour = 0;
    size_t corners = 0;
    for (const TextureAtlas &page : pages) {
        const TexturePatch page_pixels = page_patch(page);
        std::map<int, SkylinePacker::Placement> placed;
        for (const auto &pl : page.placements) placed[pl.patch] = pl.at;
        for (const AtlasFace &f : page.faces) {
            const TexturePatch &patch = patches[static_cast<size_t>(patch_of[static_cast<size_t>(f.face)])];
            // Faces without a view have no photo to compare with.
            if (patch.view < 0) continue;
            // The patch must be placed on the same page that lists its face.
            ASSERT_TRUE(placed.count(patch_of[static_cast<size_t>(f.face)]));
            const SkylinePacker::Placement &at = placed[patch_of[static_cast<size_t>(f.face)]];
            if (!photos.count(patch.view)) photos.emplace(patch.view, photo_patch(s, patch.view));
            const TextureView &view = s.views[static_cast<size_t>(patch.view)];
            const TextureFace &face = s.faces[static_cast<size_t>(f.face)];
            const int vertex[3] = {face.a, face.b, face.c};
            for (int k = 0; k < 3; ++k) {
                const TexturePoint &tc = page.texcoords[static_cast<size_t>(f.corner[k])];
                // Turns a normalised coordinate into pixel centres: 0.5 on a page of 512 gives
                // 255.5.
                const double pu = tc[0] * page.width - 0.5, pv = tc[1] * page.height - 0.5;
                double u = pu - at.x, v = pv - at.y;
                // A turned patch lies on the page with its axes exchanged, so swapping the offsets
                // restores the patch's own.
                if (at.rotated) std::swap(u, v);
                const TextureVertex &x = s.vertices[static_cast<size_t>(vertex[k])];
                const double X[3] = {x.x, x.y, x.z};
                double pixel[2], distance;
                ASSERT_TRUE(view.camera.project(X, pixel, &distance));
                // The same clamp as in patch_vertex_texcoord; without it a corner projected past
                // the photo's edge would count as a position error.
                pixel[0] = std::clamp(pixel[0], 0.0, view.width - 1.0);
                pixel[1] = std::clamp(pixel[1], 0.0, view.height - 1.0);
                // Adding the crop origin leads from patch to photo pixels, which holds for patches
                // cut at full scale.
                worst_position = std::max({worst_position, std::fabs(u + patch.x - pixel[0]),
                                           std::fabs(v + patch.y - pixel[1])});
                const auto on_page = sample_patch_bilinear(page_pixels, static_cast<float>(pu), static_cast<float>(pv));
                const auto in_photo = sample_patch_bilinear(photos.at(patch.view), static_cast<float>(pixel[0]),
                                                            static_cast<float>(pixel[1]));
                for (int c = 0; c < 3; ++c)
                    worst_colour = std::max(worst_colour, static_cast<double>(std::fabs(on_page[c] - in_photo[c])));
                ++corners;
            }
        }
    }
    // At least half of all corners must have been compared: with 1000 faces, more than 1500 of
    // 3000. Otherwise the limits below could hold for want of samples.
    EXPECT_GT(corners, 3 * s.faces.size() / 2);
    EXPECT_LT(worst_position, 0.01);
    // One level of 8-bit colour leaves room for rounding in the cut image.
    EXPECT_LE(worst_colour, 1.0);
    std::printf("%zu corners: position within %.2g px, colour within %.2g\n", corners, worst_position, worst_colour);
}

// Several pages of at most max_size: patches inside their page, never
// overlapping, every page but the last at least 70 % full.
void pages_are_filled(const std::vector<TextureAtlas> &pages, int max_size)
{
    // With a single page the fill check below would test nothing, as it leaves out the last page.
    ASSERT_GT(pages.size(), 1u);
    for (size_t p = 0; p < pages.size(); ++p) {
        SCOPED_TRACE(p);
        const TextureAtlas &page = pages[p];
        EXPECT_LE(page.width, max_size);
        int64_t used = 0;
        const auto &pl = page.placements;
        for (size_t i = 0; i < pl.size(); ++i) {
            const auto &a = pl[i].at;
            EXPECT_TRUE(a.x >= 0 && a.y >= 0 && a.x + a.width <= page.width && a.y + a.height <= page.height);
            used += static_cast<int64_t>(a.width) * a.height;
            for (size_t j = i + 1; j < pl.size(); ++j) {
                const auto &b = pl[j].at;
                // Two rectangles overlap when they do so on both axes. The comparisons are strict,
                // so patches may touch: one over columns 0 to 9 and one starting at 10 pass.
                ASSERT_FALSE(a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height)
                    << i << " and " << j;
            }
        }
        const double fill = static_cast<double>(used) / (static_cast<double>(page.width) * page.height);
        // The last page takes what is left over and may be nearly empty.
        if (p + 1 < pages.size()) {
            EXPECT_GE(fill, 0.7);
        }
        std::printf("page %zu: %d px, %zu patches, %.1f %% full\n", p, page.width, pl.size(), 100 * fill);
    }
}

// Sharpening and both seam steps change colours, so they are switched off where pages are compared
// with the photos pixel by pixel.
AtlasOptions registration_options(int max_size)
{
    AtlasOptions o;
    o.sharpen = 0;
    o.global_seams = o.local_seams = false;
    o.max_size = max_size;
    return o;
}

// The 20 m tile fits one page of 512; pages of half its side split it.
void page_coordinates_lead_back_to_the_photos(const LabelledTile *t)
{
    const TextureScene &s = t->scene();
    std::vector<TexturePatch> patches;
    std::vector<TextureAtlas> pages;
    // Takes the default page limit, large enough here for the whole tile to land on one page.
    pages_lead_back_to_the_photos(s, t->labels, registration_options(AtlasOptions{}.max_size), patches, pages);
    ASSERT_EQ(pages.size(), 1u);
    int longest = 0;
    for (const TexturePatch &p : patches) longest = std::max({longest, p.width, p.height});
    // A page of 512 gives a limit of 256, a quarter of the area.
    const AtlasOptions half = registration_options(pages[0].width / 2);
    // A patch longer than the page would make generation fail, so this tells an unsuitable tile
    // from a packing fault.
    ASSERT_LE(longest, half.max_size);
    // The first run sorted and filled its patches, so the second starts from newly built ones.
    std::vector<TexturePatch> again;
    ASSERT_TRUE(build_texture_patches(s, t->labels, &again));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(generate_texture_atlases(s, &again, half, &pages));
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    // `pages` went into the second run still holding the first page. Had that page stayed, its
    // faces would show up here as duplicates.
    EXPECT_TRUE(validate_texture_atlases(s, pages));
    testing::internal::GetCapturedStderr();
    pages_are_filled(pages, half.max_size);
}

// With the colour steps on, the seams between the photos' patches even out
// and the pages still pass their check.
void colour_steps_even_out_the_seams(const LabelledTile *t)
{
    const TextureScene &s = t->scene();
    std::vector<TexturePatch> patches;
    ASSERT_TRUE(build_texture_patches(s, t->labels, &patches));
    std::vector<TextureAtlas> pages;
    testing::internal::CaptureStderr();
    const bool ok = generate_texture_atlases(s, &patches, AtlasOptions{}, &pages);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << log;
    double rms[3] = {NAN, NAN, NAN};
    // The seam figures exist only in the log, so its harmonization line is located first and
    // parsed from there.
    const size_t at = log.find("[Tessio texture harmonization]");
    ASSERT_NE(at, std::string::npos) << log;
    // The line carries three figures joined by "->". All three must be read, or the comparisons
    // below would meet NaN.
    ASSERT_EQ(std::sscanf(log.c_str() + log.find(" rgb_rms=", at), " rgb_rms=%lf->%lf->%lf", &rms[0], &rms[1], &rms[2]), 3);
    std::printf("seam rgb_rms %.3f -> %.3f -> %.3f\n", rms[0], rms[1], rms[2]);
    // These lines are shown when present, and their absence is no failure.
    for (const char *line : {"[Tessio texture global correction]", "[Tessio texture fallback harmonization]"}) {
        const size_t l = log.find(line);
        if (l != std::string::npos) std::printf("%s", log.substr(l, log.find('\n', l) - l + 1).c_str());
    }
    // Most of what remains on this tile is texture that differs between
    // the photos within a pixel of the seams, which levels cannot remove.
    EXPECT_LT(rms[1], 0.95 * rms[0]);
    // The second step need not improve the figure, but may worsen it by 0.05 at most.
    EXPECT_LE(rms[2], rms[1] + 0.05);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(validate_texture_atlases(s, pages));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// One test: the tile's visibility, which all parts need, takes most of
// its time.
TEST(TextureAtlasBlockSmall, LabelsAndPages)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const LabelledTile *t = labelled_tile();
    // Null when visibility or labelling failed, in which case nothing below could run.
    ASSERT_TRUE(t);
    {
        SCOPED_TRACE("labels");
        // A failed ASSERT inside a helper returns from that helper alone, so the later parts still
        // run; the trace tells which part a message came from.
        lower_energy_and_fewer_patches_than_greedy(t);
    }
    {
        SCOPED_TRACE("pages");
        page_coordinates_lead_back_to_the_photos(t);
    }
    {
        SCOPED_TRACE("colour");
        colour_steps_even_out_the_seams(t);
    }
}

// The 60 m tile at level 0 takes several pages of 512, registered as the
// small tile's one page is.
TEST(TextureAtlasBlockSmall, SeveralPagesOf512)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const LabelledTile *t = labelled_wide_tile();
    ASSERT_TRUE(t);
    // The limit of 512 is what forces several pages, which pages_are_filled demands.
    const AtlasOptions o = registration_options(512);
    std::vector<TexturePatch> patches;
    std::vector<TextureAtlas> pages;
    pages_lead_back_to_the_photos(t->scene(), t->labels, o, patches, pages);
    pages_are_filled(pages, o.max_size);
}

// The patches are cut view by view on several workers: the pages, with
// sharpening and both seam steps on, are the same bytes as on one thread.
TEST(TextureAtlasBlockSmall, SamePagesOnOneThreadAndFour)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const LabelledTile *t = labelled_wide_tile();
    ASSERT_TRUE(t);
    AtlasOptions o;
    o.max_size = 512;
    std::vector<TextureAtlas> by_threads[2];
    // The thread count is global to the process, so it is kept here and put back after the loop
    // for tests that follow.
    const int before = omp_get_max_threads();
    for (int k = 0; k < 2; ++k) {
        omp_set_num_threads(k == 0 ? 1 : 4);
        // Patches are built anew for each run because generation changes them.
        std::vector<TexturePatch> patches;
        ASSERT_TRUE(build_texture_patches(t->scene(), t->labels, &patches));
        testing::internal::CaptureStderr();
        const bool ok = generate_texture_atlases(t->scene(), &patches, o, &by_threads[k]);
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ok);
    }
    omp_set_num_threads(before);
    const auto &one = by_threads[0], &four = by_threads[1];
    // More than one page is wanted, so that the split between pages is compared as well.
    ASSERT_GT(one.size(), 1u);
    ASSERT_EQ(one.size(), four.size());
    for (size_t p = 0; p < one.size(); ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(one[p].width, four[p].width);
        // Compared inside EXPECT_TRUE so that a mismatch does not print whole pixel buffers.
        EXPECT_TRUE(one[p].pixels == four[p].pixels);
        ASSERT_EQ(one[p].texcoords.size(), four[p].texcoords.size());
        // Compares bits, which is stricter than comparing floats: 0 and -0 would differ. The equal
        // sizes asserted above keep the read within both arrays.
        EXPECT_EQ(std::memcmp(one[p].texcoords.data(), four[p].texcoords.data(),
                              one[p].texcoords.size() * sizeof(TexturePoint)),
                  0);
        ASSERT_EQ(one[p].faces.size(), four[p].faces.size());
        // Faces are compared position by position, so their order must match too, not just the
        // set.
        for (size_t f = 0; f < one[p].faces.size(); ++f) ASSERT_EQ(one[p].faces[f].face, four[p].faces[f].face);
    }
}

}  // namespace varelto::mvs::atlas_block_small_test
