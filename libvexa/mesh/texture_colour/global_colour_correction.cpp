/*
 * Evens out colour steps between patches by solving one sparse least-squares system over all pairs
 * of patch and vertex. Seam ends give the equations, patch edges tie neighbouring vertices
 * together, and Y, Cb and Cr are solved one after the other with the same matrix. The offsets are
 * centred, limited and then interpolated over each patch's faces, on the GPU or in
 * apply_offsets_cpu. Every seam sample is read before the first pixel changes, so the order of the
 * patches does not affect the result.
 */
#include <Eigen/IterativeLinearSolvers>
#include <Eigen/SparseCore>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <unordered_map>
#include <utility>

#include "dense/gpu/texture_image.h"
#include "mesh/texture_colour/texture_colour.h"
#include "mesh/texture_images/texture_image_cache.h"

namespace varelto::mvs {
namespace {

using SparseMatrix = Eigen::SparseMatrix<float>;
using Triplet = Eigen::Triplet<float>;

// Patches of more pixels than this try the GPU.
constexpr size_t kGpuAbovePixels = 65535;
constexpr float kLimitY = 20, kLimitC = 10;

// The variables of one patch: scene vertex -> variable number.
using VertexVariables = std::unordered_map<int, int>;

int variable_of(const VertexVariables &map, int vertex)
{
    const auto it = map.find(vertex);
    return it == map.end() ? -1 : it->second;
}

// Returns the sum of three samples, not their mean; the caller divides the difference of two sums
// by 3. The samples lie at t = 0, 0.06 and 0.12 for end 0 and at 1, 0.94 and 0.88 for end 1.
ColourTriple mean_ycbcr_near_end(const TexturePatch &patch, const TexturePoint &from, const TexturePoint &to, int end)
{
    ColourTriple sum{};
    for (int l = 0; l < 3; ++l) {
        const float t = end == 0 ? 0.06f * l : 1 - 0.06f * l;
        const ColourTriple c = rgb_to_ycbcr(
            sample_patch_bilinear(patch, from[0] + t * (to[0] - from[0]), from[1] + t * (to[1] - from[1])));
        for (int ch = 0; ch < 3; ++ch) sum[ch] += c[ch];
    }
    return sum;
}

// Adds the interpolated corner offsets to the pixels whose centres the
// patch's faces cover (corners in the pixel-corner frame); the first face
// that covers a pixel decides it.
void apply_offsets_cpu(TexturePatch &patch, const std::vector<cuda::ColorTriangle> &faces)
{
    const int w = patch.width, h = patch.height;
    std::vector<uint8_t> covered(static_cast<size_t>(w) * h, 0);
    for (const cuda::ColorTriangle &f : faces) {
        const float *x = f.x, *y = f.y;
        // Twice the signed area of the triangle. Its sign cancels in the weights, so either
        // winding works; a value near zero would blow them up, so such a triangle is skipped.
        const float den = (y[1] - y[2]) * (x[0] - x[2]) + (x[2] - x[1]) * (y[0] - y[2]);
        if (std::fabs(den) < 1e-8f) continue;
        const int x0 = std::max(0, static_cast<int>(std::floor(std::min({x[0], x[1], x[2]}))));
        const int x1 = std::min(static_cast<int>(std::ceil(std::max({x[0], x[1], x[2]}))), w - 1);
        const int y0 = std::max(0, static_cast<int>(std::floor(std::min({y[0], y[1], y[2]}))));
        const int y1 = std::min(static_cast<int>(std::ceil(std::max({y[0], y[1], y[2]}))), h - 1);
        for (int py = y0; py <= y1; ++py)
            for (int px = x0; px <= x1; ++px) {
                const size_t at = static_cast<size_t>(py) * w + px;
                if (covered[at]) continue;
                const float cx = px + 0.5f, cy = py + 0.5f;
                const float w0 = ((y[1] - y[2]) * (cx - x[2]) + (x[2] - x[1]) * (cy - y[2])) / den;
                const float w1 = ((y[2] - y[0]) * (cx - x[2]) + (x[0] - x[2]) * (cy - y[2])) / den;
                const float w2 = 1 - w0 - w1;
                // The slack keeps pixel centres on a shared edge from being lost to rounding on
                // both sides. Both faces may then claim such a pixel, and `covered` stops its
                // offset from being added twice.
                if (w0 < -0.0001f || w1 < -0.0001f || w2 < -0.0001f) continue;
                uint8_t *p = &patch.pixels[at * 3];
                ColourTriple ycc = rgb_to_ycbcr({float(p[0]), float(p[1]), float(p[2])});
                for (int ch = 0; ch < 3; ++ch)
                    ycc[ch] += w0 * f.color[0][ch] + w1 * f.color[1][ch] + w2 * f.color[2][ch];
                const ColourTriple rgb = ycbcr_to_rgb(ycc);
                // Clamped before the cast, because converting a float outside the range of uint8_t
                // is undefined.
                for (int ch = 0; ch < 3; ++ch) p[ch] = static_cast<uint8_t>(std::clamp(std::round(rgb[ch]), 0.f, 255.f));
                covered[at] = 1;
            }
    }
}

}  // namespace

// Works on the 0 to 255 scale without clamping. Both chroma rows have weights that sum to zero, so
// a grey of 100, 100, 100 gives 100, 128, 128.
ColourTriple rgb_to_ycbcr(const ColourTriple &c)
{
    return {0.299f * c[0] + 0.587f * c[1] + 0.114f * c[2],
            -0.168736f * c[0] - 0.331264f * c[1] + 0.5f * c[2] + 128,
            0.5f * c[0] - 0.418688f * c[1] - 0.081312f * c[2] + 128};
}

ColourTriple ycbcr_to_rgb(const ColourTriple &c)
{
    const float cb = c[1] - 128, cr = c[2] - 128;
    return {c[0] + 1.402f * cr, c[0] - 0.344136f * cb - 0.714136f * cr, c[0] + 1.772f * cb};
}

void correct_texture_colors_global(const TextureScene &scene, std::vector<TexturePatch> &patches,
                                   const std::vector<TextureSeam> &seams, bool gpu_allowed)
{
    if (patches.size() < 2 || seams.empty()) return;

    // Variables: (patch, vertex) pairs in patch, face and corner order.
    std::vector<VertexVariables> variables(patches.size());
    int n = 0;
    for (size_t p = 0; p < patches.size(); ++p)
        for (int32_t f : patches[p].faces) {
            const TextureFace &t = scene.faces[static_cast<size_t>(f)];
            // emplace leaves an existing entry alone, so faces of one patch share the variable of
            // a common vertex. The same vertex in another patch gets its own variable, which is
            // what lets the two sides of a seam move apart.
            for (int v : {t.a, t.b, t.c})
                if (variables[p].emplace(v, n).second) ++n;
        }
    if (n == 0) return;

    // Data rows: both sides carry the same mean near each seam end.
    std::vector<Triplet> a_triplets;
    std::vector<ColourTriple> rhs;
    for (const TextureSeam &s : seams) {
        if (s.patch_a < 0 || s.patch_b < 0 || static_cast<size_t>(s.patch_a) >= patches.size() ||
            static_cast<size_t>(s.patch_b) >= patches.size())
            continue;
        const TexturePatch &a = patches[static_cast<size_t>(s.patch_a)], &b = patches[static_cast<size_t>(s.patch_b)];
        TexturePoint a0, a1, b0, b1;
        // A seam that either patch cannot place at both ends gives no equation at all.
        if (!patch_vertex_texcoord(scene, a, s.vertex_a, a0) || !patch_vertex_texcoord(scene, a, s.vertex_b, a1) ||
            !patch_vertex_texcoord(scene, b, s.vertex_a, b0) || !patch_vertex_texcoord(scene, b, s.vertex_b, b1))
            continue;
        for (int end = 0; end < 2; ++end) {
            const int vertex = end == 0 ? s.vertex_a : s.vertex_b;
            const int va = variable_of(variables[static_cast<size_t>(s.patch_a)], vertex);
            const int vb = variable_of(variables[static_cast<size_t>(s.patch_b)], vertex);
            if (va < 0 || vb < 0) continue;
            const ColourTriple sa = mean_ycbcr_near_end(a, a0, a1, end), sb = mean_ycbcr_near_end(b, b0, b1, end);
            const int row = static_cast<int>(rhs.size());
            a_triplets.emplace_back(row, va, 1.f);
            a_triplets.emplace_back(row, vb, -1.f);
            // The row reads offset_a - offset_b = mean_b - mean_a. With Y sums of 300 and 345 the
            // right side is 15, met for example by +7.5 on side a and -7.5 on side b.
            rhs.push_back({(sb[0] - sa[0]) / 3, (sb[1] - sa[1]) / 3, (sb[2] - sa[2]) / 3});
        }
    }
    if (rhs.empty()) return;

    // Smoothness rows: each distinct edge of a patch once.
    std::vector<Triplet> s_triplets;
    int smooth_rows = 0;
    for (size_t p = 0; p < patches.size(); ++p) {
        std::set<std::pair<int, int>> edges;
        for (int32_t f : patches[p].faces) {
            const TextureFace &t = scene.faces[static_cast<size_t>(f)];
            const int c[3] = {t.a, t.b, t.c};
            for (int k = 0; k < 3; ++k) edges.emplace(std::min(c[k], c[(k + 1) % 3]), std::max(c[k], c[(k + 1) % 3]));
        }
        for (const auto &[lo, hi] : edges) {
            // The weight of 0.1 enters the normal equations squared, as 0.01 against 1 for a seam
            // row, so seams dominate and the offsets fade gently inside a patch. The right side of
            // these rows is zero, which is why they are absent from atb.
            s_triplets.emplace_back(smooth_rows, variables[p].at(lo), 0.1f);
            s_triplets.emplace_back(smooth_rows, variables[p].at(hi), -0.1f);
            ++smooth_rows;
        }
    }

    const int data_rows = static_cast<int>(rhs.size());
    SparseMatrix A(data_rows, n), S(smooth_rows, n);
    A.setFromTriplets(a_triplets.begin(), a_triplets.end());
    S.setFromTriplets(s_triplets.begin(), s_triplets.end());
    SparseMatrix N = SparseMatrix(A.transpose() * A) + SparseMatrix(S.transpose() * S);
    SparseMatrix ridge(n, n);
    ridge.setIdentity();
    // Every row holds only a difference, so adding one constant to all variables would change
    // nothing and N would be singular. The small diagonal makes it positive definite, as conjugate
    // gradients need, and pulls patches that no seam row reaches towards zero.
    N += ridge * 0.0001f;
    Eigen::MatrixXf b(data_rows, 3);
    for (int r = 0; r < data_rows; ++r)
        for (int ch = 0; ch < 3; ++ch) b(r, ch) = rhs[static_cast<size_t>(r)][ch];
    const Eigen::MatrixXf atb = A.transpose() * b;

    Eigen::ConjugateGradient<SparseMatrix, Eigen::Lower | Eigen::Upper, Eigen::DiagonalPreconditioner<float>> cg;
    cg.setMaxIterations(250);
    cg.setTolerance(0.001f);
    cg.compute(N);
    if (cg.info() != Eigen::Success) return;
    Eigen::MatrixXf x(n, 3);
    long iterations = 0;
    double error = 0;
    for (int ch = 0; ch < 3; ++ch) {
        const Eigen::VectorXf rhs_ch = atb.col(ch);
        x.col(ch) = cg.solveWithGuess(rhs_ch, Eigen::VectorXf::Zero(n));
        // No pixel has been written yet, so leaving after any channel keeps all patches as they
        // were.
        if (cg.info() != Eigen::Success) return;
        iterations = std::max<long>(iterations, static_cast<long>(cg.iterations()));
        error = std::max<double>(error, cg.error());
    }
    // The seams fix only differences, so the mean is free; removing it keeps the correction from
    // shifting overall brightness or tint. Each variable counts equally, however many pixels lie
    // around it.
    for (int ch = 0; ch < 3; ++ch) x.col(ch).array() -= x.col(ch).mean();
    std::fprintf(stderr, "[Tessio texture global solver] variables=%d data_rows=%d smooth_rows=%d iterations=%d error=%.6g\n",
                 n, data_rows, smooth_rows, static_cast<int>(iterations), error);

    // Limits: the raw ranges are reported as solved.
    float lo[3], hi[3];
    int clamped = 0;
    double squares = 0;
    for (int ch = 0; ch < 3; ++ch) {
        // Taken after centring but before the limits. A raw Y of -31 is reported as such, then
        // becomes -20 and adds one to `clamped`. Two sides limited to 20 each can close a Y step
        // of at most 40.
        lo[ch] = x.col(ch).minCoeff();
        hi[ch] = x.col(ch).maxCoeff();
        const float limit = ch == 0 ? kLimitY : kLimitC;
        for (int i = 0; i < n; ++i) {
            const float v = std::clamp(x(i, ch), -limit, limit);
            if (v != x(i, ch)) ++clamped;
            x(i, ch) = v;
            squares += static_cast<double>(v) * v;
        }
    }
    std::fprintf(stderr,
                 "[Tessio texture global correction] variables=%d equations=%d raw_Y=[%.3f,%.3f] raw_Cb=[%.3f,%.3f] "
                 "raw_Cr=[%.3f,%.3f] bounded_rms=%.3f clamped=%d\n",
                 n, data_rows, lo[0], hi[0], lo[1], hi[1], lo[2], hi[2], std::sqrt(squares / (3.0 * n)), clamped);

    // The estimate charges each worker with the largest patch. For 1000 x 1000 pixels and 2000
    // faces it is 4 * (1000000 + 32000 + 262144), about 5.2 million.
    size_t largest_pixels = 0, largest_faces = 0;
    for (const TexturePatch &p : patches) {
        largest_pixels = std::max(largest_pixels, static_cast<size_t>(std::max(p.width, 0)) * std::max(p.height, 0));
        largest_faces = std::max(largest_faces, p.faces.size());
    }
    const int count = static_cast<int>(std::min<size_t>(patches.size(), INT32_MAX));
    const int workers = parallel_worker_count(4 * (largest_pixels + 16 * largest_faces + 262144), count);

#pragma omp parallel for schedule(dynamic, 1) num_threads(workers)
    // Each turn writes only its own patch and merely reads the variables and x, so no locking is
    // needed. The schedule is dynamic because patch sizes differ.
    for (int p = 0; p < count; ++p) {
        TexturePatch &patch = patches[static_cast<size_t>(p)];
        const size_t pixels = static_cast<size_t>(std::max(patch.width, 0)) * std::max(patch.height, 0);
        // The last test turns away a pixel buffer shorter than its stated size, which
        // apply_offsets_cpu would otherwise index past.
        if (patch.view < 0 || pixels == 0 || patch.pixels.size() < 3 * pixels) continue;
        std::vector<cuda::ColorTriangle> faces(patch.faces.size());
        for (size_t k = 0; k < patch.faces.size(); ++k) {
            const TextureFace &t = scene.faces[static_cast<size_t>(patch.faces[k])];
            const int corner[3] = {t.a, t.b, t.c};
            for (int j = 0; j < 3; ++j) {
                // Missing coordinates fall back to the origin; a face that has none collapses to a
                // point and is skipped by the area test in apply_offsets_cpu.
                const TexturePoint tc = 3 * k + j < patch.texcoords.size() ? patch.texcoords[3 * k + j] : TexturePoint{};
                // Patch coordinates put pixel centres on integers; the
                // triangles, for both paths, put pixel corners there.
                faces[k].x[j] = tc[0] + 0.5f;
                faces[k].y[j] = tc[1] + 0.5f;
                // at() finds every corner because the numbering above went through these same face
                // lists. They must not change in between, as an exception cannot leave the
                // parallel loop.
                const int v = variables[static_cast<size_t>(p)].at(corner[j]);
                for (int ch = 0; ch < 3; ++ch) faces[k].color[j][ch] = x(v, ch);
            }
        }
        std::vector<uint8_t> out;
        // The GPU result arrives in its own buffer and replaces the pixels only on success;
        // otherwise the same triangles go to the CPU path.
        if (gpu_allowed && pixels > kGpuAbovePixels &&
            cuda::apply_atlas_color(patch.pixels.data(), patch.width, patch.height, faces, &out)) {
            patch.pixels = std::move(out);
            continue;
        }
        apply_offsets_cpu(patch, faces);
    }
}

}  // namespace varelto::mvs
