// Point triangulation over 100,000 two-ray points of a synthetic block, and
// the resection of one photo from 150 correspondences with 20 % outliers,
// each next to OpenCV on the same rays / correspondences (triangulatePoints;
// solvePnPRansac with the same threshold). Run by hand in the release build.
#include <cmath>
#include <map>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "core/testing/store_fixture.h"
#include "geometry/testing/synthetic_block.h"
#include "orientation/reconstruction/sfm_recon.h"
#include "orientation/resection/single_orientation.h"

namespace varelto::orientation {
namespace {

using geometry::test::Block;

// Every point trimmed to its first two observations.
const Block &block()
{
    // The static is built on the first call and shared by both point benchmarks, which fetch it
    // before their timed loops.
    static const Block b = [] {
        geometry::test::StripBlockSpec spec;
        spec.strips = 6, spec.per_strip = 20, spec.points = 100000;
        Block b = geometry::test::make_strip_block(spec);
        for (size_t p = 0; p < b.points.size(); ++p) {
            // Photos and observations are cut together, so entry k of one still belongs to entry k
            // of the other.
            b.photos[p].resize(2);
            b.observations[p].resize(2);
        }
        return b;
    }();
    return b;
}

// OpenCV's camera frame (z forward) from ours (looking along -z).
cv::Matx34d projection_matrix(const exori_t &e)
{
    double R[9];
    direction_cos(e.phi, e.omega, e.kapa, R);
    // Flipping y and z turns a camera that looks along -z into one that looks along +z with y
    // pointing down.
    const double D[3] = {1.0, -1.0, -1.0};
    cv::Matx34d P;
    for (int r = 0; r < 3; ++r) {
        double t = 0.0;
        for (int c = 0; c < 3; ++c) {
            P(r, c) = D[r] * R[c * 3 + r];  // D R^T
            // Accumulates the rotated projection centre; its negative becomes the fourth column,
            // so the centre itself maps to zero.
            t += P(r, c) * (c == 0 ? e.xs : c == 1 ? e.ys : e.zs);
        }
        P(r, 3) = -t;
    }
    return P;
}

cv::Point2d normalised(const cam_param_t &cam, const xpt_t &o)
{
    xpt_t q{};
    inner_orientation(&cam, &o, &q, 2);
    // Without a positive fx the mean of width and height stands in: 6000 by 4000 gives 5000. A
    // missing fy falls back to f.
    const double f = cam.fx > 0 ? cam.fx : 0.5 * (cam.width + cam.height);
    const double fy = cam.fy > 0 ? cam.fy : f;
    // The sign of v is flipped to match the y flip in projection_matrix; both must change
    // together.
    return {q.u / f, -q.v / fy};
}

void BM_SfmTriangulatePoint(benchmark::State &state)
{
    const Block &b = block();
    test::Context ctx;
    geometry::test::load_block(ctx.get(), b);
    for (auto _ : state) {
        int ok = 0;
        for (int i = 0; i < ctx->nwpt; ++i) {
            // Clearing coord makes each pass start from an unsolved point. With no reconstruction
            // passed, the seed map test and the ipt counts are skipped.
            ctx->wpt[i].coord = 0;
            ok += sfm_triangulate_point(ctx.get(), &ctx->wpt[i], nullptr, 0);
        }
        benchmark::DoNotOptimize(ok);
    }
    // Both point benchmarks report the same item count, so their rates can be compared directly.
    state.SetItemsProcessed(state.iterations() * int64_t(b.points.size()));
}
BENCHMARK(BM_SfmTriangulatePoint)->Unit(benchmark::kMillisecond);

void BM_OpenCvTriangulatePoints(benchmark::State &state)
{
    const Block &b = block();
    // Group the rays by photo pair, as triangulatePoints takes one pair.
    struct Group {
        cv::Matx34d P1, P2;
        std::vector<cv::Point2d> x1, x2;
    };
    std::map<std::pair<int, int>, Group> groups;
    for (size_t p = 0; p < b.points.size(); ++p) {
        const int a = b.photos[p][0], c = b.photos[p][1];
        // The key keeps the observation order, so the pairs (1, 2) and (2, 1) form separate groups
        // and x1 always belongs to P1.
        Group &g = groups[{a, c}];
        // The matrices are needed once per pair, so they are set while the group is still empty.
        if (g.x1.empty()) {
            g.P1 = projection_matrix(b.exts[size_t(a)]);
            g.P2 = projection_matrix(b.exts[size_t(c)]);
        }
        g.x1.push_back(normalised(b.cams[size_t(a)], b.observations[p][0]));
        g.x2.push_back(normalised(b.cams[size_t(c)], b.observations[p][1]));
    }
    for (auto _ : state) {
        for (auto &[key, g] : groups) {
            cv::Mat X;
            // Grouping and normalising happened before the timed loop, so this measures the OpenCV
            // calls and the allocation of X. The points stay homogeneous; no division by the
            // fourth coordinate is included.
            cv::triangulatePoints(g.P1, g.P2, g.x1, g.x2, X);
            benchmark::DoNotOptimize(X.data);
        }
    }
    state.SetItemsProcessed(state.iterations() * int64_t(b.points.size()));
}
BENCHMARK(BM_OpenCvTriangulatePoints)->Unit(benchmark::kMillisecond);

// One photo of a small strip block with 150 correspondences, 30 of them wrong.
struct Resection {
    Block block;
    test::Context ctx;
    sfm_recon_t rec;
    // A photo id, counted from 1; the vectors of the block therefore use photo - 1.
    int photo = 3;
    std::vector<cv::Point3d> object;
    std::vector<cv::Point2d> image;
    double tol = 0.0, f = 0.0;

