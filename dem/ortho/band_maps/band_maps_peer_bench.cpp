// Band maps of block-small's orthophoto next to GDAL's command-line tools,
// run by hand (scripts/bench_bandmap_peer.sh), never in CI. The orthophoto
// is made from exact input (testing/truth_ortho_dom.h) in <out>/dom and
// kept there for later runs.
//
// BM_BandLayerPeer: "(nir-red)/(nir+red)" at 0.1 m from two source projects
// (red: channel 0 of the orthophoto's project, "nir": channel 1 of a copy)
// by `ndvi_generate_layer`, next to `gdal_calc.py` on bands 1 and 2 of
// dom.tif with the same formula in double precision, a 0 sample giving no
// data, written as Float32. The cells of both are compared. gdal_calc.py's
// time holds the interpreter's start, the decoding of dom.tif and the
// writing of its result (its start alone, printing its help, is timed
// beside); ours the decoding of the stored tiles of both sources. Our
// layer's own GeoTIFF (`ndvi_export_layer`) is timed beside.
//
// BM_ClassPolygonsPeer: the layer's 5-class map (equal counts) outlined
// class by class by `ndvi_map_polygonize`, next to `gdal_polygonize.py -8`
// on the class map's GeoTIFF (0 no data) into a GeoPackage, and to
// `GDALPolygonize` in this process into a memory layer (without the
// interpreter and the file): regions per class are compared.
//
// Each side runs three times; the figures are the fastest runs.
// VARELTO_BENCH_THREADS (2): the engine's threads and GDAL_NUM_THREADS;
// VARELTO_BENCH_OUT: the working folder (build/bench-bandmap).
#include <benchmark/benchmark.h>

#include <gdal.h>
#include <gdal_alg.h>
#include <ogr_api.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "dem.h"
#include "test_support.h"
#include "testing/band_references.h"
#include "testing/band_sources.h"
#include "testing/truth_ortho_dom.h"

namespace varelto::dem {
namespace {

namespace fs = std::filesystem;
namespace vt = ::varelto::test;
using Clock = std::chrono::steady_clock;
constexpr float kNoData = 65536;
constexpr const char *kFormula = "(nir-red)/(nir+red)";
constexpr int kRuns = 3, kClasses = 5;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The workspace with both sources, and the last layer made.
struct Bands {
    std::string error;
    fs::path dir;
    test::Workspace w;
    ndvi_layer_t *layer = nullptr;

    Bands()
    {
        dir = vt::bench_out_dir("build/bench-bandmap");
        error = test::bench_truth_ortho_dom(dir);
        if (!error.empty()) return;
        std::error_code ec;
        fs::remove_all(dir / "nir", ec);
        fs::copy(dir / "dom", dir / "nir", fs::copy_options::recursive, ec);
        if (ec) {
            error = "cannot copy the orthophoto's project";
            return;
        }
        ndvi_add_source(&w.ws, 0, 0, (dir / "dom" / "local.qva").c_str());
        ndvi_add_source(&w.ws, 4, 1, (dir / "nir" / "local.qva").c_str());
        if (w.ws.nsource != 2 || !w.ws.sources[0]->dom.tiles || !w.ws.sources[1]->dom.tiles)
            error = "sources not loaded";
    }

