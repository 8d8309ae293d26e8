// The seamless adjustment of a project's textured tiles: samples across every
// shared tile face, one least-squares problem over all tiles' lattices with a
// mean-zero gauge per connected group, validation on every fifth sample, the
// report lines, and the write of the accepted correction tile by tile.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "mesh/least_squares/linear_lsq.h"
#include "seamless.h"
#include "vexa/cameras.h"
#include "vexa/records.h"
#include "vexa/tinstore.h"

namespace varelto::mvs {
namespace {

// Loops poll this between tiles, pairs or samples and merely stop early. The result becomes 0
// through a later check of the same flag, so a loop that may break on it needs such a check after
// it.
bool cancelled(vexa_t *ctx)
{
    return vexa_prog_cancelled(ctx) != 0;
}

// Union-find lookup with path compression; a root is a tile that is its own parent. With parent =
// {0, 0, 1}, looking up 2 finds root 0 and rewrites parent[2] to 0, so the next lookup takes one
// step.
int find_root(std::vector<int> &parent, int i)
{
    int root = i;
    while (parent[static_cast<size_t>(root)] != root) root = parent[static_cast<size_t>(root)];
    // Second walk over the same path, pointing each tile on it straight at the root. The old
    // parent must be read before it is overwritten, or the rest of the path would be lost.
    while (parent[static_cast<size_t>(i)] != root) {
        const int next = parent[static_cast<size_t>(i)];
        parent[static_cast<size_t>(i)] = root;
        i = next;
    }
    return root;
}

// Prints the line of a tile whose texture was built on another TIN, once.
bool usable_texture(const vexa_t *ctx, int tile, std::vector<char> &reported)
{
    if (texseam_texture_matches_tin(ctx->tile[tile])) return true;
    // The flags live in Run, so a tile met at several faces and again while writing still gives a
    // single line.
    if (!reported[static_cast<size_t>(tile)]) {
        std::fprintf(stderr, "texseam: tile=%d texture does not match its TIN; skipped\n", tile + 1);
        std::fflush(stderr);
        reported[static_cast<size_t>(tile)] = 1;
    }
    return false;
}

// The 8-bit RGB images of the materials that a level-0 textured triangle
// uses; any other material is left empty.
std::vector<texseam_image_t> decode_level0_materials(const tile_t &t)
{
    // One slot per material, used or not, so that index k stays material k + 1 for the sampling. A
    // negative count gives an empty vector.
    std::vector<texseam_image_t> images(static_cast<size_t>(std::max(0, t.nmat)));
    std::vector<char> used(images.size(), 0);
    for (int i = 0; t.textri && i < t.ntextri; ++i) {
        const vexa_textri_t &r = t.textri[i];
        // Material numbers are 1-based; zero or a number above nmat marks nothing.
        if (r.level == 0 && r.material >= 1 && r.material <= t.nmat) used[static_cast<size_t>(r.material - 1)] = 1;
    }
    for (int k = 0; k < t.nmat; ++k)
        if (used[static_cast<size_t>(k)] && t.mat[k].image && t.mat[k].image_size > 0)
            texseam_decode_rgb8(t.mat[k].image, t.mat[k].image_size, t.mat[k].image_kind,
                                images[static_cast<size_t>(k)], nullptr);
    return images;
}

bool any_image(const std::vector<texseam_image_t> &images)
{
    return std::any_of(images.begin(), images.end(), [](const texseam_image_t &i) { return i.usable(); });
}

// State of one adjustment, handed from step to step. Copying is disabled because the destructor
// ends the progress phase, and a copy would end it twice.
struct Run {
    explicit Run(vexa_t *c) : ctx(c) {}
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;

    vexa_t *ctx;
    std::vector<texseam_boundary_t> boundaries;
    // Union-find over tiles, where two tiles share a root when a chain of sampled boundaries links
    // them.
    std::vector<int> parent;
    // The order matters: a sample's index decides whether it is fitted or held out, so nothing may
    // reorder or remove samples between solve and report.
    std::vector<texseam_sample_t> samples;
    // The solution, tile after tile: unknown p of tile t is at t * kSeamUnknownsPerTile + p.
    std::vector<double> x;
    std::vector<char> reported;
    // Set once the progress phase has begun, so that every later return closes it through the
    // destructor and an earlier one does not.
    bool progress = false;

