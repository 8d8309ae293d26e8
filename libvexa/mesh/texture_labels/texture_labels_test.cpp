/*
 * Runs the view labelling of a triangle mesh on small synthetic grids whose right answer is known
 * by construction or recomputed here from the geometry. The helpers build a flat scene and
 * hand-made candidate lists, run the labelling with stderr captured, and read energy and iteration
 * figures back out of the printed diagnostics. The wording of those log lines is therefore part of
 * what the tests depend on. The graph builder and the colour filter are also called directly, so a
 * failure can be placed before or after the optimisation.
 */
#include "mesh/texture_labels/texture_labels.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>

namespace varelto::mvs::labels_test {

// A flat grid of nx x ny quads in z = 0, two faces each, normals up, with
// `views` views (no cameras: labelling reads none).
TextureScene grid_scene(int nx, int ny, int views, double cell = 1.0)
{
    TextureScene s;
    for (int j = 0; j <= ny; ++j)
        for (int i = 0; i <= nx; ++i) {
            TextureVertex v;
            v.x = i * cell;
            v.y = j * cell;
            s.vertices.push_back(v);
        }
    // A row of nx quads has nx + 1 vertices, hence the stride. For one quad the vertices are 0 to
    // 3 and the faces (0, 1, 3) and (0, 3, 2), sharing the diagonal 0-3.
    auto at = [nx](int i, int j) { return j * (nx + 1) + i; };
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
            // Both faces wind counterclockwise seen from +z, in agreement with the stored normals,
            // and both start at the quad's lower left corner, which region() below relies on.
            s.faces.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1), 0, 0});
            s.faces.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1), 0, 0});
        }
    s.face_normals.assign(s.faces.size(), {0, 0, 1});
    s.views.resize(static_cast<size_t>(views));
    return s;
}

// With the default colour, candidates differ in quality alone; only the filter test passes colours
// of its own.
VisibilityCandidate candidate(int view, double quality, double y = 128, double cb = 128, double cr = 128)
{
    VisibilityCandidate c;
    c.view = view;
    c.score = quality;
    c.y = y;
    c.cb = cb;
    c.cr = cr;
    return c;
}

// The numbers of a printed diagnostic line.
double field(const std::string &log, const std::string &tag, const std::string &name)
{
    // The search starts at the tag but does not stop at the end of its line. The space before the
    // name keeps it from matching the tail of a longer name, and the 2 added below skips that
    // space and the equals sign.
    const size_t line = log.find(tag);
    // NAN makes the comparisons in the tests fail, so a missing line or field shows up as a failed
    // expectation.
    if (line == std::string::npos) return NAN;
    const size_t at = log.find(" " + name + "=", line);
    return at == std::string::npos ? NAN : std::stod(log.substr(at + name.size() + 2));
}

struct Labelled {
    bool ok = false;
    std::vector<TextureViewLabel> labels;
    LabelingCounts counts;
    std::string log;
    double energy() const { return field(log, "[Tessio texture labeling]", "energy"); }
    double iterations() const { return field(log, "[Tessio texture labeling]", "iterations"); }
};

Labelled run(const TextureScene &s, const std::vector<std::vector<VisibilityCandidate>> &c)
{
    Labelled out;
    // GoogleTest allows one stderr capture at a time, so each capture has to be fetched before the
    // next one starts.
    testing::internal::CaptureStderr();
    out.ok = label_texture_views(s, c, LabelingOptions{}, &out.labels, &out.counts);
    out.log = testing::internal::GetCapturedStderr();
    return out;
}

