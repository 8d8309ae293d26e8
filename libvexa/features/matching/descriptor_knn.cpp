#include "descriptor_knn.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VARELTO_KNN_X86 1
#endif

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include <opencv2/core/utility.hpp>

namespace varelto {

namespace {

// Squared distance d(q, t) = |q|^2 + |t|^2 - 2 q.t with the dot products from
// 16-bit pairs multiplied and summed into 32-bit lanes: every term is an
// integer below 2^24, so the result is exact.
constexpr int kDims = 128;
constexpr int kPairs = kDims / 2;
constexpr int kRows = 4;                   // queries per inner tile
constexpr int kCols = 16;                  // train features per packed panel
constexpr int kPanel = kPairs * kCols * 2;  // 16-bit values per panel
constexpr int kBlockPanels = 32;           // panels per train block (128 KiB)
constexpr int kPanelGroup = 4;             // panels come in groups of four (padded)
constexpr int kBlockCols = kBlockPanels * kCols;
// Above every real squared distance (at most 128 x 255^2): the norm of a
// padding column and the bound of an empty neighbour slot.
constexpr int32_t kFar = 1 << 30;

struct Best2 {
    int32_t train[2] = {-1, -1};
    float distance[2] = {FLT_MAX, FLT_MAX};
    int32_t squared[2] = {kFar, kFar};
};

// One train block against all queries. rows: nrows (a multiple of kRows)
// queries of kDims 16-bit values; panels: npanels panels, value (k, c, h) of
// panel p at p kPanel + k 2 kCols + 2 c + h is element 2 k + h of column c.
// bound[i] is best[i].squared[1], a cheap filter: a candidate at or beyond it
// cannot enter.
struct Scan {
    const int16_t *rows;
    const int32_t *row_norms;
    int32_t nrows;
    const int16_t *panels;
    const int32_t *col_norms;
    int32_t npanels;
    int32_t first_col;
    Best2 *best;
    int32_t *bound;
};

// The brute-force rule, train features offered in ascending order: the
// candidate enters when its distance is below the second's, before the first
// when the first's distance is greater.
void offer(Best2 &b, int32_t &bound, int32_t squared, int32_t train)
{
    const float d = std::sqrt(static_cast<float>(squared));
    if (!(d < b.distance[1])) return;
    if (b.distance[0] > d) {
        b.train[1] = b.train[0];
        b.distance[1] = b.distance[0];
        b.squared[1] = b.squared[0];
        b.train[0] = train;
        b.distance[0] = d;
        b.squared[0] = squared;
    } else {
        b.train[1] = train;
        b.distance[1] = d;
        b.squared[1] = squared;
    }
    bound = b.squared[1];
}

void scan_portable(const Scan &s)
{
    for (int32_t r = 0; r < s.nrows; r += kRows) {
        const int16_t *a = s.rows + static_cast<size_t>(r) * kDims;
        for (int32_t p = 0; p < s.npanels; ++p) {
            const int16_t *b = s.panels + static_cast<size_t>(p) * kPanel;
            int32_t dot[kRows][kCols] = {};
            for (int k = 0; k < kPairs; ++k) {
                const int16_t *bk = b + k * 2 * kCols;
                for (int t = 0; t < kRows; ++t) {
                    const int32_t a0 = a[t * kDims + 2 * k], a1 = a[t * kDims + 2 * k + 1];
                    for (int c = 0; c < kCols; ++c) dot[t][c] += a0 * bk[2 * c] + a1 * bk[2 * c + 1];
                }
            }
            for (int t = 0; t < kRows; ++t) {
                const int32_t i = r + t;
                for (int c = 0; c < kCols; ++c) {
                    const int32_t d = s.row_norms[i] + s.col_norms[p * kCols + c] - 2 * dot[t][c];
                    if (d < s.bound[i]) offer(s.best[i], s.bound[i], d, s.first_col + p * kCols + c);
                }
            }
        }
    }
}

#ifdef VARELTO_KNN_X86

// Only intrinsics and this file's own functions inside: nothing shared with
// other translation units is compiled for this instruction set.

__attribute__((target("avx2"))) inline __m256i twice_256(__m256i x) { return _mm256_add_epi32(x, x); }

// dot[t][c] of the kRows queries at a and the panel at b. Kept apart from the
// distance step so that the twelve sums stay in registers.
__attribute__((target("avx2"), noinline)) void dot_tile_avx2(const int16_t *a, const int16_t *b,
                                                              int32_t dot[kRows][kCols])
{
    __m256i c00 = _mm256_setzero_si256(), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00, c30 = c00,
            c31 = c00;
    for (int k = 0; k < kPairs; ++k) {
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + k * 2 * kCols));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + k * 2 * kCols + 16));
        int32_t pair;
