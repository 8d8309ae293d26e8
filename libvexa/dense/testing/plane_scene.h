// A synthetic scene with known depth for the patch-match tests: nadir
// pinhole cameras 20 units above textured ground with a gabled roof in the
// middle (ridge along y), grey images ray-cast at the engine's pixel origin,
// tie points on the surface and the reference views they give.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "dense/images/image_pyramid.h"
#include "dense/scene/projection.h"
#include "dense/scene/scene.h"
#include "dense/views/reference_views.h"

namespace varelto::mvs::test {

// Height of the surface: ground at 0, the roof's two planes rising to 3 at
// x = 0 (slope 0.6); roof = false gives the ground plane alone.
inline double surface_height(double x, bool roof) { return roof ? std::max(0.0, 3.0 - 0.6 * std::fabs(x)) : 0.0; }

// The nearest hit of a ray with the surface; false when it misses.
inline bool hit_surface(const double o[3], const double d[3], bool roof, double *distance)
{
    // The surface is the upper envelope of three planes a x + c z = e.
    const double planes[3][3] = {{0, 1, 0}, {-0.6, -1, -3}, {0.6, -1, -3}};
    double best = std::numeric_limits<double>::infinity();
    for (int k = 0; k < (roof ? 3 : 1); ++k) {
        const double den = planes[k][0] * d[0] + planes[k][1] * d[2];
        if (std::fabs(den) < 1e-12) continue;
        const double t = (planes[k][2] - planes[k][0] * o[0] - planes[k][1] * o[2]) / den;
        if (!(t > 0)) continue;
        const double x = o[0] + t * d[0], z = o[2] + t * d[2];
        if (std::fabs(z - surface_height(x, roof)) > 1e-6) continue;
        best = std::min(best, t);
    }
    if (!std::isfinite(best)) return false;
    *distance = best;
    return true;
}

// Multi-scale value noise in 0..1 over the ground coordinates.
inline double texture(double x, double y)
{
    auto hash = [](int64_t i, int64_t j, uint32_t s) {
        uint32_t h = uint32_t(i * 73856093) ^ uint32_t(j * 19349663) ^ (s * 83492791u);
        h ^= h >> 13;
        h *= 0x5bd1e995u;
        h ^= h >> 15;
        return (h & 0xffff) / 65535.0;
    };
    auto noise = [&](double u, double v, uint32_t s) {
        const double fu = std::floor(u), fv = std::floor(v);
        const double a = u - fu, b = v - fv;
        const int64_t i = int64_t(fu), j = int64_t(fv);
        const double sa = a * a * (3 - 2 * a), sb = b * b * (3 - 2 * b);
        return (hash(i, j, s) * (1 - sa) + hash(i + 1, j, s) * sa) * (1 - sb) +
               (hash(i, j + 1, s) * (1 - sa) + hash(i + 1, j + 1, s) * sa) * sb;
    };
    return 0.5 * noise(x / 0.45, y / 0.45, 1) + 0.3 * noise(x / 1.3, y / 1.3, 2) + 0.2 * noise(x / 4.0, y / 4.0, 3);
}

struct PlaneScene {
    Scene scene;
    bool roof = true;
    std::vector<ImageLevel> images;  // one rendered grey image per scene image
    std::vector<ViewCamera> cameras;

