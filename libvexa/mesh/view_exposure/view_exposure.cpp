// The per-photo exposure solve: tie-point tracks sampled in the raw photos,
// one gain and one bias per photo and channel by robust least squares,
// checked on every fifth sample held out, then stored in the photo records
// and the project. The only Ceres source of the exposure correction.
#include "mesh/view_exposure/view_exposure.h"

#include <ceres/ceres.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/jobs/job_processors.h"
#include "vexa/cameras.h"
#include "vexa/records.h"
#include "vexa/store.h"
#include "vexa/tinstore.h"

namespace varelto::mvs {
namespace {

// Tie points become tracks of observations, each photo is decoded once to colour them, and each
// track yields pairs of colours that two photos should agree on. The solve fits the photos'
// unknowns to four fifths of these pairs, and the clamped result is judged on both parts before
// anything is stored. A view is the index of a photo in ctx->pht throughout, and the parameter
// blocks, sample counts and results are all addressed by it. The order of the samples must stay as
// made, since the position alone decides which are held out. Any refusal ends in 0 with the photo
// records as they were.
constexpr size_t kMaxTracks = 250000;
constexpr int kMaxTrackObservations = 8;
// Counted before the split: of 100 samples, 20 are held out and 80 are left for the fit.
constexpr size_t kMinSamples = 100;
constexpr int kHoldoutEvery = 5;

struct ExposureObservation {
    int view = 0;
    float u = 0, v = 0;
    uint8_t rgb[3] = {0, 0, 0};
    // Stays 0 when the photo could not be loaded or the window around the point was refused.
    uint8_t valid = 0;
};

using Track = std::vector<ExposureObservation>;

struct ExposureSample {
    int view_a = 0, view_b = 0;
    float rgb_a[3] = {0, 0, 0};
    float rgb_b[3] = {0, 0, 0};
    float weight = 1.0f;
};

// Per view six unknowns: three gain offsets dg (gain - 1) and three biases
// db (bias / 255).
struct ExposureResidual {
    // Colours are scaled to 0 .. 1, so that the bias unknowns have a size comparable to the gain
    // offsets.
    ExposureResidual(const float a[3], const float b[3])
    {
        for (int c = 0; c < 3; ++c) {
            ca[c] = a[c] / 255.0;
            cb[c] = b[c] / 255.0;
        }
    }

    template <typename T>
    bool operator()(const T *xa, const T *xb, T *residual) const
    {
        // Both colours are corrected and then subtracted. With 100 against 110 and no correction
        // the residual is -10 / 255; a gain offset of 0.1 on the first view brings it to 0.
        for (int c = 0; c < 3; ++c)
            residual[c] = (T(1) + xa[c]) * ca[c] + xa[c + 3] - ((T(1) + xb[c]) * cb[c] + xb[c + 3]);
        return true;
    }

    double ca[3];
    double cb[3];
};

// Pulls a view towards gain 1 and bias 0.
struct ExposurePrior {
    // The factors are square roots of the wanted weights, because the solver squares each
    // residual.
    ExposurePrior(double gain_factor, double bias_factor) : sg(gain_factor), sb(bias_factor) {}

    template <typename T>
    bool operator()(const T *x, T *residual) const
    {
        for (int c = 0; c < 3; ++c) {
            residual[c] = sg * x[c];
            residual[c + 3] = sb * x[c + 3];
        }
        return true;
    }

    double sg;
    double sb;
};

// Union-find over views with path halving; the root of b goes under the
// root of a.
struct ViewComponents {
    std::vector<int> parent;