#define VARELTO_KNN_ROW(t, lo, hi)                                         \
    std::memcpy(&pair, a + (t) * kDims + 2 * k, sizeof pair);              \
    {                                                                      \
        const __m256i x = _mm256_set1_epi32(pair);                         \
        lo = _mm256_add_epi32(lo, _mm256_madd_epi16(x, b0));               \
        hi = _mm256_add_epi32(hi, _mm256_madd_epi16(x, b1));               \
    }
        VARELTO_KNN_ROW(0, c00, c01)
        VARELTO_KNN_ROW(1, c10, c11)
        VARELTO_KNN_ROW(2, c20, c21)
        VARELTO_KNN_ROW(3, c30, c31)
#undef VARELTO_KNN_ROW
    }
    const __m256i sums[kRows][2] = {{c00, c01}, {c10, c11}, {c20, c21}, {c30, c31}};
    for (int t = 0; t < kRows; ++t) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dot[t]), sums[t][0]);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dot[t] + 8), sums[t][1]);
    }
}

__attribute__((target("avx2"))) void scan_avx2(const Scan &s)
{
    for (int32_t r = 0; r < s.nrows; r += kRows) {
        const int16_t *a = s.rows + static_cast<size_t>(r) * kDims;
        for (int32_t p = 0; p < s.npanels; ++p) {
            alignas(32) int32_t dot[kRows][kCols];
            dot_tile_avx2(a, s.panels + static_cast<size_t>(p) * kPanel, dot);
            const __m256i n0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s.col_norms + p * kCols));
            const __m256i n1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s.col_norms + p * kCols + 8));
#pragma GCC unroll 4
            for (int t = 0; t < kRows; ++t) {
                const int32_t i = r + t;
                const __m256i bound = _mm256_set1_epi32(s.bound[i]), norm = _mm256_set1_epi32(s.row_norms[i]);
                const __m256i d0 = _mm256_sub_epi32(
                    _mm256_add_epi32(norm, n0),
                    twice_256(_mm256_load_si256(reinterpret_cast<const __m256i *>(dot[t]))));
                const __m256i d1 = _mm256_sub_epi32(
                    _mm256_add_epi32(norm, n1),
                    twice_256(_mm256_load_si256(reinterpret_cast<const __m256i *>(dot[t] + 8))));
                unsigned mask =
                    static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(bound, d0)))) |
                    static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(bound, d1))))
                        << 8;
                if (!mask) continue;
                alignas(32) int32_t d[kCols];
                _mm256_store_si256(reinterpret_cast<__m256i *>(d), d0);
                _mm256_store_si256(reinterpret_cast<__m256i *>(d + 8), d1);
                while (mask) {
                    const int c = __builtin_ctz(mask);
                    mask &= mask - 1;
                    offer(s.best[i], s.bound[i], d[c], s.first_col + p * kCols + c);
                }
            }
        }
    }
}

__attribute__((target("avx512f"))) inline __m512i twice_512(__m512i x) { return _mm512_add_epi32(x, x); }

