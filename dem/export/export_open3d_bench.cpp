// The point and model exports next to Open3D writing the same data (run by
// scripts/bench_exports_peer.sh, which names the peer in VARELTO_EXPORT_PEER
// and the dense project in VARELTO_BENCH_DENSE):
// - block-small's dense points (a copy of the chain's dense project) as LAS
//   next to Open3D's binary PLY of the same points and colours, and as XYZ
//   (x y z and normal per point) next to Open3D's XYZN of the same points and
//   normals;
// - a textured model (two tiles of block-small's true DSM meshed at 0.25 m
//   under 24 m crops of the true orthophoto, PNG and JPEG in turn) as one
//   OBJ next to Open3D's write_triangle_mesh of that mesh.
// Open3D reads its data from our own files before its clock starts; ours
// read the stores (dense points tile by tile, the textured tiles) inside the
// timed call, as an export from the program does (read_s: the store read of
// the dense points alone). Each side writes kRepeats times; the counters give
// both medians, their ratio (ours over Open3D), the bytes each side wrote,
// and the load.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/testing/store_fixture.h"
#include "densestore/testing/densestore_fixture.h"
#include "dem.h"
#include "testing/textured_tile.h"
#include "test_support.h"
#include "truth/truth.h"
#include "vexa/store.h"
#include "vexa/tinstore.h"