    ~Run()
    {
        if (progress) vexa_end_prog(ctx);
    }
};

// Step 3: samples of every face-adjacent pair. 0 when the sample array
// cannot grow. Once `cap` boundaries hold samples, the remaining pairs are
// neither loaded nor sampled, and one line says how many were left out.
int sample_pairs(Run &run, size_t cap)
{
    vexa_t *ctx = run.ctx;
    int64_t left_out = 0;
    for (int g = 0; g < ctx->ntile && !cancelled(ctx); ++g) {
        for (int m = g + 1; m < ctx->ntile && !cancelled(ctx); ++m) {
            const tile_t &tg = ctx->tile[g], &tm = ctx->tile[m];
            const int d[3] = {tm.ix - tg.ix, tm.iy - tg.iy, tm.iz - tg.iz};
            // Exactly one index differs, and by one, so the tiles share a face; edge and corner
            // neighbours have a sum of 2 or 3.
            if (std::abs(d[0]) + std::abs(d[1]) + std::abs(d[2]) != 1) continue;
            // Repeated grid indices can name more pairs than the array holds.
            if (run.boundaries.size() >= cap) {
                ++left_out;
                continue;
            }
            const int axis = d[0] != 0 ? 0 : d[1] != 0 ? 1 : 2;
            int a = g, b = m;
            // Makes a the tile on the lower side of the face. If g has ix 5 and m has ix 4, d[0]
            // is -1 and the two swap.
            if (d[axis] < 0) std::swap(a, b);
            const bool la = vexa_import_tex(ctx, a) == 1, lb = vexa_import_tex(ctx, b) == 1;
            const bool na = vexa_import_tin(ctx, a) == 1, nb = vexa_import_tin(ctx, b) == 1;
            texseam_boundary_t boundary;
            boundary.tile_a = a;
            boundary.tile_b = b;
            // Stays 1 for a pair that is passed over because a load failed, a texture does not
            // match or no image is usable; only the sampling itself can fail the step.
            int ok = 1;
            if (la && lb && na && nb && usable_texture(ctx, a, run.reported) &&
                usable_texture(ctx, b, run.reported)) {
                const std::vector<texseam_image_t> ia = decode_level0_materials(ctx->tile[a]);
                const std::vector<texseam_image_t> ib = decode_level0_materials(ctx->tile[b]);
                if (any_image(ia) && any_image(ib))
                    ok = texseam_sample_boundary(ctx, a, b, axis, ia, ib, run.samples, boundary);
            }
            // All four are freed whatever was loaded, and before the checks below, so that neither
            // the failure return nor the cancel break leaves a tile in memory.
            vexa_free_tex(ctx, a);
            vexa_free_tex(ctx, b);
            vexa_free_tin(ctx, a);
            vexa_free_tin(ctx, b);
            if (!ok) return 0;
            if (cancelled(ctx)) break;
            // Only a boundary with samples is kept and joins its tiles. The groups therefore
            // follow sampled faces rather than grid adjacency, and later divisions by b.samples
            // never meet zero.
            if (boundary.samples > 0) {
                run.boundaries.push_back(boundary);
                const int ra = find_root(run.parent, a), rb = find_root(run.parent, b);
                if (ra != rb) run.parent[static_cast<size_t>(rb)] = ra;
            }
        }
        vexa_step_prog(ctx, nullptr);
    }
    if (left_out > 0) {
        std::fprintf(stderr, "texseam: boundary array full records=%zu pairs_left_out=%lld\n", cap,
                     static_cast<long long>(left_out));
        std::fflush(stderr);
    }
    return 1;
}

// Steps 6 to 9: the problem and its solution into run.x; false when it
// cannot be built or its result is not usable.
bool solve(Run &run)
{
    vexa_t *ctx = run.ctx;
    const int n = ctx->ntile * kSeamUnknownsPerTile;
    linear_lsq *problem = linear_lsq_new(n);
    if (!problem) return false;
    // Frees the problem on every return below, including the early failures.
    struct Free {
        linear_lsq *p;
        ~Free() { linear_lsq_free(p); }
    } owner{problem};
    run.x.assign(static_cast<size_t>(n), 0.0);
    if (!texseam_add_regularization(ctx, problem)) return false;
    for (int i = 0; i < n; ++i) linear_lsq_set_bounds(problem, i, -kSeamBound, kSeamBound);

    for (size_t k = 0; k < run.samples.size(); ++k) {
        if (cancelled(ctx)) break;
        // Holds out samples 0, 5, 10 and so on; of 12 samples, 3 are held out and 9 fitted. The
        // report splits by the same test, and the two must change together or the validation would
        // score fitted samples.
        if (k % 5 == 0) continue;
        const texseam_sample_t &s = run.samples[k];
        // A weight of zero or less counts as 1, so such a sample still takes part.
        if (!texseam_add_sample_residuals(ctx, problem, s, s.weight > 0 ? s.weight : 1.0)) return false;
    }

    // Gauge: the mean correction of every node and channel over a connected
    // group of tiles is held at zero. Each of these residuals spans every
    // active tile of its group. Over more than two tiles they would fill the
    // factor of the normal equations between all of them; as couplings they
    // stay out of it, and the solve grows about linearly with the tiles. A
    // pair is factorised faster with them inside.
    std::vector<int64_t> per_tile(static_cast<size_t>(ctx->ntile), 0);
    for (const texseam_boundary_t &b : run.boundaries) {
        per_tile[static_cast<size_t>(b.tile_a)] += b.samples;
        per_tile[static_cast<size_t>(b.tile_b)] += b.samples;
    }
    std::vector<int> roots(static_cast<size_t>(ctx->ntile));
    for (int i = 0; i < ctx->ntile; ++i) roots[static_cast<size_t>(i)] = find_root(run.parent, i);
    for (int i = 0; i < ctx->ntile; ++i) {
        // Handles each group once, at its root tile.
        if (roots[static_cast<size_t>(i)] != i) continue;
        std::vector<int> active;
        for (int j = 0; j < ctx->ntile; ++j)
            if (roots[static_cast<size_t>(j)] == i && per_tile[static_cast<size_t>(j)] > 0) active.push_back(j);
        // A tile without any sampled boundary is its own root and has no samples, so it gets no
        // gauge.
        if (active.empty()) continue;
        // Equal weights make the residual the group's mean: for two tiles, corrections of +5 and
        // -5 give 0.5 * 5 - 0.5 * 5 = 0.
        const double w = 1.0 / static_cast<double>(active.size());
        std::vector<int> idx(active.size());
        const std::vector<double> coef(active.size(), w);
        for (int p = 0; p < kSeamUnknownsPerTile; ++p) {
            // Picks the same unknown p in each active tile; for tiles 0 and 2 these are p and 2 *
            // kSeamUnknownsPerTile + p.
            for (size_t k = 0; k < active.size(); ++k) idx[k] = active[k] * kSeamUnknownsPerTile + p;
            const int k = static_cast<int>(idx.size());
            if (!(k > 2 ? linear_lsq_add_coupling(problem, k, idx.data(), coef.data(), 0.0, 1000.0)
                        : linear_lsq_add_residual(problem, k, idx.data(), coef.data(), 0.0, 1000.0, 0.0)))
                return false;
        }
    }

    double initial = 0, final_cost = 0;
    int32_t iterations = 0;
    const int usable = linear_lsq_solve(problem, 150, run.x.data(), &initial, &final_cost, &iterations);
    std::fprintf(stderr, "texseam ceres: iterations=%d initial_cost=%.9g final_cost=%.9g usable=%d\n", iterations,
                 initial, final_cost, usable);
    std::fflush(stderr);
    // A cancel during the sample loop only ends that loop, so the flag is tested again here to
    // discard a solution built from part of the samples.
    return usable == 1 && !cancelled(ctx);
}

// Step 10: the report lines; whether the validation accepts the solution.
bool report(Run &run)
{
    vexa_t *ctx = run.ctx;
    const double *x = run.x.data();
    for (int t = 0; t < ctx->ntile; ++t) {
        // Starts from the opposite ends of the allowed range, so the first value within the bounds
        // replaces both.
        double lo = kSeamBound, hi = -kSeamBound, sq = 0;
        for (int p = 0; p < kSeamUnknownsPerTile; ++p) {
            const double v = x[static_cast<size_t>(t) * kSeamUnknownsPerTile + p];
            lo = std::min(lo, v);
            hi = std::max(hi, v);
            sq += v * v;
        }
        std::fprintf(stderr, "texseam grid tile=%d cells=%d correction=[%.3f,%.3f] rms=%.3f\n", t + 1, 8, lo, hi,
                     std::sqrt(sq / kSeamUnknownsPerTile));
    }
    double before[2] = {0, 0}, after[2] = {0, 0};
    int64_t count[2] = {0, 0};
    std::map<std::pair<int, int>, std::pair<double, int64_t>> predicted;
    for (size_t k = 0; k < run.samples.size(); ++k) {
        const texseam_sample_t &s = run.samples[k];
        // Index 0 collects the fitted samples, index 1 the held-out ones.
        const int set = k % 5 == 0 ? 1 : 0;
        double b = 0;
        for (int c = 0; c < 3; ++c) b += (s.color_a[c] - s.color_b[c]) * double(s.color_a[c] - s.color_b[c]);
        const double r = texseam_residual_rms(ctx, s, x);
        // The mean square over three channels, on the same scale as r * r below: differences of 3,
        // 0 and 0 add 9 / 3 = 3.
        before[set] += b / 3;
        after[set] += r * r;
        ++count[set];
        // Summed per tile pair over fitted and held-out samples alike; a new key starts at zero.
        auto &p = predicted[{s.tile_a, s.tile_b}];
        p.first += r * r;
        ++p.second;
    }
    auto rms = [](double sum, int64_t n) { return std::sqrt(sum / static_cast<double>(n > 0 ? n : 1)); };
    const double tb = rms(before[0], count[0]), ta = rms(after[0], count[0]);
    const double hb = rms(before[1], count[1]), ha = rms(after[1], count[1]);
    // Both sets must exist and both RMS values must fall by more than 5 percent: from 10, 9.4
    // passes and 9.5 does not. A step that is already zero cannot improve and is rejected, as is a
    // NaN. A single sample is rejected too, since it is held out and leaves nothing fitted.
    const bool accepted = count[0] > 0 && count[1] > 0 && ta < 0.95 * tb && ha < 0.95 * hb;
    std::fprintf(stderr, "texseam grid validation train_rms=%.6f->%.6f holdout_rms=%.6f->%.6f accepted=%d\n", tb, ta,
                 hb, ha, accepted ? 1 : 0);
    for (const texseam_boundary_t &b : run.boundaries) {
        if (cancelled(ctx)) break;
        const auto it = predicted.find({b.tile_a, b.tile_b});
        const double pr = it == predicted.end() || it->second.second == 0
                              ? 0.0
                              : std::sqrt(it->second.first / static_cast<double>(it->second.second));
        const double bf = std::sqrt(b.sum_sq / (3.0 * static_cast<double>(b.samples)));
        std::fprintf(stderr,
                     "texseam boundary=%d-%d samples=%lld edge=%lld broad=%lld before_rms=%.6f predicted_rms=%.6f\n",
                     b.tile_a + 1, b.tile_b + 1, static_cast<long long>(b.samples),
                     static_cast<long long>(b.samples - b.broad), static_cast<long long>(b.broad), bf, pr);
    }
    std::fflush(stderr);
    return accepted;
}

// Step 11 with apply: every tile loaded and rewritten; 1 when all were.
int write_tiles(Run &run)
{
    vexa_t *ctx = run.ctx;
    const int ex = vexa_begin_export_tex(ctx);
    const int im = vexa_begin_import_tex(ctx);
    const int tn = vexa_begin_import_tin(ctx);
    // With edition 2 the run goes on even if one of these calls returned zero; the tile loads
    // below then decide.
    if (ctx->edition != 2 && !(ex && im && tn)) {
        vexa_end_import_tin(ctx);
        vexa_end_export_tex(ctx);
        return 0;
    }
    // One failed tile turns the result to 0 but does not stop the others, so a return of 0 does
    // not mean that no tile was written.
    bool ok = true;
    for (int t = 0; t < ctx->ntile; ++t) {
        if (cancelled(ctx)) break;
        if (vexa_import_tex(ctx, t) != 1 || vexa_import_tin(ctx, t) != 1)
            ok = false;
        else if (usable_texture(ctx, t, run.reported) && texseam_write_tile(ctx, t, run.x.data(), run.samples) != 1)
            ok = false;
        vexa_free_tex(ctx, t);
        vexa_free_tin(ctx, t);
        vexa_step_prog(ctx, nullptr);
    }
    vexa_end_import_tin(ctx);
    vexa_end_export_tex(ctx);
    return ok && !cancelled(ctx) ? 1 : 0;
}

}  // namespace

int texseam_run(vexa_t *ctx, int apply)
{
    return texseam_run_with_boundary_cap(ctx, apply, 0);
}

// Runs sampling, node lookup, solve, report and then the write, in that order. Returns 0 alike for
// a failure, a cancel and a rejected solution; a boundary_cap of 0 means the full size.
int texseam_run_with_boundary_cap(vexa_t *ctx, int apply, size_t boundary_cap)
{
    // With fewer than two tiles there is no shared face, which counts as success.
    if (!ctx || ctx->ntile < 2 || !ctx->tile) return 1;
    if (cancelled(ctx)) return 0;
    // Keeps ntile * kSeamUnknownsPerTile, the size of the problem and the range of its indices,
    // within int.
    if (ctx->ntile > std::numeric_limits<int>::max() / kSeamUnknownsPerTile) return 0;
    // With distinct grid indices each tile has at most three neighbours on its upper sides, so 3 *
    // ntile covers every pair; a 2 x 2 grid has 4 pairs and room for 12.
    const size_t full = static_cast<size_t>(3) * static_cast<size_t>(ctx->ntile);
    const size_t cap = boundary_cap > 0 ? std::min(boundary_cap, full) : full;
    Run run(ctx);
    try {
        run.boundaries.reserve(cap);
        run.parent.resize(static_cast<size_t>(ctx->ntile));
        run.reported.assign(static_cast<size_t>(ctx->ntile), 0);
    } catch (const std::bad_alloc &) {
        return 0;
    }
    for (int i = 0; i < ctx->ntile; ++i) run.parent[static_cast<size_t>(i)] = i;
    // Two steps per tile: one from the sampling, one from the write or, when nothing is written,
    // from the loop at the end.
    vexa_begin_prog(ctx, 2 * ctx->ntile, "Global seamless texture...");
    run.progress = true;

    try {
        vexa_begin_import_tex(ctx);
        vexa_begin_import_tin(ctx);
        // The result is kept until both imports are ended, so that a failed sampling closes them
        // too.
        const int sampled = sample_pairs(run, cap);
        vexa_end_import_tex(ctx);
        vexa_end_import_tin(ctx);
        if (!sampled || cancelled(ctx)) return 0;

        // Fills in the lattice nodes of both sides before the solve, from the positions stored in
        // the sample.
        for (texseam_sample_t &s : run.samples) {
            s.node_a = texseam_nearest_node(ctx, s.tile_a, s.pos_a);
            s.node_b = texseam_nearest_node(ctx, s.tile_b, s.pos_b);
        }
        if (!solve(run)) return 0;
        const bool accepted = report(run);
        if (cancelled(ctx)) return 0;
        if (apply && accepted) return write_tiles(run);
        if (apply) {
            std::fprintf(stderr, "texseam: grid validation rejected solution; texture cache unchanged\n");
            std::fflush(stderr);
        }
        for (int t = 0; t < ctx->ntile && !cancelled(ctx); ++t) vexa_step_prog(ctx, nullptr);
        return accepted && !cancelled(ctx) ? 1 : 0;
    } catch (const std::bad_alloc &) {
        // Memory can run out inside sample_pairs while both imports are open, which skips the
        // calls that normally end them.
        vexa_end_import_tex(ctx);
        vexa_end_import_tin(ctx);
        return 0;
    }
}

}  // namespace varelto::mvs

extern "C" {

int32_t vexa_tex_seamless(vexa_t *ctx)
{
    return varelto::mvs::texseam_run(ctx, 1);
}

// Solves and validates like the real run but writes no tile; 1 means the solution was accepted, or
// that there were fewer than two tiles.
int32_t vexa_tex_seamless_dry_run(vexa_t *ctx)
{
    return varelto::mvs::texseam_run(ctx, 0);
}

}  // extern "C"