// Sixteen sums of 32-bit lanes, one instruction per pair of descriptor
// values: kRows queries against kPanelGroup panels at once.
__attribute__((target("avx512f,avx512vnni"), noinline)) void dot_tile_avx512(const int16_t *a, const int16_t *b,
                                                                              int32_t dot[kRows][kPanelGroup * kCols])
{
    __m512i c00 = _mm512_setzero_si512(), c01 = c00, c02 = c00, c03 = c00, c10 = c00, c11 = c00, c12 = c00,
            c13 = c00, c20 = c00, c21 = c00, c22 = c00, c23 = c00, c30 = c00, c31 = c00, c32 = c00, c33 = c00;
    for (int k = 0; k < kPairs; ++k) {
        const int16_t *bk = b + k * 2 * kCols;
        const __m512i b0 = _mm512_loadu_si512(bk), b1 = _mm512_loadu_si512(bk + kPanel),
                      b2 = _mm512_loadu_si512(bk + 2 * kPanel), b3 = _mm512_loadu_si512(bk + 3 * kPanel);
        int32_t pair;
#define VARELTO_KNN_ROW(t, s0, s1, s2, s3)                                   \
    std::memcpy(&pair, a + (t) * kDims + 2 * k, sizeof pair);                \
    {                                                                        \
        const __m512i x = _mm512_set1_epi32(pair);                           \
        s0 = _mm512_dpwssd_epi32(s0, x, b0);                                 \
        s1 = _mm512_dpwssd_epi32(s1, x, b1);                                 \
        s2 = _mm512_dpwssd_epi32(s2, x, b2);                                 \
        s3 = _mm512_dpwssd_epi32(s3, x, b3);                                 \
    }
        VARELTO_KNN_ROW(0, c00, c01, c02, c03)
        VARELTO_KNN_ROW(1, c10, c11, c12, c13)
        VARELTO_KNN_ROW(2, c20, c21, c22, c23)
        VARELTO_KNN_ROW(3, c30, c31, c32, c33)
#undef VARELTO_KNN_ROW
    }
    const __m512i sums[kRows][kPanelGroup] = {
        {c00, c01, c02, c03}, {c10, c11, c12, c13}, {c20, c21, c22, c23}, {c30, c31, c32, c33}};
    for (int t = 0; t < kRows; ++t)
        for (int q = 0; q < kPanelGroup; ++q) _mm512_storeu_si512(dot[t] + q * kCols, sums[t][q]);
}

__attribute__((target("avx512f,avx512vnni"))) void scan_avx512(const Scan &s)
{
    for (int32_t r = 0; r < s.nrows; r += kRows) {
        const int16_t *a = s.rows + static_cast<size_t>(r) * kDims;
        for (int32_t p = 0; p < s.npanels; p += kPanelGroup) {
            alignas(64) int32_t dot[kRows][kPanelGroup * kCols];
            dot_tile_avx512(a, s.panels + static_cast<size_t>(p) * kPanel, dot);
            for (int t = 0; t < kRows; ++t) {
                const int32_t i = r + t;
                const __m512i bound = _mm512_set1_epi32(s.bound[i]), norm = _mm512_set1_epi32(s.row_norms[i]);
                for (int q = 0; q < kPanelGroup; ++q) {
                    const __m512i d = _mm512_sub_epi32(
                        _mm512_add_epi32(norm, _mm512_loadu_si512(s.col_norms + (p + q) * kCols)),
                        twice_512(_mm512_load_si512(dot[t] + q * kCols)));
                    unsigned mask = _mm512_cmpgt_epi32_mask(bound, d);
                    if (!mask) continue;
                    alignas(64) int32_t dd[kCols];
                    _mm512_store_si512(dd, d);
                    while (mask) {
                        const int c = __builtin_ctz(mask);
                        mask &= mask - 1;
                        offer(s.best[i], s.bound[i], dd[c], s.first_col + (p + q) * kCols + c);
                    }
                }
            }
        }
    }
}
#endif

using ScanFn = void (*)(const Scan &);

ScanFn choose(DescriptorKnnKernel kernel)
{
#ifdef VARELTO_KNN_X86
    const bool any = kernel == DescriptorKnnKernel::best;
    if ((any || kernel == DescriptorKnnKernel::avx512) && descriptor_knn_supported(DescriptorKnnKernel::avx512))
        return scan_avx512;
    if ((any || kernel == DescriptorKnnKernel::avx2) && descriptor_knn_supported(DescriptorKnnKernel::avx2))
        return scan_avx2;
#else
    (void)kernel;
#endif
    return scan_portable;
}

