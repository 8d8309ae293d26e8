// The model tile writer next to the scene graph's converter, run by hand:
//   VARELTO_BENCH_TEX=<the chain's texture step folder> dem_model_tiles_bench
// The project is copied (never changed). Ours: osg_write_model_tiles of
// every tile and level into .osgb files with the images included. The peer:
// osgconv turning the same levels, written beforehand by the benchmark as
// OBJ files with their materials' pictures (not timed), into .osgb files
// with the images included, one osgconv call per level file (its start-up
// included). Beside them, osg_import_scene of our output into a second copy.
// Counters: seconds of each side, ours over the peer's, the import's seconds
// and the load.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "bench_support.h"
#include "dem.h"
#include "scene/model_tiles/model_tiles.h"
#include "vexa/densestore.h"
#include "vexa/tinstore.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool open_copy(const fs::path &from, const fs::path &to, vexa_t &ctx)
{
    std::error_code ec;
    fs::remove_all(to, ec);
    fs::create_directories(to, ec);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return false;
    std::memset(&ctx, 0, sizeof ctx);
    vexa_init(&ctx);
    return vexa_import(&ctx, (to / "local.qva").string().c_str(), 0) > 0 && vexa_import_tile(&ctx) == 1;
}

// Every level of every tile as an OBJ file (positions relative to the
// tiling origin) with an MTL file naming the materials' pictures; the files.
std::vector<fs::path> write_obj_levels(vexa_t &ctx, const fs::path &out)
{
    std::vector<fs::path> files;
    vexa_begin_import_tex(&ctx);
    const int top = std::max(0, ctx.tincfg.loddepth);
    for (int t = 0; t < ctx.ntile; ++t) {
        if (vexa_import_tex(&ctx, t) != 1 || ctx.tile[t].nmat == 0) continue;
        const tile_t &tile = ctx.tile[t];
        char name[32];
        std::snprintf(name, sizeof name, "tile%d", t);
        const fs::path folder = out / name;
        fs::create_directories(folder);
        {
            std::ofstream mtl(folder / "m.mtl");
            for (int m = 0; m < tile.nmat; ++m) {
                char picture[32];
                std::snprintf(picture, sizeof picture, "m%d.%s", m + 1, tile.mat[m].image_kind == 1 ? "jpg" : "png");
                std::ofstream(folder / picture, std::ios::binary)
                    .write(reinterpret_cast<const char *>(tile.mat[m].image), tile.mat[m].image_size);
                mtl << "newmtl m" << m + 1 << "\nKd 1 1 1\nmap_Kd " << picture << "\n";
            }
        }
        for (int level = top; level >= 0; --level) {
            char leaf[32];
            std::snprintf(leaf, sizeof leaf, "L%d.obj", level);
            const fs::path file = folder / leaf;
            std::FILE *f = std::fopen(file.c_str(), "w");
            if (f == nullptr) continue;
            std::fprintf(f, "mtllib m.mtl\n");
            int corner = 0;
            for (int m = 1; m <= tile.nmat; ++m) {
                bool named = false;
                for (int i = 0; i < tile.ntextri; ++i) {
                    const vexa_textri_t &x = tile.textri[i];
                    if (x.level != level || x.material != m) continue;
                    if (!named) std::fprintf(f, "usemtl m%d\n", m);
                    named = true;
                    const int v[3] = {x.va, x.vb, x.vc}, c[3] = {x.ta, x.tb, x.tc};
                    for (int k = 0; k < 3; ++k) {
                        const vertex_t &p = tile.texvert[v[k] - 1];
                        std::fprintf(f, "v %.4f %.4f %.4f\nvn %.5f %.5f %.5f\nvt %.6f %.6f\n", p.x - ctx.minx,
                                     p.y - ctx.miny, p.z - ctx.minz, p.nx, p.ny, p.nz, tile.tex[c[k] - 1].u,
                                     tile.tex[c[k] - 1].v);
                    }
                    std::fprintf(f, "f %d/%d/%d %d/%d/%d %d/%d/%d\n", corner + 1, corner + 1, corner + 1, corner + 2,
                                 corner + 2, corner + 2, corner + 3, corner + 3, corner + 3);
                    corner += 3;
                }
            }
            std::fclose(f);
            files.push_back(file);
        }
        vexa_free_tex(&ctx, t);
    }
    vexa_end_import_tex(&ctx);
    return files;
}

void BM_ModelTilesNextToOsgconv(benchmark::State &state)
{
    const char *tex = std::getenv("VARELTO_BENCH_TEX");
    if (tex == nullptr || *tex == 0) {
        state.SkipWithError("VARELTO_BENCH_TEX names no texture step folder");
        return;
    }
    const fs::path out = varelto::test::bench_out_dir("model_tiles_bench");
    for (auto _ : state) {
        vexa_t ctx, back;
        if (!open_copy(tex, out / "p", ctx)) {
            state.SkipWithError("the texture step's project does not open");
            return;
        }
        const std::vector<fs::path> objs = write_obj_levels(ctx, out / "obj");
        fs::create_directories(out / "ours");
        auto t0 = Clock::now();
        const int written = osg_write_model_tiles(&ctx, (out / "ours" / "model.osgb").c_str(), true);
        const double ours = std::chrono::duration<double>(Clock::now() - t0).count();
        double peer = 0;
        for (const fs::path &obj : objs) {
            fs::path osgb = obj;
            osgb.replace_extension(".osgb");
            const double s = varelto::test::timed_command("osgconv -O WriteImageHint=IncludeData '" + obj.string() +
                                                          "' '" + osgb.string() + "' > /dev/null 2>&1");
            if (s < 0) {
                state.SkipWithError("osgconv failed");
                return;
            }
            peer += s;
        }
        if (written != 1 || !open_copy(tex, out / "q", back)) {
            state.SkipWithError("the model was not written");
            return;
        }
        t0 = Clock::now();
        const int imported = osg_import_scene(&back, (out / "ours" / "model.osgb").c_str());
        const double import = std::chrono::duration<double>(Clock::now() - t0).count();
        if (imported != 1) state.SkipWithError("the import failed");
        state.counters["ours_s"] = ours;
        state.counters["osgconv_s"] = peer;
        state.counters["ours_over_osgconv"] = ours / peer;
        state.counters["import_s"] = import;
        state.counters["level_files"] = static_cast<double>(objs.size());
        varelto::test::put_load(state);
        vexa_final(&ctx);
        vexa_final(&back);
    }
}
BENCHMARK(BM_ModelTilesNextToOsgconv)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
