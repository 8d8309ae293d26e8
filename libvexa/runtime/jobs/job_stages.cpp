// The table of operations that the processing jobs call (see job_stages.h).

#include "job_stages.h"

#include "pending_stages.h"

#include <atomic>
#include "vexa/store.h"
#include "vexa/cameras.h"
#include "vexa/runtime.h"
#include "vexa/densestore.h"
#include "vexa/tinstore.h"
#include "vexa/features.h"
#include "vexa/orientation.h"

namespace varelto {

namespace {

// Designated initializers must follow the order in which JobStages declares its members. An entry
// left out here still compiles but becomes a null pointer, and a job calling through it would
// crash, so a new member needs its line in the same position.
const JobStages kEngine = {
    .calib = vexa_calib,
    .calib_netadjust = vexa_calib_netadjust,
    .target_orientation = vexa_target_orientation,
    .target_netadjust = vexa_target_netadjust,
    .feat_all = vexa_feat_all,
    .gen_pair = vexa_gen_pair,
    .sift_match_ortho_mst = vexa_sift_match_ortho_mst,
    .merge_sift_match = vexa_merge_sift_match,
    .orientation = vexa_orientation,
    .netadjust = vexa_netadjust,
    .gen_tile = vexa_gen_tile,
    .import_tile = vexa_import_tile,
    .gen_dense = vexa_gen_dense,
    .gen_dense_lod = vexa_gen_dense_lod,
    .begin_import_dpt = vexa_begin_import_dpt,
    .end_import_dpt = vexa_end_import_dpt,
    .import_dpt = vexa_import_dpt,
    .free_dpt = vexa_free_dpt,
    .dpt_count = vexa_dpt_count,
    .begin_export_tin = vexa_begin_export_tin,
    .end_export_tin = vexa_end_export_tin,
    .begin_import_tin = vexa_begin_import_tin,
    .end_import_tin = vexa_end_import_tin,
    .export_tin = vexa_export_tin,
    .free_tin = vexa_free_tin,
    .tin_count = vexa_tin_count,
    .gen_tin = vexa_gen_tin,
    .tin_crop_cgal = vexa_tin_crop_cgal,
    .tin_simplify_meshopt = vexa_tin_simplify_meshopt,
    .tin_add_lod_skirts = vexa_tin_add_lod_skirts,
    .tin_cal_normal = vexa_tin_cal_normal,
    .begin_export_tex = vexa_begin_export_tex,
    .end_export_tex = vexa_end_export_tex,
    .tex_count = vexa_tex_count,
    .gen_texture = vexa_gen_texture,
    .solve_view_exposure = vexa_solve_view_exposure,
    .tex_seamless = vexa_tex_seamless,
    .export_wpt = vexa_export_wpt,
    .export_photo = vexa_export_photo,
    .export_ctrl = vexa_export_ctrl,
    .import_wpt = vexa_import_wpt,
    .import_tpt = vexa_import_tpt,
    .import_geo = vexa_import_geo,
    .clear_fpt = vexa_clear_fpt,
    .clear_sift_match = vexa_clear_sift_match,
    .clear_data = vexa_clear_data,
    .begin_update_pair = vexa_begin_update_pair,
    .end_update_pair = vexa_end_update_pair,
    .update_dpt_flow = vexa_update_dpt_flow,
    .update_tin_flow = vexa_update_tin_flow,
    .update_tex_flow = vexa_update_tex_flow,
    .start_svrthread = vexa_start_svrthread,
};

// Borrowed pointer, never null: it starts at kEngine, and set_job_stages swaps a null argument for
// kEngine. That is why job_stages can dereference it unchecked.
std::atomic<const JobStages *> g_current{&kEngine};

} // namespace

// Ignores whatever table is installed, so a test can copy it, replace a few entries such as
// feat_all, and keep the engine's functions in the rest.
const JobStages &engine_job_stages() { return kEngine; }

// The acquire load pairs with the release store in set_job_stages: a job thread that sees a new
// pointer also sees the entries filled in before it was installed. A reference kept across a swap
// still names the old table.
const JobStages &job_stages() { return *g_current.load(std::memory_order_acquire); }

// Only the pointer is stored, so later changes to the caller's table show through to the jobs.
void set_job_stages(const JobStages *stages)
{
    g_current.store(stages ? stages : &kEngine, std::memory_order_release);
}

} // namespace varelto
