// The work of a processing node for the distributed product jobs, as the
// cluster tests' stand-in nodes run it: each task on a context of its own,
// loaded from the project the master names, through the products library's
// code for one unit (one DSM tile gridded without hole filling, one single
// ortho, the gain pass, one mask tile, one mosaic tile), storing its result
// where the master's checks read it. Behaviours let a test spoil a result.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/store/sqlite_db.h"
#include "core/testing/store_fixture.h"
#include "dem.h"
#include "elevation/product_file/product_file.h"
#include "ortho/mosaic/ortho_readers.h"
#include "runtime/testing/cluster_node_standin.h"
#include "vexa/densestore.h"

namespace varelto::dem::test {

struct ProductNodeWork {
    prd_job_t params{};              // the gridding fields of the job
    std::atomic<int> truncate_dsm{-1};  // this DSM tile's blob is stored cut short once

    void operator()(const varelto::test::NodeTask &t)
    {
        varelto::test::Context node;
        vexa_t *ctx = node.get();
        if (!vexa_import(ctx, t.path.c_str(), 0)) return;
        std::memcpy(ctx->data_key, t.key.data(), std::min(t.key.size(), sizeof ctx->data_key));
        vexa_import_wpt(ctx);
        if (ctx->ntile == 0) vexa_import_tile(ctx);
        switch (t.type) {
        case 12: dsm_tile(ctx, t.first); break;
        case 14: single_ortho(ctx, t.first, t.count != 0); break;
        case 15: gain(ctx); break;
        case 16:
        case 17: dom_tile(ctx, t.type, t.first); break;
        default: break;
        }
    }

private:
    // The product frame of every single ortho (rotation and projection
    // centre), which the store does not keep: as the master's selection
    // gave them.
    static void restore_frames(vexa_t *ctx, dom_t *dom, double ro[12])
    {
        const double proj[9] = {dom->proj1, dom->proj2, dom->proj3, dom->proj4, dom->proj5,
                                dom->proj6, dom->proj7, dom->proj8, dom->proj9};
        proj_param_to_matrix(proj, ro);
        dom_t chosen{};
        chosen.cell = dom->cell;
        chosen.channels = dom->channels;
        chosen.type = dom->type;
        vexa_select_dommap(ctx, &chosen, ro);
        for (int j = 0; j < dom->nsdom; ++j)
            for (int k = 0; k < chosen.nsdom; ++k)
                if (chosen.sdom[k].id == dom->sdom[j].id) {
                    std::memcpy(dom->sdom[j].rotation, chosen.sdom[k].rotation, sizeof chosen.sdom[k].rotation);
                    std::memcpy(dom->sdom[j].centre, chosen.sdom[k].centre, sizeof chosen.sdom[k].centre);
                }
        vexa_free_dom(&chosen);
    }

    void dsm_tile(vexa_t *ctx, int tile)
    {
        dsm_t rec{};
        rec.type = 9;
        if (vexa_import_dsm(ctx, &rec) <= tile) return;
        prd_job_t job = params;
        job.ctx = ctx;
        job.dsm = &rec;
        grid_state_t g{};
        if (gdal_grid_init(&g, &job, 9)) {
            vexa_begin_import_dpt(ctx);
            gdal_grid_generate(&g, tile);
            vexa_end_import_dpt(ctx);
        }
        gdal_grid_free(&g);
        vexa_free_dsm(&rec);
        int expected = tile;
        if (truncate_dsm.compare_exchange_strong(expected, -1)) {
            ProductConnection c;
            if (open_item(ctx, VEXA_DAT_DSM, tile + 1, true, c))
                sql_exec(c.db, ("update dsm_tile set data=substr(data,1,length(data)/2) where id=" +
                                std::to_string(tile + 1) + ";").c_str());
        }
    }

