// Sums over a range in a fixed number of chunks: the chunks run in parallel
// and their partial sums are added in chunk order, so the result is the same
// bit for bit on any thread count and whichever thread finishes first (a
// reduction clause adds the threads' partial sums in the order they arrive).
#pragma once

#include <array>
#include <algorithm>
#include <cstdint>

namespace varelto::orientation {

// The K sums of f(k, sums) over k in [0, n); f adds its terms into sums[0..K).
// In parallel only when n exceeds parallel_above.
template <size_t K, class F>
std::array<double, K> ordered_sums(int64_t n, int64_t parallel_above, F &&f)
{
    constexpr int kChunks = 64;
    std::array<std::array<double, K>, kChunks> parts{};
    const int64_t size = (n + kChunks - 1) / kChunks;
#pragma omp parallel for schedule(static) if (n > parallel_above)
    for (int c = 0; c < kChunks; ++c) {
        const int64_t end = std::min<int64_t>(n, (c + 1) * size);
        for (int64_t k = int64_t(c) * size; k < end; ++k) f(k, parts[size_t(c)]);
    }
    std::array<double, K> total{};
    for (const auto &p : parts)
        for (size_t i = 0; i < K; ++i) total[i] += p[i];
    return total;
}

}  // namespace varelto::orientation
