// Tools on plain lists of 3D points (x, y, z doubles): loading the tie points
// or one tile's dense points, the progressive morphological ground filter on
// points, and the removal of height outliers.

#include <flann/flann.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dem.h"
#include "elevation/dem_filter/filter_schedule.h"
#include "vexa/densestore.h"
#include "vexa/store.h"

using namespace varelto::dem;

namespace {

// The least and greatest x and y of a non-empty point list.
void plan_extent(int count, const double *points, double &x0, double &y0, double &x1, double &y1)
{
    x0 = x1 = points[0];
    y0 = y1 = points[1];
    for (int i = 1; i < count; ++i) {
        x0 = std::min(x0, points[3 * i]);
        x1 = std::max(x1, points[3 * i]);
        y0 = std::min(y0, points[3 * i + 1]);
        y1 = std::max(y1, points[3 * i + 1]);
    }
}

}  // namespace

extern "C" {

int vexa_load_point(vexa_t *ctx, int tile, double **points)
{
    if (!ctx || !points) return 0;
    *points = nullptr;
    if (tile < 0) {
        if (ctx->nwpt <= 0 && !vexa_import_wpt(ctx)) return 0;
        int n = 0;
        for (int i = 0; i < ctx->nwpt; ++i) n += ctx->wpt[i].coord != 0;
        if (n == 0) return 0;
        auto *out = static_cast<double *>(std::malloc(sizeof(double) * 3 * static_cast<size_t>(n)));
        if (!out) return 0;
        int k = 0;
        for (int i = 0; i < ctx->nwpt; ++i) {
            const wpt_t &w = ctx->wpt[i];
            if (!w.coord) continue;
            out[3 * k] = w.x;
            out[3 * k + 1] = w.y;
            out[3 * k + 2] = w.z;
            ++k;
        }
        *points = out;
        return n;
    }
    if (tile >= ctx->ntile || !ctx->tile) return 0;
    if (!vexa_begin_import_dpt(ctx)) return 0;
    // A tile already in memory stays as the caller had it.
    const bool loaded = ctx->tile[tile].dpt != nullptr;
    if (!loaded) vexa_import_dpt(ctx, tile);
    const tile_t &t = ctx->tile[tile];
    int n = 0;
    if (t.dpt && t.ndpt > 0) {
        auto *out = static_cast<double *>(std::realloc(nullptr, sizeof(double) * 3 * static_cast<size_t>(t.ndpt)));
        if (out) {
            for (int i = 0; i < t.ndpt; ++i) {
                out[3 * i] = t.dpt[i].x;
                out[3 * i + 1] = t.dpt[i].y;
                out[3 * i + 2] = t.dpt[i].z;
            }
            n = t.ndpt;
            *points = out;
        }
    }
    if (!loaded) vexa_free_dpt(ctx, tile);
    vexa_end_import_dpt(ctx);
    return n;
}

int vexa_filter_point(vexa_t *ctx, int count, const double *points, int ground_count, int *ground)
{
    if (!points || !ground || count <= 0 || ground_count <= 0) return 0;
    const FilterSchedule schedule = filter_schedule();
    const double cs = schedule.cell;
    double x0, y0, x1, y1;
    plan_extent(count, points, x0, y0, x1, y1);
    const double fcols = std::floor((x1 - x0) / cs) + 1, frows = std::floor((y1 - y0) / cs) + 1;
    if (!(fcols * frows < 4e8)) return 0;  // more cells than the filter can hold
    const int cols = static_cast<int>(fcols), rows = static_cast<int>(frows);
    const size_t cells = static_cast<size_t>(cols) * rows;
    const auto cell_of = [&](int i) -> long {
        const double fc = std::floor((points[3 * i] - x0) / cs), fr = std::floor((points[3 * i + 1] - y0) / cs);
        if (!(fc >= 0 && fr >= 0 && fc < cols && fr < rows)) return -1;
        return static_cast<long>(fc) + static_cast<long>(fr) * cols;
    };
    std::vector<float> z(cells, DEM_NO_DATA);
    for (int i = 0; i < count; ++i) {
        const long c = cell_of(i);
        const float v = static_cast<float>(points[3 * i + 2]);
        if (c >= 0 && (z[static_cast<size_t>(c)] <= DEM_NO_DATA || v < z[static_cast<size_t>(c)]))
            z[static_cast<size_t>(c)] = v;
    }

    int kept = ground_count;
    std::vector<float> eroded(cells, DEM_NO_DATA), opened(cells, DEM_NO_DATA), tmp(cells), tmp2(cells);
    vexa_begin_prog(ctx, schedule.levels(), "Filtering DEM...");
    for (int k = 0; k < schedule.levels(); ++k) {
        const int h = schedule.half[static_cast<size_t>(k)];
        morph_square(z, eroded, tmp, tmp2, rows, cols, h, false);
        morph_square(eroded, opened, tmp, tmp2, rows, cols, h, true);
        int out = 0;
        for (int g = 0; g < kept; ++g) {
            const int i = ground[g];
            if (i < 0 || i >= count) continue;  // not a point of the list
            const long c = cell_of(i);
            if (c < 0) continue;
            if (points[3 * i + 2] - opened[static_cast<size_t>(c)] < schedule.thresholds[static_cast<size_t>(k)])
                ground[out++] = i;
        }
        kept = out;
        z = opened;
        vexa_step_prog(ctx, nullptr);
    }
    vexa_end_prog(ctx);
    return kept;
}

int vexa_remove_outlier_dsm(vexa_t *ctx, int count, double *points)
{
    if (!points || count <= 0) return 0;
    double x0, y0, x1, y1;
    plan_extent(count, points, x0, y0, x1, y1);
    const double extent = std::max(x1 - x0, y1 - y0);
    const double scale = extent > 0 ? 1.0 / extent : 1.0;
    std::vector<float> xy(2 * static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        xy[2 * static_cast<size_t>(i)] = static_cast<float>((points[3 * i] - x0) * scale);
        xy[2 * static_cast<size_t>(i) + 1] = static_cast<float>((points[3 * i + 1] - y0) * scale);
    }
    vexa_begin_prog(ctx, count + 4, "Removing outlier points...");

    // Each point's 8 neighbours in plan (itself excluded), -1 where missing.
    const int knn = std::min(9, count);
    std::vector<int> neighbours(static_cast<size_t>(count) * 8, -1);
    std::vector<char> outlier(static_cast<size_t>(count), 0);
    {
        flann::Matrix<float> data(xy.data(), static_cast<size_t>(count), 2);
        // One exact tree: the randomised forest clears a visited set as
        // long as the cloud for every query, so its cost grows with the
        // square of the points (minutes for a dense tile), and its answers
        // vary from run to run.
        flann::Index<flann::L2<float>> index(data, flann::KDTreeSingleIndexParams(10));
        index.buildIndex();
        vexa_step_prog(ctx, nullptr);
        std::vector<int> ids(static_cast<size_t>(knn));
        std::vector<float> dists(static_cast<size_t>(knn));
        flann::SearchParams params(flann::FLANN_CHECKS_UNLIMITED);
        for (int i = 0; i < count; ++i) {
            flann::Matrix<float> query(&xy[2 * static_cast<size_t>(i)], 1, 2);
            flann::Matrix<int> idm(ids.data(), 1, static_cast<size_t>(knn));
            flann::Matrix<float> dm(dists.data(), 1, static_cast<size_t>(knn));
            // A list of fewer than 9 points is judged against all the others.
            const int found = knn > 1 ? index.knnSearch(query, idm, dm, static_cast<size_t>(knn), params) : knn;
            if (found < knn)
                outlier[static_cast<size_t>(i)] = 1;
            else
                for (int j = 1; j < knn; ++j) neighbours[8 * static_cast<size_t>(i) + static_cast<size_t>(j - 1)] = ids[static_cast<size_t>(j)];
            vexa_step_prog(ctx, nullptr);
        }
    }
    // Three rounds of m + 3 s over the scores: the mean height difference to
    // the neighbours. Scores are taken over the neighbours not yet marked, so
    // that the points around an outlier found in one round are not judged
    // by it in the next.
    std::vector<double> score(static_cast<size_t>(count), 0.0);
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < count; ++i) {
            if (outlier[static_cast<size_t>(i)]) continue;
            double s = 0;
            int used = 0;
            for (int j = 0; j < 8; ++j) {
                const int q = neighbours[8 * static_cast<size_t>(i) + static_cast<size_t>(j)];
                if (q < 0 || outlier[static_cast<size_t>(q)]) continue;
                s += std::fabs(points[3 * i + 2] - points[3 * q + 2]);
                ++used;
            }
            if (used > 0) score[static_cast<size_t>(i)] = s / used;
        }
        double sum = 0, sum2 = 0;
        int n = 0;
        for (int i = 0; i < count; ++i)
            if (!outlier[static_cast<size_t>(i)]) {
                sum += score[static_cast<size_t>(i)];
                ++n;
            }
        if (n > 1) {
            const double m = sum / n;
            for (int i = 0; i < count; ++i)
                if (!outlier[static_cast<size_t>(i)])
                    sum2 += (score[static_cast<size_t>(i)] - m) * (score[static_cast<size_t>(i)] - m);
            const double limit = m + 3 * std::sqrt(sum2 / (n - 1));
            for (int i = 0; i < count; ++i)
                if (!outlier[static_cast<size_t>(i)] && score[static_cast<size_t>(i)] > limit) outlier[static_cast<size_t>(i)] = 1;
        }
        vexa_step_prog(ctx, nullptr);
    }
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        if (outlier[static_cast<size_t>(i)]) continue;
        if (kept != i) std::memmove(points + 3 * kept, points + 3 * i, 3 * sizeof(double));
        ++kept;
    }
    vexa_end_prog(ctx);
    return kept;
}

}  // extern "C"
