// A texture scene over one 640 x 480 view from 20 m above the origin, whose
// photos come from the given loader; faces are placed by the pixels their
// corners project to, for the atlas and colour tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "densestore/testing/tin_records.h"
#include "mesh/testing/camera_project.h"
#include "mesh/texture_atlas/texture_atlas.h"
#include "mesh/texture_images/texture_image_cache.h"

namespace varelto::mesh::test {

inline std::vector<mvs::TextureViewLabel> labels_of(const std::vector<int> &views)
{
    std::vector<mvs::TextureViewLabel> out;
    for (int v : views) out.push_back({v, 0});
    return out;
}

struct TexturePhotoScene : CameraProject {
    mvs::TextureScene scene;
    explicit TexturePhotoScene(mvs::TextureImageCache::Loader load)
    {
        varelto::test::lay_grid(ctx(), 1, 1, 1, 10.0, -5, -5, -5);
        const int a = varelto::test::add_vertex(ctx(), 0, -1, -1, 0), b = varelto::test::add_vertex(ctx(), 0, 1, -1, 0),
                  c = varelto::test::add_vertex(ctx(), 0, 0, 1, 0);
        varelto::test::add_tri(ctx(), 0, a, b, c);
        add_camera({0, 0, 20});
        EXPECT_TRUE(build_texture_scene(ctx(), 0, 0, scene));
        scene.image_cache = std::make_shared<mvs::TextureImageCache>(ctx(), 1 << 30, std::move(load));
        scene.faces.clear();
        scene.vertices.clear();
    }
    // A vertex 15 m in front of the view on the ray through the pixel.
    int vertex_at(const std::array<double, 2> &pixel)
    {
        double p[3];
        EXPECT_TRUE(scene.views[0].camera.backproject(pixel.data(), 15, p));
        mvs::TextureVertex v;
        v.x = p[0], v.y = p[1], v.z = p[2];
        scene.vertices.push_back(v);
        return static_cast<int>(scene.vertices.size()) - 1;
    }
    // A face of three new vertices projecting to the pixels.
    int face_at(const std::array<std::array<double, 2>, 3> &pixels)
    {
        const int first = vertex_at(pixels[0]);
        vertex_at(pixels[1]);
        vertex_at(pixels[2]);
        scene.faces.push_back({first, first + 1, first + 2, 0, 0});
        return static_cast<int>(scene.faces.size()) - 1;
    }
    // A further view of the same camera reading photo `photo_id`.
    int add_view(int photo_id)
    {
        scene.views.push_back(scene.views[0]);
        scene.views.back().photo_id = photo_id;
        return static_cast<int>(scene.views.size()) - 1;
    }
    std::vector<mvs::TexturePatch> patches(const std::vector<int> &views)
    {
        std::vector<mvs::TexturePatch> out;
        EXPECT_TRUE(build_texture_patches(scene, labels_of(views), &out));
        return out;
    }
};

}  // namespace varelto::mesh::test
