// Exposure gain compensation: one multiplicative gain per image so that the
// gain-corrected mean intensities of every overlapping pair agree, each gain
// pulled towards 1. The statistics are gathered pair by pair; the gains solve
// the normal equations of
//   sum over i, j of N(i, j) (0.01 (g_i I(i, j) - g_j I(j, i))^2 + 100 (1 - g_i)^2).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "img.h"
#include "img_internal.h"
#include "vexamath.h"

using namespace varelto::img;

namespace {

constexpr double kDisagreementWeight = 0.01;  // alpha: corrected means should agree
constexpr double kPriorWeight = 100.0;        // beta: gains should stay near 1

struct PairStats {
    int32_t count = 0;  // common pixels (at least 1 once gathered)
    double mean_i = 0;  // mean intensity of image i over them
    double mean_j = 0;
};

bool image_and_mask_ok(const Mat *img, const Matb *mask)
{
    return mat_consistent(img) && typed_is(mask, img->width, img->height, 1);
}

// Square roots of n values >= 0 in place, two at a time where the processor
// has a packed root (each correctly rounded, as one at a time).
void square_roots(double *v, int64_t n)
{
    int64_t x = 0;
#if defined(__SSE2__)
    for (; x + 2 <= n; x += 2) _mm_storeu_pd(v + x, _mm_sqrt_pd(_mm_loadu_pd(v + x)));
#endif
    for (; x < n; ++x) v[x] = std::sqrt(v[x]);
}

// The root of every sum of three squared 8-bit samples, built on first use
// (1.5 MiB, shared by every gathering).
constexpr uint32_t kByteSquareSums = 3 * 255 * 255 + 1;
const double *byte_roots()
{
    static const std::vector<double> roots = [] {
        std::vector<double> r(kByteSquareSums);
        for (uint32_t s = 0; s < kByteSquareSums; ++s) r[s] = static_cast<double>(s);
        square_roots(r.data(), static_cast<int64_t>(r.size()));
        return r;
    }();
    return roots.data();
}

// The intensities of `width` pixels of `cn` samples each, from `row`. The
// squares are summed as integers, which is exact, and give the same double as
// summing them in double precision; one sample is its own length.
template <class S, int CN>
void row_intensities(const uint8_t *row, int32_t cn, int64_t width, double *out)
{
    using Acc = std::conditional_t<(sizeof(S) == 1 && CN > 0), uint32_t, uint64_t>;
    const int32_t c = CN > 0 ? CN : cn;
    if constexpr (CN == 1) {
        for (int64_t x = 0; x < width; ++x) {
            S v;
            std::memcpy(&v, row + static_cast<size_t>(x) * sizeof(S), sizeof(S));
            out[x] = static_cast<double>(v);
        }
        return;
    }
    for (int64_t x = 0; x < width; ++x) {
        const uint8_t *p = row + static_cast<size_t>(x) * static_cast<size_t>(c) * sizeof(S);
        Acc sum = 0;
        for (int32_t k = 0; k < c; ++k) {
            S v;
            std::memcpy(&v, p + static_cast<size_t>(k) * sizeof(S), sizeof(S));
            sum += static_cast<Acc>(v) * static_cast<Acc>(v);
        }
        out[x] = static_cast<double>(sum);
    }
    square_roots(out, width);
}

template <>
void row_intensities<uint8_t, 3>(const uint8_t *row, int32_t, int64_t width, double *out)
{
    const double *roots = byte_roots();
    for (int64_t x = 0; x < width; ++x) {
        const uint8_t *p = row + 3 * static_cast<size_t>(x);
        out[x] = roots[uint32_t{p[0]} * p[0] + uint32_t{p[1]} * p[1] + uint32_t{p[2]} * p[2]];
    }
}

// The overlap statistics of two placed images (steps of one gathering). With
// S = void only the common pixels are counted (samples of other sizes). The
// intensities of a row are taken first; then the sums run pixel by pixel in
// row order, adding 0 for a pixel outside the common mask (the sums never
// hold -0, so that leaves them as they are). An image compared with itself
// at its own place gives one sum for both sides.
template <class S, int CN>
void overlap_sums(int64_t x0, int64_t y0, int64_t x1, int64_t y1, ImgPoint ci, const Mat &ii, const Matb &mi,
                  ImgPoint cj, const Mat &ij, const Matb &mj, PairStats &out)
{
    const int32_t cn = ii.channels;
    const int64_t width = x1 - x0;
    const bool itself = &ii == &ij && &mi == &mj && ci.x == cj.x && ci.y == cj.y;
    constexpr bool sums = !std::is_void_v<S>;
    std::vector<double> vi(sums ? static_cast<size_t>(width) : 0), vj(sums && !itself ? static_cast<size_t>(width) : 0);
    int64_t count = 0;
    double si = 0, sj = 0;
    for (int64_t y = y0; y < y1; ++y) {
        const size_t ri = static_cast<size_t>(y - ci.y) * static_cast<size_t>(ii.width) + static_cast<size_t>(x0 - ci.x);
        const size_t rj = static_cast<size_t>(y - cj.y) * static_cast<size_t>(ij.width) + static_cast<size_t>(x0 - cj.x);
        const uint8_t *mri = mi.data + ri, *mrj = mj.data + rj;
        if constexpr (!sums) {
            for (int64_t x = 0; x < width; ++x) count += (mri[x] != 0) & (mrj[x] != 0);
        } else {
            const size_t pixel_bytes = static_cast<size_t>(cn) * sizeof(S);
            row_intensities<S, CN>(ii.data + ri * pixel_bytes, cn, width, vi.data());
            if (itself) {
                for (int64_t x = 0; x < width; ++x) {
                    const bool both = mri[x] != 0;
                    count += both;
                    si += both ? vi[static_cast<size_t>(x)] : 0.0;
                }
            } else {
                row_intensities<S, CN>(ij.data + rj * pixel_bytes, cn, width, vj.data());
                for (int64_t x = 0; x < width; ++x) {
                    const bool both = (mri[x] != 0) & (mrj[x] != 0);
                    count += both;
                    si += both ? vi[static_cast<size_t>(x)] : 0.0;
                    sj += both ? vj[static_cast<size_t>(x)] : 0.0;
                }
            }
        }
    }
    if (itself) sj = si;
    out.count = static_cast<int32_t>(std::clamp<int64_t>(count, 1, INT32_MAX));
    out.mean_i = si / static_cast<double>(out.count);
    out.mean_j = sj / static_cast<double>(out.count);
}

template <class S>
void overlap_sums_of(int64_t x0, int64_t y0, int64_t x1, int64_t y1, ImgPoint ci, const Mat &ii, const Matb &mi,
                     ImgPoint cj, const Mat &ij, const Matb &mj, PairStats &out)
{
    switch (ii.channels) {
    case 1: return overlap_sums<S, 1>(x0, y0, x1, y1, ci, ii, mi, cj, ij, mj, out);
    case 3: return overlap_sums<S, 3>(x0, y0, x1, y1, ci, ii, mi, cj, ij, mj, out);
    case 4: return overlap_sums<S, 4>(x0, y0, x1, y1, ci, ii, mi, cj, ij, mj, out);
    default: return overlap_sums<S, 0>(x0, y0, x1, y1, ci, ii, mi, cj, ij, mj, out);
    }
}

// 0 when the images cannot be compared (layouts differ, sizes wrong), 1 with
// `gathered` false when their rectangles do not overlap.
int gather_pair(ImgPoint ci, const Mat *ii, const Matb *mi, ImgPoint cj, const Mat *ij, const Matb *mj,
                PairStats &out, bool &gathered)
{
    gathered = false;
    if (!image_and_mask_ok(ii, mi) || !image_and_mask_ok(ij, mj)) return 0;
    if (ii->channels != ij->channels || ii->depth != ij->depth) return 0;
    const int64_t x0 = std::max<int64_t>(ci.x, cj.x), y0 = std::max<int64_t>(ci.y, cj.y);
    const int64_t x1 = std::min<int64_t>(int64_t{ci.x} + ii->width, int64_t{cj.x} + ij->width);
    const int64_t y1 = std::min<int64_t>(int64_t{ci.y} + ii->height, int64_t{cj.y} + ij->height);
    if (x0 >= x1 || y0 >= y1) return 1;
    out = PairStats{};
    if (ii->depth == 1)
        overlap_sums_of<uint8_t>(x0, y0, x1, y1, ci, *ii, *mi, cj, *ij, *mj, out);
    else if (ii->depth == 2)
        overlap_sums_of<uint16_t>(x0, y0, x1, y1, ci, *ii, *mi, cj, *ij, *mj, out);
    else
        overlap_sums<void, 0>(x0, y0, x1, y1, ci, *ii, *mi, cj, *ij, *mj, out);  // sums stay 0
    gathered = true;
    return 1;
}

// Builds and solves the normal equations from n x n counts and means. A row
// without any gathered pair gets gain 1. Returns false (gains all 1) when the
// matrix cannot be inverted.
bool solve_gains(int32_t n, const int32_t *counts, const double *means, double *gains, bool symmetric)
{
    const size_t nn = static_cast<size_t>(n);
    std::vector<double> a(nn * nn, 0.0), b(nn, 0.0);
    for (size_t i = 0; i < nn; ++i) {
        for (size_t j = 0; j < nn; ++j) {
            const double nij = counts[i * nn + j];
            b[i] += kPriorWeight * nij;
            a[i * nn + i] += kPriorWeight * nij;
            if (j == i) continue;
            const double iij = means[i * nn + j], iji = means[j * nn + i];
            a[i * nn + i] += 2 * kDisagreementWeight * iij * iij * nij;
            a[i * nn + j] -= 2 * kDisagreementWeight * iij * iji * nij;
        }
        if (a[i * nn + i] == 0.0) {
            // Never gathered (not even with itself): keep the image as it is.
            a[i * nn + i] = 1.0;
            b[i] = 1.0;
        }
    }
    int ok = symmetric ? matrix_symmetric_invert(a.data(), n) : matrix_invert(a.data(), n, nullptr, nullptr);
    if (!ok) {
        std::fill(gains, gains + nn, 1.0);
        return false;
    }
    matrix_mult(a.data(), b.data(), gains, n, n, 1);
    for (size_t i = 0; i < nn; ++i)
        if (!std::isfinite(gains[i])) {
            std::fill(gains, gains + nn, 1.0);
            return false;
        }
    return true;
}

}  // namespace

