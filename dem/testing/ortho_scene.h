// A small synthetic scene for the orthophoto tests: a smooth coloured
// ground texture on the plane z = 0, optionally a box building with a roof
// texture of its own, and nadir pinhole photos rendered from it by ray
// casting (pixel centres at integer coordinates, as the engine's images).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dem.h"
#include "testing/dsm_fixture.h"

namespace varelto::dem::test {

struct Box {
    double x0, x1, y0, y1, top;
    bool inside(double x, double y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

struct OrthoScene {
    static constexpr int kWidth = 160, kHeight = 120;
    static constexpr double kFocal = 200.0;
    bool with_box = false;
    Box box{2.0, 3.0, -1.5, 1.5, 8.0};

    static std::array<uint8_t, 3> ground(double x, double y)
    {
        return {static_cast<uint8_t>(128 + 60 * std::sin(x / 3.1) * std::cos(y / 2.3)),
                static_cast<uint8_t>(128 + 50 * std::sin((x + y) / 4.7)),
                static_cast<uint8_t>(100 + 40 * std::cos(x / 5.3 - y / 3.9))};
    }
    static std::array<uint8_t, 3> roof(double x, double y)
    {
        return {static_cast<uint8_t>(200 + 20 * std::sin(x * 2)), static_cast<uint8_t>(60 + 20 * std::cos(y * 2)), 40};
    }

    double height(double x, double y) const { return with_box && box.inside(x, y) ? box.top : 0.0; }

    // Colour seen along the ray from c in direction r (r_z < 0).
    std::array<uint8_t, 3> trace(const double c[3], const double r[3]) const
    {
        if (with_box) {
            // Slab intersection with the box [x0, x1] x [y0, y1] x [0, top].
            double t0 = 0, t1 = 1e30;
            const double lo[3] = {box.x0, box.y0, 0}, hi[3] = {box.x1, box.y1, box.top};
            bool hit = true;
            for (int a = 0; a < 3 && hit; ++a) {
                if (std::fabs(r[a]) < 1e-15) {
                    hit = c[a] >= lo[a] && c[a] <= hi[a];
                    continue;
                }
                double ta = (lo[a] - c[a]) / r[a], tb = (hi[a] - c[a]) / r[a];
                if (ta > tb) std::swap(ta, tb);
                t0 = std::max(t0, ta);
                t1 = std::min(t1, tb);
                hit = t0 <= t1;
            }
            if (hit) return roof(c[0] + t0 * r[0], c[1] + t0 * r[1]);
        }
        const double t = -c[2] / r[2];
        return ground(c[0] + t * r[0], c[1] + t * r[1]);
    }

    // A nadir photo (kappa 0: image x east, y north) from (x, y, z).
    std::vector<uint8_t> render(double x, double y, double z, double gain = 1.0) const
    {
        std::vector<uint8_t> px(static_cast<size_t>(kWidth) * kHeight * 3);
        const double c[3] = {x, y, z};
        for (int v = 0; v < kHeight; ++v)
            for (int u = 0; u < kWidth; ++u) {
                const double r[3] = {(u - kWidth / 2) / kFocal, (kHeight / 2 - v) / kFocal, -1.0};
                const auto col = trace(c, r);
                for (int k = 0; k < 3; ++k)
                    px[(static_cast<size_t>(v) * kWidth + u) * 3 + k] =
                        static_cast<uint8_t>(std::min(255.0, std::floor(col[k] * gain + 0.5)));
            }
        return px;
    }

    static cam_t camera()
    {
        cam_t cam{};
        std::strcpy(cam.name, "synthetic");
        cam.calib.width = cam.nominal.width = kWidth;
        cam.calib.height = cam.nominal.height = kHeight;
        cam.calib.fx = cam.calib.fy = cam.nominal.fx = cam.nominal.fy = kFocal;
        return cam;
    }

    // The scene's heights as an elevation model of one tile of n x n cells
    // of `cell` metres from (x0, y0); heights at cell centres.
    dsm_t elevation(int type, int n, double cell, double x0, double y0) const
    {
        dsm_t rec = make_dsm(
            1, 1, n, n, cell, [&](int, int i, int j) { return float(height(x0 + (i + 0.5) * cell, y0 + (j + 0.5) * cell)); },
            x0, y0);
        rec.type = type;
        rec.proj7 = rec.proj8 = rec.proj9 = 0;
        rec.minh = 0;
        rec.maxh = with_box ? float(box.top) : 0.0f;
        rec.tiles[0].minh = rec.minh;
        rec.tiles[0].maxh = rec.maxh;
        return rec;
    }
};

// A nadir photo record of the scene's camera at (x, y, z): 3 x 8 bits,
// oriented, colour gains at the identity.
inline pht_t scene_photo(int cam_id, double x, double y, double z, const char *path = "")
{
    pht_t ph{};
    std::snprintf(ph.path, sizeof ph.path, "%s", path);
    ph.width = OrthoScene::kWidth;
    ph.height = OrthoScene::kHeight;
    ph.icam = cam_id;
    ph.channels = 3;
    ph.type = 1;
    ph.scale = 1;
    ph.ori = exori_t{x, y, z, 0, 0, 0, 0};
    ph.a1 = ph.a2 = ph.a3 = 1;
    return ph;
}

// A single-ortho record for a nadir photo at (x, y, z) in the identity plane.
inline single_dom_t nadir_record(int id, double x, double y, double z)
{
    single_dom_t s{};
    s.id = id;
    s.rotation[0] = s.rotation[4] = s.rotation[8] = 1.0;
    s.centre[0] = x;
    s.centre[1] = y;
    s.centre[2] = z;
    return s;
}

}  // namespace varelto::dem::test
