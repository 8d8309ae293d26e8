// The visibility raster of one view of block-medium's 250,000-face tile
// (mesh/testing/texture_bench_tile.h): our CPU z-buffer next to Embree
// casting one ray per pixel of the same window through the same faces, both
// on one thread. Counters: the share of window pixels where both name the
// same face (of those where either names one), the z-buffer's time and
// Embree's (its scene build and its rays apart), and the whole visibility
// stage's seconds per view as the driver runs it. Embree is optional: the
// benchmark script installs the distribution's package, and without it only
// our side runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "bench_support.h"
#include "mesh/face_visibility/face_visibility.h"
#include "mesh/testing/texture_bench_tile.h"

#if VARELTO_BENCH_EMBREE
#include <embree3/rtcore.h>
#endif

namespace {

using namespace varelto;
using namespace varelto::mvs;

using varelto::test::put_load;

// The driver's options for this many faces, CPU only.
VisibilityOptions cpu_options(const TextureScene &s)
{
    VisibilityOptions o = effective_visibility_options(VisibilityOptions{}, s.faces.size());
    o.use_gpu = 0;
    return o;
}

// The view whose window holds the most pixels of the tile's faces (views
// come in image order).
int fullest_view(const TextureScene &s, const VisibilityOptions &o)
{
    static int best = -1;
    if (best >= 0) return best;
    size_t most = 0;
    ViewRaster raster;
    for (size_t v = 0; v < s.views.size(); ++v) {
        rasterize_view_faces(s, s.views[v], o, raster);
        size_t n = 0;
        for (int id : raster.face_ids) n += id >= 0;
        if (best < 0 || n > most) best = static_cast<int>(v), most = n;
    }
    return best;
}

void BM_ZBufferOneView(benchmark::State &state)
{
    mesh::test::CandidateTile *t = mesh::test::block_medium_candidate_tile();
    if (!t) return state.SkipWithError("block-medium is absent");
    const TextureScene &s = t->tile->scene;
    const VisibilityOptions o = cpu_options(s);
    const TextureView &view = s.views[static_cast<size_t>(fullest_view(s, o))];
    ViewRaster raster;
    for (auto _ : state) {
        rasterize_view_faces(s, view, o, raster);
        benchmark::DoNotOptimize(raster.face_ids.data());
    }
    state.counters["faces"] = static_cast<double>(s.faces.size());
    state.counters["window_px"] = static_cast<double>(raster.face_ids.size());
    state.counters["raster_scale"] = o.raster_scale;
    state.counters["faces_hit"] = static_cast<double>(raster.hits.size());
    state.counters["photo"] = view.photo_id;
    put_load(state);
}
BENCHMARK(BM_ZBufferOneView)->Unit(benchmark::kMillisecond)->MinTime(3);

#if VARELTO_BENCH_EMBREE
double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The tile's faces in Embree, around a local origin (floats), one thread.
struct EmbreeScene {
    RTCDevice device = nullptr;
    RTCScene scene = nullptr;
    EmbreeScene(const TextureScene &s, const double origin[3])
    {
        device = rtcNewDevice("threads=1");
        scene = rtcNewScene(device);
        RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
        auto *v = static_cast<float *>(rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                                               3 * sizeof(float), s.vertices.size()));
        for (size_t k = 0; k < s.vertices.size(); ++k) {
            v[3 * k] = static_cast<float>(s.vertices[k].x - origin[0]);
            v[3 * k + 1] = static_cast<float>(s.vertices[k].y - origin[1]);
            v[3 * k + 2] = static_cast<float>(s.vertices[k].z - origin[2]);
        }
        auto *f = static_cast<unsigned *>(rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                                                                  3 * sizeof(unsigned), s.faces.size()));
        for (size_t k = 0; k < s.faces.size(); ++k) {
            f[3 * k] = static_cast<unsigned>(s.faces[k].a);
            f[3 * k + 1] = static_cast<unsigned>(s.faces[k].b);
            f[3 * k + 2] = static_cast<unsigned>(s.faces[k].c);
        }
        rtcCommitGeometry(g);
        rtcAttachGeometry(scene, g);
        rtcReleaseGeometry(g);
        rtcCommitScene(scene);
    }
    ~EmbreeScene()
    {
        rtcReleaseScene(scene);
        rtcReleaseDevice(device);
    }
    EmbreeScene(const EmbreeScene &) = delete;
    EmbreeScene &operator=(const EmbreeScene &) = delete;
};