    // `count` cameras (up to 6) at w x h pixels on a 3 x 2 grid `spacing` apart.
    PlaneScene(int count, int w, int h, bool with_roof = true, double spacing = 3.0) : roof(with_roof)
    {
        SceneCamera cam;
        cam.id = 1;
        cam.width = w, cam.height = h;
        cam.io = {w, h, 0.86 * w, 0.86 * w, 0.005, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        scene.cameras = {cam};
        for (int k = 0; k < count; ++k) {
            SceneImage im;
            im.photo_id = k + 1;
            im.photo_index = k;
            im.camera_id = 1;
            im.width = w, im.height = h;
            im.xs = spacing * ((k % 3) - 1);
            im.ys = (k < 3 ? -0.5 : 0.5) * spacing;
            im.zs = 20 + 0.3 * k;
            im.kapa = 0.02 * k;
            scene.images.push_back(im);
        }
        cameras = make_view_cameras(scene);
        for (int k = 0; k < count; ++k) images.push_back(render(k));
        // Tie points every 1.5 units, observed wherever they project inside.
        int id = 1;
        for (double x = -12; x <= 12; x += 1.5)
            for (double y = -9; y <= 9; y += 1.5) {
                SparsePoint p;
                p.id = id++;
                p.x = x, p.y = y, p.z = surface_height(x, roof);
                const double X[3] = {p.x, p.y, p.z};
                for (int k = 0; k < count; ++k) {
                    double uv[2], dist;
                    if (!cameras[k].project(X, uv, &dist)) continue;
                    if (uv[0] < 0 || uv[1] < 0 || uv[0] > w - 1 || uv[1] > h - 1) continue;
                    SparseObservation o;
                    o.photo_id = k + 1;
                    o.image_index = k;
                    o.u = uv[0], o.v = uv[1];
                    p.observations.push_back(o);
                }
                if (p.observations.size() >= 2) scene.points.push_back(p);
            }
        build_reference_views(&scene, 12);
    }

    // Distance along the ray of full-image position (u, v) of image k; 0 on a miss.
    double true_depth(int k, double u, double v) const
    {
        const double px[2] = {u, v};
        double o[3], d[3], t;
        if (!cameras[k].ray(px, o, d) || !hit_surface(o, d, roof, &t)) return 0;
        return t;
    }

    // The surface normal (upwards) under full-image position (u, v) of image k.
    void true_normal(int k, double u, double v, double n[3]) const
    {
        const double t = true_depth(k, u, v);
        const double px[2] = {u, v};
        double o[3], d[3];
        cameras[k].ray(px, o, d);
        const double x = o[0] + t * d[0];
        const double slope = !roof || surface_height(x, roof) <= 0 ? 0 : (x > 0 ? -0.6 : 0.6);
        const double len = std::sqrt(1 + slope * slope);
        n[0] = -slope / len, n[1] = 0, n[2] = 1 / len;
    }

    ImageLevel render(int k) const
    {
        ImageLevel level;
        level.width = scene.images[k].width;
        level.height = scene.images[k].height;
        level.pixels.resize(size_t(level.width) * level.height);
        for (int v = 0; v < level.height; ++v)
            for (int u = 0; u < level.width; ++u) {
                double sum = 0;
                for (int s = 0; s < 4; ++s) {
                    const double px[2] = {u - 0.25 + 0.5 * (s & 1), v - 0.25 + 0.5 * (s >> 1)};
                    double o[3], d[3], t;
                    if (cameras[k].ray(px, o, d) && hit_surface(o, d, roof, &t))
                        sum += texture(o[0] + t * d[0], o[1] + t * d[1]);
                }
                level.pixels[size_t(v) * level.width + u] = uint8_t(std::lround(20 + 215 * sum / 4));
            }
        return level;
    }

    // `reductions` halvings of the rendered image first, as a run with a
    // sample step of 2^reductions makes them.
    ImagePyramid pyramid(int k, int levels, int reductions = 0) const
    {
        ImagePyramid p;
        p.image_index = k;
        p.levels.push_back(images[k]);
        for (int r = 0; r < reductions; ++r) p.levels.back() = downsample_level(p.levels.back());
        while (int(p.levels.size()) < levels && p.levels.back().width > 1 && p.levels.back().height > 1)
            p.levels.push_back(downsample_level(p.levels.back()));
        return p;
    }

    // The reference view of image k with its neighbours' pyramids.
    ViewPyramids view_pyramids(const ReferenceView &view, int levels, int reductions = 0) const
    {
        ViewPyramids vp;
        vp.image_index = view.image_index;
        vp.reference = std::make_shared<ImagePyramid>(pyramid(view.image_index, levels, reductions));
        for (const NeighborView &n : view.neighbors)
            vp.neighbors.push_back(std::make_shared<ImagePyramid>(pyramid(n.image_index, levels, reductions)));
        return vp;
    }
};

}  // namespace varelto::mvs::test
