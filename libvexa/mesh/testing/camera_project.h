// A project on disk for the mesher's tests: pinhole cameras placed around
// the origin, each looking at it, and one tile grid whose dense points and
// view rows are written through the dense store.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "dense/scene/projection.h"
#include "dense/scene/scene.h"
#include "dense/testing/ring_scene.h"
#include "densestore/testing/densestore_fixture.h"
#include "vexa/cameras.h"
#include "vexa/geometry.h"

namespace varelto::mesh::test {

struct CameraProject {
    CameraProject() : pr(2, 0) {}

    vexa_t *ctx() { return pr.ctx.get(); }

    // A photo at `centre` looking at the origin, with the ring scene's
    // pinhole camera.
    void add_camera(const std::array<double, 3> &centre)
    {
        if (ctx()->ncam == 0) {
            cam_t cam{};
            std::snprintf(cam.name, sizeof cam.name, "pinhole");
            cam.nominal = cam.calib = mvs::test::ring_scene().cameras[0].io;
            camera_id = vexa_insert_cam_direct(ctx(), &cam);
        }
        const double d = std::sqrt(centre[0] * centre[0] + centre[1] * centre[1] + centre[2] * centre[2]);
        const double back[3] = {centre[0] / d, centre[1] / d, centre[2] / d};
        double up[3] = {0, 0, 1};
        if (std::fabs(back[2]) > 0.9) up[0] = 1, up[2] = 0;
        double x[3] = {up[1] * back[2] - up[2] * back[1], up[2] * back[0] - up[0] * back[2],
                       up[0] * back[1] - up[1] * back[0]};
        const double lx = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
        for (double &v : x) v /= lx;
        const double y[3] = {back[1] * x[2] - back[2] * x[1], back[2] * x[0] - back[0] * x[2],
                             back[0] * x[1] - back[1] * x[0]};
        const double R[9] = {x[0], y[0], back[0], x[1], y[1], back[1], x[2], y[2], back[2]};
        pht_t p{};
        std::snprintf(p.path, sizeof p.path, "/img/c%d.jpg", ctx()->npht + 1);
        p.width = 640;
        p.height = 480;
        p.icam = camera_id;
        p.scale = 1;
        p.ori.xs = centre[0], p.ori.ys = centre[1], p.ori.zs = centre[2];
        rotation_angles(R, &p.ori.phi, &p.ori.omega, &p.ori.kapa);
        vexa_insert_pht(ctx(), &p);
    }

    // Writes the tile's dense points (ids renumbered 1..n) and their views.
    void write_tile(int tile, std::vector<dpoint_t> points, const std::vector<vexa_dpoint_view_t> &views)
    {
        for (size_t k = 0; k < points.size(); ++k) points[k].id = static_cast<int32_t>(k + 1);
        vexa_free_dpt(ctx(), tile);
        ASSERT_EQ(vexa_reserve_dpt(ctx(), tile, static_cast<int>(points.size())), 1);
        for (size_t k = 0; k < points.size(); ++k) ctx()->tile[tile].dpt[k] = points[k];
        ctx()->tile[tile].ndpt = static_cast<int>(points.size());
        vexa_begin_export_dpt(ctx());
        ASSERT_EQ(vexa_clear_export_dpt(ctx(), tile), 1);
        ASSERT_EQ(vexa_clear_export_dpt_views(ctx(), tile), 1);
        ASSERT_EQ(vexa_append_export_dpt(ctx(), tile), 1);
        if (!views.empty()) {
            ASSERT_EQ(vexa_append_export_dpt_views(ctx(), tile, views.data(), static_cast<int>(views.size())), 1);
        }
        vexa_end_export_dpt(ctx());
    }

    // The scene images that see point p with outward normal n: in front,
    // facing it at more than `min_cos`, inside the frame.
    std::vector<int> seeing_images(const mvs::Scene &scene, const double p[3], const double n[3],
                                   double min_cos = 0.1) const
    {
        std::vector<int> out;
        for (size_t i = 0; i < scene.images.size(); ++i) {
            const mvs::SceneImage &im = scene.images[i];
            const double r[3] = {im.xs - p[0], im.ys - p[1], im.zs - p[2]};
            const double l = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
            if ((r[0] * n[0] + r[1] * n[1] + r[2] * n[2]) / l <= min_cos) continue;
            double px[2], dist = 0;
            if (!mvs::project_to_image(scene.cameras[im.camera_index], im, p, px, &dist)) continue;
            if (px[0] < 0 || px[1] < 0 || px[0] > im.width - 1 || px[1] > im.height - 1) continue;
            out.push_back(static_cast<int>(i));
        }
        return out;
    }

    varelto::test::Project pr;
    int camera_id = 0;
};

}  // namespace varelto::mesh::test