    Resection()
    {
        geometry::test::StripBlockSpec spec;
        spec.strips = 2, spec.per_strip = 5, spec.points = 900;
        block = geometry::test::make_strip_block(spec);
        geometry::test::load_block(ctx.get(), block);
        for (int i : geometry::test::limit_photo_observations(ctx.get(), photo, 150, 30)) {
            const wpt_t &w = ctx->wpt[i];
            // object and image grow in lockstep, so entry i of both describes the same
            // correspondence.
            object.emplace_back(w.x, w.y, w.z);
            image.push_back(normalised(block.cams[size_t(photo - 1)], *vexa_get_xpt(ctx->wpt + i, photo)));
        }
        rec = sfm_recon_create(ctx.get());
        // single_orientation ignores points without a slot, so every point is entered here;
        // otherwise no correspondences would be found.
        for (int i = 0; i < ctx->nwpt; ++i)
            rec.slot[size_t(ctx->wpt[i].id - 1)] = i;
        const cam_param_t &c = block.cams[size_t(photo - 1)];
        // The same 0.002 of the longer side that single_orientation uses, so both methods judge
        // outliers alike.
        tol = 0.002 * std::max(c.width, c.height);
        f = c.fx;
    }
};

void BM_SingleOrientation(benchmark::State &state)
{
    Resection r;
    int ret = 0;
    for (auto _ : state) {
        // A successful run leaves the scale at 1, so it is reset before the next one. The measured
        // time includes add_photo, which triangulates the photo's points again.
        vexa_get_pht(r.ctx.get(), r.photo)->scale = 0;
        ret = single_orientation(r.ctx.get(), &r.rec, r.photo, nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(ret);
    }
    state.counters["result"] = ret;
}
BENCHMARK(BM_SingleOrientation)->Unit(benchmark::kMillisecond);

void BM_OpenCvSolvePnPRansac(benchmark::State &state)
{
    Resection r;
    cv::Vec3d rvec, tvec;
    std::vector<int> inliers;
    for (auto _ : state) {
        // The image points are already normalised, so the camera matrix is the identity and the
        // pixel tolerance is divided by f: 8 px at a focal length of 4000 px becomes 0.002.
        cv::solvePnPRansac(r.object, r.image, cv::Matx33d::eye(), cv::noArray(), rvec, tvec, false, 100,
                           r.tol / r.f, 0.99, inliers);
        benchmark::DoNotOptimize(inliers.data());
    }
    state.counters["inliers"] = double(inliers.size());
}
BENCHMARK(BM_OpenCvSolvePnPRansac)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varelto::orientation

