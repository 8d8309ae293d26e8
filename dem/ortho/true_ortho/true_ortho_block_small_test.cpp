// The true orthophoto of block-small's true surface: a TIN of dsm.tif on a
// 1 m grid, textured with ortho.tif through texture coordinates linear in
// (x, y) and stored through the textured-mesh store. North-up at the
// orthophoto's cell it gives ortho.tif back; turned by 0.3 rad and resampled
// by GDAL onto ortho.tif's grid it keeps the colours at their map points.

#include <gtest/gtest.h>

#include <gdal.h>
#include <gdalwarper.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/testing/project_fixture.h"
#include "densestore/testing/densestore_fixture.h"
#include "dem.h"
#include "testing/ortho_reference.h"
#include "testing/textured_tile.h"
#include "truth/truth.h"

namespace varelto::dem {
namespace {

// An in-memory GDAL raster of 8-bit RGB whose pixel centres lie at the given
// grid points: pixel (c, r) at (x0 + c a0 + r a1, y0 + c a2 + r a3).
GDALDatasetH mem_rgb(int w, int h, const uint8_t *rgb, double x0, double y0, const double a[4])
{
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("MEM"), "", w, h, 3, GDT_Byte, nullptr);
    if (!ds) return nullptr;
    const double gt[6] = {x0 - 0.5 * (a[0] + a[1]), a[0], a[1], y0 - 0.5 * (a[2] + a[3]), a[2], a[3]};
    GDALSetGeoTransform(ds, const_cast<double *>(gt));
    if (rgb)
        for (int k = 0; k < 3; ++k)
            if (GDALRasterIO(GDALGetRasterBand(ds, k + 1), GF_Write, 0, 0, w, h, const_cast<uint8_t *>(rgb) + k, w, h,
                             GDT_Byte, 3, 3 * w) != CE_None) {
                GDALClose(ds);
                return nullptr;
            }
    for (int k = 0; k < 3; ++k) GDALSetRasterNoDataValue(GDALGetRasterBand(ds, k + 1), 0);
    return ds;
}

TEST(TrueOrthoBlockSmall, RendersTheTexturedTrueSurface)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const auto data = varelto::test::shared_data_dir() / "block-small";
    test::OrthoReference ref;
    ASSERT_TRUE(ref.load(data));
    std::string error;
    truth::Raster dsm;
    ASSERT_TRUE(truth::read_raster(data / "dsm.tif", dsm, error)) << error;
    const int ow = ref.band[0].width, oh = ref.band[0].height;
    const auto &g = ref.band[0].geotransform;
    const double X0 = g[0], Y0 = g[3], cell = g[1];
    std::vector<uint8_t> rgb(size_t(ow) * oh * 3);
    for (size_t p = 0; p < size_t(ow) * oh; ++p)
        for (int k = 0; k < 3; ++k) rgb[p * 3 + k] = uint8_t(ref.band[k].values[p]);

