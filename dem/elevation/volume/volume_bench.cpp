// cal_volume on block-small's and block-medium's dsm.tif (cell centres in
// the local frame, as floats) next to CGAL's Delaunay_triangulation_2 (plan
// projection traits) with the same prism sum over its finite faces. Run by
// scripts/bench_profile.sh.
#include <benchmark/benchmark.h>

#include <CGAL/Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Projection_traits_xy_3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "dem.h"
#include "test_support.h"
#include "truth/truth.h"

namespace varelto::dem {
namespace {

using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using Dt = CGAL::Delaunay_triangulation_2<CGAL::Projection_traits_xy_3<K>>;

// Times cal_volume against a CGAL triangulation of the same cloud and reports area and volume as
// counters, so that the results can be compared along with the times. cloud() builds a set's
// points from its raster on first use and hands both benchmarks the same stored vector, which is
// empty when a read failed; each then skips with an error. Both sum prisms above the cloud's
// lowest point.
const std::vector<float> &cloud(const std::string &set)
{
    static std::vector<float> small, medium;
    std::vector<float> &out = set == "block-small" ? small : medium;
    // An empty vector means not loaded yet, so a failed read is tried again on the next call.
    if (!out.empty()) return out;
    const auto dir = varelto::test::shared_data_dir() / set;
    truth::Raster r;
    truth::Origin o;
    std::string error;
    if (!truth::read_raster(dir / "dsm.tif", r, error) || !truth::read_origin(dir, o, error)) return out;
    for (int y = 0; y < r.height; ++y)
        for (int x = 0; x < r.width; ++x) {
            const float z = r.values[size_t(x) + size_t(y) * r.width];
            if (r.has_nodata && z == float(r.nodata)) continue;
            // The half cell moves from the cell's corner to its centre. The origin is subtracted
            // in double, before narrowing: a float near 500,000 can only step by 1/32.
            out.push_back(float(r.geotransform[0] + (x + 0.5) * r.geotransform[1] - o.E0));
            out.push_back(float(r.geotransform[3] + (y + 0.5) * r.geotransform[5] - o.N0));
            out.push_back(float(z - o.h0));
        }
    return out;
}

// The benchmarks' Arg values index this array.
const char *kSets[] = {"block-small", "block-medium"};

void BM_VolumeCalVolume(benchmark::State &state)
{
    const std::vector<float> &p = cloud(kSets[state.range(0)]);
    if (p.empty()) return state.SkipWithError("no dsm.tif");
    double area = 0, volume = 0;
    for (auto _ : state) {
        // With no base or top the whole height range is kept and the volume starts at the lowest
        // z.
        if (cal_volume(int(p.size() / 3), p.data(), nullptr, nullptr, &area, &volume) != 1)
            return state.SkipWithError("refused");
    }
    state.counters["points"] = double(p.size() / 3);
    state.counters["area"] = area;
    state.counters["volume"] = volume;
    state.SetLabel(kSets[state.range(0)]);
    varelto::test::put_load(state);
}
BENCHMARK(BM_VolumeCalVolume)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_VolumeCgalDelaunay(benchmark::State &state)
{
    const std::vector<float> &p = cloud(kSets[state.range(0)]);
    if (p.empty()) return state.SkipWithError("no dsm.tif");
    double area = 0, volume = 0;
    for (auto _ : state) {
        // The lowest height is searched inside the timed loop because cal_volume does the same
        // scan within its call.
        double lower = 1e32;
        std::vector<K::Point_3> pts;
        pts.reserve(p.size() / 3);
        for (size_t i = 0; i < p.size(); i += 3) {
            pts.emplace_back(p[i], p[i + 1], p[i + 2]);
            lower = std::min(lower, double(p[i + 2]));
        }
        Dt dt(pts.begin(), pts.end());
        area = volume = 0;
        // Infinite faces join the hull to CGAL's vertex at infinity and have no area, so they are
        // left out.
        for (auto f = dt.finite_faces_begin(); f != dt.finite_faces_end(); ++f) {
            const K::Point_3 &a = f->vertex(0)->point(), &b = f->vertex(1)->point(), &c = f->vertex(2)->point();
            // Half the cross product of two edges in plan; z takes no part.
            const double A = std::fabs((b.x() - a.x()) * (c.y() - a.y()) - (c.x() - a.x()) * (b.y() - a.y())) / 2;
            area += A;
            volume += A * ((a.z() + b.z() + c.z()) / 3 - lower);
        }
    }
    state.counters["points"] = double(p.size() / 3);
    state.counters["area"] = area;
    state.counters["volume"] = volume;
    state.SetLabel(kSets[state.range(0)]);
    varelto::test::put_load(state);
}
BENCHMARK(BM_VolumeCgalDelaunay)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace varelto::dem
