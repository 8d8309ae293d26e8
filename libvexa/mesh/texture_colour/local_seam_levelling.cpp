/*
 * Removes the colour step left along patch borders with a small Poisson solve per patch.
 * level_local_seams lists the seams of each patch, sorts the patches into waves and runs
 * level_patch on the members of a wave in parallel. level_patch averages both sides along the seam
 * lines, numbers the face pixels near them and solves for colours that blend from those averages
 * back to the old ones. Later waves read pixels that earlier waves wrote, so the waves must run in
 * order.
 */
#include <Eigen/IterativeLinearSolvers>
#include <Eigen/SparseCore>
#include <algorithm>
#include <climits>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "mesh/texture_colour/texture_colour.h"
#include "mesh/texture_images/texture_image_cache.h"

namespace varelto::mvs {
namespace {

using SparseMatrix = Eigen::SparseMatrix<float>;

// Patch coordinates have pixel centres on integers, so rounding gives the nearest pixel.
cv::Point rounded(const TexturePoint &p)
{
    return {static_cast<int>(std::lround(p[0])), static_cast<int>(std::lround(p[1]))};
}

// Levels one patch; false leaves its bytes as they were.
bool level_patch(const TextureScene &scene, std::vector<TexturePatch> &patches, size_t index,
                 const std::vector<const TextureSeam *> &seams, int radius)
{
    TexturePatch &patch = patches[index];
    const int w = patch.width, h = patch.height;
    // `bytes` shares the patch's memory, while `working` and `target` are copies. The patch itself
    // is written only after all three channels are solved, so every early return leaves it
    // unchanged.
    cv::Mat bytes(h, w, CV_8UC3, patch.pixels.data());
    cv::Mat working;
    bytes.convertTo(working, CV_32FC3, 1.0 / 255);
    cv::Mat target = working.clone();

    cv::Mat face_mask(h, w, CV_8U, cv::Scalar(0));
    for (size_t k = 0; k + 2 < patch.texcoords.size() && k / 3 < patch.faces.size(); k += 3) {
        const cv::Point corners[3] = {rounded(patch.texcoords[k]), rounded(patch.texcoords[k + 1]),
                                      rounded(patch.texcoords[k + 2])};
        cv::fillConvexPoly(face_mask, corners, 3, cv::Scalar(255), cv::LINE_8);
    }

    // Seam lines take the mean of both sides.
    cv::Mat seam_mask(h, w, CV_8U, cv::Scalar(0));
    for (const TextureSeam *s : seams) {
        const TexturePatch &other = patches[static_cast<size_t>(
            static_cast<size_t>(s->patch_a) == index ? s->patch_b : s->patch_a)];
        TexturePoint a0, a1, b0, b1;
        if (!patch_vertex_texcoord(scene, patch, s->vertex_a, a0) ||
            !patch_vertex_texcoord(scene, patch, s->vertex_b, a1) ||
            !patch_vertex_texcoord(scene, other, s->vertex_a, b0) ||
            !patch_vertex_texcoord(scene, other, s->vertex_b, b1))
            continue;
        cv::LineIterator line(cv::Size(w, h), rounded(a0), rounded(a1), 8);
        const int count = line.count;
        for (int k = 0; k < count; ++k, ++line) {
            const cv::Point p = line.pos();
            if (p.x < 0 || p.y < 0 || p.x >= w || p.y >= h) continue;
            // Both sides are sampled at the same fraction of the edge, since its length and
            // direction in pixels can differ between the patches. A line of 5 pixels uses 0, 0.25,
            // 0.5, 0.75 and 1; a line of one pixel uses 0, which avoids a division by zero.
            const float v = count < 2 ? 0.f : static_cast<float>(k) / static_cast<float>(count - 1);
            const ColourTriple mine = sample_patch_bilinear(patch, a0[0] + v * (a1[0] - a0[0]), a0[1] + v * (a1[1] - a0[1]));
            const ColourTriple theirs =
                sample_patch_bilinear(other, b0[0] + v * (b1[0] - b0[0]), b0[1] + v * (b1[1] - b0[1]));
            cv::Vec3f &t = target.at<cv::Vec3f>(p);
            // Scaled to 0 to 1 like `working`: samples of 100 and 130 give 115 / 255. Where seam
            // lines cross, the seam handled last sets the pixel.
            for (int ch = 0; ch < 3; ++ch) t[ch] = (mine[ch] + theirs[ch]) * 0.5f / 255;
            seam_mask.at<uint8_t>(p) = 255;
        }
    }
    if (cv::countNonZero(seam_mask) == 0) return false;

    cv::Mat distance;
    // distanceTransform measures the way to the nearest zero pixel, so the mask is inverted to
    // make the seam pixels the zeros.
    cv::distanceTransform(~seam_mask, distance, cv::DIST_L2, cv::DIST_MASK_3, CV_32F);
    // -1 marks pixels outside the band. The others get their row in the system, in scan order, and
    // the write-back uses the same numbers.
    cv::Mat index_of(h, w, CV_32S, cv::Scalar(-1));
    int n = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (face_mask.at<uint8_t>(y, x) && distance.at<float>(y, x) <= static_cast<float>(radius))
                index_of.at<int32_t>(y, x) = n++;
    if (n == 0) return false;

    // Seam pixels fixed to their targets, the band's edge to its colour,
    // the inside to the working image's Laplacian.
    std::vector<Eigen::Triplet<float>> triplets;
    triplets.reserve(static_cast<size_t>(n) * 5);
    Eigen::MatrixXf rhs(n, 3);
    const int dx[4] = {-1, 1, 0, 0}, dy[4] = {0, 0, -1, 1};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int i = index_of.at<int32_t>(y, x);
            if (i < 0) continue;
            if (seam_mask.at<uint8_t>(y, x)) {
                triplets.emplace_back(i, i, 1.f);
                const cv::Vec3f &t = target.at<cv::Vec3f>(y, x);
                for (int ch = 0; ch < 3; ++ch) rhs(i, ch) = t[ch];
                continue;
            }
            int neighbour[4];
            bool edge = false;
            for (int k = 0; k < 4; ++k) {
                const int nx = x + dx[k], ny = y + dy[k];
                // A neighbour outside the image or outside the band has no unknown, which makes
                // this pixel part of the band's edge.
                neighbour[k] = nx < 0 || ny < 0 || nx >= w || ny >= h ? -1 : index_of.at<int32_t>(ny, nx);
                edge = edge || neighbour[k] < 0;
            }
            const cv::Vec3f &c = working.at<cv::Vec3f>(y, x);
            // Holding the rim at its old colour joins the band to the untouched pixels without a
            // new step.
            if (edge) {
                triplets.emplace_back(i, i, 1.f);
                for (int ch = 0; ch < 3; ++ch) rhs(i, ch) = c[ch];
                continue;
            }
            // All four neighbours have unknowns here, so the reads below stay inside the image.
            // Where the old colours are flat the right side is 0: across a long straight seam with
            // target 0.5 and a rim of 0.4 four pixels away, the solution runs 0.5, 0.475, 0.45,
            // 0.425, 0.4.
            triplets.emplace_back(i, i, -4.f);
            cv::Vec3f laplacian = -4 * c;
            for (int k = 0; k < 4; ++k) {
                triplets.emplace_back(i, neighbour[k], 1.f);
                laplacian += working.at<cv::Vec3f>(y + dy[k], x + dx[k]);
            }
            for (int ch = 0; ch < 3; ++ch) rhs(i, ch) = laplacian[ch];
        }
    SparseMatrix M(n, n);
    M.setFromTriplets(triplets.begin(), triplets.end());

