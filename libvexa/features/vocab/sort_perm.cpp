/*
 * Sorts doubles through an index array, so that values and permutation come from one ordering; the
 * direction is a per-thread flag that stays set between calls.
 */
#include "sort_perm.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace varelto {

namespace {
thread_local bool descending_order = false;
}  // namespace

void qsort_descending() { descending_order = true; }
void qsort_ascending() { descending_order = false; }

void qsort_perm(int32_t n, double *values, int32_t *perm)
{
    if (n < 1 || !values || !perm) return;
    std::vector<int32_t> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    const bool descending = descending_order;
    std::stable_sort(order.begin(), order.end(), [values, descending](int32_t a, int32_t b) {
        const double x = values[a], y = values[b];
        // NaN ranks after numbers in both directions, which keeps the comparator a valid ordering.
        // Ascending, {3, 1, NaN, 2} gives perm {1, 3, 0, 2}.
        if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
        return descending ? x > y : x < y;
    });
    std::vector<double> sorted(static_cast<size_t>(n));
    for (int32_t k = 0; k < n; ++k) sorted[static_cast<size_t>(k)] = values[order[static_cast<size_t>(k)]];
    std::copy(sorted.begin(), sorted.end(), values);
    std::copy(order.begin(), order.end(), perm);
}

}  // namespace varelto
