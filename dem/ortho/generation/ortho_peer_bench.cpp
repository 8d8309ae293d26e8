// The orthophoto of block-small next to gdalwarp, run by hand
// (scripts/bench_ortho_peer.sh), never in CI.
//
// BM_OrthoPeer: a copy of the block-small chain's dense project as the DSM
// benchmark leaves it (<dsm out>/level-2: our orientation with control, the
// dense job at level 2), its DSM gridded as the chain's orthophoto step grids
// it, then on the same project and DSM:
//   - ours: `vexa_gen_dom` at 0.1 m with exposure gains (the chain step's
//     call);
//   - gdalwarp: every photo that gets a single ortho, with an RPC model in
//     longitude/latitude fitted to our camera of that photo and `-to
//     RPC_DEM=` our DSM as a GeoTIFF, warped over the box of its
//     nearest-centre cell (in plan, among those photos) on our pixel
//     lattice; the boxes cut to their cells and merged in this process;
//   - the plain inverse projection, the peer when the RPC fit to the photo
//     files misses 0.02 px: the same cells, each pixel taken from the photo
//     file through the engine's camera at the DSM's height there;
//   - the least work of single orthos: every photo decoded and undistorted,
//     and every cell where its stored single ortho holds content given the
//     photo's pixel through the pinhole (photos in parallel; no visibility,
//     store, gains or mosaic), a floor under any single-ortho pass.
// The RPC is fitted twice per photo: to the photo file through the camera
// with its distortion, and to the undistorted photo (the image our single
// orthos sample) through the pinhole; its residual is measured with GDAL's
// own RPC transformer at points between the fit's. gdalwarp warps the photo
// files when that fit is within 0.02 px (RMS), else the undistorted photos.
// Our mosaic against ortho.tif beside each peer's (bilinear at our pixel
// centres): PSNR over each one's content and over the pixels both cover,
// registration by phase correlation of 256 x 256 grey windows (median and
// 95th percentile in GSD) over each one's full windows and over the windows
// full on both sides; the pixels where our label map leaves the nearest
// centre's photo (its visibility sweep) apart, with the true cameras' view
// of dsm.tif there; wall seconds and seconds per megapixel of content, the
// ratios ours / GDAL and ours / the inverse projection, the machine's load
// beside each figure.
//
// VARELTO_BENCH_THREADS (2): the engine's threads, gdalwarp's -wo NUM_THREADS;
// VARELTO_BENCH_OUT: the working folder (build/bench-ortho);
// VARELTO_BENCH_DENSE: the dense project's folder (build/bench-dsm/level-2);
// VARELTO_BENCH_RESAMPLING: gdalwarp's resampling (near, as our single
// orthos sample); VARELTO_BENCH_DEM_INTERPOLATION: how gdalwarp samples the
// DSM (bilinear, its default; near takes the cell as our single orthos do);
// VARELTO_BENCH_DOM_GAIN: our exposure gains (1, as the chain step; 0 off);
// VARELTO_BENCH_TRUE_DSM=1: the true DSM (dsm.tif) stored in place of the
// dense points' DSM, for every side (what our orientation reaches with a
// perfect surface); with VARELTO_BENCH_DSM_FILE another GeoTIFF in the same
// frame in its place, such as the DSM that the DSM benchmark grids from
// perfect dense points (BM_DsmTruthPoints).
#include <benchmark/benchmark.h>

#include <cpl_string.h>
#include <gdal.h>
#include <gdal_alg.h>
#include <ogr_srs_api.h>
#include <omp.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "bench_support.h"
#include "core/testing/store_fixture.h"
#include "dem.h"
#include "ortho/mosaic/ortho_readers.h"
#include "ortho/single_ortho/single_ortho.h"
#include "test_support.h"
#include "testing/dom_geotiff.h"
#include "testing/dsm_fixture.h"
#include "testing/dsm_grid.h"
#include "testing/ortho_reference.h"
#include "truth/truth.h"
#include "vexa/cameras.h"
#include "vexa/geometry.h"

namespace varelto::dem {
namespace {

namespace fs = std::filesystem;
namespace vt = ::varelto::test;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string env_or(const char *name, const std::string &fallback)
{
    const char *v = std::getenv(name);
    return v && *v ? v : fallback;
}

int bench_threads() { return std::max(1, std::atoi(env_or("VARELTO_BENCH_THREADS", "2").c_str())); }

// Runs a command of this program's own making (paths in the working folder,
// numbers); false when it failed.
bool run(const std::string &command) { return std::system(command.c_str()) == 0; }

// ---------------------------------------------------------------------------
// RPC models (RPC00B term order, longitude L, latitude P, height H).

void rpc_terms(double L, double P, double H, double m[20])
{
    const double t[20] = {1,         L,         P,         H,         L * P,     L * H,     P * H,
                          L * L,     P * P,     H * H,     P * L * H, L * L * L, L * P * P, L * H * H,
                          L * L * P, P * P * P, P * H * H, L * L * H, P * P * H, H * H * H};
    std::copy(t, t + 20, m);
}

struct Rpc {
    double off[5] = {}, scale[5] = {};  // line, sample, latitude, longitude, height
    double line_num[20] = {}, line_den[20] = {}, samp_num[20] = {}, samp_den[20] = {};

    // (sample, line) of a ground point by our own evaluation.
    void eval(double lon, double lat, double h, double &samp, double &line) const
    {
        double m[20];
        rpc_terms((lon - off[3]) / scale[3], (lat - off[2]) / scale[2], (h - off[4]) / scale[4], m);
        double ln = 0, ld = 0, sn = 0, sd = 0;
        for (int k = 0; k < 20; ++k) {
            ln += line_num[k] * m[k];
            ld += line_den[k] * m[k];
            sn += samp_num[k] * m[k];
            sd += samp_den[k] * m[k];
        }
        line = ln / ld * scale[0] + off[0];
        samp = sn / sd * scale[1] + off[1];
    }