    // Fixed rows hold a single 1 while their neighbours' rows still refer to them, so M is not
    // symmetric and conjugate gradients would not apply.
    Eigen::BiCGSTAB<SparseMatrix, Eigen::IncompleteLUT<float>> solver;
    solver.preconditioner().setDroptol(0.00001f);
    solver.preconditioner().setFillfactor(10);
    solver.setMaxIterations(1000);
    solver.setTolerance(0.0001f);
    solver.compute(M);
    if (solver.info() != Eigen::Success) return false;
    Eigen::MatrixXf x(n, 3);
    for (int ch = 0; ch < 3; ++ch) {
        const Eigen::VectorXf b = rhs.col(ch);
        x.col(ch) = solver.solveWithGuess(b, Eigen::VectorXf::Zero(n));
        if (solver.info() != Eigen::Success || !x.col(ch).allFinite()) return false;
    }
    for (int y = 0; y < h; ++y)
        for (int xx = 0; xx < w; ++xx) {
            const int i = index_of.at<int32_t>(y, xx);
            if (i < 0) continue;
            uint8_t *p = &patch.pixels[(static_cast<size_t>(y) * w + xx) * 3];
            for (int ch = 0; ch < 3; ++ch)
                p[ch] = static_cast<uint8_t>(std::clamp(std::round(x(i, ch) * 255), 0.f, 255.f));
        }
    return true;
}

}  // namespace

