// A project on disk with the synthetic orthophoto scene: one camera, nadir
// photos rendered to PNG files, the scene's DSM written into the DSM store.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "core/testing/project_fixture.h"
#include "testing/ortho_scene.h"

namespace varelto::dem::test {

struct OrthoBlock {
    struct Shot {
        double x, y, gain;
    };

    // Photos at height 20 m over the scene (with the box when given), of
    // `channels` samples of `depth` bytes (grey is the mean of the colours,
    // 16-bit samples the 8-bit ones times 257, in TIFF files: the PNG file
    // reader takes 8-bit images only). The DSM has 400 x 400 cells of 0.1 m
    // from `dsm_origin`.
    OrthoBlock(const std::vector<Shot> &shots, const Box *box = nullptr, int channels = 3, int depth = 1,
               std::array<double, 2> dsm_origin = {-20, -20})
        : p(1, 0)
    {
        if (box) {
            scene.with_box = true;
            scene.box = *box;
        }
        vexa_t *ctx = p.ctx.get();
        cam_t cam = OrthoScene::camera();
        const int cam_id = vexa_insert_cam_direct(ctx, &cam);
        for (size_t i = 0; i < shots.size(); ++i) {
            const std::string path = p.dir.file("p" + std::to_string(i + 1) + (depth == 2 ? ".tif" : ".png"));
            pht_t ph = scene_photo(cam_id, shots[i].x, shots[i].y, 20.0, path.c_str());
            ph.channels = channels;
            ph.type = depth;
            ids.push_back(vexa_insert_pht(ctx, &ph));
            auto px = scene.render(shots[i].x, shots[i].y, 20.0, shots[i].gain);
            Mat m{};
            MatReset(&m, OrthoScene::kWidth, OrthoScene::kHeight, channels, depth);
            for (size_t at = 0; at < px.size() / 3; ++at)
                for (int k = 0; k < channels; ++k) {
                    const unsigned v = channels == 3 ? px[at * 3 + k] : (px[at * 3] + px[at * 3 + 1] + px[at * 3 + 2]) / 3;
                    if (depth == 2)
                        reinterpret_cast<uint16_t *>(m.data)[at * channels + k] = static_cast<uint16_t>(v * 257);
                    else
                        m.data[at * channels + k] = static_cast<uint8_t>(v);
                }
            ok = ok && vexa_save_image(&m, path.c_str()) == 1;
            std::free(m.data);
        }
        dsm_t rec = scene.elevation(9, 400, 0.1, dsm_origin[0], dsm_origin[1]);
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