namespace varelto::dem {
namespace {

namespace fs = std::filesystem;
using varelto::test::command_output;

constexpr int kRepeats = 3;

double median(std::vector<double> v)
{
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Our export run kRepeats times; the wall seconds of each, empty when one
// failed.
std::vector<double> time_ours(const std::function<int()> &write)
{
    std::vector<double> s;
    for (int k = 0; k < kRepeats; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        if (write() != 1) return {};
        s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return s;
}

// The peer's seconds per format: it prints one line "<format> <s> <s> ..."
// per format it wrote.
std::map<std::string, std::vector<double>> run_peer(const std::string &args)
{
    std::map<std::string, std::vector<double>> out;
    const char *peer = std::getenv("VARELTO_EXPORT_PEER");
    if (!peer || !*peer) return out;
    std::istringstream lines(command_output(std::string(peer) + " " + args));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string format;
        words >> format;
        for (double s; words >> s;) out[format].push_back(s);
    }
    return out;
}

uintmax_t size_of(const fs::path &p)
{
    std::error_code ec;
    const uintmax_t n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// Sizes of every file in `dir` whose name starts with `stem`.
uintmax_t sizes_of(const fs::path &dir, const std::string &stem)
{
    uintmax_t n = 0;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(stem, 0) == 0) n += size_of(e.path());
    return n;
}

void report(benchmark::State &state, const std::vector<double> &ours, const std::vector<double> &peer,
            uintmax_t ours_bytes, uintmax_t peer_bytes)
{
    for (auto _ : state) state.SetIterationTime(median(ours));
    state.counters["ours_s"] = median(ours);
    state.counters["open3d_s"] = median(peer);
    state.counters["ratio"] = median(ours) / median(peer);
    state.counters["ours_MB"] = double(ours_bytes) / 1e6;
    state.counters["open3d_MB"] = double(peer_bytes) / 1e6;
    varelto::test::put_load(state);
}

// A copy of the dense project, loaded, with the peer's input written by our
// CSV (colours) and XYZ (normals) exports.
struct DenseProject {
    varelto::test::ScratchDir scratch;
    varelto::test::Context context;
    vexa_t *ctx = context.get();
    std::string csv, xyz;
    double points = 0;
    bool ok = false;

    DenseProject()
    {
        const char *src = std::getenv("VARELTO_BENCH_DENSE");
        if (!src || !fs::is_directory(src)) return;
        const fs::path dir = scratch.path() / "p";
        std::error_code ec;
        fs::copy(src, dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        if (ec) return;
        const std::string project = (dir / "local.qva").string();
        if (vexa_import(ctx, project.c_str(), 0) <= 0 || vexa_import_tile(ctx) != 1 || ctx->ntile <= 0) return;
        if (ctx->nwpt <= 0 && vexa_import_wpt(ctx) <= 0) return;
        csv = scratch.file("peer_in.csv");
        xyz = scratch.file("peer_in.xyz");
        if (vexa_export_csv(ctx, csv.c_str(), 1) != 1 || vexa_export_xyz(ctx, xyz.c_str(), 1) != 1) return;
        std::ifstream in(csv);
        points = double(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
        ok = points > 0;
    }
};

// Reading every tile's dense points from the store and nothing else, as the
// point exports do; the wall seconds of each of kRepeats reads.
std::vector<double> time_store_read(vexa_t *ctx)
{
    return time_ours([ctx] {
        if (vexa_begin_import_dpt(ctx) != 1) return 0;
        for (int t = 0; t < ctx->ntile; ++t) {
            vexa_import_dpt(ctx, t);
            vexa_free_dpt(ctx, t);
        }
        vexa_end_import_dpt(ctx);
        return 1;
    });
}

DenseProject &dense()
{
    static DenseProject p;
    return p;
}

void BM_DenseLasVsOpen3dPly(benchmark::State &state)
{
    DenseProject &p = dense();
    if (!p.ok) return state.SkipWithError("no dense project in VARELTO_BENCH_DENSE");
    const std::string out = p.scratch.file("ours.las");
    const auto ours = time_ours([&] { return vexa_export_las(p.ctx, out.c_str(), 1); });
    if (ours.empty()) return state.SkipWithError("LAS export failed");
    const auto peer =
        run_peer("points ply " + p.csv + " " + p.scratch.path().string() + " " + std::to_string(kRepeats))["ply"];
    if (peer.empty()) return state.SkipWithError("Open3D peer failed (VARELTO_EXPORT_PEER)");
    state.counters["points"] = p.points;
    state.counters["read_s"] = median(time_store_read(p.ctx));
    report(state, ours, peer, size_of(out), size_of(p.scratch.path() / "open3d.ply"));
}

void BM_DenseXyzVsOpen3dXyzn(benchmark::State &state)
{
    DenseProject &p = dense();
    if (!p.ok) return state.SkipWithError("no dense project in VARELTO_BENCH_DENSE");
    const std::string out = p.scratch.file("ours.xyz");
    const auto ours = time_ours([&] { return vexa_export_xyz(p.ctx, out.c_str(), 1); });
    if (ours.empty()) return state.SkipWithError("XYZ export failed");
    const auto peer =
        run_peer("points xyzn " + p.xyz + " " + p.scratch.path().string() + " " + std::to_string(kRepeats))["xyzn"];
    if (peer.empty()) return state.SkipWithError("Open3D peer failed (VARELTO_EXPORT_PEER)");
    state.counters["points"] = p.points;
    state.counters["read_s"] = median(time_store_read(p.ctx));
    report(state, ours, peer, size_of(out), size_of(p.scratch.path() / "open3d.xyzn"));
}

// Two tiles of 48 m, each the true DSM meshed at 0.25 m (level 0 only) under
// four 24 m crops of the true orthophoto at 0.1 m, stored in the textured-mesh
// store.
struct ModelProject {
    varelto::test::Project p{1, 0};
    int faces = 0;
    bool ok = false;

    ModelProject()
    {
        const fs::path data = varelto::test::shared_data_dir() / "block-small";
        truth::Raster dsm, band[3];
        std::string error;
        if (!p.ok || !truth::read_raster(data / "dsm.tif", dsm, error)) return;
        for (int b = 0; b < 3; ++b)
            if (!truth::read_raster(data / "ortho.tif", band[b], error, b + 1)) return;
        const double E0 = dsm.geotransform[0] + 20, N1 = dsm.geotransform[3] - 20;  // the tiles' north-west corner
        constexpr double kSide = 48, kCrop = 24, kOrthoCell = 0.1, kStep = 0.25;
        constexpr int kCropPx = 240;
        auto height = [&](double E, double N) {
            const int c = int((E - dsm.geotransform[0]) / dsm.geotransform[1]);
            const int r = int((dsm.geotransform[3] - N) / -dsm.geotransform[5]);
            return double(
                dsm.values[size_t(std::clamp(r, 0, dsm.height - 1)) * dsm.width + std::clamp(c, 0, dsm.width - 1)]);
        };
        vexa_t *ctx = p.ctx.get();
        varelto::test::lay_grid(ctx, 2, 1, 1, kSide, E0, N1 - kSide, 600);
        for (int t = 0; t < 2; ++t) {
            test::TexturedTile tile{ctx, t};
            const double x0 = E0 + t * kSide;
            int mat[2][2];
            for (int ci = 0; ci < 2; ++ci)
                for (int cj = 0; cj < 2; ++cj) {
                    std::vector<uint8_t> rgb(size_t(kCropPx) * kCropPx * 3);
                    const int c0 = int(std::lround((x0 + ci * kCrop - band[0].geotransform[0]) / kOrthoCell));
                    const int r0 = int(std::lround((band[0].geotransform[3] - (N1 - cj * kCrop)) / kOrthoCell));
                    for (int y = 0; y < kCropPx; ++y)
                        for (int x = 0; x < kCropPx; ++x)
                            for (int b = 0; b < 3; ++b)
                                rgb[(size_t(y) * kCropPx + x) * 3 + b] =
                                    uint8_t(band[b].values[size_t(r0 + y) * band[b].width + c0 + x]);
                    mat[ci][cj] = tile.material(kCropPx, kCropPx, rgb.data(), (ci + cj) % 2);
                }
            const int n = int(kSide / kStep);
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) {
                    const double xa = x0 + i * kStep, ya = N1 - (j + 1) * kStep;  // south-west corner
                    const int ci = int((xa - x0) / kCrop), cj = int((N1 - ya - kStep) / kCrop);
                    const double cx = x0 + ci * kCrop, cn = N1 - cj * kCrop;
                    const double corner[4][2] = {{xa, ya}, {xa + kStep, ya}, {xa + kStep, ya + kStep}, {xa, ya + kStep}};
                    int vid[4], tid[4];
                    for (int k = 0; k < 4; ++k) {
                        vertex_t v{};
                        v.x = corner[k][0];
                        v.y = corner[k][1];
                        v.z = height(v.x, v.y);
                        v.nz = 1;
                        vid[k] = vexa_insert_texvert(ctx, t, &v);
                        vexa_tex_t x{0, mat[ci][cj], (v.x - cx) / kCrop, (cn - v.y) / kCrop};
                        tid[k] = vexa_insert_tex(ctx, t, &x);
                    }
                    for (const auto &f : {std::array<int, 3>{0, 1, 2}, std::array<int, 3>{0, 2, 3}}) {
                        vexa_textri_t r{};
                        r.material = mat[ci][cj];
                        r.va = vid[f[0]], r.vb = vid[f[1]], r.vc = vid[f[2]];
                        r.ta = tid[f[0]], r.tb = tid[f[1]], r.tc = tid[f[2]];
                        if (vexa_insert_textri(ctx, t, &r) <= 0) return;
                        ++faces;
                    }
                }
            tile.store();
        }
        ok = faces > 0;
    }
};

void BM_ModelObjVsOpen3dObj(benchmark::State &state)
{
    static ModelProject m;
    if (!m.ok) return state.SkipWithError("block-small not found or the model not stored");
    const fs::path ours_dir = fs::path(m.p.dir.file("ours")), peer_dir = fs::path(m.p.dir.file("open3d"));
    fs::create_directories(ours_dir);
    fs::create_directories(peer_dir);
    const std::string obj = (ours_dir / "model.obj").string();
    const auto ours = time_ours([&] { return vexa_export_tin_obj(m.p.ctx.get(), obj.c_str()); });
    if (ours.empty()) return state.SkipWithError("OBJ export failed");
    const auto peer = run_peer("mesh " + obj + " " + peer_dir.string() + " " + std::to_string(kRepeats))["obj"];
    if (peer.empty()) return state.SkipWithError("Open3D peer failed (VARELTO_EXPORT_PEER)");
    state.counters["faces"] = m.faces;
    report(state, ours, peer, sizes_of(ours_dir, ""), sizes_of(peer_dir, ""));
}

BENCHMARK(BM_DenseLasVsOpen3dPly)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_DenseXyzVsOpen3dXyzn)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_ModelObjVsOpen3dObj)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace
}  // namespace varelto::dem
