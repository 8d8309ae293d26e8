// The multi-view scene: a snapshot of an oriented project (cameras, oriented
// images, sparse tie points with their observations, reference views) that
// every dense-matching, meshing and texturing stage works on.
#pragma once

#include <vector>

#include "vexa/records.h"

namespace varelto::mvs {

// A camera of the scene: the ideal camera into which the undistortion
// resamples the photos. It keeps the calibrated size, focal lengths, pixel
// size, model and principal point; the distortion terms are zero.
struct SceneCamera {
    int id = 0;
    int width = 0;
    int height = 0;
    cam_param_t io{};  // inner orientation block

    // The size of one pixel at that distance.
    double pixel_footprint(double distance) const;
};

// An oriented photo. `path` points into the context's photo record and is
// valid only while the context's photo array is unchanged.
struct SceneImage {
    int photo_id = 0;
    int photo_index = 0;   // position in the context's photo array
    int camera_id = 0;
    int camera_index = 0;  // position in Scene::cameras
    int width = 0;
    int height = 0;
    const char *path = nullptr;
    double xs = 0, ys = 0, zs = 0;         // projection centre
    double phi = 0, omega = 0, kapa = 0;   // attitude, radians
    double rms = 0;
};

struct SparseObservation {
    int photo_id = 0;
    int image_index = 0;  // position in Scene::images
    int observation_id = 0;
    double u = 0, v = 0;
};

struct SparsePoint {
    int id = 0;
    double x = 0, y = 0, z = 0;
    uint8_t red = 0, green = 0, blue = 0;
    std::vector<SparseObservation> observations;
};

struct NeighborView {
    int image_index = -1;
    int shared_count = 0;  // shared sparse points that scored for this pair
    double mean_angle_deg = 0;
    double mean_footprint_ratio = 1.0;
    double coverage = 0;   // 0 .. 1
    double score = 0;
};

struct ReferenceView {
    int image_index = -1;
    double min_depth = 0, max_depth = 0;
    int sparse_depth_count = 0;
    std::vector<NeighborView> neighbors;
};

struct DepthRange {
    double min_depth = 0, max_depth = 0;
    int count = 0;
};

struct Scene {
    vexa_t *owner = nullptr;
    std::vector<SceneCamera> cameras;
    std::vector<SceneImage> images;
    std::vector<SparsePoint> points;
    std::vector<ReferenceView> reference_views;
    int tiles = 0;  // the context's tile count at build time

    // At least one camera, two images and one sparse point.
    bool is_valid() const;
};

// Whether a photo has an exterior orientation the scene can use: oriented
// (scale > 0), or a pose set without adjustment (scale 0 with a position
// off the origin). A failed resection (scale < 0) never counts.
bool photo_is_oriented(const pht_t &photo);

// Rebuilds the scene from the context: cameras, oriented images, tiles.
// A null context gives an empty scene.
Scene &build_scene(Scene &scene, vexa_t *ctx);
// The same, then the tie points with a position that keep at least two
// observations in scene images.
Scene &build_scene_with_points(Scene &scene, vexa_t *ctx);

}  // namespace varelto::mvs
