/*
 * Recolours the ramp images of patches that have no view so that they meet their textured
 * neighbours with a smaller colour step. Seams between the two kinds give target colours, and a
 * sparse linear solve spreads the needed change over the corners of the untextured faces. Corners
 * are unknowns shared by scene vertex. The result is painted and the same seams are measured
 * again; if the error has not fallen enough, the sampled starting colours are painted back.
 */
#include <Eigen/IterativeLinearSolvers>
#include <Eigen/SparseCore>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "mesh/texture_colour/texture_colour.h"

namespace varelto::mvs {
namespace {

using SparseMatrix = Eigen::SparseMatrix<float>;

// An untextured patch as the atlas stage makes it: one face, its three
// coordinates and a ramp image.
bool is_untextured(const TexturePatch &p)
{
    return p.view < 0 && p.faces.size() == 1 && p.texcoords.size() == 3 && !p.pixels.empty();
}

bool corner_moved(const ColourTriple &a, const ColourTriple &b)
{
    const float d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
    return std::sqrt(d0 * d0 + d1 * d1 + d2 * d2) > 0.0001f;
}

}  // namespace

// Blends three corner colours linearly. Corner 0 lies at the first texcoord, corner 1 a pixels to
// its right and corner 2 a pixels below it; only the first two texcoords are read, so the ramp
// assumes a right triangle with equal legs.
void paint_untextured_patch(TexturePatch &patch, const ColourTriple &c0, const ColourTriple &c1,
                            const ColourTriple &c2)
{
    if (patch.texcoords.size() < 2 || patch.width < 1 || patch.height < 1) return;
    const double x0 = patch.texcoords[0][0], y0 = patch.texcoords[0][1];
    const double a = patch.texcoords[1][0] - x0;
    if (!(a > 0)) return;
    patch.pixels.resize(static_cast<size_t>(patch.width) * patch.height * 3);
    for (int i = 0; i < patch.height; ++i)
        for (int j = 0; j < patch.width; ++j) {
            double s = std::clamp((j - x0) / a, 0.0, 1.0), t = std::clamp((i - y0) / a, 0.0, 1.0);
            // Pixels beyond the slanted edge are scaled back onto it, so s = t = 0.75 becomes 0.5
            // and 0.5. The weights still sum to 1 and corner 0 gets none.
            if (s + t > 1) {
                const double sum = s + t;
                s /= sum;
                t /= sum;
            }
            uint8_t *p = &patch.pixels[(static_cast<size_t>(i) * patch.width + j) * 3];
            for (int ch = 0; ch < 3; ++ch)
                p[ch] = static_cast<uint8_t>(std::trunc(std::clamp((1 - s - t) * c0[ch] + s * c1[ch] + t * c2[ch], 0.0, 255.0)));
        }
}

void repaint_untextured_patches(const std::vector<UntexturedPatchRef> &list, const std::vector<ColourTriple> &colours,
                                const std::vector<ColourTriple> &initial)
{
    // Compares addresses, not contents: passing one vector as both arguments has each listed patch
    // repainted although no corner differs.
    const bool all = &colours == &initial;
    for (const UntexturedPatchRef &ref : list) {
        if (!ref.patch) continue;
        ColourTriple c[3];
        bool moved = all;
        for (int k = 0; k < 3; ++k) {
            const size_t v = static_cast<size_t>(ref.variable[static_cast<size_t>(k)]);
            // A negative index turns into a huge size_t in the cast above, so this test covers
            // both ends.
            if (v >= colours.size() || v >= initial.size()) return;
            c[k] = colours[v];
            moved = moved || corner_moved(colours[v], initial[v]);
        }
        if (moved) paint_untextured_patch(*ref.patch, c[0], c[1], c[2]);
    }
}

bool harmonize_untextured_patches(const TextureScene &scene, std::vector<TexturePatch> &patches)
{
    std::vector<TextureSeam> mixed;
    for (const TextureSeam &s : collect_texture_seams(scene, patches, true))
        if ((patches[static_cast<size_t>(s.patch_a)].view < 0) != (patches[static_cast<size_t>(s.patch_b)].view < 0))
            mixed.push_back(s);
    if (mixed.empty()) return false;
    const double before = measure_seam_rms(scene, patches, mixed);
    if (!std::isfinite(before) || before < 1.0) return false;

    // One variable per scene vertex of an untextured face, first met first.
    std::vector<int32_t> variable_of(scene.vertices.size(), -1);
    // Holds pointers into patches, so that vector must not be resized while the list is in use.
    std::vector<UntexturedPatchRef> list;
    std::vector<ColourTriple> initial;
    for (TexturePatch &p : patches) {
        if (!is_untextured(p)) continue;
        const TextureFace &f = scene.faces[static_cast<size_t>(p.faces[0])];
        const int corner[3] = {f.a, f.b, f.c};
        UntexturedPatchRef ref{&p, {}};
        for (int k = 0; k < 3; ++k) {
            int32_t &v = variable_of[static_cast<size_t>(corner[k])];
            // The first patch to reach a vertex fixes its starting colour; later ones reuse the
            // index, which makes neighbouring ramps agree there.
            if (v < 0) {
                v = static_cast<int32_t>(initial.size());
                initial.push_back(sample_patch_bilinear(p, p.texcoords[static_cast<size_t>(k)][0],
                                                        p.texcoords[static_cast<size_t>(k)][1]));
            }
            ref.variable[static_cast<size_t>(k)] = v;
        }
        list.push_back(ref);
    }
    const int n = static_cast<int>(initial.size());
    if (n == 0) return false;

    // Anchors: samples of the textured side at the seam vertices.
    std::vector<ColourTriple> anchor_sum(initial.size(), ColourTriple{});
    std::vector<int32_t> anchor_count(initial.size(), 0);
    for (const TextureSeam &s : mixed) {
        const TexturePatch &textured = patches[static_cast<size_t>(patches[static_cast<size_t>(s.patch_a)].view < 0
                                                                       ? s.patch_b
                                                                       : s.patch_a)];
        for (int vertex : {s.vertex_a, s.vertex_b}) {
            const int32_t v = variable_of[static_cast<size_t>(vertex)];
            TexturePoint tc;
            // A vertex on two mixed seams is sampled twice and so pulls twice as hard.
            if (v < 0 || !patch_vertex_texcoord(scene, textured, vertex, tc)) continue;
            const ColourTriple c = sample_patch_bilinear(textured, tc[0], tc[1]);
            for (int ch = 0; ch < 3; ++ch) anchor_sum[static_cast<size_t>(v)][ch] += c[ch];
            ++anchor_count[static_cast<size_t>(v)];
        }
    }

    std::vector<Eigen::Triplet<float>> triplets;
    // The unknowns are changes from the initial colours. The 0.01 pulls weakly toward no change
    // and keeps the matrix positive definite, as conjugate gradient needs, even for faces
    // connected to no anchor.
    std::vector<float> diagonal(initial.size(), 0.01f);
    for (const UntexturedPatchRef &ref : list)
        for (int k = 0; k < 3; ++k) {
            const int32_t s = ref.variable[static_cast<size_t>(k)], u = ref.variable[static_cast<size_t>((k + 1) % 3)];
            if (s == u) continue;
            // Each edge asks its two ends to change by the same amount. An edge shared by two
            // listed faces is entered twice, and setFromTriplets adds repeated entries, so it
            // counts double.
            diagonal[static_cast<size_t>(s)] += 1;
            diagonal[static_cast<size_t>(u)] += 1;
            triplets.emplace_back(s, u, -1.f);
            triplets.emplace_back(u, s, -1.f);
        }
    int anchored = 0;
    Eigen::MatrixXf rhs(n, 3);
    for (int v = 0; v < n; ++v) {
        const int32_t count = anchor_count[static_cast<size_t>(v)];
        anchored += count > 0;
        triplets.emplace_back(v, v, diagonal[static_cast<size_t>(v)] + 16.f * static_cast<float>(count));
        // With initial 100 and samples 120 and 130 this is 16 * (250 - 200) = 800, against 32 on
        // the diagonal from the anchors. Leaving edges aside, the change is about 25, giving 125.
        for (int ch = 0; ch < 3; ++ch)
            rhs(v, ch) = 16 * (anchor_sum[static_cast<size_t>(v)][ch] - count * initial[static_cast<size_t>(v)][ch]);
    }
    if (anchored == 0) return false;
    SparseMatrix M(n, n);
    M.setFromTriplets(triplets.begin(), triplets.end());

    Eigen::ConjugateGradient<SparseMatrix, Eigen::Lower | Eigen::Upper, Eigen::DiagonalPreconditioner<float>> cg;
    cg.setMaxIterations(300);
    cg.setTolerance(0.00001f);
    cg.compute(M);
    if (cg.info() != Eigen::Success) return false;
    Eigen::MatrixXf change(n, 3);
    for (int ch = 0; ch < 3; ++ch) {
        const Eigen::VectorXf b = rhs.col(ch);
        change.col(ch) = cg.solveWithGuess(b, Eigen::VectorXf::Zero(n));
        // Running out of iterations counts as failure too; no patch has been repainted yet at this
        // point.
        if (cg.info() != Eigen::Success || !change.col(ch).allFinite()) {
            std::fprintf(stderr, "[Tessio texture fallback harmonization] solver_failed=1 vertices=%d anchors=%d\n", n,
                         anchored);
            return false;
        }
    }
    std::vector<ColourTriple> colours(initial.size());
    for (int v = 0; v < n; ++v)
        for (int ch = 0; ch < 3; ++ch)
            colours[static_cast<size_t>(v)][ch] =
                std::clamp(initial[static_cast<size_t>(v)][ch] + change(v, ch), 0.f, 255.f);

    repaint_untextured_patches(list, colours, initial);
    const double after = measure_seam_rms(scene, patches, mixed);
    // An error of 10 must come below 9.5 to be kept. The rollback passes initial twice to force
    // the full repaint.
    const bool kept = std::isfinite(after) && after < 0.95 * before;
    if (!kept) repaint_untextured_patches(list, initial, initial);
    std::fprintf(stderr,
                 "[Tessio texture fallback harmonization] patches=%zu vertices=%d anchors=%d seams=%zu "
                 "rgb_rms=%.6f->%.6f accepted=%d\n",
                 list.size(), n, anchored, mixed.size(), before, after, kept ? 1 : 0);
    return kept;
}

}  // namespace varelto::mvs
