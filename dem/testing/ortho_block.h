// A project on disk with the synthetic orthophoto scene: one camera, nadir
// photos rendered to PNG files, the scene's DSM written into the DSM store.
#pragma once

#include <string>
#include <vector>

#include "core/testing/project_fixture.h"
#include "testing/ortho_scene.h"

namespace varelto::dem::test {

struct OrthoBlock {
    struct Shot {
        double x, y, gain;
    };

    // Photos at height 20 m over the scene (with the box when given).
    OrthoBlock(const std::vector<Shot> &shots, const Box *box = nullptr) : p(1, 0)
    {
        if (box) {
            scene.with_box = true;
            scene.box = *box;
        }
        vexa_t *ctx = p.ctx.get();
        cam_t cam = OrthoScene::camera();
        const int cam_id = vexa_insert_cam_direct(ctx, &cam);
        for (size_t i = 0; i < shots.size(); ++i) {
            const std::string path = p.dir.file("p" + std::to_string(i + 1) + ".png");
            pht_t ph = scene_photo(cam_id, shots[i].x, shots[i].y, 20.0, path.c_str());
            ids.push_back(vexa_insert_pht(ctx, &ph));
            auto px = scene.render(shots[i].x, shots[i].y, 20.0, shots[i].gain);
            Mat m{};
            MatReset(&m, OrthoScene::kWidth, OrthoScene::kHeight, 3, 1);
            std::copy(px.begin(), px.end(), m.data);
            ok = ok && vexa_save_image(&m, path.c_str()) == 1;
            std::free(m.data);
        }
        dsm_t rec = scene.elevation(9, 400, 0.1, -20, -20);
        int cap = 0;
        void *buf = nullptr;
        ok = ok && p.ok && vexa_export_dsm_info(ctx, &rec) == 1;
        vexa_begin_export_dsm(ctx);
        ok = ok && vexa_export_dsm(ctx, &rec, 0, &cap, &buf) == 1;
        vexa_end_import_dsm(ctx);
        safe_free(buf);
        vexa_free_dsm(&rec);
        ok = ok && vexa_import_dsm(ctx, &elev) == 1;
        elev.type = 9;
        dom.cell = 0.1;
    }
    ~OrthoBlock()
    {
        vexa_free_dsm(&elev);
        vexa_free_dom(&dom);
    }

    vexa_t *ctx() { return p.ctx.get(); }

    varelto::test::Project p;
    OrthoScene scene;
    std::vector<int> ids;
    dsm_t elev{};
    dom_t dom{};
    bool ok = true;
};

}  // namespace varelto::dem::test
