// Grouping of the points joined by scale bars and the groups' joint inverse.
#include "orientation/sparse_adjustment/scale_bar_groups.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "mathlib/vexamath.h"
#include "orientation/sparse_adjustment/normal_equations.h"

namespace varelto::sba {

namespace {

// Finds the representative of p's set and halves the path on the way. For the chain 3 -> 2 -> 1 ->
// 0, starting at 3 links 3 to 1 and then returns 0.
int32_t root_of(int32_t *parent, int32_t p)
{
    while (parent[p] != p) {
        parent[p] = parent[parent[p]];
        p = parent[p];
    }
    return p;
}

// The point indexes of a bar's ends; false when the bar cannot take part.
bool bar_ends(const Inputs &in, const scale_t &s, int32_t &l, int32_t &r)
{
    // Point ids are one-based, so id 1 reads point_index[0]. A missing table or an id below 1
    // gives -1, which rejects the bar.
    auto index = [&](int id) { return (in.point_index && id >= 1) ? in.point_index[id - 1] : -1; };
    l = index(s.left), r = index(s.right);
    return l >= 0 && r >= 0 && l < in.npoint && r < in.npoint && l != r && in.pts[l] && in.pts[r];
}

}  // namespace

bool BarGroups::init(WorkArena &arena, const Inputs &in)
{
    // nbars is set even when the early return below leaves every table null. That return is a
    // success: no group exists and is_coupled answers false.
    nbars = in.nscale;
    if (in.nscale < 1 || in.npoint < 2)
        return true;
    const size_t np = size_t(in.npoint);
    int32_t *parent = arena.take<int32_t>(np);
    int32_t *size = arena.take<int32_t>(np);
    // coupled, first, dense_first[0] and fill are read or counted up without being cleared here,
    // so the arena has to hand out zeroed memory.
    coupled = arena.take<uint8_t>(size_t(in.nscale));
    coupling = arena.take<double>(9 * size_t(in.nscale));
    position = arena.take<int32_t>(np);
    group = arena.take<int32_t>(np);
    if (!parent || !size || !coupled || !coupling || !position || !group)
        return false;
    for (int32_t p = 0; p < in.npoint; ++p)
        parent[p] = p, size[p] = 1, position[p] = -1, group[p] = -1;
    for (int32_t i = 0; i < in.nscale; ++i) {
        int32_t l, r;
        if (!bar_ends(in, in.scales[i], l, r))
            continue;
        int32_t a = root_of(parent, l), b = root_of(parent, r);
        // Ends that already share a set need no join, so a bar closing a loop is coupled without
        // changing the size.
        if (a != b) {
            // 40 + 24 points may join, 40 + 25 may not. Bars are taken in input order, so that
            // order decides which bar stays uncoupled.
            if (size[a] + size[b] > kMaxPoints)
                continue;
            // Hanging the smaller set under the larger keeps the paths short. After a join only
            // the root's size is valid.
            if (size[a] < size[b])
                std::swap(a, b);
            parent[b] = a, size[a] += size[b];
        }
        coupled[i] = 1;
    }
    // Groups in the order of their first point; members in point order.
    int32_t nmembers = 0;
    for (int32_t p = 0; p < in.npoint; ++p) {
        const int32_t root = root_of(parent, p);
        if (size[root] < 2)
            continue;
        if (group[root] < 0)
            group[root] = count++;
        ++nmembers;
    }
    if (count == 0)
        return true;
    first = arena.take<int32_t>(size_t(count) + 1);
    members = arena.take<int32_t>(size_t(nmembers));
    dense_first = arena.take<size_t>(size_t(count) + 1);
    if (!first || !members || !dense_first)
        return false;
    for (int32_t p = 0; p < in.npoint; ++p) {
        const int32_t root = root_of(parent, p);
        // Counts go one place to the right so that the running sum turns them into offsets. Groups
        // of 2 and 3 points give 0, 2, 3, then first = 0, 2, 5 and dense_first = 0, 36, 117.
        if (size[root] >= 2)
            ++first[group[root] + 1];
    }
    for (int32_t g = 0; g < count; ++g) {
        first[g + 1] += first[g];
        const size_t k = 3 * size_t(first[g + 1] - first[g]);
        dense_first[g + 1] = dense_first[g] + k * k;
    }
    int32_t *fill = arena.take<int32_t>(size_t(count));
    int32_t *per_point = arena.take<int32_t>(np);
    dense = arena.take<double>(dense_first[count]);
    if (!fill || !per_point || !dense)
        return false;
    for (int32_t p = 0; p < in.npoint; ++p) {
        const int32_t root = root_of(parent, p);
        per_point[p] = -1;
        if (size[root] < 2)
            continue;
        const int32_t g = group[root];  // indexed by root so far
        per_point[p] = g;
        position[p] = fill[g]++;
        members[first[g] + position[p]] = p;
    }
    // From here on group is indexed by point instead of by root, as invert and point_inverse_block
    // expect.
    std::memcpy(group, per_point, sizeof(int32_t) * np);
    return true;
}

// Clears the coupling values but keeps the groups, which depend only on the bars and points given
// to init.
void BarGroups::zero()
{
    if (coupling)
        std::memset(coupling, 0, sizeof(double) * 9 * size_t(nbars));
}

// damped_blocks is only read; the caller zeroes the members' blocks afterwards with
// clear_member_blocks.
void BarGroups::invert(const Inputs &in, const double *damped_blocks)
{
    if (count == 0)
        return;
    // dense still holds the inverses of the previous trial, and the elements between members are
    // added to below, so it must start from zero.
    std::memset(dense, 0, sizeof(double) * dense_first[count]);
    for (int32_t g = 0; g < count; ++g) {
        const size_t k = 3 * size_t(first[g + 1] - first[g]);
        double *D = dense + dense_first[g];
        for (int32_t m = first[g]; m < first[g + 1]; ++m) {
            const size_t at = 3 * size_t(m - first[g]);
            const double *B = damped_blocks + 9 * size_t(members[m]);
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b)
                    D[(at + a) * k + at + b] = B[3 * a + b];
        }
    }
    for (int32_t i = 0; i < nbars; ++i) {
        int32_t l, r;
        if (!coupled[i] || !bar_ends(in, in.scales[i], l, r))
            continue;
        // A coupled bar has both ends in one group, so the left end's group serves for both.
        const int32_t g = group[l];
        const size_t k = 3 * size_t(first[g + 1] - first[g]);
        double *D = dense + dense_first[g];
        const size_t pl = 3 * size_t(position[l]), pr = 3 * size_t(position[r]);
        const double *C = coupling + 9 * size_t(i);
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) {
                // C has the left end's coordinates as rows and the right end's as columns; the
                // mirrored block takes its transpose, which keeps D symmetric. Adding lets several
                // bars join the same two points.
                D[(pl + a) * k + pr + b] += C[3 * a + b];
                D[(pr + a) * k + pl + b] += C[3 * b + a];
            }
    }
    for (int32_t g = 0; g < count; ++g) {
        const int k = 3 * (first[g + 1] - first[g]);
        double *D = dense + dense_first[g];
        // The NaN reaches the step through add_products, so the trial that follows evaluates as
        // not finite.
        if (!matrix_symmetric_invert(D, k))
            std::fill(D, D + size_t(k) * size_t(k), std::numeric_limits<double>::quiet_NaN());
    }
}

void BarGroups::clear_member_blocks(double *blocks) const
{
    for (int32_t m = 0; count > 0 && m < first[count]; ++m)
        std::memset(blocks + 9 * size_t(members[m]), 0, sizeof(double) * 9);
}

// Row a belongs to member a / 3 and coordinate a % 3, so a = 7 is the y of the third member. x and
// y must not overlap, since later rows still read x after y has changed.
void BarGroups::add_products(const double *x, double *y) const
{
    for (int32_t g = 0; g < count; ++g) {
        const int32_t k = 3 * (first[g + 1] - first[g]);
        const double *D = dense + dense_first[g];
        const int32_t *mem = members + first[g];
        for (int32_t a = 0; a < k; ++a) {
            double s = 0.0;
            for (int32_t b = 0; b < k; ++b)
                s += D[size_t(a) * size_t(k) + size_t(b)] * x[3 * size_t(mem[b / 3]) + size_t(b % 3)];
            y[3 * size_t(mem[a / 3]) + size_t(a % 3)] += s;
        }
    }
}

}  // namespace varelto::sba
