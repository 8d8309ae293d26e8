// A tile's textured mesh built in memory and written through the
// textured-mesh store, for the tests of the true orthophoto.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "dem.h"
#include "vexa/cameras.h"
#include "vexa/tinstore.h"

namespace varelto::dem::test {

using Rgb = std::array<uint8_t, 3>;

// Builds one tile's textured mesh in memory and stores it.
struct TexturedTile {
    vexa_t *c;
    int t;

    // A PNG material of w x h pixels; its id.
    int material(int w, int h, const std::function<Rgb(int, int)> &colour)
    {
        std::vector<uint8_t> rgb(size_t(w) * h * 3);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const Rgb p = colour(x, y);
                std::memcpy(&rgb[(size_t(y) * w + x) * 3], p.data(), 3);
            }
        return material(w, h, rgb.data(), 0);
    }

    // A material of kind 0 (PNG), 1 (JPEG) or 2 (TIFF, JPEG-compressed at 8
    // bits) from 8-bit RGB pixels; its id.
    int material(int w, int h, const uint8_t *rgb, int kind)
    {
        uint8_t *png = nullptr;
        const int size = vexa_save_tex(&png, kind, w, h, rgb);
        EXPECT_GT(size, 0);
        vexa_mat_t m{};
        std::strcpy(m.name, "m");
        m.image_kind = kind;
        m.image_size = size;
        m.image = static_cast<uint8_t *>(safe_malloc(uint64_t(size)));
        std::memcpy(m.image, png, size_t(size));
        std::free(png);
        return vexa_insert_mat(c, t, &m);
    }

    // A level rectangle at height z, textured through uv(x, y).
    void quad(double x0, double y0, double x1, double y1, double z, int mat,
              const std::function<std::pair<double, double>(double, double)> &uv)
    {
        const double corner[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
        int vid[4], tid[4];
        for (int k = 0; k < 4; ++k) {
            vertex_t v{};
            v.x = corner[k][0];
            v.y = corner[k][1];
            v.z = z;
            v.nz = 1;
            vid[k] = vexa_insert_texvert(c, t, &v);
            const auto [u, w] = uv(v.x, v.y);
            vexa_tex_t x{0, mat, u, w};
            tid[k] = vexa_insert_tex(c, t, &x);
        }
        for (const auto &f : {std::array<int, 3>{0, 1, 2}, std::array<int, 3>{0, 2, 3}}) {
            vexa_textri_t r{};
            r.material = mat;
            r.va = vid[f[0]];
            r.vb = vid[f[1]];
            r.vc = vid[f[2]];
            r.ta = tid[f[0]];
            r.tb = tid[f[1]];
            r.tc = tid[f[2]];
            EXPECT_GT(vexa_insert_textri(c, t, &r), 0);
        }
    }

    void store()
    {
        vexa_begin_export_tex(c);
        EXPECT_EQ(vexa_export_tex(c, t), 1);
        vexa_end_export_tex(c);
        vexa_free_tex(c, t);
    }
};

}  // namespace varelto::dem::test