    // A new layer of the formula at 0.1 m in place of the last; its seconds.
    double generate()
    {
        if (layer) ndvi_delete_layer(&w.ws, w.ws.nlayer - 1);
        ndvi_add_layer(&w.ws, "ndvi", kFormula, kNoData);
        layer = w.ws.layers[w.ws.nlayer - 1];
        const Clock::time_point t0 = Clock::now();
        ndvi_generate_layer(&w.ws, layer, 0.1);
        return since(t0);
    }
};

Bands &bands()
{
    static Bands b;
    return b;
}

double fastest(const std::vector<double> &t) { return *std::min_element(t.begin(), t.end()); }

// The fastest of three starts of a GDAL script that only prints its help:
// the interpreter with its imports, which every run of the script pays.
double script_start(const std::string &script)
{
    std::vector<double> t;
    for (int run = 0; run < kRuns; ++run) t.push_back(vt::timed_command(script + " --help >/dev/null 2>&1"));
    return fastest(t);
}

std::string times(const std::vector<double> &t)
{
    std::string s;
    char one[32];
    for (double v : t) {
        std::snprintf(one, sizeof one, "%s%.3f", s.empty() ? "" : " ", v);
        s += one;
    }
    return s;
}

void BM_BandLayerPeer(benchmark::State &state)
{
    const int threads = vt::bench_threads();
    omp_set_num_threads(threads);
    Bands &b = bands();
    if (!b.error.empty()) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    GDALAllRegister();
    const fs::path tif = b.dir / "dom" / "dom.tif", out = b.dir / "calc.tif";
    const std::string calc = "gdal_calc.py --quiet --overwrite -A '" + tif.string() + "' --A_band=1 -B '" +
                             tif.string() + "' --B_band=2 --outfile='" + out.string() +
                             "' --type=Float32 --NoDataValue=65536 "
                             "--calc='where((A>0)&(B>0),(B.astype(float64)-A)/(B.astype(float64)+A),65536)' "
                             ">'" + (b.dir / "calc.log").string() + "' 2>&1";
    for (auto _ : state) {
        const std::string load = vt::load_average();
        std::vector<double> ours, gdal, exported;
        for (int run = 0; run < kRuns; ++run) {
            ours.push_back(b.generate());
            const Clock::time_point t0 = Clock::now();
            const int written = ndvi_export_layer(&b.w.ws, b.w.ws.nlayer - 1, (b.dir / "ours.tif").c_str());
            exported.push_back(written ? since(t0) : -1);
            gdal.push_back(vt::timed_command(calc));
            if (gdal.back() < 0) {
                state.SkipWithError("gdal_calc.py failed (see calc.log)");
                return;
            }
        }
        const double start = script_start("gdal_calc.py");
        const std::string load_after = vt::load_average();

        // GDAL's result on our cells: the layer keeps the leading no-data
        // rows and columns and crops the trailing ones.
        const ndvi_layer_t &L = *b.layer;
        GDALDatasetH ds = GDALOpen(out.c_str(), GA_ReadOnly);
        if (!ds) {
            state.SkipWithError("gdal_calc.py's result not read");
            return;
        }
        const int cols = GDALGetRasterXSize(ds), rows = GDALGetRasterYSize(ds);
        std::vector<float> theirs(size_t(cols) * rows);
        const bool read = GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, 0, 0, cols, rows, theirs.data(), cols, rows,
                                       GDT_Float32, 0, 0) == CE_None;
        GDALClose(ds);
        if (!read || L.width > cols || L.height > rows) {
            state.SkipWithError("gdal_calc.py's result not read");
            return;
        }
        long valid = 0, differ = 0, beyond = 0;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                const float g = theirs[size_t(rows - 1 - r) * cols + c];
                if (r >= L.height || c >= L.width) {
                    beyond += g != kNoData;
                    continue;
                }
                const float o = L.raster.data[size_t(r) * L.width + c];
                differ += o != g;
                valid += o != kNoData;
            }
        const double t_ours = fastest(ours), t_gdal = fastest(gdal);
        std::printf("layer \"%s\" at 0.1 m, %d threads: %d x %d cells (%ld valid) of dom.tif's %d x %d; cells that "
                    "differ from gdal_calc.py's %ld, valid cells of gdal_calc.py's beyond the cropped layer %ld\n",
                    kFormula, threads, L.width, L.height, valid, cols, rows, differ, beyond);
        std::printf("ndvi_generate_layer %.3f s (runs %s), its GeoTIFF %.3f s; gdal_calc.py %.3f s (runs %s), of "
                    "which its start (--help) %.3f s; ratio ours/gdal_calc.py %.3f (with our GeoTIFF %.3f; against "
                    "gdal_calc.py without its start %.3f); load before %s, after %s\n",
                    t_ours, times(ours).c_str(), fastest(exported), t_gdal, times(gdal).c_str(), start, t_ours / t_gdal,
                    (t_ours + fastest(exported)) / t_gdal, t_ours / (t_gdal - start), load.c_str(), load_after.c_str());
        std::fflush(stdout);
        state.SetIterationTime(t_ours);
        state.counters["ours_s"] = t_ours;
        state.counters["gdal_calc_s"] = t_gdal;
        state.counters["ratio"] = t_ours / t_gdal;
        state.counters["gdal_calc_start_s"] = start;
        state.counters["differ"] = double(differ);
        vt::put_load(state);
    }
}
BENCHMARK(BM_BandLayerPeer)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The class map as a north-up Byte GeoTIFF on the layer's cells, 0 no data.
bool write_class_map(const ndvi_t &ws, const ndvi_layer_t &L, const fs::path &file)
{
    GDALDriverH drv = GDALGetDriverByName("GTiff");
    const int w = ws.map.width, h = ws.map.height;
    GDALDatasetH ds = drv ? GDALCreate(drv, file.c_str(), w, h, 1, GDT_Byte, nullptr) : nullptr;
    if (!ds) return false;
    double gt[6] = {L.x0, L.cell, 0, L.y0 + h * L.cell, 0, -L.cell};
    GDALSetGeoTransform(ds, gt);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    GDALSetRasterNoDataValue(band, 0);
    bool ok = true;
    for (int r = 0; r < h && ok; ++r)
        ok = GDALRasterIO(band, GF_Write, 0, r, w, 1, ws.map.data + size_t(h - 1 - r) * w, w, 1, GDT_Byte, 0, 0) ==
             CE_None;
    GDALClose(ds);
    return ok;
}

