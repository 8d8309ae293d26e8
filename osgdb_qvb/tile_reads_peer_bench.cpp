// The qvb reader's tile reads next to peers, run by hand
// (scripts/bench_scene_tiles_peer.sh, which names the chain's projects in
// VARELTO_BENCH_TEX and VARELTO_BENCH_ORTHO; each is copied and never
// changed):
// - every tile and level of the texture step's textured layer (mode 2)
//   through the plug-in, next to the scene graph's own reader of the same
//   tiles saved once as .osgb with their images included;
// - every DSM tile of the ortho step at levels 0 and 3 through the plug-in,
//   next to GDAL's decimated read (nearest) of the same window from the DSM
//   written once as a GeoTIFF (dem/testing/dsm_grid.h): gdal_translate's
//   library call into memory, and the gdal_translate program writing a
//   GeoTIFF (its start-up included).
// Both sides read through their usual entry (osgDB::readRefNodeFile, the
// pager's; GDALTranslate) with nothing cached between reads. Each side reads
// its whole set kRepeats times, the sides taking turns so that a change of
// load falls on both; the counters give each side's median seconds, ours
// over the peer's, the tiles read and the load.

#include <benchmark/benchmark.h>
#include <gdal.h>
#include <gdal_utils.h>
#include <osg/Geode>
#include <osgDB/ReadFile>
#include <osgDB/Registry>
#include <osgDB/WriteFile>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "dem.h"
#include "scene/scene_tiles.h"
#include "scene/tile_names.h"
#include "testing/dsm_grid.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRepeats = 5;