    static void single_ortho(vexa_t *ctx, int id, bool over_dem)
    {
        dom_t dom{};
        dsm_t elev{};
        elev.type = over_dem ? 10 : 9;
        if (!vexa_import_dom(ctx, &dom) || !(over_dem ? vexa_import_dem(ctx, &elev) : vexa_import_dsm(ctx, &elev))) {
            vexa_free_dom(&dom);
            vexa_free_dsm(&elev);
            return;
        }
        // The photo's record as the master's selection gave it: the folder
        // layout's import lists only the single orthos stored, and this one
        // may be lost.
        double ro[12];
        const double proj[9] = {dom.proj1, dom.proj2, dom.proj3, dom.proj4, dom.proj5,
                                dom.proj6, dom.proj7, dom.proj8, dom.proj9};
        proj_param_to_matrix(proj, ro);
        dom_t chosen{};
        chosen.cell = dom.cell;
        chosen.channels = dom.channels;
        chosen.type = dom.type;
        vexa_select_dommap(ctx, &chosen, ro);
        const pht_t *p = vexa_get_pht(ctx, id);
        for (int k = 0; p && k < chosen.nsdom; ++k) {
            single_dom_t s = chosen.sdom[k];
            s.data = nullptr;
            s.mask = nullptr;
            if (s.id != id) continue;
            Mat photo{}, ortho{}, mask{};
            vexa_init_image(&photo);
            if (vexa_load_image(&photo, p->path) && vexa_correct_image(ctx, id, &photo) &&
                single_dom(ctx, &dom, &elev, &s, ro, &photo, &ortho, &mask)) {
                s.data = ortho.data;
                s.mask = mask.data;
                int32_t dc = 0, mc = 0;
                void *db = nullptr, *mb = nullptr;
                vexa_export_single_dom(ctx, &dom, &s, &dc, &db, &mc, &mb);
                safe_free(db);
                safe_free(mb);
            }
            vexa_free_image(&photo);
            std::free(ortho.data);
            std::free(mask.data);
        }
        vexa_free_dom(&chosen);
        vexa_free_dom(&dom);
        vexa_free_dsm(&elev);
    }

    static void gain(vexa_t *ctx)
    {
        dom_t dom{};
        double ro[12];
        if (vexa_import_dom(ctx, &dom)) {
            restore_frames(ctx, &dom, ro);
            vexa_gain_comp_sdom(ctx, &dom);
        }
        vexa_free_dom(&dom);
    }

    static void dom_tile(vexa_t *ctx, int code, int tile)
    {
        dom_t dom{};
        if (!vexa_import_dom(ctx, &dom) || tile >= dom.nx * dom.ny) {
            vexa_free_dom(&dom);
            return;
        }
        double ro[12];
        restore_frames(ctx, &dom, ro);
        const size_t n = static_cast<size_t>(std::max(dom.nsdom, 0)) + 1;
        std::vector<int32_t> flags(n, 0);
        std::vector<Matb> masks(n);
        std::vector<Mat> images(n);
        int32_t cap = 0;
        void *buf = nullptr;
        if (code == 16) {
            std::vector<int32_t> labels(static_cast<size_t>(DEM_TILE_SIZE) * DEM_TILE_SIZE, 0);
            dom_cal_tile_mask(ctx, &dom, tile, flags.data(), masks.data(), labels.data(), &cap, &buf, nullptr);
        } else {
            const int last = last_photo_id(ctx);
            std::vector<int32_t> index(static_cast<size_t>(last) + 1, -1);
            for (int k = 0; k < dom.nsdom; ++k)
                if (dom.sdom[k].id >= 1 && dom.sdom[k].id <= last) index[dom.sdom[k].id - 1] = k;
            mosaic_step_tile(ctx, &dom, tile, index.data(), flags.data(), images.data(), masks.data(), &cap, &buf,
                             nullptr);
        }
        for (size_t k = 0; k < n; ++k) {
            std::free(images[k].data);
            std::free(masks[k].data);
        }
        safe_free(buf);
        vexa_free_dom(&dom);
    }
};

}  // namespace varelto::dem::test