// The search for the queries [0, nquery) of `query`, their neighbours into
// out[0..nquery).
void knn2_range(const fpt_t *query, int32_t nquery, const fpt_t *train, int32_t ntrain, DescriptorNeighbours *out,
                ScanFn scan)
{
    // Queries as 16-bit values, padded with zero rows to whole tiles.
    const int32_t nrows = (nquery + kRows - 1) / kRows * kRows;
    std::vector<int16_t> rows(static_cast<size_t>(nrows) * kDims, 0);
    std::vector<int32_t> row_norms(static_cast<size_t>(nrows), 0);
    for (int32_t i = 0; i < nquery; ++i) {
        int16_t *row = rows.data() + static_cast<size_t>(i) * kDims;
        int32_t norm = 0;
        for (int c = 0; c < kDims; ++c) {
            const int32_t v = query[i].desc[c];
            row[c] = static_cast<int16_t>(v);
            norm += v * v;
        }
        row_norms[static_cast<size_t>(i)] = norm;
    }
    std::vector<Best2> best(static_cast<size_t>(nrows));
    std::vector<int32_t> bound(static_cast<size_t>(nrows), kFar);

    // Train features block by block; columns past the last feature are zero
    // with a norm no distance reaches.
    const int32_t block_panels =
        std::min(kBlockPanels, (ntrain + kPanelGroup * kCols - 1) / (kPanelGroup * kCols) * kPanelGroup);
    std::vector<int16_t> panels(static_cast<size_t>(block_panels) * kPanel);
    std::vector<int32_t> col_norms(static_cast<size_t>(block_panels) * kCols);
    for (int32_t first = 0; first < ntrain; first += kBlockCols) {
        const int32_t ncols = std::min(kBlockCols, ntrain - first);
        const int32_t npanels = (ncols + kPanelGroup * kCols - 1) / (kPanelGroup * kCols) * kPanelGroup;
        for (int32_t p = 0; p < npanels; ++p) {
            int16_t *panel = panels.data() + static_cast<size_t>(p) * kPanel;
            for (int c = 0; c < kCols; ++c) {
                const int32_t j = first + p * kCols + c;
                int32_t norm = kFar;
                if (j < ntrain) {
                    norm = 0;
                    const uint8_t *desc = train[j].desc;
                    for (int k = 0; k < kPairs; ++k) {
                        panel[k * 2 * kCols + 2 * c] = desc[2 * k];
                        panel[k * 2 * kCols + 2 * c + 1] = desc[2 * k + 1];
                        norm += desc[2 * k] * desc[2 * k] + desc[2 * k + 1] * desc[2 * k + 1];
                    }
                } else {
                    for (int k = 0; k < kPairs; ++k) panel[k * 2 * kCols + 2 * c] = panel[k * 2 * kCols + 2 * c + 1] = 0;
                }
                col_norms[static_cast<size_t>(p * kCols + c)] = norm;
            }
        }
        scan({rows.data(), row_norms.data(), nrows, panels.data(), col_norms.data(), npanels, first, best.data(),
              bound.data()});
    }

    for (int32_t i = 0; i < nquery; ++i) {
        const Best2 &b = best[static_cast<size_t>(i)];
        DescriptorNeighbours &o = out[i];
        for (int k = 0; k < 2 && b.train[k] >= 0; ++k) {
            o.train[k] = b.train[k];
            o.distance[k] = b.distance[k];
            o.count = k + 1;
        }
    }
}

// Queries per parallel chunk: the train side is packed once per chunk, which
// costs under one percent of the chunk's search.
constexpr int32_t kChunk = 256;

}  // namespace

bool descriptor_knn_supported(DescriptorKnnKernel kernel)
{
    switch (kernel) {
    case DescriptorKnnKernel::portable:
    case DescriptorKnnKernel::best:
        return true;
    case DescriptorKnnKernel::avx2:
#ifdef VARELTO_KNN_X86
        return __builtin_cpu_supports("avx2");
#else
        return false;
#endif
    case DescriptorKnnKernel::avx512:
#ifdef VARELTO_KNN_X86
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vnni");
#else
        return false;
#endif
    }
    return false;
}

void descriptor_knn2(const fpt_t *query, int32_t nquery, const fpt_t *train, int32_t ntrain,
                     std::vector<DescriptorNeighbours> &out, DescriptorKnnKernel kernel)
{
    out.assign(static_cast<size_t>(std::max<int32_t>(nquery, 0)), DescriptorNeighbours{});
    if (nquery <= 0 || ntrain <= 0 || !query || !train) return;
    const ScanFn scan = choose(kernel);
    // Chunks of queries on OpenCV's workers, as its brute-force matcher does;
    // a call from inside another parallel loop runs them in turn.
    const int32_t chunks = (nquery + kChunk - 1) / kChunk;
    cv::parallel_for_(cv::Range(0, chunks), [&](const cv::Range &r) {
        for (int32_t c = r.start; c < r.end; ++c) {
            const int32_t first = c * kChunk;
            knn2_range(query + first, std::min(kChunk, nquery - first), train, ntrain, out.data() + first, scan);
        }
    });
}

}  // namespace varelto
