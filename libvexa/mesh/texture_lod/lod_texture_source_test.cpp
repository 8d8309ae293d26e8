/*
 * Checks how the photo choices made for a fine texture level are carried over to a coarser one.
 * LodProject supplies a scene with seven photo views and no faces; TwoLevels draws fine faces over
 * it with known candidates and labels and captures them into a source. The tests then add coarse
 * faces, let inherit_lod_visibility turn the source's votes into candidate lists, and pass those
 * same lists to validate_lod_visibility, which rewrites them in place. Validation therefore has to
 * follow inheritance. The counts both steps log to stderr are compared as well.
 */
#include "mesh/texture_lod/lod_texture_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>

#include "densestore/testing/tin_records.h"
#include "mesh/testing/camera_project.h"
#include "mesh/texture_images/texture_image_cache.h"

namespace varelto::mvs {
namespace {

// A 640 x 480 photo of 4-pixel checks, all valid, so that every view has
// texture to score.
TextureImagePtr checker_photo()
{
    auto image = std::make_shared<CorrectedTextureImage>();
    vexa_reset_image(&image->image, 640, 480, 3, 1);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            // Integer division makes the checks: pixel (5, 2) gives 1 + 0, odd, so 200; pixel (5,
            // 6) gives 1 + 1, even, so 40.
            const uint8_t g = ((x / 4 + y / 4) % 2) ? 200 : 40;
            uint8_t *p = image->image.data + (static_cast<size_t>(y) * 640 + x) * 3;
            p[0] = p[1] = p[2] = g;
        }
    image->mask.assign(640 * 480, 255);
    return image;
}

VisibilityCandidate candidate(int view, double score)
{
    VisibilityCandidate c;
    c.view = view;
    c.score = score;
    return c;
}

// Seven photos from 20 m above a 10 m tile, on a circle of 3 m; the scenes
// of both levels are drawn by hand over the views the tile's scene found.
struct LodProject : mesh::test::CameraProject {
    TextureScene base;

    LodProject()
    {
        varelto::test::lay_grid(ctx(), 1, 1, 1, 10.0, -5, -5, -5);
        const int a = varelto::test::add_vertex(ctx(), 0, -1, -1, 0), b = varelto::test::add_vertex(ctx(), 0, 1, -1, 0),
                  c = varelto::test::add_vertex(ctx(), 0, 0, 1, 0);
        // This triangle exists for build_texture_scene, which fails on a tile without a face of
        // the level and scores photos by the vertices they see. It is thrown away again below.
        varelto::test::add_tri(ctx(), 0, a, b, c);
        for (int k = 0; k < 7; ++k)
            add_camera({3 * std::cos(2 * M_PI * k / 7), 3 * std::sin(2 * M_PI * k / 7), 20});
        // EXPECT and not ASSERT: a fatal assertion returns from the function, which googletest
        // does not allow in a constructor.
        EXPECT_TRUE(build_texture_scene(ctx(), 0, 0, base));
        EXPECT_EQ(base.views.size(), 7u);
        // The loader ignores the photo index, so each view gets the same pattern and no photo file
        // is needed.
        base.image_cache =
            std::make_shared<TextureImageCache>(ctx(), 1 << 30, [](vexa_t *, int) { return checker_photo(); });
        // Views, origin and extent stay, while the emptied face arrays let the indices of
        // hand-drawn faces start at 0.
        base.faces.clear();
        base.vertices.clear();
        base.face_normals.clear();
        base.face_provenance.clear();
    }

