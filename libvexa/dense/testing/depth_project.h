// A project on disk for the depth-file tests: `photos` photos of 148 x 92
// pixels (ids 1 .. photos) at dense level 2 (maps of 37 x 23), and a scene
// over some of them with every image a reference view whose neighbours are
// all the others. Random maps fill every field of every pixel.
#pragma once

#include <random>
#include <vector>

#include "core/testing/project_fixture.h"
#include "dense/depthmap/depth_map.h"
#include "dense/scene/scene.h"

namespace varelto::mvs::test {

struct DepthProject {
    // The scene holds the photos `scene_photo_ids` (1-based), in that order.
    DepthProject(int photos, std::vector<int> scene_photo_ids, int edition = 1) : pr(edition, 0)
    {
        for (int i = 0; i < photos; ++i) {
            pht_t p{};
            std::snprintf(p.path, sizeof p.path, "/img/p%d.jpg", i + 1);
            p.width = 148;
            p.height = 92;
            p.a1 = p.a2 = p.a3 = 1;
            vexa_insert_pht(ctx(), &p);
        }
        ctx()->featcfg.level = 2;
        for (size_t k = 0; k < scene_photo_ids.size(); ++k) {
            const pht_t *p = vexa_get_pht(ctx(), scene_photo_ids[k]);
            SceneImage im;
            im.photo_id = p->id;
            im.photo_index = static_cast<int>(p - ctx()->pht);
            im.width = p->width;
            im.height = p->height;
            im.path = p->path;
            im.xs = 10.0 * static_cast<double>(k);
            im.zs = 50;
            scene.images.push_back(im);
        }
        for (size_t k = 0; k < scene.images.size(); ++k) {
            ReferenceView v;
            v.image_index = static_cast<int>(k);
            v.min_depth = 40;
            v.max_depth = 60;
            for (size_t j = 0; j < scene.images.size(); ++j)
                if (j != k) {
                    NeighborView n;
                    n.image_index = static_cast<int>(j);
                    v.neighbors.push_back(n);
                }
            scene.reference_views.push_back(v);
        }
    }
    vexa_t *ctx() { return pr.ctx.get(); }

    varelto::test::Project pr;
    Scene scene;
};

// A map of image `index`: random depths, unit-free normals, costs and valid
// flags (about half set), range 40 .. 60.
inline DepthMap random_depth_map(int index, int width, int height, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.f, 1.f);
    DepthMap m;
    m.id = index;
    m.min_depth = 40.123456789;
    m.max_depth = 60.987654321;
    m.sparse_count = 5;
    m.resize(width, height);
    for (DepthPixel &p : m.pixels) {
        p.depth = 40 + 20 * u(rng);
        p.normal = {u(rng) - 0.5 + 1e-9, u(rng) - 0.5, -u(rng) - 1e-12};
        p.cost = 2 * u(rng);
        p.valid = u(rng) < 0.5f;
    }
    return m;
}

}  // namespace varelto::mvs::test