// The layer's features per value of its first field (the class), and the
// total length of their boundaries.
struct Regions {
    std::map<int, long> n;
    double length = 0;
};

Regions regions_per_class(OGRLayerH layer)
{
    Regions r;
    OGR_L_ResetReading(layer);
    while (OGRFeatureH f = OGR_L_GetNextFeature(layer)) {
        ++r.n[OGR_F_GetFieldAsInteger(f, 0)];
        OGRGeometryH b = OGR_G_Boundary(OGR_F_GetGeometryRef(f));
        r.length += OGR_G_Length(b);
        OGR_G_DestroyGeometry(b);
        OGR_F_Destroy(f);
    }
    return r;
}

void BM_ClassPolygonsPeer(benchmark::State &state)
{
    const int threads = vt::bench_threads();
    omp_set_num_threads(threads);
    Bands &b = bands();
    if (!b.error.empty()) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    GDALAllRegister();
    if (!b.layer) b.generate();
    ndvi_t &ws = b.w.ws;
    if (ndvi_generate_map(&ws, b.layer, kClasses, 1) != 1 || !write_class_map(ws, *b.layer, b.dir / "classes.tif")) {
        state.SkipWithError("class map not made");
        return;
    }
    const fs::path gpkg = b.dir / "outlines.gpkg";
    const std::string polygonize = "gdal_polygonize.py -q -8 '" + (b.dir / "classes.tif").string() +
                                   "' -of GPKG '" + gpkg.string() + "' outlines class >'" +
                                   (b.dir / "polygonize.log").string() + "' 2>&1";
    for (auto _ : state) {
        const std::string load = vt::load_average();
        std::vector<double> ours, script, inproc;
        std::vector<long> ours_n(size_t(kClasses) + 1, 0);
        double ours_length = 0;
        long ours_points = 0;
        Regions script_n, inproc_n;
        for (int run = 0; run < kRuns; ++run) {
            // Ours: one call a class, the polygons freed outside the time.
            std::vector<std::unique_ptr<test::OutlineSet>> sets;
            const Clock::time_point t0 = Clock::now();
            for (int cls = 1; cls <= kClasses; ++cls) {
                sets.push_back(std::make_unique<test::OutlineSet>());
                sets.back()->n = ndvi_map_polygonize(nullptr, &ws, cls, &sets.back()->p);
            }
            ours.push_back(since(t0));
            ours_length = ours_points = 0;
            for (int cls = 1; cls <= kClasses; ++cls) {
                const test::OutlineSet &set = *sets[cls - 1];
                ours_n[cls] = set.n;
                ours_length += test::outline_length(set.p, set.n);
                for (int i = 0; i < set.n; ++i)
                    for (int k = 0; k < set.p[i].ncontour; ++k) ours_points += set.p[i].contours[k].npoint;
            }

            // gdal_polygonize.py into a new GeoPackage.
            std::error_code ec;
            fs::remove(gpkg, ec);
            script.push_back(vt::timed_command(polygonize));
            if (script.back() < 0) {
                state.SkipWithError("gdal_polygonize.py failed (see polygonize.log)");
                return;
            }

            // GDALPolygonize in this process, the band's no-data mask as its mask.
            GDALDatasetH ds = GDALOpen((b.dir / "classes.tif").c_str(), GA_ReadOnly);
            OGRDataSourceH mem = OGR_Dr_CreateDataSource(OGRGetDriverByName("Memory"), "outlines", nullptr);
            OGRLayerH layer = OGR_DS_CreateLayer(mem, "outlines", nullptr, wkbPolygon, nullptr);
            OGRFieldDefnH fd = OGR_Fld_Create("class", OFTInteger);
            OGR_L_CreateField(layer, fd, TRUE);
            OGR_Fld_Destroy(fd);
            char *opts[] = {const_cast<char *>("8CONNECTED=8"), nullptr};
            GDALRasterBandH band = ds ? GDALGetRasterBand(ds, 1) : nullptr;
            const Clock::time_point t1 = Clock::now();
            const bool ok = band && GDALPolygonize(band, GDALGetMaskBand(band), layer, 0, opts, nullptr, nullptr) ==
                                        CE_None;
            inproc.push_back(since(t1));
            if (ok) inproc_n = regions_per_class(layer);
            OGR_DS_Destroy(mem);
            if (ds) GDALClose(ds);
            if (!ok) {
                state.SkipWithError("GDALPolygonize failed");
                return;
            }
        }
        const double start = script_start("gdal_polygonize.py");
        const std::string load_after = vt::load_average();
        if (OGRDataSourceH src = OGROpen(gpkg.c_str(), FALSE, nullptr)) {
            script_n = regions_per_class(OGR_DS_GetLayer(src, 0));
            OGR_DS_Destroy(src);
        }
        long total = 0, differ = 0;
        std::string per_class;
        for (int cls = 1; cls <= kClasses; ++cls) {
            total += ours_n[cls];
            differ += ours_n[cls] != script_n.n[cls] || ours_n[cls] != inproc_n.n[cls];
            per_class += (cls > 1 ? ", " : "") + std::to_string(ours_n[cls]) + "/" + std::to_string(script_n.n[cls]) +
                         "/" + std::to_string(inproc_n.n[cls]);
        }
        const double t_ours = fastest(ours), t_script = fastest(script), t_inproc = fastest(inproc);
        std::printf("class map, %d classes (equal counts) on %d x %d cells: %ld regions; per class ours/"
                    "gdal_polygonize.py/GDALPolygonize %s; classes whose counts differ %ld; outline length ours "
                    "%.6f m (%ld points), GDALPolygonize's %.6f m\n",
                    kClasses, ws.map.width, ws.map.height, total, per_class.c_str(), differ, ours_length, ours_points,
                    inproc_n.length);
        std::printf("ndvi_map_polygonize %.3f s (runs %s); gdal_polygonize.py %.3f s (runs %s), of which its start "
                    "(--help) %.3f s; GDALPolygonize in process %.3f s (runs %s); ratios ours/gdal_polygonize.py %.3f, "
                    "ours/GDALPolygonize %.3f; load before %s, after %s\n",
                    t_ours, times(ours).c_str(), t_script, times(script).c_str(), start, t_inproc,
                    times(inproc).c_str(), t_ours / t_script, t_ours / t_inproc, load.c_str(), load_after.c_str());
        std::fflush(stdout);
        state.SetIterationTime(t_ours);
        state.counters["ours_s"] = t_ours;
        state.counters["gdal_polygonize_s"] = t_script;
        state.counters["gdal_polygonize_api_s"] = t_inproc;
        state.counters["ratio"] = t_ours / t_script;
        state.counters["regions"] = double(total);
        vt::put_load(state);
    }
}
BENCHMARK(BM_ClassPolygonsPeer)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace varelto::dem