    static int add_face(TextureScene &s, const std::array<std::array<double, 3>, 3> &corners)
    {
        // Each face gets three vertices of its own, even where corners coincide. The stored normal
        // points up whatever the corners are, so a face that is not level needs its normal
        // replaced by the caller.
        const int first = static_cast<int>(s.vertices.size());
        for (const auto &p : corners) {
            TextureVertex v;
            v.x = p[0], v.y = p[1], v.z = p[2];
            v.rx = p[0] - s.origin[0], v.ry = p[1] - s.origin[1], v.rz = p[2] - s.origin[2];
            s.vertices.push_back(v);
        }
        s.faces.push_back({first, first + 1, first + 2, 0, s.level});
        s.face_normals.push_back({0, 0, 1});
        return static_cast<int>(s.faces.size()) - 1;
    }
    // A coarse face of 0.8 x 1.2 m centred at (cx, 0, z).
    static int coarse_face(TextureScene &s, double cx, double z = 0)
    {
        return add_face(s, {{{cx - 0.4, -0.6, z}, {cx + 0.4, -0.6, z}, {cx, 0.6, z}}});
    }
};

// The source level: 0.25 m faces over x -3 .. 3 in four regions of 1.5 m:
// A seen and labelled by view 0, B by view 1, C by views 0 and 1 at
// 1 : 2/3 without label (votes 0.6 / 0.4), D by all seven views alike.
struct TwoLevels : LodProject {
    TextureScene fine, coarse;
    // Lists and labels run parallel to fine.faces, one entry per face; the capture refuses other
    // lengths.
    std::vector<std::vector<VisibilityCandidate>> lists;
    std::vector<TextureViewLabel> labels;
    LodTextureSource source;

