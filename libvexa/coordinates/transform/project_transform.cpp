// The process-wide transform between WGS84 latitude, longitude and height and
// the project's coordinate system: horizontally through PROJ, vertically by
// a geoid undulation or a constant offset.

#include <proj.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>

#include "coordinates/data_folders/data_folder.h"
#include "coordinates/geoid/geoid_grid.h"
#include "vexa/coordinates.h"

namespace varelto {
namespace {

constexpr const char *kWgs84 = "+proj=longlat +ellps=WGS84 +datum=WGS84 +no_defs ";
// Debian ships EGM96 at 15 minutes only; it stands in for an absent grid.
constexpr const char *kFallbackGrid = "egm96-15";

struct Transform {
    PJ_CONTEXT *context = nullptr;
    PJ *pj = nullptr;
    bool constant = false;  // height offset egmdelta instead of a grid
    double delta = 0;
    bool grid = false;      // a grid is loaded
};

std::mutex g_lock;
Transform g_tf;

void release()
{
    if (g_tf.pj) proj_destroy(g_tf.pj);
    if (g_tf.context) proj_context_destroy(g_tf.context);
    g_tf.pj = nullptr;
    g_tf.context = nullptr;
    g_tf.grid = false;
    geoid_free();
}

const char *grid_name(int useegm)
{
    switch (useegm) {
    case 0: return "egm84-15";
    case 1: return "egm96-15";  // the grid the user chooses by that name
    case 2: return "egm2008-5";
    default: return "";
    }
}

bool grid_present(const char *name)
{
    FILE *f = std::fopen(data_file(DataFolder::geoids, std::string(name) + ".pgm").c_str(), "rb");
    if (f) std::fclose(f);
    return f != nullptr;
}

// Loads the grid for the photos' window (the whole grid without photos).
bool load_grid(vexa_t *ctx)
{
    const int useegm = ctx->projcfg.useegm;
    const char *name = grid_name(useegm);
    if (!*name) {
        std::fprintf(stderr, "vexa_proj_init: useegm %d names no geoid grid; heights cannot be converted\n", useegm);
        return false;
    }
    // EGM96 at 5 minutes stands in for its 15-minute grid, which stands in
    // for the others.
    const char *standIn = useegm == 1 ? "egm96-5" : kFallbackGrid;
    if (!grid_present(name) && grid_present(standIn)) {
        std::fprintf(stderr, "vexa_proj_init: geoid grid %s not found in %s; using %s instead\n", name,
                     data_folder(DataFolder::geoids).c_str(), standIn);
        name = standIn;
    }
    double window[4] = {HUGE_VAL, -HUGE_VAL, HUGE_VAL, -HUGE_VAL};  // west, east, south, north
    for (int i = 0; i < ctx->npht; ++i) {
        const double lat = ctx->pht[i].raw.xs, lon = ctx->pht[i].raw.ys;
        window[0] = std::min(window[0], lon);
        window[1] = std::max(window[1], lon);
        window[2] = std::min(window[2], lat);
        window[3] = std::max(window[3], lat);
    }
    const bool whole = ctx->npht <= 0 || !std::isfinite(window[0] + window[1] + window[2] + window[3]);
    if (!geoid_init(name, whole ? nullptr : window)) {
        std::fprintf(stderr, "vexa_proj_init: geoid grid %s cannot be read from %s; heights cannot be converted\n",
                     name, data_folder(DataFolder::geoids).c_str());
        return false;
    }
    return true;
}

double undulation(double lat, double lon) { return g_tf.constant ? g_tf.delta : geoid_height(lat, lon); }

// Forward: (longitude, latitude, height) to (x, y, height + N); inverse:
// (x, y, z) to (longitude, latitude, z - N). PROJ never sees the heights.
void transform(PJ_DIRECTION dir, const double in[3], double out[3])
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_tf.pj || (!g_tf.constant && !g_tf.grid)) {
        out[0] = out[1] = out[2] = HUGE_VAL;
        return;
    }
    const PJ_COORD c = proj_trans(g_tf.pj, dir, proj_coord(in[0], in[1], 0, 0));
    const double lon = dir == PJ_FWD ? in[0] : c.v[0], lat = dir == PJ_FWD ? in[1] : c.v[1];
    const double n = undulation(lat, lon);
    out[0] = c.v[0];
    out[1] = c.v[1];
    out[2] = dir == PJ_FWD ? in[2] + n : in[2] - n;
}

}  // namespace
}  // namespace varelto

extern "C" {

int32_t vexa_proj_init(vexa_t *ctx)
{
    using namespace varelto;
    std::lock_guard<std::mutex> guard(g_lock);
    release();
    g_tf.constant = false;
    if (!ctx) return 0;
    g_tf.context = proj_context_create();
    if (g_tf.context) g_tf.pj = proj_create_crs_to_crs(g_tf.context, kWgs84, ctx->projcfg.args, nullptr);
    if (!g_tf.pj) {
        std::fprintf(stderr, "vexa_proj_init: the projection \"%.200s\" is not accepted\n", ctx->projcfg.args);
        release();
        return 0;
    }
    if (ctx->projcfg.useegm == 3) {
        g_tf.constant = true;
        g_tf.delta = ctx->projcfg.egmdelta;
        return 1;
    }
    if (!load_grid(ctx)) {
        release();
        return 0;
    }
    g_tf.grid = true;
    return 1;
}

void vexa_proj_trans(const double geo[3], double prj[3])
{
    // PROJ takes longitude first.
    const double lonlat[3] = {geo[1], geo[0], geo[2]};
    varelto::transform(PJ_FWD, lonlat, prj);
}

void vexa_proj_rev_trans(const double prj[3], double geo[3])
{
    double lonlat[3];
    varelto::transform(PJ_INV, prj, lonlat);
    geo[0] = lonlat[1];
    geo[1] = lonlat[0];
    geo[2] = lonlat[2];
}

void vexa_proj_free(void)
{
    std::lock_guard<std::mutex> guard(varelto::g_lock);
    varelto::release();
}

}  // extern "C"
