/*
 * Checks face visibility on small made-up scenes, from the whole stage down to its single steps.
 * VisibilityProject takes quads and cameras, and its scene() turns them into a TextureScene whose
 * image cache draws made-up photos, so quads and cameras must be added before scene() is called.
 * The order of the quads fixes the face numbers and the order of the cameras the view numbers that
 * the tests expect. The admission test goes round the raster: hit_scene() and grey_hit() hand
 * evaluate_view_hit() numbers whose scores can be worked out by hand.
 */
#include "mesh/face_visibility/face_visibility.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "densestore/testing/tin_records.h"
#include "mesh/testing/camera_project.h"
#include "mesh/texture_images/texture_image_cache.h"

namespace varelto::mvs {
namespace {

// A textured photo of 640 x 480 pixels (noise seeded by the photo id), all
// of it valid unless `mask_rows` leaves rows out.
TextureImagePtr noise_photo(int photo, int mask_rows = 480)
{
    auto image = std::make_shared<CorrectedTextureImage>();
    vexa_reset_image(&image->image, 640, 480, 3, 1);
    // The photo id is the seed, so a photo comes out the same however often and in whatever order
    // it is loaded; the runs compared further down depend on that.
    std::mt19937 rng(static_cast<unsigned>(photo));
    for (int k = 0; k < image->image.size; ++k) image->image.data[k] = static_cast<uint8_t>(rng() % 256);
    image->mask.assign(640 * 480, 0);
    // Rows from the top are valid: mask_rows = 300 leaves rows 300 to 479 at 0.
    std::fill(image->mask.begin(), image->mask.begin() + 640 * mask_rows, 255);
    return image;
}

// Photos around a TIN of tile 0 (a 10 m tile around the origin), their
// pixels from noise_photo through the scene's cache.
struct VisibilityProject : mesh::test::CameraProject {
    VisibilityProject() { varelto::test::lay_grid(ctx(), 1, 1, 1, 10.0, -5, -5, -5); }
    // A quad of two counter-clockwise faces at height z over [x0, x1] x [y0, y1].
    void quad(double x0, double x1, double y0, double y1, double z)
    {
        const int a = varelto::test::add_vertex(ctx(), 0, x0, y0, z), b = varelto::test::add_vertex(ctx(), 0, x1, y0, z),
                  c = varelto::test::add_vertex(ctx(), 0, x1, y1, z), d = varelto::test::add_vertex(ctx(), 0, x0, y1, z);
        // The two faces share the diagonal a-c and both run counter-clockwise seen from above, so
        // their normals point up.
        varelto::test::add_tri(ctx(), 0, a, b, c);
        varelto::test::add_tri(ctx(), 0, a, c, d);
    }
    // The loader is a parameter so that a test can mask photos or return null for one that cannot
    // be loaded.
    TextureScene scene(std::function<TextureImagePtr(int)> photo = [](int id) { return noise_photo(id); })
    {
        TextureScene s;
        EXPECT_TRUE(build_texture_scene(ctx(), 0, 0, s));
        // The function given here supplies the photos, so no image files are needed.
        s.image_cache = std::make_shared<TextureImageCache>(
            ctx(), 1 << 30, [photo](vexa_t *, int id) { return photo(id); });
        return s;
    }
};

// A set, because the order of a candidate list may depend on which worker finishes first.
std::set<int> views_of(const std::vector<VisibilityCandidate> &list)
{
    std::set<int> out;
    for (const auto &c : list) out.insert(c.view);
    return out;
}

TEST(FaceVisibility, StackedQuadsFromAboveAndTheSide)
{
    VisibilityProject pr;
    pr.quad(-1, 1, -1, 1, 0);  // lower: faces 0, 1
    pr.quad(-1, 1, -1, 1, 2);  // upper: faces 2, 3
    pr.add_camera({0, 0, 20});
    // At z = 1 this camera stands between the quads: it looks down on the lower one and up at the
    // underside of the upper one. Both are expected as candidates, so a face seen from behind is
    // not left out.
    pr.add_camera({8, 0, 1});
    const TextureScene s = pr.scene();
    ASSERT_EQ(s.views.size(), 2u);
    std::vector<std::vector<VisibilityCandidate>> candidates;
    VisibilitySummary sum;
    ASSERT_TRUE(compute_face_visibility(s, VisibilityOptions{}, &candidates, &sum));
    ASSERT_EQ(candidates.size(), 4u);
    for (int f : {0, 1}) EXPECT_EQ(views_of(candidates[f]), std::set<int>{1}) << f;  // hidden from above
    for (int f : {2, 3}) EXPECT_EQ(views_of(candidates[f]), (std::set<int>{0, 1})) << f;
    EXPECT_EQ(sum.views, 2);
    EXPECT_EQ(sum.visible_faces, 4);
    // The upper quad faces the camera above and is sharp in it.
    for (const auto &c : candidates[2])
        if (c.view == 0) {
            // The score is the gradient sum times the squared cosine of the viewing angle. Seen
            // from 18 units above and a fraction of a unit aside, the cosine is close to 1.
            EXPECT_GT(c.score, 0.9 * c.gradient_sum);
            // The scene has no provenance colours to compare with, so the similarity stays at 1.
            EXPECT_EQ(c.colour_similarity, 1.0);
        }
}

TEST(FaceVisibility, RasterKeepsTheFirstOfEqualDepthsAndTheHalfPixel)
{
    VisibilityProject pr;
    pr.quad(-1, 1, -1, 1, 0);
    pr.quad(-1, 1, -1, 1, 0);  // the same surface again, later in the list
    pr.add_camera({0, 0, 20});
    const TextureScene s = pr.scene();
    ViewRaster raster;
    rasterize_view_faces(s, s.views[0], VisibilityOptions{}, raster);
    // Faces that lost every pixel are listed as well, with their covered count.
    ASSERT_EQ(raster.hits.size(), 4u);
    for (const ViewFaceHit &h : raster.hits) {
        EXPECT_GT(h.covered, 100);
        // Faces 0 and 1 win all their pixels, while 2 and 3 lie at the same depth, come later and
        // win none. The result therefore depends on the order of the face list.
        EXPECT_EQ(h.visible, h.face < 2 ? h.covered : 0) << h.face;
    }
    EXPECT_FALSE(raster.gpu);

    // Raster coordinates put the photo's pixel centres at + 0.5: the vertex
    // seen at engine pixel (u, v) lands at 2 (u + 0.5), 2 (v + 0.5).
    const TextureVertex &v = s.vertices[0];
    const double p[3] = {v.x, v.y, v.z};
    double pixel[2], distance, u, w, inverse;
    ASSERT_TRUE(s.views[0].camera.project(p, pixel, &distance));
    // The arguments after the vertex are the raster scale, 2, and the least depth that is
    // accepted.
    ASSERT_TRUE(project_to_raster(s.views[0], v, 2, 1e-8, &u, &w, &inverse));
    EXPECT_DOUBLE_EQ(u, 2 * pixel[0] + 1);
    EXPECT_DOUBLE_EQ(w, 2 * pixel[1] + 1);
    // Depth is measured along the axis: the corner (-1, -1, 0) is at depth 20, though its straight
    // distance from the camera is the root of 402, about 20.05.
    EXPECT_NEAR(1 / inverse, 20, 1e-9);  // along the viewing axis
    // Depth 20 is below the least depth of 20.5, so the vertex is refused.
    EXPECT_FALSE(project_to_raster(s.views[0], v, 2, 20.5, &u, &w, &inverse));
}

// One face in the plane z = 0 with its normal up, a view from above.
TextureScene hit_scene()
{
    TextureScene s;
    s.vertices.resize(3);
    // The corners are (0,0,0), (1,0,0) and (0,1,0). Their centroid is (1/3, 1/3, 0), right under
    // the camera set below, which makes the viewing cosine exactly 1.
    s.vertices[1].x = 1, s.vertices[2].y = 1;
    s.faces.push_back(TextureFace{0, 1, 2, 1, 0});
    s.face_normals.push_back({0, 0, 1});
    TextureView v;
    // The provenance entries of the admission test refer to this image index, 4.
    v.image_index = 4;
    v.camera.xs = 1.0 / 3, v.camera.ys = 1.0 / 3, v.camera.zs = 10;
    s.views.push_back(v);
    return s;
}

ViewFaceHit grey_hit(int visible, int samples, double grey)
{
    // The colour sums are grey times samples, so their mean gives back `grey`. Covered and visible
    // are set equal.
    return ViewFaceHit{0, visible, visible, samples, 8.0, grey * samples, grey * samples, grey * samples};
}

TEST(FaceVisibility, AdmissionAndScoresOfAHit)
{
    // Grey colours: similarity exp(-0.1 (dY / 64)^2) for a luma step dY.
    const auto grey_for = [](double similarity) { return 50 + 64 * std::sqrt(-10 * std::log(similarity)); };
    // `factor` is colour weight times support weight. For support 2 the luma step is 200: the
    // similarity is exp(-0.977) = 0.377, the colour weight 0.35 + 0.65 * 0.377 = 0.595, the
    // support weight 0.5 + 2/6 = 0.833, together about 0.496. For similarity 0.6 it is 0.74 *
    // 0.667 = 0.493.
    struct Case {
        const char *name;
        int visible, samples;
        double grey;
        bool provenance;
        int support, face_class;
        double strength, edge_on;
        bool admitted;
        double factor;  // of the base score
        int64_t rejected, color_rejected, admitted_candidates;
    } cases[] = {
        {"19 of 20 on valid pixels", 20, 19, 50, false, 0, 0, 0, 0, true, 1, 0, 0, 0},
        {"18 of 20", 20, 18, 50, false, 0, 0, 0, 0, false, 0, 0, 0, 0},
        {"edge-on: cosine 0.001", 20, 20, 50, false, 0, 0, 0, 1, true, 1, 0, 0, 0},
        {"class 2, support 1: rejected", 20, 20, 50, true, 1, 2, 1, 0, false, 0, 1, 0, 0},
        {"class 2, support 2: admitted unscaled by colour", 20, 20, 250, true, 2, 2, 1, 0, true,
         (0.35 + 0.65 * std::exp(-0.1 * std::pow(200.0 / 64, 2))) * (0.5 + 2 / 6.0), 0, 0, 0},
        {"similarity 0.4: colour rejected", 20, 20, grey_for(0.4), true, 1, 1, 0.5, 0, false, 0, 0, 1, 0},
        {"similarity 0.6: admitted and weighted", 20, 20, grey_for(0.6), true, 1, 1, 0.5, 0, true,
         (0.35 + 0.39) * (0.5 + 1 / 6.0), 0, 0, 1},
        {"no provenance strength: admitted whatever the colour", 20, 20, 250, true, 0, 0, 0, 0, true, 1, 0, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TextureScene s = hit_scene();
        // A sideways normal gives a cosine of 0, for which the evaluation uses 0.001: the hit
        // stays admitted, with a base score of 0.000001 * 8.
        if (c.edge_on) s.face_normals[0] = {1, 0, 0};
        if (c.provenance) {
            FaceProvenance p;
            p.red = p.green = p.blue = 50;
            p.strength = c.strength;
            p.evidence_vertices = 2;
            if (c.support) p.views.push_back(ProvenanceView{4, 1.0, c.support});
            // A second photo with stronger support lifts the face's class above the support this
            // view has, which is the case that gets rejected.
            if (c.face_class > c.support) p.views.push_back(ProvenanceView{7, 0.5, c.face_class});  // another photo
            s.face_provenance.push_back(p);
            EXPECT_EQ(provenance_class(p), c.face_class);
        }
        VisibilitySummary sum;
        VisibilityCandidate out;
        const ViewFaceHit hit = grey_hit(c.visible, c.samples, c.grey);
        // The share of visible pixels that must be valid is 0.95: 19 of 20 just meets it, 18 of 20
        // gives 0.9 and fails.
        ASSERT_EQ(evaluate_view_hit(s, 0, hit, 0.95, c.face_class, sum, out), c.admitted);
        EXPECT_EQ(sum.rejected, c.rejected);
        EXPECT_EQ(sum.color_rejected, c.color_rejected);
        EXPECT_EQ(sum.admitted_candidates, c.admitted_candidates);
        // The candidate's fields are compared only for an admitted hit.
        if (!c.admitted) continue;
        const double cosine = c.edge_on ? 0.001 : 1.0;  // the camera stands over the centroid
        EXPECT_NEAR(out.base_score, cosine * cosine * 8.0, 1e-12);
        EXPECT_NEAR(out.score, out.base_score * c.factor, 1e-9);
        EXPECT_NEAR(out.y, c.grey, 1e-9);
        // Grey has no colour difference, which puts Cb at its middle value.
        EXPECT_NEAR(out.cb, 128, 1e-9);
        EXPECT_EQ(out.samples, c.samples);
    }
}

TEST(FaceVisibility, CandidateListAndOptions)
{
    std::vector<VisibilityCandidate> list;
    for (int k = 0; k < 16; ++k) {
        VisibilityCandidate c;
        c.view = k;
        // Views 5 and 9 tie for the lowest score. View 9 has 10 samples against 20, so it is the
        // worst of the full list and the one to be replaced.
        c.score = k == 5 || k == 9 ? 1.0 : 2.0;
        c.samples = k == 9 ? 10 : 20;
        offer_candidate(list, c);
    }
    struct Case {
        const char *name;
        double score;
        int samples;
        int replaced;  // -1 none
    } cases[] = {
        {"equal score, fewer samples than the worst", 1.0, 5, -1},
        {"equal score, equal samples", 1.0, 10, -1},
        {"equal score, more samples: replaces the worst", 1.0, 11, 9},
        {"higher score", 1.5, 1, 9},
        {"lower score", 0.5, 100, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<VisibilityCandidate> l = list;
        VisibilityCandidate n;
        n.view = 99;
        n.score = c.score;
        n.samples = c.samples;
        offer_candidate(l, n);
        ASSERT_EQ(l.size(), 16u);
        // The newcomer takes the place of the one it replaces and the others keep theirs.
        for (int k = 0; k < 16; ++k) EXPECT_EQ(l[k].view, k == c.replaced ? 99 : k) << k;
    }

    // The sizes sit on both sides of the limits: 250,000 faces still get the doubled raster, one
    // more gets the plain one, and 500,001 halve it.
    struct Sizes {
        size_t faces;
        int scale, divisor;
    } sizes[] = {{250000, 2, 1}, {250001, 1, 1}, {500001, 1, 2}, {600000, 1, 2}};
    for (const Sizes &z : sizes) {
        const VisibilityOptions o = effective_visibility_options(VisibilityOptions{}, z.faces);
        EXPECT_EQ(o.raster_scale, z.scale) << z.faces;
        EXPECT_EQ(o.raster_divisor, z.divisor) << z.faces;
    }
}

TEST(FaceVisibility, SameCandidatesWhateverTheBackendAndWorkers)
{
    VisibilityProject pr;
    // Six strips side by side, 12 faces, at heights 0, 0.3 and 0.6 in turn, so that slanting views
    // have steps that hide something.
    for (int i = 0; i < 6; ++i) pr.quad(-3 + i, -2 + i, -2, 2, 0.3 * (i % 3));
    pr.add_camera({0, 0, 20});
    pr.add_camera({6, 0, 15});
    pr.add_camera({-6, 2, 15});
    pr.add_camera({0, -8, 12});
    pr.add_camera({2, 8, 12});
    // Photo ids start at 1 and views at 0, so the missing photo 5 is view 4. The other photos are
    // valid in their top 300 rows.
    const TextureScene s = pr.scene([](int id) { return id == 5 ? nullptr : noise_photo(id, 300); });
    struct Run {
        bool gpu;
        int workers;
        std::vector<std::vector<VisibilityCandidate>> candidates;
        VisibilitySummary sum;
        std::string log;
    } runs[] = {{true, 8, {}, {}, {}}, {false, 8, {}, {}, {}}, {true, 1, {}, {}, {}}};
    for (Run &r : runs) {
        VisibilityOptions o;
        o.use_gpu = r.gpu;
        // The limit is global to the process, so it is put back to 0 after the run.
        set_parallel_worker_limit(r.workers);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(compute_face_visibility(s, o, &r.candidates, &r.sum));
        r.log = testing::internal::GetCapturedStderr();
        set_parallel_worker_limit(0);
        // The log must count five CPU views in the runs that ask for the GPU as well.
        EXPECT_NE(r.log.find("gpu_views=0 cpu_views=5"), std::string::npos) << r.log;
    }
    // The progress line is looked for in the run with one worker.
    EXPECT_NE(runs[2].log.find("progress view=0/5"), std::string::npos);
    EXPECT_EQ(runs[0].sum.views, 5);  // the view without a photo counts
    for (const Run &r : runs) {
        EXPECT_EQ(r.sum.admitted_pixels, runs[0].sum.admitted_pixels);
        EXPECT_EQ(r.sum.visible_faces, runs[0].sum.visible_faces);
        for (size_t f = 0; f < s.faces.size(); ++f) {
            EXPECT_EQ(views_of(r.candidates[f]), views_of(runs[0].candidates[f]));
            EXPECT_EQ(views_of(r.candidates[f]).count(4), 0u);  // photo 5 could not be loaded
        }
    }
    // Bit-identical between the backends (same order too: one worker each way
    // would be needed for that, so compare per view).
    for (size_t f = 0; f < s.faces.size(); ++f)
        for (const auto &a : runs[0].candidates[f])
            for (const auto &b : runs[1].candidates[f])
                if (a.view == b.view) {
                    // Exact equality is meant: the scores must not depend on how the work was
                    // divided.
                    EXPECT_EQ(a.score, b.score);
                    EXPECT_EQ(a.samples, b.samples);
                    EXPECT_EQ(a.gradient_sum, b.gradient_sum);
                }
    // Without visible faces the comparisons above would pass on empty lists.
    EXPECT_GT(runs[0].sum.visible_faces, 0);
}

}  // namespace
}  // namespace varelto::mvs