    TwoLevels()
    {
        fine = base;
        for (double x = -3; x < 3 - 1e-9; x += 0.25)
            for (double y = -1.5; y < 1.5 - 1e-9; y += 0.25) {
                add_face(fine, {{{x, y, 0}, {x + 0.25, y, 0}, {x + 0.25, y + 0.25, 0}}});
                add_face(fine, {{{x, y, 0}, {x + 0.25, y + 0.25, 0}, {x, y + 0.25, 0}}});
            }
        for (size_t f = 0; f < fine.faces.size(); ++f) {
            // Both triangles of a square start at its lower left corner, and the 0.1 moves the
            // probe off the region border. A square at x = -1.75 gives floor(1.35 / 1.5) = 0, the
            // next one at -1.5 gives floor(1.6 / 1.5) = 1.
            const double cx = fine.vertices[static_cast<size_t>(fine.faces[f].a)].x + 0.1;
            const int region = static_cast<int>(std::floor((cx + 3) / 1.5));
            std::vector<VisibilityCandidate> list;
            int label = -1;
            if (region == 0) list = {candidate(0, 1.0)}, label = 0;
            if (region == 1) list = {candidate(1, 1.0)}, label = 1;
            if (region == 2) list = {candidate(0, 1.0), candidate(1, 2.0 / 3)};
            if (region == 3)
                for (int v = 0; v < 7; ++v) list.push_back(candidate(v, 1.0));
            lists.push_back(list);
            labels.push_back({label, 0});
        }
        EXPECT_TRUE(capture_lod_texture_source(fine, lists, labels, &source));
        coarse = base;
        coarse.level = 1;
    }
};

std::string run_logged(const std::function<void()> &f)
{
    // Googletest allows one stderr capture at a time, so calls must not be nested. A failing
    // ASSERT inside the passed lambda leaves just the lambda, and the capture is still closed.
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

TEST(LodTextureSource, CaptureFillsTheGridAndRefusesMismatches)
{
    TwoLevels t;
    const LodTextureSource &s = t.source;
    EXPECT_EQ(s.face_count(), t.fine.faces.size());
    EXPECT_DOUBLE_EQ(s.cell, 10.0 / 64);
    EXPECT_DOUBLE_EQ(s.max_normal_length, 1.0);
    EXPECT_EQ(s.photo_ids.size(), 7u);
    EXPECT_DOUBLE_EQ(s.areas[0], 0.25 * 0.25 / 2);
    // The cell lists together hold as many entries as there are faces, and each list must be in
    // ascending face order.
    size_t gridded = 0;
    for (const auto &cell : s.grid) {
        gridded += cell.second.size();
        EXPECT_TRUE(std::is_sorted(cell.second.begin(), cell.second.end()));
    }
    EXPECT_EQ(gridded, s.face_count());
    // Keys wrap each index into 21 bits around 2^20.
    EXPECT_EQ(lod_cell_key(0, 0, 0), (uint64_t{1} << 62) | (uint64_t{1} << 41) | (uint64_t{1} << 20));
    // The x index sits from bit 42 upwards, so cell -1 is stored as 2^20 - 1, one below cell 0,
    // and negative cells get keys without a sign.
    EXPECT_EQ(lod_cell_key(-1, 0, 0) >> 42, (uint64_t{1} << 20) - 1);

    LodTextureSource other;
    auto lists = t.lists;
    lists.pop_back();
    EXPECT_FALSE(capture_lod_texture_source(t.fine, lists, t.labels, &other));
    auto labels = t.labels;
    labels.pop_back();
    EXPECT_FALSE(capture_lod_texture_source(t.fine, t.lists, labels, &other));
    EXPECT_FALSE(capture_lod_texture_source(t.fine, t.lists, t.labels, nullptr));
    // Here zero faces, zero lists and zero labels agree in number; what is refused is the empty
    // scene itself.
    EXPECT_FALSE(capture_lod_texture_source(t.base, {}, {}, &other));

    std::vector<std::vector<VisibilityCandidate>> out;
    EXPECT_FALSE(inherit_lod_visibility(t.coarse, t.source, nullptr));
    EXPECT_FALSE(inherit_lod_visibility(t.coarse, LodTextureSource{}, &out));
}

TEST(LodTextureSource, SourceFaceSearch)
{
    LodProject p;
    TextureScene s = p.base;
    LodProject::add_face(s, {{{0, 0, 0}, {0.3, 0, 0}, {0, 0.3, 0}}});   // centroid (0.1, 0.1, 0)
    LodProject::add_face(s, {{{1, 0, 0}, {1.3, 0, 0}, {1, 0.3, 0}}});   // centroid (1.1, 0.1, 0)
    LodProject::add_face(s, {{{0, 0, 0}, {0, 0.3, 0}, {0, 0, 0.3}}});   // a wall, normal set below
    // The wall lies in the plane x = 0, so the upward normal from add_face is replaced by the x
    // axis.
    s.face_normals[2] = {1, 0, 0};
    LodTextureSource src;
    // Empty candidate lists and default labels are enough, because the search is tested on
    // geometry alone.
    ASSERT_TRUE(capture_lod_texture_source(s, std::vector<std::vector<VisibilityCandidate>>(3),
                                           std::vector<TextureViewLabel>(3), &src));
    const double d = src.cell;
    // Tilts the upward normal towards +x, or towards -x for negative angles. The sign matters: at
    // +50 degrees the normal would be just 40 degrees from the wall's, and the wall's plane is 0.1
    // m from the test point, under the 0.8 cells of 0.125 m. At -50 degrees the wall faces away
    // and cannot match in place of face 0.
    auto tilted = [](double degrees) {
        const double r = degrees * M_PI / 180;
        return std::array<double, 3>{std::sin(r), 0, std::cos(r)};
    };
    // The cases bracket three limits: a reach between 4.4 and 4.6 cells, a height above the plane
    // between 0.79 and 0.81 cells, and an angle between 49 and 50 degrees. The point at x = 0.7 is
    // 0.6 m from the first centroid and 0.4 m from the second, both within reach at cells of
    // 0.15625 m, so nearness decides. The far point would have an x index of about 6.4e7, well
    // beyond 21 bits, and must still find nothing.
    const struct {
        const char *name;
        std::array<double, 3> point, normal;
        int32_t face;
    } cases[] = {
        {"at the centroid", {0.1, 0.1, 0}, {0, 0, 1}, 0},
        {"nearer the second", {0.7, 0.1, 0}, {0, 0, 1}, 1},
        {"4.4 cells away", {0.1 - 4.4 * d, 0.1, 0}, {0, 0, 1}, 0},
        {"4.6 cells away", {0.1 - 4.6 * d, 0.1, 0}, {0, 0, 1}, -1},
        {"0.79 cells above the plane", {0.1, 0.1, 0.79 * d}, {0, 0, 1}, 0},
        {"0.81 cells above the plane", {0.1, 0.1, 0.81 * d}, {0, 0, 1}, -1},
        {"normal 49 degrees off", {0.1, 0.1, 0}, tilted(49), 0},
        {"normal 50 degrees off", {0.1, 0.1, 0}, tilted(-50), -1},
        {"zero normal", {0.1, 0.1, 0}, {0, 0, 0}, -1},
        {"the wall by its normal", {0.01, 0.1, 0.1}, {1, 0, 0}, 2},
        {"far outside the tile", {1e7, -1e7, 3e6}, {0, 0, 1}, -1},
    };
    for (const auto &c : cases) EXPECT_EQ(find_lod_source_face(src, c.point, c.normal), c.face) << c.name;

    // Without a stored normal the corners' cross product stands in; a stored
    // zero normal stays zero and never matches.
    TextureScene bare = s;
    bare.face_normals.clear();
    EXPECT_EQ(lod_face_normal(bare, 0), (std::array<double, 3>{0, 0, 1}));
    s.face_normals[0] = {0, 0, 0};
    EXPECT_EQ(lod_face_normal(s, 0), (std::array<double, 3>{0, 0, 0}));
}

TEST(LodTextureSource, InheritedVotesAndValidation)
{
    TwoLevels t;
    // A to D each lie inside one region; C, for instance, spans x 0.35 to 1.15 of 0 to 1.5. The
    // last face starts at x = 3.9, at least 0.9 m or 5.76 cells past the source, which is out of
    // reach.
    const int A = LodProject::coarse_face(t.coarse, -2.25), B = LodProject::coarse_face(t.coarse, -0.75),
              C = LodProject::coarse_face(t.coarse, 0.75), D = LodProject::coarse_face(t.coarse, 2.25),
              far = LodProject::coarse_face(t.coarse, 4.3);
    std::vector<std::vector<VisibilityCandidate>> lists;
    bool ok = false;
    std::string log = run_logged([&] { ok = inherit_lod_visibility(t.coarse, t.source, &lists); });
    ASSERT_TRUE(ok);
    // A and B count as direct since their source faces carry a label, C and D as ambiguous. The
    // seven unmatched samples all belong to the far face, which is in neither count.
    EXPECT_NE(log.find("[Tessio texture LOD hybrid] level=1 faces=5 direct=2 ambiguous=2 unmatched_samples=7 "
                       "candidate_cap=6\n"),
              std::string::npos)
        << log;
    auto views = [&](int f) {
        std::vector<int> v;
        for (const auto &c : lists[static_cast<size_t>(f)]) v.push_back(c.view);
        return v;
    };
    EXPECT_EQ(views(A), std::vector<int>{0});
    EXPECT_EQ(views(B), std::vector<int>{1});
    EXPECT_EQ(views(C), (std::vector<int>{0, 1}));
    EXPECT_NEAR(lists[C][1].score / (lists[C][0].score + lists[C][1].score), 0.4, 1e-9);
    EXPECT_EQ(views(D), (std::vector<int>{0, 1, 2, 3, 4, 5}));  // seven equal votes: six kept
    EXPECT_TRUE(views(far).empty());
    // No photo has been measured yet, so an inherited candidate holds these fixed values. After
    // validation a sample count above 1 shows that the record was replaced.
    for (const auto &c : lists[C]) {
        EXPECT_EQ(c.samples, 1);
        EXPECT_EQ(c.colour_similarity, 1.0);
        EXPECT_EQ(c.y, 0);
    }

    // The same votes from the same source, whatever the thread count.
    std::vector<std::vector<VisibilityCandidate>> again;
    run_logged([&] { inherit_lod_visibility(t.coarse, t.source, &again); });
    for (size_t f = 0; f < lists.size(); ++f) {
        ASSERT_EQ(again[f].size(), lists[f].size());
        for (size_t k = 0; k < lists[f].size(); ++k) EXPECT_EQ(again[f][k].score, lists[f][k].score);
    }

    // Both ambiguous faces are seen in the coarse raster of their six views.
    const double vote_c0 = lists[C][0].score;
    log = run_logged([&] { ok = validate_lod_visibility(t.coarse, &lists); });
    ASSERT_TRUE(ok);
    // Six cameras are the union of C's views 0 and 1 and D's views 0 to 5; view 6 fell to the cap
    // of six candidates.
    EXPECT_NE(log.find("[Tessio texture LOD validate] level=1 ambiguous=2 validated=2 fallback=0 cameras=6 "
                       "rejected_candidates=0 raster_divisor=4\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(views(C), (std::vector<int>{0, 1}));
    EXPECT_EQ(views(D).size(), 6u);
    EXPECT_GT(lists[C][0].samples, 1);
    EXPECT_GT(lists[C][0].score, 0);
    EXPECT_NE(lists[C][0].score, vote_c0);
    // A direct face keeps its inherited view through validation.
    EXPECT_EQ(views(A), std::vector<int>{0});

    auto short_lists = lists;
    short_lists.pop_back();
    EXPECT_FALSE(validate_lod_visibility(t.coarse, &short_lists));
    EXPECT_FALSE(validate_lod_visibility(t.coarse, nullptr));
}

TEST(LodTextureSource, HiddenAmbiguousFaceKeepsItsStrongestView)
{
    TwoLevels t;
    const int C = LodProject::coarse_face(t.coarse, 0.75);
    // A roof 2 m above hides the face from every photo; it matches nothing.
    LodProject::add_face(t.coarse, {{{-1, -2, 2}, {2.5, -2, 2}, {2.5, 2, 2}}});
    LodProject::add_face(t.coarse, {{{-1, -2, 2}, {2.5, 2, 2}, {-1, 2, 2}}});
    std::vector<std::vector<VisibilityCandidate>> lists;
    std::string log = run_logged([&] { ASSERT_TRUE(inherit_lod_visibility(t.coarse, t.source, &lists)); });
    // Two roof faces at seven samples each give the 14 unmatched samples.
    EXPECT_NE(log.find("direct=0 ambiguous=1 unmatched_samples=14"), std::string::npos) << log;
    ASSERT_EQ(lists[C].size(), 2u);
    log = run_logged([&] { ASSERT_TRUE(validate_lod_visibility(t.coarse, &lists)); });
    // Both of C's views are rejected as hidden, so the face falls back to view 0, whose vote of
    // 0.6 beats 0.4, and is not left without a photo.
    EXPECT_NE(log.find("ambiguous=1 validated=0 fallback=1 cameras=2 rejected_candidates=2"), std::string::npos)
        << log;
    ASSERT_EQ(lists[C].size(), 1u);
    EXPECT_EQ(lists[C][0].view, 0);
    EXPECT_EQ(lists[C][0].samples, 1);  // the inherited record as it was

    // A source photo that the coarser level lacks casts no vote: without
    // view 0, face C keeps view 1 alone.
    TextureScene without = t.coarse;
    // Erasing the first view shifts the rest down, so old view 1 now has index 0. Votes must be
    // matched by photo, which is why the check below compares photo ids and not view indices.
    without.views.erase(without.views.begin());
    run_logged([&] { ASSERT_TRUE(inherit_lod_visibility(without, t.source, &lists)); });
    ASSERT_EQ(lists[C].size(), 1u);
    EXPECT_EQ(without.views[static_cast<size_t>(lists[C][0].view)].photo_id, t.coarse.views[1].photo_id);
}

}  // namespace
}  // namespace varelto::mvs