// 2,000 faces (by default), three views; the third of the plane along x
// where a view is the best seen gives it quality 0.85 to 1 and the others
// 0.5 to 0.8, except on one face in twenty, where another view looks best.
struct ThreeRegions {
    int nx;
    TextureScene scene;
    std::vector<std::vector<VisibilityCandidate>> candidates;
    explicit ThreeRegions(int cells_x = 40, int cells_y = 25) : nx(cells_x), scene(grid_scene(cells_x, cells_y, 3))
    {
        // The engine's sequence is fixed by the standard but the mapping of the distributions is
        // not, so exact values may differ between standard libraries; the tests compare counts
        // with thresholds.
        std::mt19937 rng(11);
        std::uniform_real_distribution<double> other(0.5, 0.8), best(0.85, 1.0);
        candidates.resize(scene.faces.size());
        for (size_t f = 0; f < scene.faces.size(); ++f) {
            // On a stray face the view of the next region gets 1.0 while the region's own view is
            // scaled down to between 0.595 and 0.7; otherwise wrong is -1 and matches no view.
            const int wrong = rng() % 20 == 0 ? (region(f) + 1) % 3 : -1;
            for (int v = 0; v < 3; ++v)
                candidates[f].push_back(
                    candidate(v, v == region(f) ? best(rng) * (wrong >= 0 ? 0.7 : 1) : v == wrong ? 1.0 : other(rng)));
        }
    }
    int region(size_t f) const
    {
        const TextureVertex &a = scene.vertices[static_cast<size_t>(scene.faces[f].a)];
        // With nx = 40 a third is 13.33 wide: columns 0 to 13 give region 0, 14 to 26 region 1 and
        // 27 to 39 region 2. Both faces of a quad share corner a and so the region.
        return std::min(2, static_cast<int>(a.x / (nx / 3.0)));
    }
};

TEST(TextureLabels, ThreeRegionsTakeTheirBestView)
{
    const ThreeRegions t;
    ASSERT_EQ(t.scene.faces.size(), 2000u);
    const Labelled l = run(t.scene, t.candidates);
    ASSERT_TRUE(l.ok);
    int right = 0;
    for (size_t f = 0; f < l.labels.size(); ++f) right += l.labels[f].view == t.region(f);
    EXPECT_GT(right, 0.98 * 2000);
    EXPECT_EQ(l.counts.textured, 2000);
    EXPECT_EQ(l.counts.untextured, 0);

    // Not above the data-only labelling, which the fresh graph decodes.
    testing::internal::CaptureStderr();
    LabelingGraph graph;
    build_labeling_graph(t.scene, t.candidates, LabelingOptions{}, graph);
    testing::internal::GetCapturedStderr();
    std::vector<int32_t> greedy;
    const double data_only = labeling_energy(t.scene.faces.size(), graph.faces, graph.edges, greedy);
    EXPECT_LT(l.energy(), data_only);
    EXPECT_GT(l.iterations(), 1);
    // The data-only choice takes the stray views.
    int greedy_right = 0;
    // Graph labels sit one above the view index, so label 1 stands for view 0.
    for (size_t f = 0; f < greedy.size(); ++f) greedy_right += greedy[f] - 1 == t.region(f);
    EXPECT_LT(greedy_right, 0.97 * 2000);
}

// Small levels run on one thread whatever the setting; 33,600 faces (about
// 100,000 directed edges) run their loops in parallel.
TEST(TextureLabels, SameBitsForAnyThreadCount)
{
    for (const auto &[cells_x, cells_y] : {std::pair{40, 25}, std::pair{140, 120}}) {
        const ThreeRegions t(cells_x, cells_y);
        SCOPED_TRACE(t.scene.faces.size());
        const int before = omp_get_max_threads();
        omp_set_num_threads(1);
        const Labelled one = run(t.scene, t.candidates);
        omp_set_num_threads(8);
        const Labelled eight = run(t.scene, t.candidates);
        // Restored before the assertions, since a failing ASSERT leaves the test at once and would
        // carry the eight threads into later tests.
        omp_set_num_threads(before);
        ASSERT_TRUE(one.ok && eight.ok);
        EXPECT_EQ(one.log, eight.log);  // energies printed to nine digits
        for (size_t f = 0; f < one.labels.size(); ++f) {
            ASSERT_EQ(one.labels[f].view, eight.labels[f].view) << f;
            // Comparing bytes is stricter than ==, which would accept 0.0 against -0.0.
            ASSERT_EQ(std::memcmp(&one.labels[f].score, &eight.labels[f].score, sizeof(double)), 0) << f;
        }
    }
}