    explicit ViewComponents(int n) : parent(static_cast<size_t>(n))
    {
        for (int i = 0; i < n; ++i) parent[static_cast<size_t>(i)] = i;
    }
    int find(int i)
    {
        while (parent[static_cast<size_t>(i)] != i) {
            // The parent of a root is the root itself, so taking the grandparent cannot leave the
            // tree. In the chain 3, 2, 1, 0 a search from 3 hangs 3 under 1 and then reaches 0.
            parent[static_cast<size_t>(i)] = parent[static_cast<size_t>(parent[static_cast<size_t>(i)])];
            i = parent[static_cast<size_t>(i)];
        }
        return i;
    }
    void unite(int a, int b)
    {
        const int ra = find(a), rb = find(b);
        if (ra != rb) parent[static_cast<size_t>(rb)] = ra;
    }
};

// An image record released on scope exit.
struct LoadedImage {
    Mat mat{};
    ~LoadedImage() { vexa_free_image(&mat); }
};

bool cancelled(vexa_t *ctx) { return vexa_prog_cancelled(ctx) != 0; }

// Steps 2 and 3: the tracks of the tie points in oriented photos, and per
// view the (track, observation) pairs that fall in it.
std::vector<Track> collect_tracks(vexa_t *ctx)
{
    std::vector<Track> tracks;
    tracks.reserve(std::min(static_cast<size_t>(ctx->nwpt), kMaxTracks));
    // The limit applies to tracks kept, not to points looked at, so points that are skipped do not
    // use it up.
    for (int i = 0; i < ctx->nwpt && tracks.size() < kMaxTracks; ++i) {
        const wpt_t &w = ctx->wpt[i];
        if (w.nxpt < 2 || !w.xpt) continue;
        Track track;
        for (int k = 0; k < w.nxpt && static_cast<int>(track.size()) < kMaxTrackObservations; ++k) {
            const xpt_t &x = w.xpt[k];
            const pht_t *p = vexa_get_pht(ctx, x.iphoto);
            // Oriented photos only: a failed resection leaves scale at -1.
            if (!p || p->scale <= 0) continue;
            ExposureObservation o;
            // The subtraction needs a record that lies inside the ctx->pht array; it turns the
            // photo id into a zero-based index.
            o.view = static_cast<int>(p - ctx->pht);
            o.u = static_cast<float>(x.u);
            o.v = static_cast<float>(x.v);
            track.push_back(o);
        }
        // Two observations may still lie in the same photo here; such pairs are dropped when the
        // samples are made.
        if (track.size() >= 2) tracks.push_back(std::move(track));
    }
    return tracks;
}

// Step 4: every photo with observations loaded once and its observations
// sampled. False when the job was cancelled.
bool sample_colours(vexa_t *ctx, std::vector<Track> &tracks, long long &valid_observations)
{
    // Grouping by photo lets the loop below decode one photo at a time and hold no more than one
    // in memory.
    std::vector<std::vector<std::pair<size_t, size_t>>> per_view(static_cast<size_t>(ctx->npht));
    for (size_t t = 0; t < tracks.size(); ++t)
        for (size_t k = 0; k < tracks[t].size(); ++k)
            per_view[static_cast<size_t>(tracks[t][k].view)].emplace_back(t, k);

    vexa_begin_prog(ctx, ctx->npht, "Sampling exposure correspondences...");
    for (int view = 0; view < ctx->npht && !cancelled(ctx); ++view) {
        const auto &list = per_view[static_cast<size_t>(view)];
        if (!list.empty()) {
            LoadedImage image;
            // A photo that does not load is no error: its observations stay invalid and the others
            // go on.
            if (vexa_load_image(&image.mat, ctx->pht[view].path) == 1) {
                for (auto [t, k] : list) {
                    ExposureObservation &o = tracks[t][k];
                    o.valid = median_color_3x3(image.mat, o.u, o.v, o.rgb) ? 1 : 0;
                    valid_observations += o.valid;
                }
            }
        }
        vexa_step_prog(ctx, nullptr);
    }
    vexa_end_prog(ctx);
    // Asked once more, because the loop ends the same way when cancelled as when finished.
    return !cancelled(ctx);
}

// Step 6: each valid observation against the first valid one of its track.
std::vector<ExposureSample> make_samples(const std::vector<Track> &tracks, std::vector<int> &sample_count)
{
    // Pairing with one reference keeps the number of samples linear: five valid observations in
    // different photos give 4 samples, not the 10 of all pairs.
    std::vector<ExposureSample> samples;
    for (const Track &track : tracks) {
        const ExposureObservation *ref = nullptr;
        for (const ExposureObservation &o : track) {
            if (!o.valid) continue;
            if (!ref) {
                ref = &o;
                continue;
            }
            // A photo compared with itself says nothing about exposure, and Ceres does not accept
            // the same parameter block twice in one residual.
            if (o.view == ref->view) continue;
            ExposureSample s;
            s.view_a = ref->view;
            s.view_b = o.view;
            for (int c = 0; c < 3; ++c) {
                s.rgb_a[c] = ref->rgb[c];
                s.rgb_b[c] = o.rgb[c];
            }
            samples.push_back(s);
            // Held-out samples are counted as well, and each sample counts for both of its views.
            ++sample_count[static_cast<size_t>(s.view_a)];
            ++sample_count[static_cast<size_t>(s.view_b)];
        }
    }
    return samples;
}

struct Rms {
    double train_before = 0, train_after = 0, holdout_before = 0, holdout_after = 0;
};

// Step 15: the colour disagreement of the training and the held-out samples
// before and after the correction (gains and biases per view, 3 each).
Rms validation_rms(const std::vector<ExposureSample> &samples, const std::vector<std::array<double, 6>> &result)
{
    double sum[2][2] = {{0, 0}, {0, 0}};  // [holdout][after]
    size_t count[2] = {0, 0};
    for (size_t i = 0; i < samples.size(); ++i) {
        const ExposureSample &s = samples[i];
        const auto &ra = result[static_cast<size_t>(s.view_a)], &rb = result[static_cast<size_t>(s.view_b)];
        double before = 0, after = 0;
        for (int c = 0; c < 3; ++c) {
            // Here the colours are in 0 .. 255 and the result holds the gain itself and the bias
            // in the same units, unlike the solver's unknowns.
            const double d = static_cast<double>(s.rgb_a[c]) - s.rgb_b[c];
            const double e = (s.rgb_a[c] * ra[c] + ra[c + 3]) - (s.rgb_b[c] * rb[c] + rb[c + 3]);
            before += d * d;
            after += e * e;
        }
        // This has to be the same test as the one that leaves samples out of the fit, or training
        // samples would be judged as held out.
        const int set = i % kHoldoutEvery == 0 ? 1 : 0;
        sum[set][0] += before / 3;
        sum[set][1] += after / 3;
        ++count[set];
    }
    auto rms = [&](int set, int after) {
        // An empty set divides by 1 and reports 0 instead of not-a-number.
        return std::sqrt(sum[set][after] / static_cast<double>(std::max<size_t>(count[set], 1)));
    };
    return {rms(0, 0), rms(0, 1), rms(1, 0), rms(1, 1)};
}

int solve(vexa_t *ctx, int32_t apply)
{
    if (!ctx || ctx->npht < 2 || ctx->nwpt < 1 || !ctx->wpt || !ctx->pht) return 0;
    const int n = ctx->npht;

    std::vector<Track> tracks = collect_tracks(ctx);
    long long valid_observations = 0;
    if (!sample_colours(ctx, tracks, valid_observations)) return 0;

    std::vector<int> sample_count(static_cast<size_t>(n), 0);
    const std::vector<ExposureSample> samples = make_samples(tracks, sample_count);
    if (samples.size() < kMinSamples) {
        std::fprintf(stderr, "view-exposure: insufficient samples=%zu observations=%lld\n", samples.size(),
                     valid_observations);
        return 0;
    }

    ViewComponents components(n);
    // Photos linked by a chain of samples share one component; between components nothing fixes
    // the relative exposure, so each needs its own anchor.
    for (const ExposureSample &s : samples) components.unite(s.view_a, s.view_b);

    // The problem keeps pointers into these arrays, so the vector must not be resized until the
    // solver is done.
    std::vector<std::array<double, 6>> x(static_cast<size_t>(n));
    for (auto &v : x) v.fill(0.0);
    ceres::Problem::Options problem_options;
    ceres::Problem problem(problem_options);
    for (int v = 0; v < n; ++v) {
        double *block = x[static_cast<size_t>(v)].data();
        problem.AddParameterBlock(block, 6);
        for (int c = 0; c < 3; ++c) {
            // The bounds allow gains from 0.7 to 1.4 and biases of up to 40 levels either way.
            problem.SetParameterLowerBound(block, c, -0.3);
            problem.SetParameterUpperBound(block, c, 0.4);
            problem.SetParameterLowerBound(block, c + 3, -40.0 / 255.0);
            problem.SetParameterUpperBound(block, c + 3, 40.0 / 255.0);
        }
        const int count = sample_count[static_cast<size_t>(v)];
        // The prior grows with the sample count, so that well-covered photos do not outrun it. Up
        // to 50 samples the floors of 0.25 and 0.05 hold; 200 samples give 1.0 and 0.2. A view
        // without samples has nothing but its prior, which keeps it at zero.
        const double wg = count >= 1 ? std::max(0.005 * count, 0.25) : 10.0;
        const double wb = count >= 1 ? std::max(0.001 * count, 0.05) : 1.0;
        problem.AddResidualBlock(new ceres::AutoDiffCostFunction<ExposurePrior, 6, 6>(
                                     new ExposurePrior(std::sqrt(wg), std::sqrt(wb))),
                                 nullptr, block);
    }
    for (size_t i = 0; i < samples.size(); ++i) {
        if (i % kHoldoutEvery == 0) continue;
        const ExposureSample &s = samples[i];
        // The Huber loss acts on the length of the three-channel residual: beyond 12 levels the
        // cost grows linearly, which limits the pull of mismatched points and moving objects.
        problem.AddResidualBlock(new ceres::AutoDiffCostFunction<ExposureResidual, 3, 6, 6>(
                                     new ExposureResidual(s.rgb_a, s.rgb_b)),
                                 new ceres::HuberLoss(12.0 / 255.0), x[static_cast<size_t>(s.view_a)].data(),
                                 x[static_cast<size_t>(s.view_b)].data());
    }

    // Gauge: per component the view with the most samples (the earliest on
    // ties) is held fixed.
    std::vector<int> anchor(static_cast<size_t>(n), -1);  // by root
    for (int v = 0; v < n; ++v) {
        const int count = sample_count[static_cast<size_t>(v)];
        // A view without samples is a component of its own; it gets no anchor and is not counted.
        if (count <= 0) continue;
        int &a = anchor[static_cast<size_t>(components.find(v))];
        // The strict comparison keeps the earlier view: counts of 40, 90 and 90 choose the second.
        if (a < 0 || count > sample_count[static_cast<size_t>(a)]) a = v;
    }
    int anchors = 0;
    for (int a : anchor)
        if (a >= 0) {
            // The block is frozen at its zero start, which means gain 1 and bias 0. Without it the
            // photos of a component could drift together with only the prior to hold them.
            problem.SetParameterBlockConstant(x[static_cast<size_t>(a)].data());
            ++anchors;
        }

    ceres::Solver::Options options;
    options.max_num_iterations = 100;
    options.num_threads = jobs::stage_threads();
    options.function_tolerance = 1e-10;
    options.gradient_tolerance = 1e-12;
    options.parameter_tolerance = 1e-10;
    options.linear_solver_type = ceres::SPARSE_NORMAL_CHOLESKY;
    // As in the lattice solver: CXSparse shares no Eigen template code with
    // our own Eigen users, whose allocation differs from the library's build.
    options.sparse_linear_algebra_library_type = ceres::CX_SPARSE;
    options.minimizer_progress_to_stdout = false;
    options.logging_type = ceres::SILENT;
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);
    std::fprintf(stderr,
                 "view-exposure ceres: components=%d termination=%s iterations=%zu initial_cost=%.9g "
                 "final_cost=%.9g\n",
                 anchors, summary.BriefReport().c_str(), summary.iterations.size(), summary.initial_cost,
                 summary.final_cost);
    // Running out of iterations still counts as usable, so such a result goes on to the validation
    // below.
    if (!summary.IsSolutionUsable()) {
        std::fputs("view-exposure: Ceres solution unusable; cache unchanged\n", stderr);
        return 0;
    }

