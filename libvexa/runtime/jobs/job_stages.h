// The operations that the processing jobs call, as one table of function
// pointers. The jobs call only through the table, which normally holds the
// engine's own functions; tests install a table of recording fakes.
#pragma once

#include "vexa/runtime.h"

namespace varelto {

struct JobStages {
    using Ctx = int32_t (*)(vexa_t *);
    using CtxVoid = void (*)(vexa_t *);
    using Tile = int32_t (*)(vexa_t *, int32_t);
    using TileVoid = void (*)(vexa_t *, int32_t);

    // Calibration and coded-target projects.
    Ctx calib;
    Ctx calib_netadjust;
    Ctx target_orientation;
    Ctx target_netadjust;

    // Features, pairs, matching, tracks, orientation and adjustment.
    Ctx feat_all;
    Ctx gen_pair;
    Ctx sift_match_ortho_mst;
    int32_t (*merge_sift_match)(vexa_t *, int32_t n, int32_t *pairs);
    Ctx orientation;
    Ctx netadjust;

    // Tile grid and dense points.
    Ctx gen_tile;
    Ctx import_tile;
    Ctx gen_dense;
    CtxVoid gen_dense_lod;
    Ctx begin_import_dpt;
    CtxVoid end_import_dpt;
    Tile import_dpt;
    Tile free_dpt;
    Tile dpt_count;

    // TIN tiles.
    Ctx begin_export_tin;
    CtxVoid end_export_tin;
    Ctx begin_import_tin;
    CtxVoid end_import_tin;
    Tile export_tin;
    Tile free_tin;
    Tile tin_count;
    Tile gen_tin;
    Tile tin_crop_cgal;
    Tile tin_simplify_meshopt;
    Tile tin_add_lod_skirts;
    TileVoid tin_cal_normal;

    // Texture tiles and colour adjustment.
    Ctx begin_export_tex;
    CtxVoid end_export_tex;
    Tile tex_count;
    Tile gen_texture;
    Tile solve_view_exposure; // (ctx, write flag)
    Ctx tex_seamless;

    // Project store and processing state.
    Ctx export_wpt;
    Ctx export_photo;
    Ctx export_ctrl;
    Ctx import_wpt;
    Tile import_tpt; // (ctx, photo id)
    Ctx import_geo;
    CtxVoid clear_fpt;
    Tile clear_sift_match; // (ctx, drop pairs)
    TileVoid clear_data;   // (ctx, data kind)
    Ctx begin_update_pair;
    CtxVoid end_update_pair;
    int32_t (*update_dpt_flow)(vexa_t *, int32_t ndepth, int32_t nfusion, int32_t nlod, int32_t isfinish);
    int32_t (*update_tin_flow)(vexa_t *, int32_t ntile, int32_t isfinish);
    int32_t (*update_tex_flow)(vexa_t *, int32_t ntile, int32_t isfinish);

    // Distributed jobs of folder-layout projects (the cluster master).
    int32_t (*start_svrthread)(vexa_t *, int32_t code, const vexa_batch_param_t *params, const char *host);
};

// The engine's own functions.
const JobStages &engine_job_stages();
// The table the jobs call through.
const JobStages &job_stages();
// Installs a table (the caller keeps it alive while jobs may run); nullptr
// restores the engine's own. Only while no job runs.
void set_job_stages(const JobStages *stages);

} // namespace varelto
