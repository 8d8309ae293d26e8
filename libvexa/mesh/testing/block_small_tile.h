// One 20 m tile of block-small for the texturing tests: the true surface
// meshed at 0.5 m by the TIN fixture, the true cameras with the engine's
// pixel origin and the photos themselves, in a project on disk; and the
// truth's answer to whether a photo sees a point. A wider tile around it,
// meshed coarser, gives as many faces over several times the photo area.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "densestore/testing/tin_records.h"
#include "mesh/testing/camera_project.h"
#include "mesh/texture_scene/texture_scene.h"
#include "test_support.h"
#include "truth/truth.h"

namespace varelto::mesh::test {

struct BlockSmallTile {
    truth::Surface surface;
    truth::Raster ortho[3];  // red, green, blue
    std::optional<truth::Occlusion> occlusion;  // over surface.dsm
    CameraProject project;
    mvs::TextureScene scene;
    bool ok = false;

    // The tile's side and the mesh step in metres; the tile's south-west
    // corner lies at local (-2, -15) - margin, margin = (side - 20) / 2. The
    // benchmarks cut the same tile from block-medium, without its orthophoto.
    BlockSmallTile(const BlockSmallTile &) = delete;
    BlockSmallTile &operator=(const BlockSmallTile &) = delete;

    explicit BlockSmallTile(double side = 20, double step = 0.5, const char *data_set = "block-small",
                            bool with_ortho = true)
    {
        std::string error;
        const auto dir = varelto::test::shared_data_dir() / data_set;
        if (!truth::load_surface(dir, surface, error)) return;
        occlusion.emplace(surface.block, surface.dsm);
        for (int b = 0; with_ortho && b < 3; ++b)
            if (!truth::read_raster(dir / "ortho.tif", ortho[b], error, b + 1)) return;
        vexa_t *ctx = project.ctx();
        truth::fill_oriented_project(ctx, surface.block, 3, 40, truth::PixelOrigin::centre);
        // Local (-2 .. 18, -15 .. 5): houses of the village and open ground.
        const double margin = (side - 20) / 2;
        const double E = surface.block.origin[0] - 2 - margin, N = surface.block.origin[1] - 15 - margin;
        double zmin = 1e9;
        for (double y = N; y <= N + side; y += 1)
            for (double x = E; x <= E + side; x += 1) {
                double h = 0;
                if (truth::raster_height(surface.dem, x, y, h)) zmin = std::min(zmin, h);
            }
        varelto::test::lay_grid(ctx, 1, 1, 1, side, E, N, std::floor(zmin) - 2);
        varelto::test::mesh_raster(ctx, 0, surface.dsm, step, 0.0);
        vexa_tin_cal_normal(ctx, 0);
        ok = mvs::build_texture_scene(ctx, 0, 0, scene);
    }

    vexa_t *ctx() { return project.ctx(); }
    // The block's image of a scene view.
    size_t image_of(const mvs::TextureScene &s, int view) const
    {
        return static_cast<size_t>(vexa_get_pht(s.owner, s.views[view].photo_id) - s.owner->pht);
    }
    std::array<double, 3> centroid(int f) const
    {
        const mvs::TextureFace &t = scene.faces[f];
        const mvs::TextureVertex &a = scene.vertices[t.a], &b = scene.vertices[t.b], &c = scene.vertices[t.c];
        return {(a.x + b.x + c.x) / 3, (a.y + b.y + c.y) / 3, (a.z + b.z + c.z) / 3};
    }
    // Whether image i sees the point unoccluded: the ray from it to the
    // camera clears the true surface from 0.3 m off the point on.
    bool sees(size_t i, const std::array<double, 3> &X) const
    {
        return occlusion && occlusion->sees(i, X.data());
    }
    // Up to 12 view rows of the photos that see the point unoccluded,
    // weighted by the cosine between the vertical and the direction to the
    // photo, strongest first; Row is a vertex-view or point-view row.
    template <typename Row>
    std::vector<Row> true_view_rows(const std::array<double, 3> &X, int32_t id) const
    {
        std::vector<std::pair<double, int>> seen;
        for (size_t i = 0; i < surface.block.images.size(); ++i) {
            if (!sees(i, X)) continue;
            const auto &C = surface.block.images[i].centre;
            const double d = std::hypot(C[0] - X[0], C[1] - X[1], C[2] - X[2]);
            seen.emplace_back((C[2] - X[2]) / d, static_cast<int>(i));
        }
        std::sort(seen.begin(), seen.end(), [](auto &a, auto &b) { return a.first > b.first; });
        if (seen.size() > 12) seen.resize(12);
        std::vector<Row> rows;
        for (auto [w, i] : seen) rows.push_back(Row{id, i, static_cast<float>(w)});
        return rows;
    }
    // Sloping less than 45 degrees (the fixture's faces turn either way).
    bool gentle(int f) const { return std::fabs(scene.face_normals[f][2]) > std::cos(M_PI / 4); }
};

// Built once per test program; null when the data set cannot be read.
inline BlockSmallTile *block_small_tile()
{
    static BlockSmallTile tile;
    return tile.ok ? &tile : nullptr;
}

// 60 m around the 20 m tile at 1.5 m: the same 3,200 faces, nine times the
// photo pixels (several atlas pages of 512).
inline BlockSmallTile *block_small_wide_tile()
{
    static BlockSmallTile tile(60, 1.5, "block-small", false);
    return tile.ok ? &tile : nullptr;
}

}  // namespace varelto::mesh::test
