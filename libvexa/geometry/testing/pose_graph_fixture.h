// Synthetic aerial blocks for the pose-graph tests and benchmarks: photos in
// strips with their true poses, noisy relative measurements between
// neighbours, noisy GPS positions and a disturbed starting pose per photo.
#pragma once

#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "vexa/geometry.h"

namespace varelto::test {

struct SyntheticBlock {
    std::vector<exori_t> truth;   // photo i has vertex id i + 1
    std::vector<exori_t> start;   // disturbed poses to optimise from
    std::vector<exori_t> gps;     // measured positions (angles copied from the truth)
    std::vector<std::pair<int, int>> pairs;
    std::vector<exori_t> relative;  // measured pose of pair.second in the frame of pair.first
};

// strips x per_strip photos 80 m apart along and 120 m across at 500 m
// height; relative measurements to the next two photos of the strip and to
// the neighbour of the next strip.
inline SyntheticBlock make_block(int strips, int per_strip, unsigned seed, double rot_noise = 1e-3,
                                 double pos_noise = 0.01, double gps_noise = 0.05)
{
    SyntheticBlock b;
    std::mt19937 rng(seed);
    std::normal_distribution<double> nd;
    const int n = strips * per_strip;
    for (int s = 0; s < strips; ++s)
        for (int k = 0; k < per_strip; ++k) {
            const double heading = (s % 2 ? M_PI : 0.0) + 0.05 * nd(rng);
            b.truth.push_back({80.0 * k, 120.0 * s, 500.0 + 3.0 * nd(rng), 0.02 * nd(rng), 0.02 * nd(rng), heading, 0});
        }
    for (int i = 0; i < n; ++i) {
        const exori_t &t = b.truth[i];
        b.start.push_back({t.xs + 2 * nd(rng), t.ys + 2 * nd(rng), t.zs + 2 * nd(rng), t.phi + 0.02 * nd(rng),
                           t.omega + 0.02 * nd(rng), t.kapa + 0.02 * nd(rng), 0});
        b.gps.push_back({t.xs + gps_noise * nd(rng), t.ys + gps_noise * nd(rng), t.zs + 2 * gps_noise * nd(rng),
                         t.phi, t.omega, t.kapa, 0});
    }
    auto add_pair = [&](int i, int j) {
        sim3_t rel;
        seq_from_ext2(&b.truth[i], &b.truth[j], &rel);
        exori_t m{0, 0, 0, 0, 0, 0, 0};
        ext_from_sim3(&rel, &m);
        m.xs += pos_noise * nd(rng);
        m.ys += pos_noise * nd(rng);
        m.zs += pos_noise * nd(rng);
        m.phi += rot_noise * nd(rng);
        m.omega += rot_noise * nd(rng);
        m.kapa += rot_noise * nd(rng);
        b.pairs.emplace_back(i, j);
        b.relative.push_back(m);
    };
    for (int s = 0; s < strips; ++s)
        for (int k = 0; k < per_strip; ++k) {
            const int i = s * per_strip + k;
            if (k + 1 < per_strip) add_pair(i, i + 1);
            if (k + 2 < per_strip) add_pair(i, i + 2);
            if (s + 1 < strips) add_pair(i, i + per_strip);
        }
    return b;
}

// The pose graph of a block: photos 1..n free at their start poses, anchors
// n+1..2n fixed at the GPS positions, relative edges with default weights and
// a prior edge from each photo to its anchor (no attitude information).
// Relative edges take the default weights when relative_weights is NULL.
inline posegraph_t *build_graph(const SyntheticBlock &b, const double *prior_weights,
                                const double *relative_weights = nullptr)
{
    posegraph_t *g = nullptr;
    if (posegraph_new(&g) != 0) return nullptr;
    const int n = int(b.truth.size());
    for (int i = 0; i < n; ++i) {
        posegraph_add_vertex(g, uint64_t(i + 1), 0, &b.start[i]);
        posegraph_add_vertex(g, uint64_t(n + i + 1), 1, &b.gps[i]);
    }
    for (size_t e = 0; e < b.pairs.size(); ++e)
        if (relative_weights)
            posegraph_add_weighted_edges(g, uint64_t(b.pairs[e].first + 1), uint64_t(b.pairs[e].second + 1),
                                         relative_weights, &b.relative[e]);
        else
            posegraph_add_edges(g, uint64_t(b.pairs[e].first + 1), uint64_t(b.pairs[e].second + 1), &b.relative[e]);
    const exori_t identity{0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < n; ++i) posegraph_add_prior_edge(g, uint64_t(i + 1), uint64_t(n + i + 1), prior_weights, &identity);
    return g;
}

}  // namespace varelto::test
