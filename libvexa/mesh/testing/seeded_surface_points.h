// A data set's true surface points as the dense job would leave them, for
// the TIN job's block test and its benchmark: the surface sample with
// Gaussian noise, each point with the true photos that see it unoccluded
// against dsm.tif (at least two), a normal from its neighbourhood turned
// towards the first of them, and the points written as the dense points and
// view rows of the project's tiles.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mathlib/vexamath.h"
#include "mesh/testing/camera_project.h"
#include "truth/truth.h"
#include "vexa/densestore.h"

namespace varelto::mesh::test {

// The unit normal of the plane through the points within `radius` of each
// point (its own included), by the smallest eigenvector of their scatter;
// (0, 0, 1) where fewer than three are near.
inline std::vector<std::array<double, 3>> neighbourhood_normals(const std::vector<std::array<double, 3>> &points,
                                                                double radius)
{
    const auto key = [radius](double x, double y) {
        return (int64_t(std::floor(x / radius)) << 32) ^ (int64_t(std::floor(y / radius)) & 0xffffffff);
    };
    std::unordered_map<int64_t, std::vector<size_t>> cells;
    for (size_t k = 0; k < points.size(); ++k) cells[key(points[k][0], points[k][1])].push_back(k);
    std::vector<std::array<double, 3>> normals(points.size(), {0, 0, 1});
    std::vector<size_t> near;
    for (size_t k = 0; k < points.size(); ++k) {
        const auto &p = points[k];
        near.clear();
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const auto cell = cells.find(key(p[0] + dx * radius, p[1] + dy * radius));
                if (cell == cells.end()) continue;
                for (const size_t j : cell->second) {
                    const auto &q = points[j];
                    if (std::hypot(q[0] - p[0], q[1] - p[1], q[2] - p[2]) <= radius) near.push_back(j);
                }
            }
        if (near.size() < 3) continue;
        double mean[3] = {0, 0, 0};
        for (const size_t j : near)
            for (int a = 0; a < 3; ++a) mean[a] += points[j][a] / double(near.size());
        double scatter[9] = {};
        for (const size_t j : near)
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) scatter[3 * a + b] += (points[j][a] - mean[a]) * (points[j][b] - mean[b]);
        double n[3];
        if (solve_eigen(scatter, n, nullptr, 3) && std::isfinite(n[0] + n[1] + n[2])) normals[k] = {n[0], n[1], n[2]};
    }
    return normals;
}

struct SurfacePoints {
    std::vector<std::array<double, 3>> points;   // with noise
    std::vector<std::array<double, 3>> normals;  // towards the first photo that sees the point
    std::vector<std::array<uint8_t, 3>> colours;
    std::vector<std::vector<int>> seen_by;       // image indices, at least two
};

// The block's surface sample with N(0, noise) on each coordinate (three
// draws per sample point, kept or not), each point seen by two photos or
// more; normals from the points within `normal_radius`.
inline SurfacePoints seed_surface_points(const truth::Surface &surface, unsigned seed = 65, double noise = 0.03,
                                         double normal_radius = 2.0)
{
    const truth::Block &block = surface.block;
    const truth::Occlusion occlusion(block, surface.dsm);
    std::mt19937 rng(seed);
    std::normal_distribution<double> jitter(0, noise);
    SurfacePoints out;
    for (const truth::Point &p : block.points) {
        const double X[3] = {p.x, p.y, p.z};
        std::vector<int> views;
        for (size_t i = 0; i < block.images.size(); ++i)
            if (occlusion.sees(i, X)) views.push_back(int(i));
        const std::array<double, 3> noisy = {p.x + jitter(rng), p.y + jitter(rng), p.z + jitter(rng)};
        if (views.size() < 2) continue;  // no dense point without two views
        out.points.push_back(noisy);
        out.colours.push_back({p.red, p.green, p.blue});
        out.seen_by.push_back(std::move(views));
    }
    out.normals = neighbourhood_normals(out.points, normal_radius);
    for (size_t k = 0; k < out.points.size(); ++k) {
        const auto &X = out.points[k];
        auto &n = out.normals[k];
        const auto &C = block.images[size_t(out.seen_by[k][0])].centre;
        if (n[0] * (C[0] - X[0]) + n[1] * (C[1] - X[1]) + n[2] * (C[2] - X[2]) < 0) n = {-n[0], -n[1], -n[2]};
    }
    return out;
}

// The first tile whose plan box (min inclusive, max exclusive) holds the
// point; -1 when none does.
inline int tile_holding(const vexa_t *ctx, const std::array<double, 3> &X)
{
    for (int t = 0; t < ctx->ntile; ++t) {
        const tile_t &b = ctx->tile[t];
        if (X[0] >= b.minx && X[0] < b.maxx && X[1] >= b.miny && X[1] < b.maxy) return t;
    }
    return -1;
}

// Writes the points as the dense points of the tiles that hold them, each
// view row with weight 1; the number of points written into each tile.
inline std::vector<size_t> write_surface_points(CameraProject &pr, const SurfacePoints &s)
{
    vexa_t *c = pr.ctx();
    std::vector<std::vector<dpoint_t>> tile_points(size_t(c->ntile));
    std::vector<std::vector<vexa_dpoint_view_t>> tile_views(size_t(c->ntile));
    for (size_t k = 0; k < s.points.size(); ++k) {
        const auto &X = s.points[k];
        const auto &n = s.normals[k];
        const int t = tile_holding(c, X);
        if (t < 0) continue;
        dpoint_t d{};
        d.x = X[0], d.y = X[1], d.z = X[2];
        d.nx = n[0], d.ny = n[1], d.nz = n[2];
        d.red = s.colours[k][0], d.green = s.colours[k][1], d.blue = s.colours[k][2];
        d.support = int32_t(s.seen_by[k].size());
        auto &list = tile_points[size_t(t)];
        list.push_back(d);
        for (const int i : s.seen_by[k]) tile_views[size_t(t)].push_back({int32_t(list.size()), i, 1.0f});
    }
    std::vector<size_t> counts;
    for (int t = 0; t < c->ntile; ++t) {
        pr.write_tile(t, tile_points[size_t(t)], tile_views[size_t(t)]);
        counts.push_back(tile_points[size_t(t)].size());
    }
    return counts;
}

}  // namespace varelto::mesh::test
