// The engine context's lifecycle: defaults (vexa_init) and release of
// everything the context owns (vexa_final).

#include "core/store/open_findings.h"
#include "core/store/save_generation.h"
#include "vexa/store.h"
#include "vexa/densestore.h"

#include <cstring>
#include <ctime>

namespace {

// The settings that vexa_final restores as well as vexa_init sets them.
void reset_settings(vexa_t *ctx)
{
    // Field by field, so that padding bytes stay as vexa_init's zero-fill left them.
    vexa_codecfg_t &c = ctx->codecfg;
    c.minarea = 64;
    c.maxrms = 32;
    c.maxrect = 1;
    c.bitnum = 3;

    vexa_featcfg_t &f = ctx->featcfg;
    f.peakThreshold = static_cast<double>(0.12f); /* the single-precision value, widened */
    f.nfeat = 32768;
    f.npair = 64;
    f.nmatch = 20;
    f.ncpu = 0;
    f.gpu = 1;
    f.bestgpu = -1;
    f.maximg = 20;
    f.minimg = 3;
    f.maxangle = 2.0;
    f.level = 2;

    // The column-less values (scalestd, rmsstop, samefocal) are set by
    // vexa_init only.
    vexa_sbacfg_t &s = ctx->sbacfg;
    s.cx = 0;
    s.cy = 0;
    s.fx = 1;
    s.fy = 1;
    s.k1 = 1;
    s.k2 = 1;
    s.k3 = 0;
    s.k4 = 0;
    s.p1 = 1;
    s.p2 = 1;
    s.ctrl = 0.005;
    s.gpsh = 5.0;
    s.gpsv = 10.0;
    s.imu = 10.0;
    s.iter = 20;

    vexa_poscfg_t &p = ctx->poscfg;
    p.usepos = 0;
    p.possys = 2;
    p.groundheight = 0.0;
    p.overlap = 20.0;
    p.camdir = 90.0;
    p.caminc = 0.0;

    vexa_tincfg_t &t = ctx->tincfg;
    t.depth = 8;
    t.sample = 1.5;
    t.trinum = 200000;
    t.loddepth = 4;
    t.texsize = 8192;

    vexa_elecfg_t &e = ctx->elecfg;
    e.data_source = 0;
    e.feature_dist = 2.0;
    e.common_dist = 10.0;
}

void free_geo_array(geo_t *&array, int32_t &count, int32_t &capacity, int32_t &last)
{
    for (int i = 0; i < count; ++i) {
        safe_free(array[i].pts);
        safe_free(array[i].exs);
        safe_free(array[i].tris);
    }
    safe_free(array);
    array = nullptr;
    count = 0;
    capacity = 0;
    last = 0;
}

void free_points(wpt_t *&array, int32_t &count)
{
    for (int i = 0; i < count; ++i) safe_free(array[i].xpt);
    safe_free(array);
    array = nullptr;
    count = 0;
}

}  // namespace

extern "C" {

void vexa_init(vexa_t *ctx)
{
    if (!ctx) return;
    std::memset(static_cast<void *>(ctx), 0, sizeof *ctx);
    // A context made where another lived knows nothing of its files, nor
    // of the saves it left open.
    varelto::forget_open_findings(ctx);
    varelto::forget_open_saves(ctx);
    vexa_init_prog(ctx);
    ctx->pathuseid = 1;
    ctx->version = VEXA_PROJECT_VERSION;
    reset_settings(ctx);
    ctx->sbacfg.scalestd = 0.005;
    ctx->sbacfg.rmsstop = 0.0;
    ctx->sbacfg.samefocal = 0;
    mutex_init(&ctx->wpt_lock, nullptr);
    // The allocation lock is made once per process; this only ensures it exists.
    safe_memory_init();
    // Later draws of the engine generator follow the start time.
    vexa_srand(static_cast<uint32_t>(std::time(nullptr)));
    ctx->edition = 1;
}

void vexa_final(vexa_t *ctx)
{
    if (!ctx) return;
    varelto::forget_open_findings(ctx);
    // A save still open is given up: the project keeps its mark.
    varelto::forget_open_saves(ctx);

    for (int i = 0; i < ctx->npht; ++i) {
        safe_free(ctx->pht[i].tpt);
        safe_free(ctx->pht[i].fpt);
        safe_free(ctx->pht[i].vis);
    }
    safe_free(ctx->pht);
    ctx->pht = nullptr;
    ctx->npht = 0;

    safe_free(ctx->scale);
    safe_free(ctx->ctrl);
    safe_free(ctx->pair);
    ctx->scale = nullptr;
    ctx->ctrl = nullptr;
    ctx->pair = nullptr;
    ctx->nscale = 0;
    ctx->nctrl = 0;
    ctx->npair = 0;
    // Ground points own their observations like tie points do.
    free_points(ctx->gpt, ctx->ngpt);
    free_points(ctx->wpt, ctx->nwpt);

    free_geo_array(ctx->line, ctx->nline, ctx->cap_line, ctx->last_line);
    free_geo_array(ctx->pline, ctx->npline, ctx->cap_pline, ctx->last_pline);
    free_geo_array(ctx->curve, ctx->ncurve, ctx->cap_curve, ctx->last_curve);
    free_geo_array(ctx->surface, ctx->nsurface, ctx->cap_surface, ctx->last_surface);
    free_geo_array(ctx->pile, ctx->npile, ctx->cap_pile, ctx->last_pile);
    free_geo_array(ctx->point, ctx->npoint, ctx->cap_point, ctx->last_point);

    safe_free(ctx->windex);
    safe_free(ctx->pindex);
    safe_free(ctx->cam);
    ctx->windex = nullptr;
    ctx->pindex = nullptr;
    ctx->cam = nullptr;
    ctx->ncam = 0;

    vexa_clear_tile(ctx);  // every tile with all its arrays

    // The view clusters belong to the context as well; left behind, the
    // zero-fill of the next vexa_init would lose them.
    for (int i = 0; i < ctx->ncluster; ++i) safe_free(ctx->cluster[i].neib);
    safe_free(ctx->cluster);
    ctx->cluster = nullptr;
    ctx->ncluster = 0;

    ctx->norient = 0;
    ctx->cap_pair = 0;
    ctx->cap_pht = ctx->cap_wpt = ctx->cap_gpt = 0;
    ctx->last_pht = ctx->last_wpt = ctx->last_gpt = 0;
    ctx->cap_windex = 0;
    ctx->windex_valid = 0;
    ctx->pindex_valid = 0;
    ctx->type = 0;
    reset_settings(ctx);

    // Every begin operation has its end operation, which closes its handle.
    for (sqlite3 *&db : ctx->dat_db) db = nullptr;
    std::memset(&ctx->dpt_flow, 0, sizeof ctx->dpt_flow);
    std::memset(&ctx->tin_flow, 0, sizeof ctx->tin_flow);
    std::memset(&ctx->tex_flow, 0, sizeof ctx->tex_flow);
    std::memset(&ctx->dsm_flow, 0, sizeof ctx->dsm_flow);
    std::memset(&ctx->dem_flow, 0, sizeof ctx->dem_flow);
    std::memset(&ctx->dom_flow, 0, sizeof ctx->dom_flow);

    // Waits until no pooled connection is in use.
    for (vexa_db_pool_t *&pool : ctx->pool) {
        if (pool) vexa_free_db_pool(&pool);
        pool = nullptr;
    }

    mutex_destroy(&ctx->wpt_lock);
}

}  // extern "C"