TEST(TextureLabels, UnseenLevelIsUntexturedAndPaysEveryPairTwice)
{
    // 3 x 2 quads of 1 m, one row stretched to 2 m: areas and edges differ.
    TextureScene s = grid_scene(3, 2, 1);
    // The upper row now spans y = 1 to 3, so its faces have area 1 against 0.5 below, and the mean
    // is 0.75.
    for (TextureVertex &v : s.vertices)
        if (v.y > 1.5) v.y = 3;
    const std::vector<std::vector<VisibilityCandidate>> none(s.faces.size());
    const Labelled l = run(s, none);
    ASSERT_TRUE(l.ok);
    for (const TextureViewLabel &x : l.labels) EXPECT_EQ(x.view, -1);
    EXPECT_EQ(l.counts.untextured, 12);

    double area = 0, length = 0;
    for (size_t f = 0; f < s.faces.size(); ++f) {
        const TextureFace &t = s.faces[f];
        area += face_area(s, static_cast<int>(f));
        // An interior edge is added once from each of its two faces and a border edge once; the
        // divisor 36 is 12 faces times 3 edges, so the mean carries the same weighting.
        length += edge_length(s, t.a, t.b) + edge_length(s, t.b, t.c) + edge_length(s, t.c, t.a);
    }
    const double mean_area = area / 12, mean_length = length / 36;
    double expected = 0;
    // The area ratios sum to 12 and the halves to 6, so this part comes to 1.8 however the rows
    // are stretched.
    for (size_t f = 0; f < s.faces.size(); ++f) expected += (face_area(s, static_cast<int>(f)) / mean_area + 0.5) * 0.1;
    // Interior edges: 2 per row of quads inside (3 diagonals + 2 verticals)
    // per row and 3 horizontals between the rows.
    int pairs = 0;
    std::map<std::pair<int, int>, int> uses;
    // Sorting the two vertex indices puts both directions of an edge under one key, so a count of
    // 2 marks an edge shared by two faces.
    for (const TextureFace &t : s.faces)
        for (auto [a, b] : {std::pair{t.a, t.b}, {t.b, t.c}, {t.c, t.a}}) ++uses[{std::min(a, b), std::max(a, b)}];
    for (const auto &[e, n] : uses)
        if (n == 2) {
            // The factor 2 stands for the two directed edges of the pair. The cost is due although
            // both faces end with the same label, -1.
            expected += 2 * (edge_length(s, e.first, e.second) / mean_length + 0.5);
            ++pairs;
        }
    EXPECT_EQ(pairs, 13);
    EXPECT_NEAR(l.energy(), expected, 1e-6 * expected);
    // Nothing to propagate: the first iteration changes nothing.
    EXPECT_EQ(l.iterations(), 1);
    EXPECT_EQ(field(l.log, "[Tessio texture labeling]", "difference"), 0);
}

TEST(TextureLabels, PhotoConsistencyFilter)
{
    // Nine colours on a small box around (100, 128, 128) and one far off.
    std::vector<VisibilityCandidate> many;
    // The bits of k pick a corner of the box: k = 5 gives Y 104, Cb 126, Cr 130.
    for (int k = 0; k < 8; ++k)
        many.push_back(candidate(k, 1, 100 + (k & 1 ? 4 : -4), 128 + (k & 2 ? 2 : -2), 128 + (k & 4 ? 2 : -2)));
    // The outlier is view 8 but sits at position 3. The expected lists hold positions, not view
    // numbers, so the two cannot be confused.
    many.insert(many.begin() + 3, candidate(8, 1, 200, 128, 128));
    many.push_back(candidate(9, 1, 100, 128, 128));
    std::vector<int32_t> all_but_3 = {0, 1, 2, 4, 5, 6, 7, 8, 9};

    // In the three-candidate cases around Y 100 the median is 104: 204 lies 100 away and goes, 200
    // lies 96 away and stays. For 0, 120 and 255 the distances from the median are 120, 0 and 135,
    // so positions 0 and 1 remain.
    const struct {
        const char *name;
        std::vector<VisibilityCandidate> list;
        std::vector<int32_t> kept;
    } cases[] = {
        {"none", {}, {}},
        {"two far apart", {candidate(0, 1, 0), candidate(1, 1, 255, 0, 255)}, {0, 1}},
        {"three, one Y 100 off", {candidate(0, 1, 100), candidate(1, 1, 204), candidate(2, 1, 104)}, {0, 2}},
        {"three, one Y 96 off", {candidate(0, 1, 100), candidate(1, 1, 200), candidate(2, 1, 104)}, {0, 1, 2}},
        {"three within reach", {candidate(0, 1, 100), candidate(1, 1, 190), candidate(2, 1, 104)}, {0, 1, 2}},
        {"three all apart: the two nearest the median",
         {candidate(0, 1, 0), candidate(1, 1, 120), candidate(2, 1, 255)},
         {0, 1}},
        {"four, even median", {candidate(0, 1, 100), candidate(1, 1, 102), candidate(2, 1, 98), candidate(3, 1, 250)},
         {0, 1, 2}},
        {"ten, one colour outlier", many, all_but_3},
        {"five equal colours", std::vector<VisibilityCandidate>(5, candidate(0, 1)), {0, 1, 2, 3, 4}},
    };
    for (const auto &c : cases) EXPECT_EQ(select_consistent_views(c.list, 0.06), c.kept) << c.name;
}