extern "C" {

IMG_API int gain_compensator_init_start(GainCompensator *g, int32_t n)
{
    if (!g || n < 1 || checked_product(n, n, 1) < 0) return 0;
    if (!MatiReset(&g->overlap_counts, n, n, 1) || !MatdReset(&g->overlap_means, n, n, 1) ||
        !MatdReset(&g->gains, n, 1, 1)) {
        gain_compensator_free(g);
        return 0;
    }
    return 1;
}

IMG_API int gain_compensator_init_step(GainCompensator *g, uint32_t i, uint32_t j, ImgPoint corner_i,
                                       const Mat *image_i, const Matb *mask_i, ImgPoint corner_j,
                                       const Mat *image_j, const Matb *mask_j)
{
    if (!g) return 0;
    const int32_t n = g->overlap_counts.width;
    if (n < 1 || !typed_is(&g->overlap_counts, n, n, 1) || !typed_is(&g->overlap_means, n, n, 1)) return 0;
    if (i >= static_cast<uint32_t>(n) || j >= static_cast<uint32_t>(n)) return 0;
    PairStats s;
    bool gathered = false;
    if (!gather_pair(corner_i, image_i, mask_i, corner_j, image_j, mask_j, s, gathered)) return 0;
    if (!gathered) return 1;
    const size_t nn = static_cast<size_t>(n);
    g->overlap_counts.data[i * nn + j] = s.count;
    g->overlap_counts.data[j * nn + i] = s.count;
    g->overlap_means.data[i * nn + j] = s.mean_i;
    g->overlap_means.data[j * nn + i] = s.mean_j;
    return 1;
}

IMG_API int gain_compensator_init_end(GainCompensator *g)
{
    if (!g) return 0;
    const int32_t n = g->overlap_counts.width;
    const bool stats = n >= 1 && typed_is(&g->overlap_counts, n, n, 1) && typed_is(&g->overlap_means, n, n, 1);
    int ok = 0;
    if (stats && (typed_is(&g->gains, n, 1, 1) || MatdReset(&g->gains, n, 1, 1)))
        ok = solve_gains(n, g->overlap_counts.data, g->overlap_means.data, g->gains.data, true) ? 1 : 0;
    typed_release(&g->overlap_counts);
    typed_release(&g->overlap_means);
    return ok;
}

IMG_API int gain_compensator_init(GainCompensator *g, int32_t n, const ImgPoint *corners, const Mat *images,
                                  const Matb *masks)
{
    if (!g || n < 1 || !corners || !images || !masks || checked_product(n, n, 1) < 0) return 0;
    const size_t nn = static_cast<size_t>(n);
    std::vector<int32_t> counts(nn * nn, 0);
    std::vector<double> means(nn * nn, 0.0);
    for (size_t i = 0; i < nn; ++i) {
        for (size_t j = i; j < nn; ++j) {
            PairStats s;
            bool gathered = false;
            if (!gather_pair(corners[i], &images[i], &masks[i], corners[j], &images[j], &masks[j], s, gathered))
                return 0;
            if (!gathered) continue;
            counts[i * nn + j] = counts[j * nn + i] = s.count;
            means[i * nn + j] = s.mean_i;
            means[j * nn + i] = s.mean_j;
        }
    }
    if (!MatdReset(&g->gains, n, 1, 1)) return 0;
    const bool ok = solve_gains(n, counts.data(), means.data(), g->gains.data, false);
    for (size_t i = 0; i < nn; ++i) std::printf("%f\t", g->gains.data[i]);
    std::printf("\n");
    return ok ? 1 : 0;
}

IMG_API int gain_compensator_apply(GainCompensator *g, int32_t k, Mat *img)
{
    if (!g || !g->gains.data || k < 0 || k >= g->gains.width * g->gains.height || !mat_consistent(img)) return 0;
    const double gain = g->gains.data[k];
    if (!std::isfinite(gain)) return 0;
    const size_t n = static_cast<size_t>(img->width) * static_cast<size_t>(img->height) *
                     static_cast<size_t>(img->channels);
    if (img->depth == 1) {
        // One corrected value per byte value, computed as for each sample.
        uint8_t table[256];
        for (int b = 0; b < 256; ++b)
            table[b] = static_cast<uint8_t>(std::clamp(std::floor(b * gain + 0.5), 0.0, 255.0));
        for (size_t e = 0; e < n; ++e) img->data[e] = table[img->data[e]];
    } else if (img->depth == 2) {
        for (size_t e = 0; e < n; ++e) {
            uint16_t s;
            std::memcpy(&s, img->data + 2 * e, 2);
            double v = std::floor(s * gain + 0.5);
            s = static_cast<uint16_t>(std::clamp(v, 0.0, 65535.0));
            std::memcpy(img->data + 2 * e, &s, 2);
        }
    }
    return 1;
}

IMG_API void gain_compensator_free(GainCompensator *g)
{
    if (!g) return;
    typed_release(&g->gains);
    typed_release(&g->overlap_counts);
    typed_release(&g->overlap_means);
}

}  // extern "C"
