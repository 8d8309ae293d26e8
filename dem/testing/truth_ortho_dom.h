// Block-small's orthophoto at 0.1 m from exact input, for the benchmarks
// that need a real DOM without the block-small chain: the true poses and
// camera over the true DSM (fill_truth_ortho_project), with exposure gains
// as the chain's ortho step makes it, in the project "local.qva" of a
// folder of the caller's, with its single orthos and the GeoTIFF "dom.tif".
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "core/testing/store_fixture.h"
#include "dem.h"
#include "testing/band_sources.h"
#include "testing/dom_geotiff.h"
#include "testing/truth_ortho_project.h"
#include "test_support.h"
#include "truth/truth.h"

namespace varelto::dem::test {

// Makes the project in `dir` (emptied first) from the shared data set in
// `data`; empty on success, else what failed. The project's projection is
// UTM zone 32.
inline std::string make_truth_ortho_dom(const std::filesystem::path &data, const std::filesystem::path &dir)
{
    truth::Block block;
    truth::Raster dsm;
    std::string error;
    if (!truth::load_block(data, block, error) || !truth::read_raster(data / "dsm.tif", dsm, error)) return error;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);
    if (ec) return "cannot create " + dir.string();
    varelto::test::Context ctx;
    vexa_t *c = ctx.get();
    c->edition = 1;
    std::snprintf(c->projcfg.args, sizeof c->projcfg.args, "%s", kUtm32Proj);
    const std::string path = (dir / "local.qva").string();
    if (vexa_export(c, path.c_str()) != 1) return "cannot write " + path;
    dsm_t elev{};
    fill_truth_ortho_project(c, block, 9, dsm, elev);
    dom_t dom{};
    dom.cell = 0.1;
    const int made = vexa_gen_dom(c, &elev, &dom, 1);
    vexa_free_dsm(&elev);
    if (made != 1 || dom.nx * dom.ny < 1) {
        vexa_free_dom(&dom);
        return std::string("orthophoto not made: ") + c->prog.msg;
    }
    const bool written = write_dom_geotiff(c, &dom, (dir / "dom.tif").string(), error);
    vexa_free_dom(&dom);
    if (!written) return error;
    // The photos and the camera too, which the products read again (the
    // reduction of the single orthos follows the photos' size).
    return vexa_export(c, path.c_str()) == 1 ? std::string() : "cannot write " + path;
}

// The project in `dir` as an earlier run left it (the mark "dom.done"
// tells), else made anew.
inline std::string ensure_truth_ortho_dom(const std::filesystem::path &data, const std::filesystem::path &dir)
{
    if (std::filesystem::exists(dir / "dom.done")) return {};
    std::string error = make_truth_ortho_dom(data, dir);
    if (error.empty()) std::ofstream(dir / "dom.done") << "1\n";
    return error;
}

// ensure_truth_ortho_dom for a benchmark, from block-small in the shared
// data, in <dir>/dom: the mosaic's progress lines kept off stdout, and
// whether the orthophoto was there already or made (in how many seconds) printed.
inline std::string bench_truth_ortho_dom(const std::filesystem::path &dir)
{
    const bool kept = std::filesystem::exists(dir / "dom" / "dom.done");
    const auto t0 = std::chrono::steady_clock::now();
    std::string error;
    {
        const varelto::test::QuietStdout quiet;
        error = ensure_truth_ortho_dom(varelto::test::shared_data_dir() / "block-small", dir / "dom");
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (error.empty() && kept)
        std::printf("block-small's orthophoto from exact input: already made in %s\n",
                    (dir / "dom").c_str());
    else if (error.empty())
        std::printf("block-small's orthophoto from exact input: made in %.1f s (load %s)\n", s,
                    varelto::test::load_average().c_str());
    std::fflush(stdout);
    return error;
}

}  // namespace varelto::dem::test
