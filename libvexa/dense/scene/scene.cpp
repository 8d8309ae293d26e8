// Building the multi-view scene from the engine context.
#include "dense/scene/scene.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace varelto::mvs {

// World length covered by one pixel at this distance, using the mean of the absolute focal
// lengths. The lower limit keeps the result finite for ordinary distances when both are 0.
double SceneCamera::pixel_footprint(double distance) const
{
    return distance / std::max((std::fabs(io.fx) + std::fabs(io.fy)) / 2.0, 1e-12);
}

// A scene fresh from build_scene has no points and so fails this test however many images it
// holds; build_scene_with_points can pass it.
bool Scene::is_valid() const
{
    return !cameras.empty() && images.size() >= 2 && !points.empty();
}

// A nonzero scale decides by its sign alone. At 0 the position decides, and a photo at exactly (0,
// 0, 0) counts as not oriented; the angles are not looked at.
bool photo_is_oriented(const pht_t &photo)
{
    if (photo.scale > 0) return true;
    if (photo.scale < 0) return false;
    return std::fabs(photo.ori.xs) > 0 || std::fabs(photo.ori.ys) > 0 || std::fabs(photo.ori.zs) > 0;
}

namespace {

SceneCamera scene_camera(const cam_t &cam)
{
    SceneCamera out;
    out.id = cam.id;
    out.width = cam.calib.width;
    out.height = cam.calib.height;
    out.io = cam.calib;
    // The undistorted photos keep the calibrated principal point.
    out.io.p1 = out.io.p2 = 0;
    // The scene describes photos whose distortion has been removed; coefficients left in here
    // would make the projection bend the points again.
    out.io.k1 = out.io.k2 = out.io.k3 = out.io.k4 = 0;
    return out;
}

// Cameras, images and tiles into `scene` (already empty).
void fill_cameras_and_images(Scene &scene, vexa_t &ctx)
{
    // Photos name their camera by id, while the scene refers to it by position; this map
    // translates.
    std::map<int, int> camera_index;
    // A negative count cast to size_t would become a huge reservation, hence the limit at 0.
    scene.cameras.reserve(size_t(std::max(ctx.ncam, 0)));
    for (int c = 0; c < ctx.ncam && ctx.cam; ++c) {
        camera_index[ctx.cam[c].id] = int(scene.cameras.size());  // a later duplicate id wins
        scene.cameras.push_back(scene_camera(ctx.cam[c]));
    }
    scene.images.reserve(size_t(std::max(ctx.npht, 0)));
    for (int p = 0; p < ctx.npht && ctx.pht; ++p) {
        const pht_t &ph = ctx.pht[p];
        if (ph.width < 1 || ph.height < 1 || !photo_is_oriented(ph)) continue;
        const auto cam = camera_index.find(ph.icam);
        if (cam == camera_index.end()) continue;
        SceneImage im;
        im.photo_id = ph.id;
        // p also counts the photos skipped above: if photo 0 is skipped, photo 1 gets photo_index
        // 1 but sits at position 0 of scene.images.
        im.photo_index = p;
        im.camera_id = ph.icam;
        im.camera_index = cam->second;
        im.width = ph.width;
        im.height = ph.height;
        im.path = ph.path;
        im.xs = ph.ori.xs, im.ys = ph.ori.ys, im.zs = ph.ori.zs;
        im.phi = ph.ori.phi, im.omega = ph.ori.omega, im.kapa = ph.ori.kapa;
        im.rms = ph.ori.rms;
        scene.images.push_back(im);
    }
    scene.tiles = ctx.ntile;
}

// Needs scene.images to be complete, since observations are linked to images through it.
void fill_points(Scene &scene, const vexa_t &ctx)
{
    std::map<int, int> image_of_photo;
    for (size_t i = 0; i < scene.images.size(); ++i) image_of_photo[scene.images[i].photo_id] = int(i);
    scene.points.reserve(size_t(std::max(ctx.nwpt, 0)));
    for (int k = 0; k < ctx.nwpt && ctx.wpt; ++k) {
        const wpt_t &w = ctx.wpt[k];
        if (!w.coord || w.nxpt <= 0 || !w.xpt) continue;
        SparsePoint p;
        p.id = w.id;
        p.x = w.x, p.y = w.y, p.z = w.z;
        p.red = w.red, p.green = w.green, p.blue = w.blue;
        for (int o = 0; o < w.nxpt; ++o) {
            const xpt_t &x = w.xpt[o];
            const auto image = image_of_photo.find(x.iphoto);
            if (image == image_of_photo.end()) continue;
            p.observations.push_back({x.iphoto, image->second, x.id, x.u, x.v});
        }
        // Counted after the filter: a point observed in three photos, two of which are not in the
        // scene, keeps one observation and is dropped.
        if (p.observations.size() >= 2) scene.points.push_back(std::move(p));
    }
    scene.tiles = ctx.ntile;
}

// A fresh scene moved into place at the end, so that running out of memory
// part-way leaves the caller's scene empty.
Scene &build(Scene &scene, vexa_t *ctx, bool with_points)
{
    // Emptied before ctx is tested, so a null context gives an empty scene and not the caller's
    // previous one.
    scene = Scene{};
    if (!ctx) return scene;
    Scene built;
    built.owner = ctx;
    fill_cameras_and_images(built, *ctx);
    if (with_points) fill_points(built, *ctx);
    scene = std::move(built);
    return scene;
}

}  // namespace

// Leaves points empty; make_view_cameras needs only the cameras and images.
Scene &build_scene(Scene &scene, vexa_t *ctx)
{
    return build(scene, ctx, false);
}

Scene &build_scene_with_points(Scene &scene, vexa_t *ctx)
{
    return build(scene, ctx, true);
}

}  // namespace varelto::mvs