void level_local_seams(const TextureScene &scene, std::vector<TexturePatch> &patches,
                       const std::vector<TextureSeam> &seams, int radius)
{
    // The pointers refer to the caller's vector, which must stay unchanged while the patches are
    // levelled.
    std::vector<std::vector<const TextureSeam *>> of_patch(patches.size());
    for (const TextureSeam &s : seams) {
        if (s.patch_a < 0 || s.patch_b < 0 || static_cast<size_t>(s.patch_a) >= patches.size() ||
            static_cast<size_t>(s.patch_b) >= patches.size())
            continue;
        of_patch[static_cast<size_t>(s.patch_a)].push_back(&s);
        // A seam with the same patch on both sides is listed once.
        if (s.patch_b != s.patch_a) of_patch[static_cast<size_t>(s.patch_b)].push_back(&s);
    }
    // Patches are levelled in index order, each reading its neighbours'
    // bytes on the seams: those before it levelled, those after it not yet.
    // A patch only waits for its neighbours before it, so patches are taken
    // in waves (one more than the latest wave of such a neighbour) and the
    // patches of a wave, never neighbours, are levelled side by side with
    // the same result.
    std::vector<size_t> levelled;
    for (size_t p = 0; p < patches.size(); ++p) {
        const TexturePatch &patch = patches[p];
        if (patch.view < 0 || patch.width < 1 || patch.height < 1 || of_patch[p].empty() ||
            patch.pixels.size() < static_cast<size_t>(patch.width) * patch.height * 3)
            continue;
        levelled.push_back(p);
    }
    std::vector<int> wave(patches.size(), -1);
    int waves = 0;
    for (size_t p : levelled) {
        int w = 0;
        for (const TextureSeam *s : of_patch[p]) {
            const size_t other = static_cast<size_t>(static_cast<size_t>(s->patch_a) == p ? s->patch_b : s->patch_a);
            // Neighbours that are not levelled never change, so they cause no wait. Seams 0-1 and
            // 1-2 give the waves 0, 1, 2, while seams 0-2 and 1-2 give 0, 0, 1. A neighbour with a
            // higher index lands in a later wave by the same rule, so its bytes are still the old
            // ones when read here.
            if (other < p && wave[other] >= 0) w = std::max(w, wave[other] + 1);
        }
        wave[p] = w;
        waves = std::max(waves, w + 1);
    }
    // A patch's float copies, masks and the solver's rows, about 128 bytes
    // a pixel.
    uint64_t largest = 1;
    for (size_t p : levelled)
        largest = std::max<uint64_t>(largest, static_cast<uint64_t>(patches[p].width) * patches[p].height);
    const int workers = parallel_worker_count(128 * largest + 1048576ull, static_cast<int>(std::min<size_t>(levelled.size(), INT_MAX)));
    std::vector<std::vector<size_t>> by_wave(static_cast<size_t>(waves));
    for (size_t p : levelled) by_wave[static_cast<size_t>(wave[p])].push_back(p);
    // The parallel loop ends with a barrier, so a wave is finished before the next one reads its
    // pixels.
    for (const std::vector<size_t> &members : by_wave) {
        const long long n = static_cast<long long>(members.size());
#pragma omp parallel for schedule(dynamic, 1) num_threads(workers) if (n > 1)
        for (long long k = 0; k < n; ++k) {
            const size_t p = members[static_cast<size_t>(k)];
            // The result can be ignored: after false the patch still holds its old bytes, and
            // later neighbours read those.
            level_patch(scene, patches, p, of_patch[p], radius);
        }
    }
}

}  // namespace varelto::mvs