    // Gains and biases, clamped; views without samples keep the identity.
    std::vector<std::array<double, 6>> result(static_cast<size_t>(n));
    int clamped = 0, views = 0;
    // The extremes start at the opposite ends of the clamp range, so that the first view with
    // samples replaces them.
    double gain_min = 2.0, gain_max = 0.5, bias_min = 50.0, bias_max = -50.0;
    for (int v = 0; v < n; ++v) {
        auto &p = x[static_cast<size_t>(v)];
        auto &r = result[static_cast<size_t>(v)];
        const bool seen = sample_count[static_cast<size_t>(v)] > 0;
        views += seen ? 1 : 0;
        for (int c = 0; c < 3; ++c) {
            // This comes before the clamp, which would let not-a-number through.
            if (!std::isfinite(p[c])) p[c] = 0;
            if (!std::isfinite(p[c + 3])) p[c + 3] = 0;
            // Back to the units of the photo records: unknowns of 0.1 and 0.02 become a gain of
            // 1.1 and a bias of 5.1.
            const double gain = 1 + p[c], bias = 255 * p[c + 3];
            r[c] = std::clamp(gain, 0.5, 2.0);
            r[c + 3] = std::clamp(bias, -50.0, 50.0);
            // Counts channels, not views; a channel with both gain and bias limited adds one.
            if (r[c] != gain || r[c + 3] != bias) ++clamped;
            if (!seen) {
                r[c] = 1;
                r[c + 3] = 0;
                continue;
            }
            gain_min = std::min(gain_min, r[c]);
            gain_max = std::max(gain_max, r[c]);
            bias_min = std::min(bias_min, r[c + 3]);
            bias_max = std::max(bias_max, r[c + 3]);
        }
    }

