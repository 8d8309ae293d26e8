// Whole-cloud outlier removal: every tile of 16 points or more keeps the
// points whose mean squared distance to their 15 nearest neighbours (in
// cells, found by a FLANN kd-tree over the cell indices) lies within two
// standard deviations above the tile's mean; the view records of the removed
// points go with them.

#include "densestore/lod/outlier_removal.h"

#include <flann/flann.hpp>

#include <cmath>
#include <cstdio>
#include <new>

#include "vexamath.h"

namespace varelto {
namespace {

constexpr int kNeighbours = 16;

// Filters the loaded tile and writes it back, with its view records when
// points went.
void filter_tile(vexa_t *ctx, int32_t tile)
{
    tile_t &t = ctx->tile[tile];
    std::printf("nd=%d\n", t.ndpt);
    std::fflush(stdout);
    const std::vector<int32_t> value = cell_distance_values(t.dpt, t.ndpt);
    if (value.empty()) return;
    double mean = 0;
    for (int32_t v : value) mean += v;
    mean /= static_cast<double>(value.size());
    double var = 0;
    for (int32_t v : value) var += (v - mean) * (v - mean);
    const double limit = 2 * std::sqrt(var / static_cast<double>(value.size()));

    vexa_dpoint_view_t *views = nullptr;
    int32_t nviews = 0;
    if (!vexa_import_dpt_views(ctx, tile, &views, &nviews)) return;  // the tile stays as stored
    std::vector<uint8_t> removed;
    int32_t kept = 0;
    for (int32_t i = 0; i < t.ndpt; ++i) {
        if (value[static_cast<size_t>(i)] - mean <= limit) {
            t.dpt[kept++] = t.dpt[i];
            continue;
        }
        const int32_t id = t.dpt[i].id;
        if (id < 1) continue;
        if (removed.size() <= static_cast<size_t>(id)) removed.resize(static_cast<size_t>(id) + 1, 0);
        removed[static_cast<size_t>(id)] = 1;
    }
    t.ndpt = kept;
    if (vexa_export_dpt(ctx, tile) && nviews > 0 && !removed.empty()) {
        int32_t left = 0;
        for (int32_t i = 0; i < nviews; ++i) {
            const int32_t id = views[i].point_id;
            if (id < 1 || static_cast<size_t>(id) >= removed.size() || !removed[static_cast<size_t>(id)])
                views[left++] = views[i];
        }
        if (vexa_clear_export_dpt_views(ctx, tile) && left > 0) vexa_append_export_dpt_views(ctx, tile, views, left);
    }
    safe_free(views);
}

}  // namespace

std::vector<int32_t> cell_distance_values(const dpoint_t *points, int32_t n)
{
    std::vector<int32_t> value;
    if (!points || n < kNeighbours) return value;
    try {
        std::vector<int> cells(3 * static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) {
            uint32_t x, y, z;
            decode_morton3d(points[i].code, &x, &y, &z);
            cells[3 * i] = static_cast<int>(x);
            cells[3 * i + 1] = static_cast<int>(y);
            cells[3 * i + 2] = static_cast<int>(z);
        }
        value.assign(static_cast<size_t>(n), 0);
        flann::log_verbosity(flann::FLANN_LOG_INFO);
        flann::Matrix<int> data(cells.data(), static_cast<size_t>(n), 3);
        // An exact search: a single kd-tree searched without a limit on the
        // leaves checked. (Eight randomised trees with 15 checks return
        // neighbours an order of magnitude too far, which makes the measure
        // noise.)
        flann::Index<flann::L2<int>> index(data, flann::KDTreeSingleIndexParams(10));
        index.buildIndex();
        const flann::SearchParams params(flann::FLANN_CHECKS_UNLIMITED);
#pragma omp parallel for schedule(static)
        for (int32_t i = 0; i < n; ++i) {
            int *cell = cells.data() + 3 * static_cast<size_t>(i);
            size_t found_index[kNeighbours];
            float dist[kNeighbours];
            flann::Matrix<int> query(cell, 1, 3);
            flann::Matrix<size_t> indices(found_index, 1, kNeighbours);
            flann::Matrix<float> dists(dist, 1, kNeighbours);
            int found = 0;
            try {
                found = index.knnSearch(query, indices, dists, kNeighbours, params);
            } catch (...) {
                found = 0;
            }
            if (found < kNeighbours) continue;
            int64_t sum = 0;
            for (int k = 1; k < kNeighbours; ++k) sum += static_cast<int64_t>(dist[k]);
            value[static_cast<size_t>(i)] = static_cast<int32_t>(sum / (kNeighbours - 1));
        }
    } catch (const std::bad_alloc &) {
        value.clear();
    }
    return value;
}

}  // namespace varelto

using namespace varelto;

extern "C" int32_t vexa_remove_outlier_dpt(vexa_t *ctx)
{
    if (!ctx) return 0;
    vexa_begin_export_dpt(ctx);
    vexa_begin_prog(ctx, ctx->ntile, "Denoising dense points...");
    for (int32_t i = 0; ctx->tile && i < ctx->ntile; ++i) {
        if (vexa_import_dpt(ctx, i) && ctx->tile[i].ndpt >= kNeighbours) filter_tile(ctx, i);
        vexa_free_dpt(ctx, i);
        vexa_step_prog(ctx, nullptr);
    }
    vexa_end_prog(ctx);
    vexa_end_export_dpt(ctx);
    return 0;
}
