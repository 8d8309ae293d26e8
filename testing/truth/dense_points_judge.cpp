#include "truth/dense_points_judge.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "vexa/densestore.h"
#include "vexa/store.h"

namespace varelto::truth {
namespace {

// The pixel of X in the corrected photo i (distortion removed; same size,
// focal length and principal point as the photo); false behind the camera.
bool corrected_pixel(const Block &block, size_t i, const double X[3], double &u, double &v)
{
    const Image &im = block.images[i];
    const double d[3] = {X[0] - im.centre[0], X[1] - im.centre[1], X[2] - im.centre[2]};
    double c[3];
    for (int r = 0; r < 3; ++r) c[r] = im.R[3 * r] * d[0] + im.R[3 * r + 1] * d[1] + im.R[3 * r + 2] * d[2];
    if (c[2] <= 0) return false;
    u = block.pixel.fx * c[0] / c[2] + block.pixel.cx;
    v = block.pixel.fy * c[1] / c[2] + block.pixel.cy;
    return true;
}

std::string format(const char *pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *pattern, ...)
{
    char text[1024];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

}  // namespace

double DenseCellFigures::median() const
{
    if (abs_dz.empty()) return 0;
    std::vector<double> v = abs_dz;
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
}

DensePointsFigures judge_dense_points(const Surface &surface, vexa_t *c)
{
    DensePointsFigures f;
    const Block &block = surface.block;
    f.gsd = surface.gsd;
    const SurfaceCells cells = surface_cells(surface, 0.8);
    if (cells.nx <= 0) return f;
    const size_t ncell = cells.height.size();
    std::vector<double> sum(ncell, 0);
    std::vector<int> count(ncell, 0);
    if (vexa_begin_import_dpt(c) != 1) return f;
    f.read = true;
    for (int t = 0; t < c->ntile; ++t) {
        if (vexa_import_dpt(c, t) != 1) {
            f.read = false;
            continue;
        }
        const tile_t &tile = c->tile[t];
        for (int i = 0; i < tile.ndpt; ++i) {
            const dpoint_t &p = tile.dpt[i];
            ++f.points;
            f.weak += p.support < 3;
            const long cell = cells.index(p.x, p.y);
            if (cell < 0) continue;
            sum[size_t(cell)] += p.z;
            ++count[size_t(cell)];
        }
        vexa_free_dpt(c, t);
    }
    vexa_end_import_dpt(c);

    // Dense matching works on the corrected photos, whose frame leaves out
    // some 20 pixels of each edge of the photo as taken (the barrel
    // distortion), and a depth-map pixel needs its whole 9 x 9 patch inside
    // its map: no depth within 4 map pixels of the frame, 16 photo pixels
    // at level 2.
    constexpr double kPatchMargin = 16;
    size_t reach_cells = 0, reach_within = 0;
    for (int cy = 0; cy < cells.ny; ++cy)
        for (int cx = 0; cx < cells.nx; ++cx) {
            const size_t i = size_t(cy) * cells.nx + cx;
            if (!cells.valid[i] || cells.views[i] < 3) continue;
            const double h = cells.height[i];
            const double X[3] = {cells.E0 + (cx + 0.5) * cells.cell, cells.N0 - (cy + 0.5) * cells.cell, h};
            int inside_margin = 0;
            for (size_t m = 0; m < block.images.size(); ++m) {
                double u, v;
                if (block.project(m, X, u, v) && corrected_pixel(block, m, X, u, v))
                    inside_margin += u >= kPatchMargin && v >= kPatchMargin &&
                                     u <= block.pixel.width - kPatchMargin && v <= block.pixel.height - kPatchMargin;
            }
            ++reach_cells;
            reach_within += inside_margin >= 3;
            const bool terrain = cells.terrain[i];
            const int seen = cells.views[i];
            for (DenseCellFigures *s : {&f.all, terrain ? &f.open : nullptr, terrain && seen >= 5 ? &f.open_five : nullptr}) {
                if (!s) continue;
                ++s->eligible;
                if (!count[i]) continue;
                const double dz = sum[i] / count[i] - h;
                ++s->filled;
                s->sq += dz * dz;
                s->sum += dz;
                s->abs_dz.push_back(std::fabs(dz));
                s->outliers += std::fabs(dz) > 5 * f.gsd;
            }
        }
    f.reach = reach_cells ? double(reach_within) / double(reach_cells) : 0.0;
    return f;
}

std::string describe(const DensePointsFigures &f)
{
    const double gsd = f.gsd > 0 ? f.gsd : 1;
    // The goals: open terrain RMSE <= 1.5 GSD, completeness >= 95 %, |dz|
    // above 5 GSD in at most 0.5 % of the cells; all cells completeness >=
    // 90 %, median |dz| <= 1.5 GSD.
    const bool goals = f.open.rmse() <= 1.5 * gsd && f.open.completeness() >= 0.95 && f.open.outlier_share() <= 0.005 &&
                       f.all.completeness() >= 0.90 && f.all.median() <= 1.5 * gsd;
    return format("%zu points; open terrain %zu cells: RMSE %.3f GSD, completeness %.1f %%, |dz| > 5 GSD %.2f %%, "
                  "mean dz %+.3f GSD; all %zu cells: completeness %.1f %%, median |dz| %.3f GSD (GSD %.3f m)\n",
                  f.points, f.open.eligible, f.open.rmse() / gsd, 100 * f.open.completeness(),
                  100 * f.open.outlier_share(), f.open.mean() / gsd, f.all.eligible, 100 * f.all.completeness(),
                  f.all.median() / gsd, f.gsd) +
           format("open terrain seen by >= 5 photos: %zu cells, completeness %.1f %%; cells inside three corrected "
                  "photos and 16 pixels off their edges (the most the depth maps reach): %.1f %%\n",
                  f.open_five.eligible, 100 * f.open_five.completeness(), 100 * f.reach) +
           format("goals %s: open RMSE <= 1.5 GSD, completeness >= 95 %%, outliers <= 0.5 %%; all completeness >= 90 %%, "
                  "median <= 1.5 GSD\n",
                  goals ? "met" : "NOT met");
}

std::vector<Bound> dense_points_bounds(const DensePointsFigures &f)
{
    // The goals (describe) hold for the heights (RMSE 1.13 GSD, 0.11 %
    // beyond 5 GSD, no bias: mean dz 0.00 GSD, median 0.80 GSD); the cells
    // are about 75 % filled on open terrain, 71 % in all. What leaves them
    // empty, measured on the chain's project: the maps hold no depth within
    // their frame margin, and the corrected photos leave out the edges of
    // the photos as taken, so only 92 % of the cells lie inside three maps
    // at all; a fused point needs five samples, and a traversal takes one
    // pixel of each view, so cells that three or four photos see stay
    // mostly empty (82 % and 61 % of them) while those seen by six or more
    // are 95 % filled; and the pixels of a rejected traversal stay claimed,
    // so the first views fused (those with the fewest neighbours, at the
    // corners of the block) spend their neighbours' pixels. The bounds keep
    // today's figures from getting worse.
    const double gsd = f.gsd;
    return {
        {"every tile's points read", f.read},
        {"some points", f.points > 0},
        {"no point with fewer than three views", f.weak == 0},
        {"over 1000 open-terrain cells", f.open.eligible > 1000},
        {"open-terrain RMSE <= 1.3 GSD", f.open.rmse() <= 1.3 * gsd},
        {"open-terrain mean |dz| <= 0.2 GSD (no bias)", std::fabs(f.open.mean()) <= 0.2 * gsd},
        {"open-terrain completeness >= 72 %", f.open.completeness() >= 0.72},
        {"open-terrain |dz| > 5 GSD in <= 0.5 % of the cells", f.open.outlier_share() <= 0.005},
        {"completeness of all cells >= 68 %", f.all.completeness() >= 0.68},
        {"median |dz| of all cells <= 1.0 GSD", f.all.median() <= 1.0 * gsd},
    };
}

}  // namespace varelto::truth