    // The model as GDAL's "RPC" metadata (owned list; CSLDestroy).
    char **metadata() const
    {
        char **md = nullptr;
        char v[64];
        const char *names[5][2] = {{"LINE_OFF", "LINE_SCALE"},
                                   {"SAMP_OFF", "SAMP_SCALE"},
                                   {"LAT_OFF", "LAT_SCALE"},
                                   {"LONG_OFF", "LONG_SCALE"},
                                   {"HEIGHT_OFF", "HEIGHT_SCALE"}};
        for (int k = 0; k < 5; ++k) {
            std::snprintf(v, sizeof v, "%.17g", off[k]);
            md = CSLSetNameValue(md, names[k][0], v);
            std::snprintf(v, sizeof v, "%.17g", scale[k]);
            md = CSLSetNameValue(md, names[k][1], v);
        }
        auto coeffs = [&](const char *name, const double *c) {
            std::string s;
            for (int k = 0; k < 20; ++k) {
                std::snprintf(v, sizeof v, "%s%.17g", k ? " " : "", c[k]);
                s += v;
            }
            md = CSLSetNameValue(md, name, s.c_str());
        };
        coeffs("LINE_NUM_COEFF", line_num);
        coeffs("LINE_DEN_COEFF", line_den);
        coeffs("SAMP_NUM_COEFF", samp_num);
        coeffs("SAMP_DEN_COEFF", samp_den);
        md = CSLSetNameValue(md, "ERR_BIAS", "-1");
        md = CSLSetNameValue(md, "ERR_RAND", "-1");
        return md;
    }
};

// One sample of a camera: ground (longitude, latitude, height) and GDAL's
// pixel position (corner of the top-left pixel at 0, 0).
struct Sample {
    double lon, lat, h, samp, line;
};

// Least squares of the rational cubic on normalised coordinates, the
// denominator's constant term 1, reweighted twice by the denominator.
void fit_ratio(const std::vector<Sample> &s, const Rpc &r, bool line, double num[20], double den[20])
{
    const int n = static_cast<int>(s.size());
    std::vector<std::array<double, 20>> terms(s.size());
    std::vector<double> y(s.size()), w(s.size(), 1.0);
    for (int i = 0; i < n; ++i) {
        rpc_terms((s[i].lon - r.off[3]) / r.scale[3], (s[i].lat - r.off[2]) / r.scale[2],
                  (s[i].h - r.off[4]) / r.scale[4], terms[i].data());
        y[i] = line ? (s[i].line - r.off[0]) / r.scale[0] : (s[i].samp - r.off[1]) / r.scale[1];
    }
    cv::Mat x;
    for (int round = 0; round < 3; ++round) {
        cv::Mat A(n, 39, CV_64F), b(n, 1, CV_64F);
        for (int i = 0; i < n; ++i) {
            for (int k = 0; k < 20; ++k) A.at<double>(i, k) = w[i] * terms[i][k];
            for (int k = 1; k < 20; ++k) A.at<double>(i, 19 + k) = -w[i] * y[i] * terms[i][k];
            b.at<double>(i) = w[i] * y[i];
        }
        cv::solve(A, b, x, cv::DECOMP_SVD);
        for (int i = 0; i < n; ++i) {
            double d = 1;
            for (int k = 1; k < 20; ++k) d += x.at<double>(19 + k) * terms[i][k];
            w[i] = 1 / std::max(std::fabs(d), 1e-6);
        }
    }
    for (int k = 0; k < 20; ++k) num[k] = x.at<double>(k);
    den[0] = 1;
    for (int k = 1; k < 20; ++k) den[k] = x.at<double>(19 + k);
}

Rpc fit_rpc(const std::vector<Sample> &s)
{
    Rpc r;
    double lo[5], hi[5];
    std::fill(lo, lo + 5, 1e300);
    std::fill(hi, hi + 5, -1e300);
    for (const Sample &p : s) {
        const double v[5] = {p.line, p.samp, p.lat, p.lon, p.h};
        for (int k = 0; k < 5; ++k) lo[k] = std::min(lo[k], v[k]), hi[k] = std::max(hi[k], v[k]);
    }
    for (int k = 0; k < 5; ++k) {
        r.off[k] = (lo[k] + hi[k]) / 2;
        r.scale[k] = std::max((hi[k] - lo[k]) / 2, 1e-9);
    }
    fit_ratio(s, r, true, r.line_num, r.line_den);
    fit_ratio(s, r, false, r.samp_num, r.samp_den);
    return r;
}

// The model's residual against the camera's samples through GDAL's own RPC
// transformer (ground to pixel): RMS and largest distance in pixels. When
// GDAL's pixel convention differs from ours by a constant, the model's
// offsets take the difference first (reported in `moved`).
bool rpc_residual(Rpc &r, const std::vector<Sample> &check, double &rms, double &worst, double moved[2])
{
    for (int pass = 0; pass < 2; ++pass) {
        char **md = r.metadata();
        GDALRPCInfoV2 info{};
        const bool parsed = GDALExtractRPCInfoV2(md, &info);
        CSLDestroy(md);
        if (!parsed) return false;
        void *t = GDALCreateRPCTransformerV2(&info, FALSE, 0.0, nullptr);
        if (!t) return false;
        const int n = static_cast<int>(check.size());
        std::vector<double> x(check.size()), y(check.size()), z(check.size());
        std::vector<int> ok(check.size());
        for (int i = 0; i < n; ++i) x[i] = check[i].lon, y[i] = check[i].lat, z[i] = check[i].h;
        GDALRPCTransform(t, TRUE, n, x.data(), y.data(), z.data(), ok.data());
        GDALDestroyRPCTransformer(t);
        double sq = 0, mean[2] = {0, 0};
        worst = 0;
        for (int i = 0; i < n; ++i) {
            if (!ok[i]) return false;
            const double du = x[i] - check[i].samp, dv = y[i] - check[i].line;
            mean[0] += du / n;
            mean[1] += dv / n;
            sq += du * du + dv * dv;
            worst = std::max(worst, std::hypot(du, dv));
        }
        rms = std::sqrt(sq / n);
        if (pass == 0) {
            // A constant convention offset (GDAL's half pixel) moves every
            // point alike: take it out once.
            moved[0] = std::fabs(mean[0]) > 0.25 ? mean[0] : 0;
            moved[1] = std::fabs(mean[1]) > 0.25 ? mean[1] : 0;
            if (moved[0] == 0 && moved[1] == 0) return true;
            r.off[1] -= moved[0];
            r.off[0] -= moved[1];
        }
    }
    return true;
}

// ---------------------------------------------------------------------------

struct SrsFree {
    void operator()(OGRSpatialReferenceH h) const { OSRDestroySpatialReference(h); }
};
struct TransformationFree {
    void operator()(OGRCoordinateTransformationH h) const { OCTDestroyCoordinateTransformation(h); }
};
using SpatialRef = std::unique_ptr<std::remove_pointer_t<OGRSpatialReferenceH>, SrsFree>;
using Transformation = std::unique_ptr<std::remove_pointer_t<OGRCoordinateTransformationH>, TransformationFree>;

// The product records of one run, released on every way out.
struct Records {
    dsm_t elev{};
    dom_t dom{};
    Records() = default;
    Records(const Records &) = delete;
    Records &operator=(const Records &) = delete;
    ~Records()
    {
        vexa_free_dom(&dom);
        vexa_free_dsm(&elev);
    }
};

// The mosaic of one side on our DOM's grid, row 0 at the south.
struct Mosaic {
    std::vector<uint8_t> px;
    std::vector<int32_t> labels;
    int64_t content() const
    {
        return std::count_if(labels.begin(), labels.end(), [](int32_t l) { return l != 0; });
    }
};

// The nearest-centre cell of centre k among `centres` (in plan) within the
// rectangle: the rectangle clipped by the bisector of every other centre.
std::vector<std::array<double, 2>> nearest_cell(const std::vector<std::array<double, 2>> &centres, size_t k,
                                                const double box[4])
{
    std::vector<std::array<double, 2>> poly = {{box[0], box[1]}, {box[2], box[1]}, {box[2], box[3]}, {box[0], box[3]}};
    const auto &c = centres[k];
    for (size_t j = 0; j < centres.size() && !poly.empty(); ++j) {
        if (j == k) continue;
        // Keep p where (p - m) . (o - c) <= 0, m the midpoint.
        const double nx = centres[j][0] - c[0], ny = centres[j][1] - c[1];
        const double mx = (centres[j][0] + c[0]) / 2, my = (centres[j][1] + c[1]) / 2;
        auto side = [&](const std::array<double, 2> &p) { return (p[0] - mx) * nx + (p[1] - my) * ny; };
        std::vector<std::array<double, 2>> out;
        for (size_t i = 0; i < poly.size(); ++i) {
            const auto &a = poly[i], &b = poly[(i + 1) % poly.size()];
            const double sa = side(a), sb = side(b);
            if (sa <= 0) out.push_back(a);
            if ((sa < 0 && sb > 0) || (sa > 0 && sb < 0)) {
                const double f = sa / (sa - sb);
                out.push_back({a[0] + f * (b[0] - a[0]), a[1] + f * (b[1] - a[1])});
            }
        }
        poly = std::move(out);
    }
    return poly;
}

// A point of the product frame in the project's coordinates: M^T g + c, with
// M and c the projection record of proj_param_to_matrix.
void to_project(const double ro[12], const double g[3], double X[3])
{
    for (int r = 0; r < 3; ++r) X[r] = ro[r] * g[0] + ro[3 + r] * g[1] + ro[6 + r] * g[2] + ro[9 + r];
}

// A point in the project's coordinates through a photo's camera, with its
// distortion: the photo file's pixel (centres at integers).
xpt_t to_photo(const cam_param_t *cam, const exori_t *ori, const double X[3])
{
    wpt_t w{};
    w.x = X[0];
    w.y = X[1];
    w.z = X[2];
    xpt_t o{};
    projection(cam, ori, &w, &o);
    return o;
}

// A convex cell on the row of northing N: one run of easting [e0, e1];
// false when the row misses the cell.
bool easting_run(const std::vector<std::array<double, 2>> &poly, double N, double &e0, double &e1)
{
    e0 = 1e300, e1 = -1e300;
    for (size_t i = 0; i < poly.size(); ++i) {
        const auto &a = poly[i], &b = poly[(i + 1) % poly.size()];
        if ((a[1] - N) * (b[1] - N) > 0 || a[1] == b[1]) continue;
        const double E = a[0] + (N - a[1]) / (b[1] - a[1]) * (b[0] - a[0]);
        e0 = std::min(e0, E), e1 = std::max(e1, E);
    }
    return e0 <= e1;
}

struct Figures {
    double psnr_own = 0, psnr_common = 0, median = 0, p95 = 0, median_common = 0, p95_common = 0;
    size_t windows = 0, windows_common = 0;
    std::array<double, 2> mean{};
};

Figures measure(const test::OrthoReference &ref, const test::OrthoView &view, const test::OrthoView &other, double gsd)
{
    Figures f;
    f.psnr_own = ref.psnr(view, [](double, double) { return true; });
    f.psnr_common = ref.psnr(view, [&](double E, double N) {
        const int x = static_cast<int>(std::floor((E - other.x0) / other.cell)),
                  y = static_cast<int>(std::floor((N - other.y0) / other.cell));
        return x >= 0 && y >= 0 && x < other.width && y < other.height && other.labels[other.at(x, y)] != 0;
    });
    const auto shifts = ref.shifts(view, gsd, &f.mean);
    f.windows = shifts.size();
    f.median = test::quantile(shifts, 0.5);
    f.p95 = test::quantile(shifts, 0.95);
    // The windows full on both sides: content only where both have it.
    std::vector<int32_t> both(size_t(view.width) * view.height);
    for (size_t i = 0; i < both.size(); ++i) both[i] = view.labels[i] != 0 && other.labels[i] != 0;
    test::OrthoView common = view;
    common.labels = both.data();
    const auto shared = ref.shifts(common, gsd);
    f.windows_common = shared.size();
    f.median_common = test::quantile(shared, 0.5);
    f.p95_common = test::quantile(shared, 0.95);
    return f;
}

void BM_OrthoPeer(benchmark::State &state)
{
    const int threads = bench_threads();
    omp_set_num_threads(threads);
    const fs::path data = vt::shared_data_dir() / "block-small";
    const fs::path out = fs::absolute(env_or("VARELTO_BENCH_OUT", "build/bench-ortho"));
    const fs::path dense = fs::absolute(env_or("VARELTO_BENCH_DENSE", "build/bench-dsm/level-2"));
    const std::string resampling = env_or("VARELTO_BENCH_RESAMPLING", "near");
    const std::string dem_interpolation = env_or("VARELTO_BENCH_DEM_INTERPOLATION", "bilinear");
    const int dom_gain = std::atoi(env_or("VARELTO_BENCH_DOM_GAIN", "1").c_str());
    const bool true_dsm = env_or("VARELTO_BENCH_TRUE_DSM", "0") == "1";
    const char *dsm_file = std::getenv("VARELTO_BENCH_DSM_FILE");
    const std::string dsm_name = !true_dsm  ? "the dense points' DSM"
                                 : dsm_file ? "the DSM of " + std::string(dsm_file)
                                            : "the true DSM";
    if (!fs::is_directory(data / "images")) {
        state.SkipWithError("shared data set 'block-small' is absent");
        return;
    }
    if (!fs::exists(dense / "dense.done")) {
        state.SkipWithError(
            ("no dense project in " + dense.string() + " (run scripts/bench_dsm_peer.sh 2 first)").c_str());
        return;
    }
    GDALAllRegister();
    std::string error;
    double gsd = 0;
    test::OrthoReference ref;
    if (!truth::read_gsd(data, gsd, error) || !ref.load(data)) {
        state.SkipWithError("truth not read");
        return;
    }
    for (auto _ : state) {
        const fs::path dir = out / "project", work = out / "gdal";
        // Only this benchmark's own folders are emptied.
        fs::remove_all(dir);
        fs::remove_all(work);
        fs::create_directories(work);
        fs::copy(dense, dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        const std::string project = (dir / "local.qva").string();
        vt::Context context;
        vexa_t *c = context.get();
        if (vexa_import(c, project.c_str(), 0) <= 0 || vexa_import_tile(c) != 1 || vexa_import_wpt(c) != 1) {
            state.SkipWithError("dense project not read");
            return;
        }
        c->featcfg.ncpu = threads;

        // The DSM as the chain's orthophoto step grids it, or the true one.
        if (true_dsm) {
            truth::Raster raster;
            if (!truth::read_raster(dsm_file ? fs::path(dsm_file) : data / "dsm.tif", raster, error)) {
                state.SkipWithError(error.c_str());
                return;
            }
            const auto &g = raster.geotransform;
            dsm_t rec = dsm_from_raster(raster, g[0], g[3] + raster.height * g[5]);
            rec.proj7 = rec.proj8 = rec.proj9 = 0;
            int cap = 0;
            void *buf = nullptr;
            const bool stored = vexa_export_dsm_info(c, &rec) == 1 && vexa_begin_export_dsm(c) == 1 &&
                                vexa_export_dsm(c, &rec, 0, &cap, &buf) == 1;
            vexa_end_import_dsm(c);
            safe_free(buf);
            vexa_free_dsm(&rec);
            if (!stored) {
                state.SkipWithError("true DSM not stored");
                return;
            }
        } else {
            dsm_t dsm{};
            prd_job_t job{};
            job.ctx = c;
            job.dsm = &dsm;
            job.dsm_source = 1;
            job.grid_method = 1;
            job.proj3 = job.proj5 = 1;
            const int tiles = vexa_gen_dsm(c, &job);
            vexa_free_dsm(&dsm);
            if (tiles <= 0) {
                state.SkipWithError("DSM not made");
                return;
            }
        }
        Records records;
        dsm_t &elev = records.elev;
        if (vexa_import_dsm(c, &elev) != 1) {
            state.SkipWithError("DSM not read");
            return;
        }
        elev.type = 9;
        elev.proj3 = elev.proj5 = 1;

        // The project's SRS, its geographic SRS, and the DSM as a GeoTIFF in
        // the project's coordinates (the level plane's centre added).
        const SpatialRef srs(OSRNewSpatialReference(nullptr));
        if (!c->projcfg.args[0] || OSRSetFromUserInput(srs.get(), c->projcfg.args) != OGRERR_NONE) {
            state.SkipWithError("the project has no usable SRS");
            return;
        }
        const SpatialRef geo(OSRCloneGeogCS(srs.get()));
        OSRSetAxisMappingStrategy(srs.get(), OAMS_TRADITIONAL_GIS_ORDER);
        OSRSetAxisMappingStrategy(geo.get(), OAMS_TRADITIONAL_GIS_ORDER);
        const Transformation owned_to_geo(OCTNewCoordinateTransformation(srs.get(), geo.get()));
        OGRCoordinateTransformationH to_geo = owned_to_geo.get();
        char *wkt = nullptr;
        OSRExportToWkt(srs.get(), &wkt);
        const std::string srs_wkt = wkt ? wkt : "";
        CPLFree(wkt);
        std::ofstream(work / "srs.wkt") << srs_wkt << "\n";
        const double ex = elev.proj7, ny_ = elev.proj8;  // product frame -> project (level plane)
        test::DsmGrid grid;
        int64_t dsm_cells = 0;
        if (!test::read_dsm_grid(c, grid, dsm_cells)) {
            state.SkipWithError("DSM grid not read");
            return;
        }
        float hmin = 1e30f, hmax = -1e30f;
        for (float v : grid.h)
            if (v > DEM_NO_DATA) hmin = std::min(hmin, v), hmax = std::max(hmax, v);
        grid.x0 += ex;
        grid.y0 += ny_;
        const fs::path dsm_tif = work / "dsm.tif";
        if (!test::write_dsm_grid(dsm_tif, grid, srs_wkt)) {
            state.SkipWithError("DSM GeoTIFF not written");
            return;
        }

        // Ours.
        dom_t &dom = records.dom;
        dom.cell = 0.1;
        const std::string load_ours = vt::load_average();
        Clock::time_point t0 = Clock::now();
        const int made = vexa_gen_dom(c, &elev, &dom, dom_gain);
        const double ours_first = since(t0);
        const std::string load_ours_after = vt::load_average();
        if (made != 1 || dom.nx * dom.ny <= 0) {
            state.SkipWithError("vexa_gen_dom failed");
            return;
        }
        const int S = DEM_TILE_SIZE, cols = dom.nx * S, rows = dom.ny * S;
        const double X0 = dom.x0 + ex, Y0 = dom.y0 + ny_, cell = dom.cell;
        Mosaic ours;
        ours.px.assign(size_t(cols) * rows * 3, 0);
        ours.labels.assign(size_t(cols) * rows, 0);
        {
            std::vector<uint8_t> tp(size_t(S) * S * 3);
            std::vector<int32_t> tl(size_t(S) * S);
            vexa_begin_import_dom(c);
            for (int t = 0; t < dom.nx * dom.ny; ++t) {
                if (vexa_import_dom_tile(c, &dom, t, tp.data(), tl.data()) != 1) continue;
                const dom_tile_t &d = dom.tiles[t];
                for (int y = 0; y < S; ++y) {
                    const size_t to = size_t(d.row * S + y) * cols + size_t(d.col) * S;
                    std::copy_n(tp.begin() + ptrdiff_t(y) * S * 3, S * 3, ours.px.begin() + ptrdiff_t(to) * 3);
                    std::copy_n(tl.begin() + ptrdiff_t(y) * S, S, ours.labels.begin() + ptrdiff_t(to));
                }
            }
            vexa_end_import_dom(c);
        }
        test::write_dom_geotiff(c, &dom, (out / "ours.tif").string(), error);

        // The photos with a single ortho: their RPC models, files and cells.
        double proj[9] = {dom.proj1, dom.proj2, dom.proj3, dom.proj4, dom.proj5,
                          dom.proj6, dom.proj7, dom.proj8, dom.proj9};
        double ro[12];
        proj_param_to_matrix(proj, ro);
        struct Photo {
            const pht_t *p;
            const single_dom_t *s;
            const cam_param_t *cam;
            Rpc pinhole, distorted;
            double res_pin[2] = {}, res_dist[2] = {}, moved[2] = {};
            bool fitted = false;
        };
        std::vector<Photo> photos;
        for (int k = 0; k < dom.nsdom; ++k) {
            const single_dom_t &s = dom.sdom[k];
            const pht_t *p = vexa_get_pht(c, s.id);
            const cam_param_t *cam = photo_camera(c, p);
            if (s.nx > 0 && p && cam) photos.push_back({p, &s, cam, {}, {}, {}, {}, {}, false});
        }
        // Ground of pixel (u, v) (centres at integers) at height h through
        // the undistorted photo, in the product frame.
        auto samples = [&](const Photo &ph, double offset, bool distorted) {
            std::vector<Sample> out_s;
            const int n = 17;
            const double W = ph.cam->width, H = ph.cam->height;
            // The check points lie between the fit's, none beyond them.
            const int last = offset > 0 ? 1 : 0;
            for (int a = 0; a < n - last; ++a)
                for (int b = 0; b < n - last; ++b)
                    for (int q = 0; q < 5 - last; ++q) {
                        const double pix[2] = {-0.5 + (W) * (a + offset) / (n - 1),
                                               -0.5 + (H) * (b + offset) / (n - 1)};
                        const double h = hmin - 5 + (hmax - hmin + 10) * (q + offset) / 4;
                        double g[3];
                        if (!proj2height(ph.cam, ph.s, h, pix, g)) continue;
                        // Project coordinates, then longitude/latitude.
                        double X[3];
                        to_project(ro, g, X);
                        double u = pix[0], v = pix[1];
                        if (distorted) {
                            const xpt_t o = to_photo(ph.cam, &ph.p->ori, X);
                            u = o.u;
                            v = o.v;
                        }
                        double lon = g[0] + ex, lat = g[1] + ny_, z = h;
                        if (!OCTTransform(to_geo, 1, &lon, &lat, &z)) continue;
                        out_s.push_back({lon, lat, h, u + 0.5, v + 0.5});
                    }
            return out_s;
        };
        double worst_pin = 0, worst_dist = 0, rms_pin = 0, rms_dist = 0;
        size_t fit_points = 0, check_points = 0;
        for (Photo &ph : photos) {
            const auto fit_p = samples(ph, 0, false), check_p = samples(ph, 0.5, false);
            fit_points = fit_p.size();
            check_points = check_p.size();
            const auto fit_d = samples(ph, 0, true), check_d = samples(ph, 0.5, true);
            ph.pinhole = fit_rpc(fit_p);
            ph.distorted = fit_rpc(fit_d);
            double moved_d[2];
            ph.fitted = rpc_residual(ph.pinhole, check_p, ph.res_pin[0], ph.res_pin[1], ph.moved) &&
                        rpc_residual(ph.distorted, check_d, ph.res_dist[0], ph.res_dist[1], moved_d);
            if (!ph.fitted) {
                state.SkipWithError("GDAL did not take an RPC model");
                return;
            }
            rms_pin = std::max(rms_pin, ph.res_pin[0]);
            worst_pin = std::max(worst_pin, ph.res_pin[1]);
            rms_dist = std::max(rms_dist, ph.res_dist[0]);
            worst_dist = std::max(worst_dist, ph.res_dist[1]);
        }
        const bool raw = rms_dist <= 0.02;
        std::printf(
            "RPC fit over %zu photos (RMS / largest at %zu points between the fit's %zu, through GDAL's "
            "transformer): photo file with distortion worst RMS %.4f px, largest %.4f px; undistorted photo worst "
            "RMS %.1e px, largest %.1e px; GDAL's pixel convention moved the offsets by (%+.3f, %+.3f) px\n",
            photos.size(), check_points, fit_points, rms_dist, worst_dist, rms_pin, worst_pin,
            photos.empty() ? 0.0 : photos[0].moved[0], photos.empty() ? 0.0 : photos[0].moved[1]);
        std::printf("gdalwarp warps the %s (fit residual %s 0.02 px)\n", raw ? "photo files" : "undistorted photos",
                    raw ? "within" : "above");

        // The photo files for gdalwarp with their models (not timed: the
        // undistorted copies are what our loader makes inside its run).
        t0 = Clock::now();
        for (Photo &ph : photos) {
            const std::string base = (work / ("photo_" + std::to_string(ph.p->id))).string();
            char **md = (raw ? ph.distorted : ph.pinhole).metadata();
            GDALDatasetH ds = nullptr;
            if (raw) {
                GDALDatasetH src = GDALOpen(ph.p->path, GA_ReadOnly);
                ds = src ? GDALCreateCopy(GDALGetDriverByName("VRT"), (base + ".vrt").c_str(), src, FALSE, nullptr,
                                          nullptr, nullptr)
                         : nullptr;
                if (src) GDALClose(src);
            } else {
                Mat image{};
                vexa_init_image(&image);
                if (vexa_load_image(&image, ph.p->path) && vexa_correct_image(c, ph.p->id, &image) &&
                    image.depth == 1) {
                    ds = GDALCreate(GDALGetDriverByName("GTiff"), (base + ".tif").c_str(), image.width, image.height,
                                    image.channels, GDT_Byte, nullptr);
                    if (ds && GDALDatasetRasterIO(ds, GF_Write, 0, 0, image.width, image.height, image.data,
                                                  image.width, image.height, GDT_Byte, image.channels, nullptr,
                                                  image.channels, image.width * image.channels, 1) != CE_None) {
                        GDALClose(ds);
                        ds = nullptr;
                    }
                }
                vexa_free_image(&image);
            }
            if (ds) GDALSetMetadata(ds, md, "RPC");
            CSLDestroy(md);
            if (!ds) {
                state.SkipWithError("photo for gdalwarp not written");
                return;
            }
            GDALClose(ds);
        }
        const double prep_s = since(t0);

        // Each photo warped over the box of its nearest-centre cell (within
        // the DSM's extent) on our lattice, then cut to the cell exactly:
        // every pixel of the mosaic takes the photo whose centre lies
        // nearest to its own centre in plan (ties to the smaller id). A
        // cutline handed to gdalwarp would run straight in the photo, not on
        // the ground, and leaves gaps and overlaps along relief.
        std::vector<std::array<double, 2>> centres;
        for (const Photo &ph : photos) {
            double X[3];
            to_project(ro, ph.s->centre, X);
            centres.push_back({X[0] + ex, X[1] + ny_});
        }
        const double box[4] = {grid.x0, grid.y0, grid.x0 + grid.nx * grid.cell, grid.y0 + grid.ny * grid.cell};
        // Each photo's nearest-centre cell, for gdalwarp's side and the
        // inverse projection alike.
        std::vector<std::vector<std::array<double, 2>>> cells(photos.size());
        for (size_t k = 0; k < photos.size(); ++k) cells[k] = nearest_cell(centres, k, box);
        const std::string threads_s = std::to_string(threads);
        // One run of gdalwarp's side into `theirs`; empty, else what failed.
        auto gdal_side = [&](Mosaic &theirs, double &warp_s) -> std::string {
            const Clock::time_point start = Clock::now();
            struct Part {
                fs::path file;
                int x = 0, y = 0;  // its south-west pixel on our grid
                std::vector<std::array<double, 2>> cell;
            };
            std::vector<Part> parts(photos.size());
            for (size_t k = 0; k < photos.size(); ++k) {
                const auto &poly = cells[k];
                if (poly.size() < 3) continue;
                double lo[2] = {1e300, 1e300}, hi[2] = {-1e300, -1e300};
                for (const auto &p : poly) {
                    lo[0] = std::min(lo[0], p[0]), lo[1] = std::min(lo[1], p[1]);
                    hi[0] = std::max(hi[0], p[0]), hi[1] = std::max(hi[1], p[1]);
                }
                const int i0 = static_cast<int>(std::floor((lo[0] - X0) / cell)),
                          i1 = static_cast<int>(std::ceil((hi[0] - X0) / cell));
                const int j0 = static_cast<int>(std::floor((lo[1] - Y0) / cell)),
                          j1 = static_cast<int>(std::ceil((hi[1] - Y0) / cell));
                char te[200];
                std::snprintf(te, sizeof te, "-tr %.10g %.10g -te %.4f %.4f %.4f %.4f", cell, cell, X0 + i0 * cell,
                              Y0 + j0 * cell, X0 + i1 * cell, Y0 + j1 * cell);
                const std::string id = std::to_string(photos[k].p->id);
                parts[k] = {work / ("part_" + id + ".tif"), i0, j0, poly};
                // Where the DSM holds no height gdalwarp takes the lowest one.
                const std::string cmd = "gdalwarp -q -overwrite -rpc -to 'RPC_DEM=" + dsm_tif.string() +
                                        "' -to RPC_DEM_MISSING_VALUE=" + std::to_string(hmin) +
                                        " -to RPC_DEMINTERPOLATION=" + dem_interpolation + " -et 0 -r " + resampling +
                                        " -t_srs '" + (work / "srs.wkt").string() + "' " + te +
                                        " -dstalpha -multi -wo NUM_THREADS=" + threads_s + " '" + work.string() +
                                        "/photo_" + id + (raw ? ".vrt" : ".tif") + "' '" + parts[k].file.string() + "'";
                if (!run(cmd)) return "gdalwarp failed: " + cmd;
            }
            warp_s = since(start);
            theirs.px.assign(ours.px.size(), 0);
            theirs.labels.assign(ours.labels.size(), 0);
            for (size_t k = 0; k < photos.size(); ++k) {
                if (parts[k].file.empty()) continue;
                GDALDatasetH ds = GDALOpen(parts[k].file.c_str(), GA_ReadOnly);
                if (!ds || GDALGetRasterCount(ds) != 4) {
                    if (ds) GDALClose(ds);
                    return std::string("a warped photo is not read");
                }
                const int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds);
                std::vector<uint8_t> rgba(size_t(w) * h * 4);
                const bool read = GDALDatasetRasterIO(ds, GF_Read, 0, 0, w, h, rgba.data(), w, h, GDT_Byte, 4, nullptr,
                                                      4, w * 4, 1) == CE_None;
                GDALClose(ds);
                if (!read) return "a warped photo is not read";
                for (int r = 0; r < h; ++r) {
                    const int y = parts[k].y + h - 1 - r;  // file rows run from the north
                    if (y < 0 || y >= rows) continue;
                    double e0, e1;
                    easting_run(parts[k].cell, Y0 + (y + 0.5) * cell, e0, e1);
                    for (int q = 0; q < w; ++q) {
                        const int x = parts[k].x + q;
                        const uint8_t *v = &rgba[(size_t(r) * w + q) * 4];
                        const double E = X0 + (x + 0.5) * cell;
                        if (x < 0 || x >= cols || v[3] == 0 || E < e0 || E >= e1) continue;
                        const size_t i = size_t(y) * cols + x;
                        theirs.labels[i] = photos[k].p->id;
                        std::copy_n(v, 3, &theirs.px[i * 3]);
                    }
                }
            }
            return {};
        };
        // The plain inverse projection, which stands in for gdalwarp when the
        // RPC fit to the photo files misses 0.02 px: every pixel of a
        // photo's nearest-centre cell (the same cells as gdalwarp's) takes
        // the DSM's height at its centre (the cell it falls in; the lowest
        // height where the DSM has none), goes through the engine's camera
        // with its distortion into the photo file and samples it (`near`:
        // the nearest pixel; else bilinear). No visibility test, no gains.
        const bool inverse_bilinear = resampling != "near";
        auto inverse_side = [&](Mosaic &mosaic) -> std::string {
            mosaic.px.assign(ours.px.size(), 0);
            mosaic.labels.assign(ours.labels.size(), 0);
            for (size_t k = 0; k < photos.size(); ++k) {
                const auto &poly = cells[k];
                if (poly.size() < 3) continue;
                const Photo &ph = photos[k];
                Mat image{};
                vexa_init_image(&image);
                const bool loaded = vexa_load_image(&image, ph.p->path) && image.depth == 1 && image.channels >= 3;
                if (!loaded) {
                    vexa_free_image(&image);
                    return "photo " + std::to_string(ph.p->id) + " not read";
                }
                double lo = 1e300, hi = -1e300;
                for (const auto &q : poly) lo = std::min(lo, q[1]), hi = std::max(hi, q[1]);
                const int y0 = std::max(0, static_cast<int>(std::floor((lo - Y0) / cell))),
                          y1 = std::min(rows, static_cast<int>(std::ceil((hi - Y0) / cell)));
                const int W = image.width, H = image.height, ch = image.channels;
#pragma omp parallel for schedule(dynamic, 16)
                for (int y = y0; y < y1; ++y) {
                    const double N = Y0 + (y + 0.5) * cell;
                    double e0, e1;
                    if (!easting_run(poly, N, e0, e1)) continue;
                    const int x0 = std::max(0, static_cast<int>(std::ceil((e0 - X0) / cell - 0.5))),
                              x1 = std::min(cols, static_cast<int>(std::ceil((e1 - X0) / cell - 0.5)));
                    for (int x = x0; x < x1; ++x) {
                        const double E = X0 + (x + 0.5) * cell;
                        float h = grid.at(E, N);
                        if (h <= DEM_NO_DATA) h = hmin;
                        // Product frame, then the project's coordinates.
                        const double g[3] = {E - ex, N - ny_, h};
                        double X[3];
                        to_project(ro, g, X);
                        const xpt_t o = to_photo(ph.cam, &ph.p->ori, X);
                        const size_t at = size_t(y) * cols + x;
                        uint8_t *dst = &mosaic.px[at * 3];
                        if (inverse_bilinear) {
                            const int i = static_cast<int>(std::floor(o.u)), j = static_cast<int>(std::floor(o.v));
                            if (i < 0 || j < 0 || i + 1 >= W || j + 1 >= H) continue;
                            const double fx = o.u - i, fy = o.v - j;
                            const uint8_t *p00 = image.data + (size_t(j) * W + i) * ch, *p10 = p00 + ch,
                                          *p01 = p00 + size_t(W) * ch, *p11 = p01 + ch;
                            for (int c3 = 0; c3 < 3; ++c3)
                                dst[c3] = static_cast<uint8_t>(std::lround(
                                    (1 - fy) * ((1 - fx) * p00[c3] + fx * p10[c3]) + fy * ((1 - fx) * p01[c3] + fx * p11[c3])));
                        } else {
                            const long i = std::lround(o.u), j = std::lround(o.v);
                            if (i < 0 || j < 0 || i >= W || j >= H) continue;
                            std::copy_n(image.data + (size_t(j) * W + size_t(i)) * ch, 3, dst);
                        }
                        mosaic.labels[at] = ph.p->id;
                    }
                }
                vexa_free_image(&image);
            }
            return {};
        };
        // The least work that single orthos of these photos take, whatever
        // their implementation: each photo decoded and undistorted as our
        // loader does, then every cell its stored single ortho holds content
        // at takes the photo's nearest pixel through the pinhole camera. No
        // footprint search, height grid, visibility sweep, store, gains or
        // mosaic; the cells come from our masks, read before the clock
        // starts. Photos in parallel, one per thread at a time.
        struct Run {
            int row, x0, x1;
        };
        std::vector<std::vector<Run>> footprint(photos.size());
        int64_t footprint_cells = 0;
        vexa_begin_import_single_dom(c);
        for (size_t k = 0; k < photos.size(); ++k) {
            const single_dom_t &s = *photos[k].s;
            std::vector<uint8_t> mask(size_t(s.nx) * s.ny);
            if (vexa_import_single_dom(c, &dom, static_cast<int>(photos[k].s - dom.sdom), nullptr, mask.data()) != 1)
                continue;
            for (int j = 0; j < s.ny; ++j)
                for (int x = 0; x < s.nx;) {
                    if (!mask[size_t(j) * s.nx + x]) {
                        ++x;
                        continue;
                    }
                    const int x0 = x;
                    while (x < s.nx && mask[size_t(j) * s.nx + x]) ++x;
                    footprint[k].push_back({j, x0, x});
                    footprint_cells += x - x0;
                }
        }
        vexa_end_import_single_dom(c);
        auto least_side = [&]() -> std::string {
            std::string failed;
#pragma omp parallel for schedule(dynamic, 1)
            for (size_t k = 0; k < photos.size(); ++k) {
                const Photo &ph = photos[k];
                const single_dom_t &s = *ph.s;
                Mat image{};
                vexa_init_image(&image);
                if (!vexa_load_image(&image, ph.p->path) || !vexa_correct_image(c, ph.p->id, &image) ||
                    image.depth != 1 || image.channels < 3) {
                    vexa_free_image(&image);
#pragma omp critical
                    failed = "photo " + std::to_string(ph.p->id) + " not read";
                    continue;
                }
                double fx, fy;
                focal_lengths(*ph.cam, fx, fy);
                const double *R = s.rotation, xc = s.centre[0], yc = s.centre[1], zc = s.centre[2];
                const int W = image.width, H = image.height, ch = image.channels, hw = ph.cam->width / 2,
                          hh = ph.cam->height / 2;
                std::vector<uint8_t> ortho(size_t(s.nx) * s.ny * 3);
                for (const Run &r : footprint[k]) {
                    const double yg = s.y0 + (r.row + 0.5) * s.cell;
                    for (int x = r.x0; x < r.x1; ++x) {
                        const double xg = s.x0 + (x + 0.5) * s.cell;
                        float h = grid.at(xg + ex, yg + ny_);
                        if (h <= DEM_NO_DATA) h = hmin;
                        const double d[3] = {xg - xc, yg - yc, h - zc};
                        const double e[3] = {R[0] * d[0] + R[3] * d[1] + R[6] * d[2],
                                             R[1] * d[0] + R[4] * d[1] + R[7] * d[2],
                                             R[2] * d[0] + R[5] * d[1] + R[8] * d[2]};
                        const double u = ph.cam->cx - fx * e[0] / e[2] + hw, v = hh - (ph.cam->cy - fy * e[1] / e[2]);
                        const int col = std::clamp(static_cast<int>(std::floor(u + 0.5)), 0, W - 1),
                                  row = std::clamp(static_cast<int>(std::floor(v + 0.5)), 0, H - 1);
                        std::copy_n(image.data + (size_t(row) * W + col) * ch, 3,
                                    &ortho[(size_t(r.row) * s.nx + x) * 3]);
                    }
                }
                vexa_free_image(&image);
            }
            return failed;
        };
        std::vector<double> least_t;
        std::vector<std::string> least_loads;

        // Every side again, in turn, for the times under a changing load
        // (the medians are compared); the figures are the first run's.
        const int repeats = std::max(1, std::atoi(env_or("VARELTO_BENCH_REPEATS", "3").c_str()));
        std::vector<double> ours_t{ours_first}, gdal_t, warp_t, inverse_t;
        std::vector<std::string> gdal_loads, inverse_loads;
        Mosaic theirs, inverse;
        for (int r = 0; r < repeats; ++r) {
            if (r > 0) {
                dom_t again{};
                again.cell = dom.cell;
                const Clock::time_point start = Clock::now();
                const int ok = vexa_gen_dom(c, &elev, &again, dom_gain);
                ours_t.push_back(since(start));
                vexa_free_dom(&again);
                if (ok != 1) {
                    state.SkipWithError("vexa_gen_dom failed on a repeat");
                    return;
                }
            }
            Mosaic run_mosaic;
            double w = 0;
            gdal_loads.push_back(vt::load_average());
            const Clock::time_point start = Clock::now();
            const std::string failed = gdal_side(r == 0 ? theirs : run_mosaic, w);
            gdal_t.push_back(since(start));
            warp_t.push_back(w);
            if (!failed.empty()) {
                state.SkipWithError(failed.c_str());
                return;
            }
            least_loads.push_back(vt::load_average());
            const Clock::time_point least_start = Clock::now();
            const std::string least_failed = least_side();
            least_t.push_back(since(least_start));
            if (!least_failed.empty()) {
                state.SkipWithError(least_failed.c_str());
                return;
            }
            Mosaic inverse_run;
            inverse_loads.push_back(vt::load_average());
            const Clock::time_point inverse_start = Clock::now();
            const std::string inverse_failed = inverse_side(r == 0 ? inverse : inverse_run);
            inverse_t.push_back(since(inverse_start));
            if (!inverse_failed.empty()) {
                state.SkipWithError(inverse_failed.c_str());
                return;
            }
        }
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        auto listed = [](const std::vector<double> &v) {
            std::string text;
            char one[32];
            for (const double t : v) {
                std::snprintf(one, sizeof one, "%s%.2f", text.empty() ? "" : " ", t);
                text += one;
            }
            return text;
        };
        const double gdal_s = median(gdal_t), warp_s = median(warp_t), cut_s = gdal_s - warp_s, ours_s = median(ours_t);
        const std::string load_gdal = gdal_loads.front();
        const std::string load_gdal_after = vt::load_average();
        const double inverse_s = median(inverse_t);

        const test::OrthoView view_ours{ours.px.data(), ours.labels.data(), cols, rows, X0, Y0, cell};
        const test::OrthoView view_theirs{theirs.px.data(), theirs.labels.data(), cols, rows, X0, Y0, cell};
        const test::OrthoView view_inverse{inverse.px.data(), inverse.labels.data(), cols, rows, X0, Y0, cell};
        const Figures fo = measure(ref, view_ours, view_theirs, gsd), fg = measure(ref, view_theirs, view_ours, gsd);
        const Figures fo_i = measure(ref, view_ours, view_inverse, gsd), fi = measure(ref, view_inverse, view_ours, gsd);
        const double mp_ours = double(ours.content()) / 1e6, mp_gdal = double(theirs.content()) / 1e6,
                     mp_inverse = double(inverse.content()) / 1e6;
        std::printf("project: the chain's (our orientation with control, dense job at level 2), %s %d x %d cells of "
                    "%.3f m, heights %.1f .. %.1f m; %zu photos with a single ortho; %d threads\n",
                    dsm_name.c_str(), grid.nx, grid.ny, grid.cell, double(hmin),
                    double(hmax), photos.size(), threads);
        std::printf("ours: vexa_gen_dom (gains %d) median %.2f s of %s s (load %s -> %s), %.3f Mpx of content, %.3f s "
                    "per Mpx\n",
                    dom_gain, ours_s, listed(ours_t).c_str(), load_ours.c_str(), load_ours_after.c_str(), mp_ours,
                    ours_s / mp_ours);
        std::printf(
            "gdalwarp (-r %s, -et 0, RPC_DEM sampled %s): median %.2f s of %s s in all: %zu photos %.2f s, cut "
            "and merged %.2f s more (load %s -> %s), %.3f Mpx of content, %.3f s per Mpx; writing its %zu photo "
            "files %.2f s before\n",
            resampling.c_str(), dem_interpolation.c_str(), gdal_s, listed(gdal_t).c_str(), photos.size(), warp_s, cut_s,
            load_gdal.c_str(), load_gdal_after.c_str(), mp_gdal, gdal_s / mp_gdal, photos.size(), prep_s);
        auto row = [&](const char *name, const Figures &f) {
            std::printf("%s: PSNR %.2f dB over its content, %.2f dB where both have content; registration median "
                        "%.3f GSD, 95th percentile %.3f GSD over its %zu windows, mean shift (%+.3f, %+.3f) GSD; "
                        "over the %zu windows full on both sides median %.3f GSD, 95th percentile %.3f GSD\n",
                        name, f.psnr_own, f.psnr_common, f.median, f.p95, f.windows, f.mean[0], f.mean[1],
                        f.windows_common, f.median_common, f.p95_common);
        };
        row("ours", fo);
        row("gdalwarp", fg);
        std::printf("inverse projection (%s, the photo files through the engine's cameras): median %.2f s of %s s "
                    "(load %s before the first), %.3f Mpx of content, %.3f s per Mpx\n",
                    inverse_bilinear ? "bilinear" : "nearest pixel", inverse_s, listed(inverse_t).c_str(),
                    inverse_loads.front().c_str(), mp_inverse, inverse_s / mp_inverse);
        const double least_s = median(least_t);
        std::printf("least work of the single orthos (decode, undistort, one pinhole projection per cell of content "
                    "of every single ortho; %.3f Mpx, %.2f times the mosaic's content): median %.2f s of %s s (load %s "
                    "before the first), %.3f s per Mpx of the mosaic's content, %.2f times the inverse projection's\n",
                    double(footprint_cells) / 1e6, double(footprint_cells) / 1e6 / mp_ours, least_s,
                    listed(least_t).c_str(), least_loads.front().c_str(), least_s / mp_ours,
                    (least_s / mp_ours) / (inverse_s / mp_inverse));
        row("ours (beside the inverse projection)", fo_i);
        row("inverse projection", fi);
        // Where our label map takes another photo than the nearest centre's
        // (its visibility sweep found the ground hidden from that photo), and
        // where both take the same photo.
        {
            auto split = [&](const test::OrthoView &v, bool same) {
                return ref.psnr(v, [&](double E, double N) {
                    const int x = static_cast<int>(std::floor((E - X0) / cell)),
                              y = static_cast<int>(std::floor((N - Y0) / cell));
                    const size_t i = size_t(y) * cols + x;
                    return theirs.labels[i] != 0 && ours.labels[i] != 0 && (ours.labels[i] == theirs.labels[i]) == same;
                });
            };
            int64_t same = 0, other = 0;
            for (size_t i = 0; i < ours.labels.size(); ++i)
                if (ours.labels[i] && theirs.labels[i]) ++(ours.labels[i] == theirs.labels[i] ? same : other);
            std::printf(
                "labels: the same photo on %.2f %% of the pixels both cover (PSNR ours %.2f dB, gdalwarp %.2f dB), "
                "another photo on %.2f %% (PSNR ours %.2f dB, gdalwarp %.2f dB)\n",
                100.0 * double(same) / double(std::max<int64_t>(same + other, 1)), split(view_ours, true),
                split(view_theirs, true), 100.0 * double(other) / double(std::max<int64_t>(same + other, 1)),
                split(view_ours, false), split(view_theirs, false));

            // The truth at those pixels: does the nearest centre's photo see
            // the true surface there (dsm.tif, the true cameras), and does
            // ours? Every pixel where the labels differ, every 16th where
            // they agree.
            truth::Block block;
            truth::Raster surface;
            if (truth::load_block(data, block, error) && truth::read_raster(data / "dsm.tif", surface, error)) {
                const truth::Occlusion occlusion(block, surface);
                std::vector<int> image_of(size_t(last_photo_id(c)) + 1, -1);
                for (size_t i = 0; i < block.images.size(); ++i)
                    for (int k = 0; k < c->npht; ++k)
                        if (fs::path(c->pht[k].path).filename() == block.images[i].name && c->pht[k].id >= 0 &&
                            size_t(c->pht[k].id) < image_of.size())
                            image_of[size_t(c->pht[k].id)] = static_cast<int>(i);
                int64_t n[2] = {0, 0}, nearest_sees[2] = {0, 0}, ours_sees[2] = {0, 0}, margin = 0;
                const double W = block.pixel.width, H = block.pixel.height;
                for (int y = 0; y < rows; ++y)
                    for (int x = 0; x < cols; ++x) {
                        const size_t i = size_t(y) * cols + x;
                        const int32_t a = ours.labels[i], b = theirs.labels[i];
                        if (!a || !b || (a == b && (x % 4 || y % 4))) continue;
                        const double X[3] = {X0 + (x + 0.5) * cell, Y0 + (y + 0.5) * cell, 0};
                        double h;
                        if (!truth::raster_height(surface, X[0], X[1], h)) continue;
                        const double P[3] = {X[0], X[1], h};
                        const int ia = a < int(image_of.size()) ? image_of[a] : -1,
                                  ib = b < int(image_of.size()) ? image_of[b] : -1;
                        if (ia < 0 || ib < 0) continue;
                        const int d = a != b;
                        ++n[d];
                        const bool sees = occlusion.sees(size_t(ib), P);
                        nearest_sees[d] += sees;
                        ours_sees[d] += occlusion.sees(size_t(ia), P);
                        // Seen, but within our 5-pixel margin of its frame.
                        double u, v;
                        if (d && sees && block.project(size_t(ib), P, u, v))
                            margin += !(u - 0.5 > 5 && v - 0.5 > 5 && u - 0.5 < W - 5 && v - 0.5 < H - 5);
                    }
                std::printf(
                    "truth at the labels: where ours takes another photo (%lld px) the nearest centre's photo "
                    "sees the true surface at %.1f %% (%.1f %% within 5 px of its frame's edge) and ours at "
                    "%.1f %%; where both take the same photo (%lld px sampled) it sees it at %.1f %%\n",
                    static_cast<long long>(n[1]), 100.0 * double(nearest_sees[1]) / double(std::max<int64_t>(n[1], 1)),
                    100.0 * double(margin) / double(std::max<int64_t>(n[1], 1)),
                    100.0 * double(ours_sees[1]) / double(std::max<int64_t>(n[1], 1)), static_cast<long long>(n[0]),
                    100.0 * double(nearest_sees[0]) / double(std::max<int64_t>(n[0], 1)));
            }
        }
        std::printf("ratios ours / gdalwarp: seconds per Mpx %.3f, wall %.3f; registration over the windows full on "
                    "both sides: median %.3f, 95th percentile %.3f; PSNR difference %+.2f dB (each over its content), "
                    "%+.2f dB (where both have content)\n",
                    (ours_s / mp_ours) / (gdal_s / mp_gdal), ours_s / gdal_s,
                    fg.median_common > 0 ? fo.median_common / fg.median_common : 0.0,
                    fg.p95_common > 0 ? fo.p95_common / fg.p95_common : 0.0, fo.psnr_own - fg.psnr_own,
                    fo.psnr_common - fg.psnr_common);
        std::printf("ratios ours / inverse projection%s: seconds per Mpx %.3f, wall %.3f; registration over the "
                    "windows full on both sides: median %.3f, 95th percentile %.3f; PSNR difference %+.2f dB (each "
                    "over its content), %+.2f dB (where both have content)\n",
                    raw ? "" : " (the peer: the RPC fit to the photo files misses 0.02 px)",
                    (ours_s / mp_ours) / (inverse_s / mp_inverse), ours_s / inverse_s,
                    fi.median_common > 0 ? fo_i.median_common / fi.median_common : 0.0,
                    fi.p95_common > 0 ? fo_i.p95_common / fi.p95_common : 0.0, fo_i.psnr_own - fi.psnr_own,
                    fo_i.psnr_common - fi.psnr_common);
        std::fflush(stdout);
        state.SetIterationTime(ours_s);
        state.counters["ours_s"] = ours_s;
        state.counters["gdal_s"] = gdal_s;
        state.counters["inverse_s"] = inverse_s;
        state.counters["s_per_mpx_ratio"] = (ours_s / mp_ours) / (gdal_s / mp_gdal);
        vt::put_load(state);
    }
}
BENCHMARK(BM_OrthoPeer)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace varelto::dem