TEST(TextureLabels, QualityReferenceAndGraph)
{
    // Records of qualities 1 .. N spread over faces of a strip: with N = 20
    // only the best costs nothing, with 21 the two best do.
    for (int n : {20, 21}) {
        SCOPED_TRACE(n);
        TextureScene s = grid_scene(1, 1, 16);
        std::vector<std::vector<VisibilityCandidate>> c(2);
        // Even qualities go to face 0 and odd ones to face 1, with ascending distinct views.
        // Qualities 20 and 21 thus lie on different faces, so the two free labels show a reference
        // taken over the whole mesh, not per face.
        for (int q = 1; q <= n; ++q) c[q % 2].push_back(candidate((q - 1) / 2, q));
        testing::internal::CaptureStderr();
        LabelingGraph g;
        build_labeling_graph(s, c, LabelingOptions{}, g);
        testing::internal::GetCapturedStderr();
        int free = 0;
        for (size_t f = 0; f < 2; ++f) {
            ASSERT_EQ(g.faces[f].labels.size(), c[f].size());
            for (size_t j = 0; j < c[f].size(); ++j) {
                EXPECT_GE(g.faces[f].costs[j], 0);
                free += g.faces[f].costs[j] == 0;
            }
            EXPECT_TRUE(std::is_sorted(g.faces[f].labels.begin(), g.faces[f].labels.end()));
        }
        EXPECT_EQ(free, n == 20 ? 1 : 2);
    }

    // Two faces folded by 30 degrees along their shared edge: one crease.
    TextureScene fold = grid_scene(1, 1, 1);
    // Only the stored normal is tilted; the corners stay in z = 0. Its dot product with (0, 0, 1)
    // is cos 30 degrees, the 0.866025 expected in the log.
    fold.face_normals[1] = {0, std::sin(M_PI / 6), std::cos(M_PI / 6)};
    testing::internal::CaptureStderr();
    LabelingGraph g;
    build_labeling_graph(fold, std::vector<std::vector<VisibilityCandidate>>(2), LabelingOptions{}, g);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g.pairs, 1u);
    EXPECT_EQ(g.creases, 1u);
    ASSERT_EQ(g.edges.size(), 2u);
    EXPECT_EQ(g.edges[0].reverse, 1);
    EXPECT_EQ(g.edges[1].reverse, 0);
    EXPECT_NE(log.find("[Tessio texture geometry smoothness] pairs=1 creases=1 mean_coplanarity=0.866025"),
              std::string::npos)
        << log;
    // At 20 degrees the pair is no crease.
    fold.face_normals[1] = {0, std::sin(M_PI / 9), std::cos(M_PI / 9)};
    testing::internal::CaptureStderr();
    // The same graph object is filled again, so the build must also reset the crease count left at
    // 1 by the first call.
    build_labeling_graph(fold, std::vector<std::vector<VisibilityCandidate>>(2), LabelingOptions{}, g);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(g.creases, 0u);
}

TEST(TextureLabels, Refusals)
{
    const TextureScene s = grid_scene(1, 1, 1);
    std::vector<TextureViewLabel> out;
    testing::internal::CaptureStderr();
    // One refusal each for a null output, three lists for two faces, and a scene without faces.
    // The empty log below requires that they happen before anything is printed.
    EXPECT_FALSE(label_texture_views(s, std::vector<std::vector<VisibilityCandidate>>(2), LabelingOptions{}, nullptr));
    EXPECT_FALSE(label_texture_views(s, std::vector<std::vector<VisibilityCandidate>>(3), LabelingOptions{}, &out));
    EXPECT_FALSE(label_texture_views(TextureScene{}, {}, LabelingOptions{}, &out));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace varelto::mvs::labels_test
