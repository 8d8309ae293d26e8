// The polygon clipper against Boost.Geometry and OGR (GEOS) on the same 1,000
// pairs of random simple polygons of 50 to 200 vertices each; one iteration
// clips all pairs (intersection and difference alternating).
#include <benchmark/benchmark.h>

#include <ogr_api.h>

#include <sstream>
#include <string>
#include <vector>

#include "testing/test_polygons.h"
#include "vexamath.h"

namespace {

namespace bg = boost::geometry;
using varelto::math::test::BMulti;
using varelto::math::test::BPoint;
using varelto::math::test::BPoly;
using varelto::math::test::Ring;

// Built on the first call from a fixed seed and kept in a static, so the three benchmarks read the
// same pairs. A ring is a flat list x0, y0, x1, y1, ..., hence the size() / 2 wherever vertices
// are counted.
const std::vector<std::pair<Ring, Ring>> &pairs()
{
    static const std::vector<std::pair<Ring, Ring>> p = [] {
        std::mt19937 rng(2026);
        std::uniform_int_distribution<int> n(50, 200);
        std::uniform_real_distribution<double> off(-1, 1);
        std::vector<std::pair<Ring, Ring>> out;
        for (int i = 0; i < 1000; ++i)
            out.emplace_back(varelto::math::test::random_radial(rng, 0, 0, n(rng), 0.3, 2.0),
                             varelto::math::test::random_radial(rng, off(rng), off(rng), n(rng), 0.3, 2.0));
        return out;
    }();
    return p;
}

void BM_gpc_polygon_clip(benchmark::State &state)
{
    for (auto _ : state) {
        int k = 0;
        for (const auto &[a, b] : pairs()) {
            // The contours borrow the rings' storage instead of copying it; the const_cast is
            // there because the struct takes a non-const pointer.
            clip_contour_t ca{static_cast<int>(a.size() / 2), const_cast<double *>(a.data()), 0};
            clip_contour_t cb{static_cast<int>(b.size() / 2), const_cast<double *>(b.data()), 0};
            clip_polygon_t pa{1, &ca}, pb{1, &cb}, r{0, nullptr};
            // The parity of k is the op code: pair 0 runs op 0, pair 1 runs op 1. The other
            // benchmarks take the difference on even pairs and the intersection on odd ones, so
            // the parities must stay aligned for the times to compare.
            benchmark::DoNotOptimize(gpc_polygon_clip(k++ % 2, &pa, &pb, &r));
            gpc_free_polygon(&r);
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_gpc_polygon_clip)->Unit(benchmark::kMillisecond);

void BM_boost_geometry(benchmark::State &state)
{
    // Converted ahead of the timed loop, so only the overlay and its result are measured.
    std::vector<std::pair<BPoly, BPoly>> polys;
    for (const auto &[a, b] : pairs()) {
        BPoly pa, pb;
        for (size_t i = 0; i < a.size() / 2; ++i) pa.outer().push_back(BPoint(a[2 * i], a[2 * i + 1]));
        for (size_t i = 0; i < b.size() / 2; ++i) pb.outer().push_back(BPoint(b[2 * i], b[2 * i + 1]));
        // Boost expects a fixed orientation and closure; correct() reverses or closes the ring as
        // the type demands.
        bg::correct(pa);
        bg::correct(pb);
        polys.emplace_back(pa, pb);
    }
    for (auto _ : state) {
        int k = 0;
        for (const auto &[a, b] : polys) {
            BMulti out;
            if (k++ % 2) bg::intersection(a, b, out);
            else bg::difference(a, b, out);
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_boost_geometry)->Unit(benchmark::kMillisecond);

OGRGeometryH ogr_polygon(const Ring &r)
{
    std::ostringstream o;
    o.precision(17);
    o << "POLYGON((";
    // WKT rings repeat their first vertex at the end, so i runs one past the last: a triangle
    // writes vertices 0, 1, 2, 0.
    for (size_t i = 0; i <= r.size() / 2; ++i) {
        const size_t k = i % (r.size() / 2);
        o << (i ? "," : "") << r[2 * k] << " " << r[2 * k + 1];
    }
    o << "))";
    std::string text = o.str();
    // The parser advances the pointer it is given, so it gets a copy while text keeps the buffer
    // alive.
    char *t = text.data();
    OGRGeometryH g = nullptr;
    OGR_G_CreateFromWkt(&t, nullptr, &g);
    return g;
}

void BM_ogr_geos(benchmark::State &state)
{
    std::vector<std::pair<OGRGeometryH, OGRGeometryH>> polys;
    for (const auto &[a, b] : pairs()) polys.emplace_back(ogr_polygon(a), ogr_polygon(b));
    for (auto _ : state) {
        int k = 0;
        for (const auto &[a, b] : polys) {
            OGRGeometryH r = k++ % 2 ? OGR_G_Intersection(a, b) : OGR_G_Difference(a, b);
            benchmark::DoNotOptimize(r);
            OGR_G_DestroyGeometry(r);
        }
    }
    // The inputs are reused by every iteration and can only be destroyed after the loop.
    for (auto &[a, b] : polys) {
        OGR_G_DestroyGeometry(a);
        OGR_G_DestroyGeometry(b);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ogr_geos)->Unit(benchmark::kMillisecond);

}  // namespace