    // The TIN on a 1 m grid over the orthophoto; ortho.tif's pixel (i, j) sits
    // at the grid point (X0 + i cell, Y0 - j cell).
    varelto::test::Project p(1, 0);
    ASSERT_TRUE(p.ok);
    vexa_t *c = p.ctx.get();
    const double W = ow * cell, H = oh * cell;
    varelto::test::lay_grid(c, 1, 1, 1, std::max(W, H), X0, Y0 - H);
    c->tile[0].maxx = X0 + W;
    c->tile[0].maxy = Y0;
    test::TexturedTile tt{c, 0};
    const int mat = tt.material(ow, oh, rgb.data(), 0);  // PNG: lossless
    ASSERT_EQ(mat, 1);
    const int nx = int(std::lround(W)) + 1, ny = int(std::lround(H)) + 1;
    ASSERT_EQ(vexa_reserve_texvert(c, 0, nx * ny), 1);
    ASSERT_EQ(vexa_reserve_tex(c, 0, nx * ny), 1);
    ASSERT_EQ(vexa_reserve_textri(c, 0, 2 * (nx - 1) * (ny - 1)), 1);
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
            vertex_t v{};
            v.x = X0 + std::min(double(i), W);
            v.y = Y0 - std::min(double(j), H);
            // Heights bilinear in the DSM, the border cells clamped inwards.
            const double e = std::clamp(v.x, X0 + 0.5, X0 + W - 0.5), n = std::clamp(v.y, Y0 - H + 0.5, Y0 - 0.5);
            ASSERT_TRUE(truth::raster_height(dsm, e, n, v.z)) << i << ", " << j;
            v.nz = 1;
            ASSERT_EQ(vexa_insert_texvert(c, 0, &v), j * nx + i + 1);
            vexa_tex_t x{0, mat, (v.x - X0) / W, (Y0 - v.y) / H};
            ASSERT_EQ(vexa_insert_tex(c, 0, &x), j * nx + i + 1);
        }
    for (int j = 0; j + 1 < ny; ++j)
        for (int i = 0; i + 1 < nx; ++i) {
            const int a = j * nx + i + 1, b = a + 1, d = a + nx, e = d + 1;
            for (const auto &f : {std::array<int, 3>{a, b, e}, std::array<int, 3>{a, e, d}}) {
                vexa_textri_t r{};
                r.material = mat;
                r.va = r.ta = f[0];
                r.vb = r.tb = f[1];
                r.vc = r.tc = f[2];
                ASSERT_GT(vexa_insert_textri(c, 0, &r), 0);
            }
        }
    tt.store();

    tdom_t north;
    vexa_init_tdom(&north);
    ASSERT_EQ(vexa_gen_tdom(c, &north, cell, 0), 1);
    const int dc = int(std::lround((north.x0 - X0) / cell)), dr = int(std::lround((Y0 - north.y0) / cell));
    long covered = 0, close = 0;
    for (int r = 0; r < north.height; ++r)
        for (int q = 0; q < north.width; ++q) {
            const int i = q + dc, j = r + dr;
            if (i < 0 || j < 0 || i >= ow || j >= oh) continue;
            const uint8_t *got = north.pixels + (size_t(r) * north.width + q) * 3;
            const uint8_t *want = rgb.data() + (size_t(j) * ow + i) * 3;
            ++covered;
            bool ok = true;
            for (int k = 0; k < 3; ++k) ok = ok && std::abs(int(got[k]) - int(want[k])) <= 1;
            close += ok;
        }
    std::printf("north-up: %ld of %ld pixels within 1 DN of ortho.tif\n", close, covered);
    EXPECT_GT(covered, long(ow) * oh * 99 / 100);
    EXPECT_GE(double(close), 0.99 * double(covered));

    // Turned by 0.3 rad, warped back onto ortho.tif's grid by GDAL.
    tdom_t turned;
    vexa_init_tdom(&turned);
    ASSERT_EQ(vexa_gen_tdom(c, &turned, cell, 0.3), 1);
    // At its own grid points the turned raster shows the texture there
    // (bilinear; each of the four weighted samples is truncated, which
    // takes up to 4 DN off).
    long inside = 0, same = 0;
    for (int r = 0; r < turned.height; ++r)
        for (int q = 0; q < turned.width; ++q) {
            const double X = turned.x0 + q * turned.affine[0] + r * turned.affine[1];
            const double Y = turned.y0 + q * turned.affine[2] + r * turned.affine[3];
            const double fc = (X - X0) / cell, fr = (Y0 - Y) / cell;
            const int i = int(std::floor(fc)), j = int(std::floor(fr));
            if (i < 0 || j < 0 || i + 1 >= ow - 1 || j + 1 >= oh - 1) continue;
            const double ax = fc - i, ay = fr - j;
            const uint8_t *got = turned.pixels + (size_t(r) * turned.width + q) * 3;
            bool ok = true;
            for (int k = 0; k < 3; ++k) {
                auto v = [&](int ii, int jj) { return double(rgb[(size_t(jj) * ow + ii) * 3 + k]); };
                const double want = (1 - ay) * ((1 - ax) * v(i, j) + ax * v(i + 1, j)) + ay * ((1 - ax) * v(i, j + 1) + ax * v(i + 1, j + 1));
                ok = ok && std::abs(got[k] - want) <= 4;
            }
            ++inside;
            same += ok;
        }
    std::printf("turned by 0.3 rad: %ld of %ld grid points within 4 DN of ortho.tif there\n", same, inside);
    EXPECT_GE(double(same), 0.99 * double(inside));
    GDALAllRegister();
    GDALDatasetH src = mem_rgb(turned.width, turned.height, turned.pixels, turned.x0, turned.y0, turned.affine);
    const double north_up[4] = {cell, 0, 0, -cell};
    GDALDatasetH dst = mem_rgb(ow, oh, nullptr, X0, Y0, north_up);
    ASSERT_NE(src, nullptr);
    ASSERT_NE(dst, nullptr);
    ASSERT_EQ(GDALReprojectImage(src, nullptr, dst, nullptr, GRA_Cubic, 0, 0, nullptr, nullptr, nullptr), CE_None);
    std::vector<uint8_t> warped(size_t(ow) * oh * 3);
    for (int k = 0; k < 3; ++k)
        ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(dst, k + 1), GF_Read, 0, 0, ow, oh, warped.data() + k, ow, oh, GDT_Byte,
                               3, 3 * ow),
                  CE_None);
    GDALClose(src);
    GDALClose(dst);
    // Compared where the turned grid covered the model, two cells in from
    // the edge of what it covered.
    double sq = 0;
    long n = 0;
    for (int j = 2; j + 2 < oh; ++j)
        for (int i = 2; i + 2 < ow; ++i) {
            bool inside = true;
            for (int dj = -2; dj <= 2 && inside; dj += 4)
                for (int di = -2; di <= 2 && inside; di += 4) {
                    const uint8_t *w = warped.data() + (size_t(j + dj) * ow + i + di) * 3;
                    inside = w[0] || w[1] || w[2];
                }
            if (!inside) continue;
            for (int k = 0; k < 3; ++k) {
                const double d = double(warped[(size_t(j) * ow + i) * 3 + k]) - rgb[(size_t(j) * ow + i) * 3 + k];
                sq += d * d;
            }
            ++n;
        }
    ASSERT_GT(n, long(ow) * oh / 2);
    const double psnr = 10 * std::log10(255.0 * 255.0 / (sq / (3.0 * double(n))));
    std::printf("turned by 0.3 rad: %d x %d cells, PSNR %.2f dB over %ld pixels after warping back\n", turned.width,
                turned.height, psnr, n);
    // Resampled twice (the texture lookup and the warp back), the fine
    // detail of the orthophoto loses about 33 dB; the bound keeps today's
    // figure.
    EXPECT_GE(psnr, 32.5);
    vexa_free_tdom(&north);
    vexa_free_tdom(&turned);
}

}  // namespace
}  // namespace varelto::dem
