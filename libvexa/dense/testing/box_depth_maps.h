// The true depth maps of a box seen by the ring of eight cameras (ring_scene:
// seven pinhole, one fisheye): every map pixel whose ray meets the box holds
// the distance along the ray and the face's outward normal; optional
// relative depth noise. Every view is a reference view with all others as
// neighbours, nearest first.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "dense/depthmap/depth_map.h"
#include "dense/depthmap/map_pixels.h"
#include "dense/scene/projection.h"
#include "dense/testing/ring_scene.h"

namespace varelto::mvs::test {

// Distance along the ray (o, d) to the box and the outward normal of the
// face hit; false on a miss.
inline bool hit_box(const Box &box, const double o[3], const double d[3], double *t, std::array<double, 3> *n)
{
    double lo = -1e300, hi = 1e300;
    int axis = -1;
    double sign = 0;
    for (int k = 0; k < 3; ++k) {
        if (std::fabs(d[k]) < 1e-15) {
            if (std::fabs(o[k]) > box.half[k]) return false;
            continue;
        }
        double a = (-box.half[k] - o[k]) / d[k], b = (box.half[k] - o[k]) / d[k];
        double s = -1;
        if (a > b) std::swap(a, b), s = 1;
        if (a > lo) lo = a, axis = k, sign = s;
        hi = std::min(hi, b);
    }
    if (lo > hi || lo <= 0 || axis < 0) return false;
    *t = lo;
    *n = {0, 0, 0};
    (*n)[size_t(axis)] = sign;
    return true;
}

// Distance of a point from the box surface.
inline double box_distance(const Box &box, const double p[3])
{
    double outside = 0, inside = -1e300;
    for (int k = 0; k < 3; ++k) {
        const double q = std::fabs(p[k]) - box.half[k];
        outside += std::max(q, 0.0) * std::max(q, 0.0);
        inside = std::max(inside, q);
    }
    return outside > 0 ? std::sqrt(outside) : -inside;
}

struct BoxViews {
    Box box;
    Scene scene = ring_scene(8);
    std::vector<DepthMap> maps;
    double mean_depth = 0;

    // Maps of w x h over the 640 x 480 images; `noise` relative depth sigma.
    BoxViews(int w, int h, double noise = 0, unsigned seed = 7)
    {
        std::mt19937 rng(seed);
        std::normal_distribution<double> gauss(0, 1);
        double sum = 0;
        long count = 0;
        for (size_t k = 0; k < scene.images.size(); ++k) {
            const SceneImage &im = scene.images[k];
            ViewCamera cam;
            make_view_camera(cam, scene.cameras[size_t(im.camera_index)], im);
            DepthMap m;
            m.id = int(k);
            m.resize(w, h);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const double px[2] = {map_to_image(x, w, im.width), map_to_image(y, h, im.height)};
                    double o[3], d[3], t;
                    std::array<double, 3> n;
                    if (!cam.ray(px, o, d) || !hit_box(box, o, d, &t, &n)) continue;
                    DepthPixel &p = m.at(x, y);
                    p.depth = float(t * (1 + noise * gauss(rng)));
                    p.normal = n;
                    p.cost = 0.1f;
                    p.valid = true;
                    sum += t;
                    ++count;
                }
            maps.push_back(std::move(m));
        }
        mean_depth = count ? sum / count : 0;
        for (size_t k = 0; k < scene.images.size(); ++k) {
            ReferenceView v;
            v.image_index = int(k);
            for (size_t j = 1; j < scene.images.size(); ++j) {
                // Nearest around the ring first.
                const int step = int((j + 1) / 2) * (j % 2 ? 1 : -1);
                NeighborView n;
                n.image_index = int((int(k) + step + 8) % 8);
                v.neighbors.push_back(n);
            }
            scene.reference_views.push_back(v);
        }
    }
};

}  // namespace varelto::mvs::test