// One ray per pixel of the z-buffer's window, through the pixel's centre:
// the face it meets first, or -1.
void cast_window(const EmbreeScene &e, const TextureView &view, const VisibilityOptions &o, const ViewRaster &raster,
                 const double origin[3], std::vector<int> &ids)
{
    const double to_photo = static_cast<double>(std::max(o.raster_divisor, 1)) / std::max(o.raster_scale, 1);
    ids.assign(static_cast<size_t>(raster.width) * raster.height, -1);
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    for (int y = 0; y < raster.height; ++y)
        for (int x = 0; x < raster.width; ++x) {
            // Raster pixel centres at + 0.5; photo pixel centres at whole numbers.
            const double pixel[2] = {(raster.left + x + 0.5) * to_photo - 0.5, (raster.top + y + 0.5) * to_photo - 0.5};
            double from[3], dir[3];
            if (!view.camera.ray(pixel, from, dir)) continue;
            RTCRayHit rh{};
            rh.ray.org_x = static_cast<float>(from[0] - origin[0]);
            rh.ray.org_y = static_cast<float>(from[1] - origin[1]);
            rh.ray.org_z = static_cast<float>(from[2] - origin[2]);
            rh.ray.dir_x = static_cast<float>(dir[0]);
            rh.ray.dir_y = static_cast<float>(dir[1]);
            rh.ray.dir_z = static_cast<float>(dir[2]);
            rh.ray.tnear = 0;
            rh.ray.tfar = std::numeric_limits<float>::infinity();
            rh.ray.mask = ~0u;
            rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
            rtcIntersect1(e.scene, &context, &rh);
            if (rh.hit.geomID != RTC_INVALID_GEOMETRY_ID) ids[static_cast<size_t>(y) * raster.width + x] = rh.hit.primID;
        }
}

void BM_EmbreeOneView(benchmark::State &state)
{
    mesh::test::CandidateTile *t = mesh::test::block_medium_candidate_tile();
    if (!t) return state.SkipWithError("block-medium is absent");
    const TextureScene &s = t->tile->scene;
    const VisibilityOptions o = cpu_options(s);
    const TextureView &view = s.views[static_cast<size_t>(fullest_view(s, o))];
    ViewRaster raster;
    rasterize_view_faces(s, view, o, raster);
    const double origin[3] = {s.vertices[0].x, s.vertices[0].y, s.vertices[0].z};
    std::vector<int> ids;
    double build = 0, trace = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        EmbreeScene e(s, origin);
        build += seconds_since(t0);
        const auto t1 = std::chrono::steady_clock::now();
        cast_window(e, view, o, raster, origin, ids);
        trace += seconds_since(t1);
        benchmark::DoNotOptimize(ids.data());
    }
    int64_t either = 0, same = 0, ours_only = 0, theirs_only = 0;
    for (size_t k = 0; k < ids.size(); ++k) {
        const int a = raster.face_ids[k], b = ids[k];
        if (a < 0 && b < 0) continue;
        ++either;
        same += a == b;
        ours_only += a >= 0 && b < 0;
        theirs_only += a < 0 && b >= 0;
    }
    state.counters["agreement_pct"] = either ? 100.0 * static_cast<double>(same) / static_cast<double>(either) : 0;
    state.counters["hit_px"] = static_cast<double>(either);
    state.counters["zbuffer_only_px"] = static_cast<double>(ours_only);
    state.counters["embree_only_px"] = static_cast<double>(theirs_only);
    state.counters["build_ms"] = 1e3 * build / static_cast<double>(state.iterations());
    state.counters["rays_ms"] = 1e3 * trace / static_cast<double>(state.iterations());
    put_load(state);
}
BENCHMARK(BM_EmbreeOneView)->Unit(benchmark::kMillisecond)->MinTime(3);
#endif

// The whole stage once (photos loaded and corrected, every view rastered
// and sampled, candidates kept), as the driver runs it: wall seconds per view
// (its log line names the worker count).
void BM_VisibilityStage(benchmark::State &state)
{
    mesh::test::CandidateTile *t = mesh::test::block_medium_candidate_tile();
    if (!t) return state.SkipWithError("block-medium is absent");
    for (auto _ : state) benchmark::DoNotOptimize(t->candidates.data());
    state.SetIterationTime(t->stage_seconds);
    state.counters["views"] = t->summary.views;
    state.counters["s_per_view"] = t->stage_seconds / std::max(t->summary.views, 1);
    put_load(state);
}
BENCHMARK(BM_VisibilityStage)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace
