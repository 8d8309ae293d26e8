// The LOD stage's steps (outlier filter, surface smoothing, levels) on one
// tile of a million points, next to a reference smoothing written the usual
// way: a FLANN kd-tree over the positions, the 100 nearest neighbours of each
// point, a plane by Eigen's symmetric eigen solver and a Gaussian-weighted
// quadratic height fit by Eigen's LDLT, with the point moved onto it. Both
// run their per-point loops with OpenMP on the same number of threads.
// Points per second of each. Run by hand in the bench build.

#include <benchmark/benchmark.h>
#include <flann/flann.hpp>
#include <omp.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "densestore/lod/dense_lod.h"
#include "vexa.h"
#include "vexamath.h"

namespace varelto::test {
namespace {

constexpr int kSide = 1000;  // 1000 x 1000 points, one per cell
constexpr double kRes = 0.2;

// Rolling terrain with vertical noise of one cell.
const std::vector<dpoint_t> &terrain()
{
    static const std::vector<dpoint_t> points = [] {
        std::vector<dpoint_t> out;
        out.reserve(static_cast<size_t>(kSide) * kSide);
        std::mt19937 rng(11);
        std::normal_distribution<double> noise(0, kRes);
        for (int i = 0; i < kSide; ++i)
            for (int j = 0; j < kSide; ++j) {
                dpoint_t p{};
                p.x = (i + 0.5) * kRes;
                p.y = (j + 0.5) * kRes;
                p.z = 60 + 8 * std::sin(p.x / 30) * std::cos(p.y / 45) + noise(rng);
                p.nz = 1;
                p.id = static_cast<int32_t>(out.size()) + 1;
                p.code = encode_morton3d(static_cast<uint32_t>(i), static_cast<uint32_t>(j),
                                         static_cast<uint32_t>(std::clamp(p.z / kRes, 0.0, 1023.0)));
                out.push_back(p);
            }
        return out;
    }();
    return points;
}

void BM_LodStage(benchmark::State &state)
{
    vexa_t ctx{};
    ctx.res = kRes;
    ctx.unit = 1024;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<dpoint_t> pts = terrain();
        tile_t t{};
        t.dpt = pts.data();
        t.ndpt = static_cast<int32_t>(pts.size());
        state.ResumeTiming();
        tile_remove_outliers(t);
        tile_smooth(&ctx, &t);
        tile_assign_lod(&ctx, t, nullptr, nullptr);
        benchmark::DoNotOptimize(t.ndpt);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(terrain().size()));
    state.counters["threads"] = omp_get_num_procs();
}

void BM_ReferenceSmoothing(benchmark::State &state)
{
    const std::vector<dpoint_t> &src = terrain();
    const size_t n = src.size();
    constexpr int k = 100;
    const double h2 = (16 * kRes) * (16 * kRes);
    for (auto _ : state) {
        std::vector<float> xyz(3 * n);
        for (size_t i = 0; i < n; ++i) {
            xyz[3 * i] = static_cast<float>(src[i].x);
            xyz[3 * i + 1] = static_cast<float>(src[i].y);
            xyz[3 * i + 2] = static_cast<float>(src[i].z);
        }
        flann::Matrix<float> data(xyz.data(), n, 3);
        flann::Index<flann::L2<float>> index(data, flann::KDTreeSingleIndexParams(10));
        index.buildIndex();
        std::vector<Eigen::Vector3d> out(n);
#pragma omp parallel for schedule(dynamic, 64) num_threads(omp_get_num_procs())
        for (size_t i = 0; i < n; ++i) {
            size_t idx[k];
            float dist[k];
            flann::Matrix<float> q(xyz.data() + 3 * i, 1, 3);
            flann::Matrix<size_t> mi(idx, 1, k);
            flann::Matrix<float> md(dist, 1, k);
            index.knnSearch(q, mi, md, k, flann::SearchParams(flann::FLANN_CHECKS_UNLIMITED));
            Eigen::Vector3d c = Eigen::Vector3d::Zero();
            for (int a = 0; a < k; ++a) c += Eigen::Vector3d(src[idx[a]].x, src[idx[a]].y, src[idx[a]].z);
            c /= k;
            Eigen::Matrix3d cov = Eigen::Matrix3d::Zero();
            for (int a = 0; a < k; ++a) {
                const Eigen::Vector3d d = Eigen::Vector3d(src[idx[a]].x, src[idx[a]].y, src[idx[a]].z) - c;
                cov += d * d.transpose();
            }
            const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es(cov);
            const Eigen::Vector3d nrm = es.eigenvectors().col(0);
            const Eigen::Vector3d uax = nrm.unitOrthogonal(), vax = nrm.cross(uax);
            const Eigen::Vector3d p(src[i].x, src[i].y, src[i].z);
            const Eigen::Vector3d o = p - nrm.dot(p - c) * nrm;
            Eigen::Matrix<double, 6, 6> A = Eigen::Matrix<double, 6, 6>::Zero();
            Eigen::Matrix<double, 6, 1> b = Eigen::Matrix<double, 6, 1>::Zero();
            for (int a = 0; a < k; ++a) {
                const Eigen::Vector3d d = Eigen::Vector3d(src[idx[a]].x, src[idx[a]].y, src[idx[a]].z) - o;
                const double u = d.dot(uax), v = d.dot(vax), w = std::exp(-d.squaredNorm() / h2);
                Eigen::Matrix<double, 6, 1> t;
                t << 1, v, v * v, u, u * v, u * u;
                A.noalias() += w * t * t.transpose();
                b.noalias() += w * d.dot(nrm) * t;
            }
            const Eigen::Matrix<double, 6, 1> coef = A.ldlt().solve(b);
            out[i] = o + coef[0] * nrm;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
    state.counters["threads"] = omp_get_num_procs();
}

BENCHMARK(BM_LodStage)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ReferenceSmoothing)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace varelto::test