double median(std::vector<double> v)
{
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double seconds_of(const std::function<bool()> &pass)
{
    const auto t0 = Clock::now();
    if (!pass()) return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs each side's pass kRepeats times, taking turns; the medians, or -1 for
// a side that failed.
std::vector<double> take_turns(const std::vector<std::function<bool()>> &sides)
{
    std::vector<std::vector<double>> s(sides.size());
    for (int k = 0; k < kRepeats; ++k)
        for (size_t i = 0; i < sides.size(); ++i) {
            const double t = seconds_of(sides[i]);
            if (t < 0) return std::vector<double>(sides.size(), -1);
            s[i].push_back(t);
        }
    std::vector<double> out;
    for (const auto &v : s) out.push_back(median(v));
    return out;
}

// Reads through the registry as the pager does, nothing kept in the object
// cache.
osg::ref_ptr<osg::Node> read_node(const std::string &name)
{
    static const osg::ref_ptr<osgDB::Options> options = [] {
        osg::ref_ptr<osgDB::Options> o = new osgDB::Options;
        o->setObjectCacheHint(osgDB::Options::CACHE_NONE);
        return o;
    }();
    return osgDB::readRefNodeFile(name, options.get());
}

// The plug-in from the build's program folder, as the program finds it.
bool plugin_found()
{
    static const bool found = [] {
        osgDB::Registry::instance()->getLibraryFilePathList().push_front(VARELTO_PROGRAM_DIR);
        return osgDB::Registry::instance()->getReaderWriterForExtension("qvb") != nullptr;
    }();
    return found;
}

// A chain step's project copied into the working folder and opened.
class ProjectCopy {
public:
    ProjectCopy(const char *env, const char *name) : dir_(varelto::test::bench_out_dir("build/bench-scene-tiles") / name)
    {
        std::memset(&ctx_, 0, sizeof ctx_);
        vexa_init(&ctx_);
        const char *src = std::getenv(env);
        if (src == nullptr || !fs::exists(fs::path(src) / "local.qva")) return;
        std::error_code ec;
        fs::remove_all(dir_, ec);
        fs::create_directories(dir_ / "p", ec);
        fs::copy(src, dir_ / "p", fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        if (ec) return;
        opened_ = vexa_import(&ctx_, (dir_ / "p" / "local.qva").string().c_str(), 0) > 0 && vexa_import_tile(&ctx_) == 1;
    }
    ~ProjectCopy()
    {
        for (int k = 0; k < qvb_scene::kLayerKinds; ++k) osg_end_import_qvb(&ctx_, k, nullptr);
        vexa_final(&ctx_);
    }
    ProjectCopy(const ProjectCopy &) = delete;
    ProjectCopy &operator=(const ProjectCopy &) = delete;

    bool opened() const { return opened_; }
    vexa_t *ctx() { return &ctx_; }
    const fs::path &dir() const { return dir_; }
    // The read-only pool of a layer, as the imports open it.
    bool open_pool(int kind, int data_kind)
    {
        char path[VEXA_DAT_PATH_MAX] = {0};
        vexa_get_dat_path(&ctx_, data_kind, path);
        return vexa_init_db_pool(&ctx_.pool[kind], path, ctx_.data_key, SQLITE_OPEN_READONLY) == 1;
    }

private:
    fs::path dir_;
    vexa_t ctx_;
    bool opened_ = false;
};

// --- Textured tiles -------------------------------------------------------

struct TexturedSet {
    ProjectCopy project{"VARELTO_BENCH_TEX", "tex"};
    std::vector<std::string> names, files;
    int tiles = 0, drawables = 0;
    double osgb_mb = 0;
    std::string error;

    TexturedSet()
    {
        if (!plugin_found()) {
            error = "the qvb plug-in is not in " VARELTO_PROGRAM_DIR;
            return;
        }
        vexa_t *ctx = project.ctx();
        if (!project.opened() || ctx->ntile <= 0) {
            error = "no texture step's project in VARELTO_BENCH_TEX";
            return;
        }
        if (!project.open_pool(qvb_scene::kTexturedLayer, VEXA_DAT_TEX) ||
            !qvb_scene::register_layer(ctx, qvb_scene::kTexturedLayer, ctx)) {
            error = "the textured layer does not open";
            return;
        }
        const int top = std::max(0, ctx->tincfg.loddepth);
        osg::ref_ptr<osgDB::Options> include = new osgDB::Options("WriteImageHint=IncludeData");
        for (int t = 0; t < ctx->ntile; ++t) {
            bool any = false;
            for (int level = 0; level <= top; ++level) {
                const std::string name = qvb_scene::tile_name(ctx, qvb_scene::kTexturedLayer, t, level, 2);
                osg::ref_ptr<osg::Node> node = read_node(name);
                osg::Geode *geode = node ? node->asGeode() : nullptr;
                if (geode == nullptr) continue;
                const fs::path file = project.dir() / ("tile" + std::to_string(t) + "_" + std::to_string(level) + ".osgb");
                if (!osgDB::writeNodeFile(*geode, file.string(), include.get())) {
                    error = "cannot write " + file.string();
                    return;
                }
                osg::ref_ptr<osg::Node> back = read_node(file.string());
                if (!back || !back->asGeode() || back->asGeode()->getNumDrawables() != geode->getNumDrawables()) {
                    error = "the scene graph does not read " + file.string() + " back";
                    return;
                }
                names.push_back(name);
                files.push_back(file.string());
                drawables += static_cast<int>(geode->getNumDrawables());
                osgb_mb += static_cast<double>(fs::file_size(file)) / 1e6;
                any = any || geode->getNumDrawables() > 0;
            }
            tiles += any ? 1 : 0;
        }
        if (drawables == 0) error = "no textured tile to read";
    }
};

// Reads every name; false when one gives no geode.
bool read_all(const std::vector<std::string> &names)
{
    for (const std::string &n : names) {
        osg::ref_ptr<osg::Node> node = read_node(n);
        if (!node || !node->asGeode()) return false;
    }
    return true;
}

void BM_TexturedTilesVsOsgb(benchmark::State &state)
{
    static TexturedSet set;
    if (!set.error.empty()) return state.SkipWithError(set.error.c_str());
    std::vector<double> s;
    for (auto _ : state) {
        s = take_turns({[] { return read_all(set.names); }, [] { return read_all(set.files); }});
        state.SetIterationTime(s[0]);
    }
    if (s[0] < 0) return state.SkipWithError("a read failed");
    state.counters["qvb_s"] = s[0];
    state.counters["osgb_s"] = s[1];
    state.counters["ratio"] = s[0] / s[1];
    state.counters["tiles"] = set.tiles;
    state.counters["reads"] = static_cast<double>(set.names.size());
    state.counters["geometries"] = set.drawables;
    state.counters["osgb_MB"] = set.osgb_mb;
    varelto::test::put_load(state);
}
BENCHMARK(BM_TexturedTilesVsOsgb)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// --- DSM tiles --------------------------------------------------------------

struct DsmSet {
    ProjectCopy project{"VARELTO_BENCH_ORTHO", "dsm"};
    dsm_t dsm{};
    std::string tif;
    // The tiles whose window meets the GeoTIFF, and each window's corner in
    // the GeoTIFF's pixels (row 0 at the north).
    struct Window {
        int tile;
        long long col, row;
    };
    std::vector<Window> windows;
    std::string error;

    DsmSet()
    {
        if (!plugin_found()) {
            error = "the qvb plug-in is not in " VARELTO_PROGRAM_DIR;
            return;
        }
        vexa_t *ctx = project.ctx();
        varelto::dem::test::DsmGrid g;
        int64_t cells = 0;
        if (!project.opened() || !varelto::dem::test::read_dsm_grid(ctx, g, cells)) {
            error = "no ortho step's project with a DSM in VARELTO_BENCH_ORTHO";
            return;
        }
        GDALAllRegister();
        tif = (project.dir() / "dsm.tif").string();
        if (!varelto::dem::test::write_dsm_grid(tif, g)) {
            error = "cannot write " + tif;
            return;
        }
        if (vexa_import_dsm(ctx, &dsm) <= 0 || !project.open_pool(qvb_scene::kDsmLayer, VEXA_DAT_DSM) ||
            !qvb_scene::register_layer(ctx, qvb_scene::kDsmLayer, &dsm)) {
            error = "the DSM layer does not open";
            return;
        }
        const double north = g.y0 + g.ny * g.cell;
        for (int t = 0; t < dsm.nx * dsm.ny; ++t) {
            const dsm_tile_t &tile = dsm.tiles[t];
            const long long col = std::llround((tile.x0 - g.x0) / g.cell);
            const long long row = std::llround((north - (tile.y0 + DEM_TILE_SIZE * tile.cell)) / g.cell);
            if (col >= g.nx || row >= g.ny || col + DEM_TILE_SIZE <= 0 || row + DEM_TILE_SIZE <= 0) continue;
            windows.push_back({t, col, row});
        }
        if (windows.empty()) error = "no DSM tile meets the GeoTIFF";
    }
    ~DsmSet() { vexa_free_dsm(&dsm); }

    // gdal_translate's arguments for a window at a level: the tile's whole
    // window (GDAL fills what lies outside the raster), 2^level cells to a
    // pixel, nearest.
    std::vector<std::string> args(const Window &w, int level, const char *format) const
    {
        const std::string side = std::to_string(DEM_TILE_SIZE >> level);
        return {"-q",        "-of", format, "-r", "nearest", "-srcwin", std::to_string(w.col), std::to_string(w.row),
                std::to_string(DEM_TILE_SIZE), std::to_string(DEM_TILE_SIZE), "-outsize", side, side};
    }
};

bool read_dsm_tiles(DsmSet &set, int level)
{
    for (const DsmSet::Window &w : set.windows) {
        osg::ref_ptr<osg::Node> node =
            read_node(qvb_scene::tile_name(set.project.ctx(), qvb_scene::kDsmLayer, w.tile, level, 0));
        if (!node || !node->asGeode() || node->asGeode()->getNumDrawables() != 1) return false;
    }
    return true;
}

// gdal_translate's library call into a raster in memory.
bool gdal_reads(const DsmSet &set, int level)
{
    for (const DsmSet::Window &w : set.windows) {
        const std::vector<std::string> args = set.args(w, level, "MEM");
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        GDALTranslateOptions *options = GDALTranslateOptionsNew(argv.data(), nullptr);
        GDALDatasetH src = GDALOpen(set.tif.c_str(), GA_ReadOnly);
        int usage_error = 0;
        GDALDatasetH out = src && options ? GDALTranslate("", src, options, &usage_error) : nullptr;
        const bool ok = out != nullptr && GDALGetRasterXSize(out) == (DEM_TILE_SIZE >> level);
        if (out) GDALClose(out);
        if (src) GDALClose(src);
        GDALTranslateOptionsFree(options);
        if (!ok) return false;
    }
    return true;
}

// The gdal_translate program writing each window as a GeoTIFF.
bool gdal_translate_runs(const DsmSet &set, int level)
{
    const std::string out = (set.project.dir() / "window.tif").string();
    for (const DsmSet::Window &w : set.windows) {
        std::string command = "gdal_translate";
        for (const std::string &a : set.args(w, level, "GTiff")) command += " " + a;
        if (varelto::test::timed_command(command + " " + set.tif + " " + out + " 2>/dev/null") < 0) return false;
    }
    return true;
}

void BM_DsmTilesVsGdal(benchmark::State &state)
{
    static DsmSet set;
    if (!set.error.empty()) return state.SkipWithError(set.error.c_str());
    const int level = static_cast<int>(state.range(0));
    std::vector<double> s;
    for (auto _ : state) {
        s = take_turns({[level] { return read_dsm_tiles(set, level); }, [level] { return gdal_reads(set, level); },
                        [level] { return gdal_translate_runs(set, level); }});
        state.SetIterationTime(s[0]);
    }
    if (s[0] < 0) return state.SkipWithError("a read failed");
    state.counters["qvb_s"] = s[0];
    state.counters["gdal_s"] = s[1];
    state.counters["ratio"] = s[0] / s[1];
    state.counters["gdal_translate_s"] = s[2];
    state.counters["ratio_cli"] = s[0] / s[2];
    state.counters["tiles"] = static_cast<double>(set.windows.size());
    varelto::test::put_load(state);
}
BENCHMARK(BM_DsmTilesVsGdal)->Arg(0)->Arg(3)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