    // Measured on the clamped values, so that the verdict concerns exactly what would be stored.
    const Rms rms = validation_rms(samples, result);
    std::fprintf(stderr,
                 "view-exposure: tracks=%zu observations=%lld samples=%zu views=%d/%d train_rms=%.6f->%.6f "
                 "holdout_rms=%.6f->%.6f gain=[%.4f,%.4f] bias=[%.3f,%.3f] clamped=%d apply=%d\n",
                 tracks.size(), valid_observations, samples.size(), views, n, rms.train_before, rms.train_after,
                 rms.holdout_before, rms.holdout_after, gain_min, gain_max, bias_min, bias_max, clamped, apply);

    // Both errors must fall by more than a tenth: from 10 to 8.9 passes, from 10 to 9 does not.
    // Photos that agree perfectly from the start are refused too, as zero cannot fall further.
    const bool accepted = views >= 2 && rms.train_after < 0.9 * rms.train_before &&
                          rms.holdout_after < 0.9 * rms.holdout_before && clamped < 3 * views;
    // With apply at 0 this is a trial: the verdict is returned and no record is touched.
    if (!apply) return accepted ? 1 : 0;
    if (!accepted) {
        std::fputs("view-exposure: validation rejected solution; cache unchanged\n", stderr);
        return 0;
    }

    // All records at once, then one write; a failed write puts the previous
    // values back so that texturing uses what the project holds.
    std::vector<std::array<float, 6>> previous(static_cast<size_t>(n));
    for (int v = 0; v < n; ++v) {
        pht_t &p = ctx->pht[v];
        previous[static_cast<size_t>(v)] = {p.a1, p.a2, p.a3, p.hb1, p.hb2, p.hb3};
        const auto &r = result[static_cast<size_t>(v)];
        p.a1 = static_cast<float>(r[0]);
        p.a2 = static_cast<float>(r[1]);
        p.a3 = static_cast<float>(r[2]);
        p.hb1 = static_cast<float>(r[3]);
        p.hb2 = static_cast<float>(r[4]);
        p.hb3 = static_cast<float>(r[5]);
    }
    // The write is handed the context alone, so the new values must be in the records before it.
    if (vexa_export_photo(ctx) != 1) {
        for (int v = 0; v < n; ++v) {
            pht_t &p = ctx->pht[v];
            const auto &old = previous[static_cast<size_t>(v)];
            p.a1 = old[0], p.a2 = old[1], p.a3 = old[2];
            p.hb1 = old[3], p.hb2 = old[4], p.hb3 = old[5];
        }
        std::fputs("view-exposure: project write failed; cache unchanged\n", stderr);
        return 0;
    }
    return 1;
}

}  // namespace

bool median_color_3x3(const Mat &image, double u, double v, uint8_t out[3])
{
    if (!image.data || image.depth != 1 || image.channels < 3 || image.width <= 0 || image.height <= 0) return false;
    // Far outside any image (or not a number): refused before rounding.
    if (!(std::fabs(u) < 1e9 && std::fabs(v) < 1e9)) return false;
    // Halves round away from zero, so 10.5 goes to pixel 11.
    const long x = std::lround(u), y = std::lround(v);
    // In an image 100 wide x may run from 2 to 97, which also keeps the window's reads inside the
    // buffer.
    if (!(x > 1 && y > 1 && x < image.width - 2 && y < image.height - 2)) return false;
    uint8_t values[3][9];
    int n = 0;
    for (long dy = -1; dy <= 1; ++dy)
        for (long dx = -1; dx <= 1; ++dx) {
            // Rows are taken to follow each other without padding.
            const uint8_t *px = image.data + ((y + dy) * image.width + (x + dx)) * image.channels;
            const uint8_t lo = std::min({px[0], px[1], px[2]}), hi = std::max({px[0], px[1], px[2]});
            // A channel near either end may be clipped and no longer follow a gain and a bias. The
            // whole pixel is dropped, so the three channels keep the same pixels and share n.
            if (lo <= 4 || hi >= 251) continue;
            for (int c = 0; c < 3; ++c) values[c][n] = px[c];
            ++n;
        }
    if (n < 5) return false;
    for (int c = 0; c < 3; ++c) {
        // With all nine pixels this is the fifth smallest value; with an even count it is the
        // upper of the middle two, the fourth of six. Each channel is sorted out alone, so the
        // colour may combine different pixels.
        std::nth_element(values[c], values[c] + n / 2, values[c] + n);
        out[c] = values[c][n / 2];
    }
    return true;
}

}  // namespace varelto::mvs

extern "C" int32_t vexa_solve_view_exposure(vexa_t *ctx, int32_t apply) { return varelto::mvs::solve(ctx, apply); }
