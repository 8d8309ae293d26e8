// Per-view face visibility of a texture scene: a z-buffer raster of every
// view (GPU first, else the CPU), the faces each view sees whole inside the
// valid part of its photo, their sharpness and colour there, checked against
// the faces' provenance, and the best sixteen views of each face.
#pragma once

#include <cstdint>
#include <vector>

#include "dense/gpu/device_records.h"
#include "mesh/texture_scene/texture_scene.h"

namespace varelto::mvs {

struct VisibilityOptions {
    uint8_t use_gpu = 1;
    int raster_scale = 2;     // raster pixels per photo pixel (floor 1)
    int raster_divisor = 1;   // divides raster coordinates (floor 1)
    double min_depth = 1e-8;
    double occluder_tolerance = 1e-5;
    double min_mask_coverage = 0.95;
};

struct ViewFaceHit {
    int face = 0;
    int visible = 0;  // raster pixels won in the depth test
    int covered = 0;  // raster pixels inside the face
    int samples = 0;  // visible pixels on valid photo pixels
    double gradient_sum = 0;
    double red_sum = 0, green_sum = 0, blue_sum = 0;
};

struct VisibilityCandidate {
    int view = 0;  // into the scene's views
    int samples = 0;
    int covered = 0;
    double gradient_sum = 0;
    double score = 0;
    double base_score = 0;
    double provenance_weight = 0;
    int support = 0;
    double colour_similarity = 1.0;
    double provenance_strength = 0;
    double y = 0, cb = 0, cr = 0;
};

struct VisibilitySummary {
    int gpu_views = 0;
    int views = 0;
    int visible_faces = 0;
    int64_t admitted_pixels = 0;
    int64_t candidates_supported = 0;
    int64_t candidates_unsupported = 0;
    int64_t rejected = 0;
    int64_t admitted_candidates = 0;
    int64_t color_rejected = 0;
};

constexpr int kMaxFaceCandidates = 16;

// The raster of one view: its window and the winning face of each window
// pixel (-1 none), with the hits in order of first coverage.
struct ViewRaster {
    std::vector<ViewFaceHit> hits;
    std::vector<int> hit_of_face;  // face -> index into hits, -1 none
    std::vector<int> face_ids;     // window pixels, row by row
    int width = 0, height = 0, left = 0, top = 0;
    bool gpu = false;
    // Scratch of rasterize_view_faces: a raster used for view after view
    // keeps its buffers, so that photo-sized windows are not allocated and
    // faulted in again for every view.
    std::vector<float> depth;
    std::vector<uint8_t> vertex_ok;
};

// False when the scene's job is cancelled (the views left are skipped).
bool compute_face_visibility(const TextureScene &scene, const VisibilityOptions &options,
                             std::vector<std::vector<VisibilityCandidate>> *candidates,
                             VisibilitySummary *summary);

void rasterize_view_faces(const TextureScene &scene, const TextureView &view, const VisibilityOptions &options,
                          ViewRaster &out);

// Raster position of a vertex at `scale` raster pixels per photo pixel,
// with raster pixel centres at + 0.5 (photo pixel centres at whole numbers),
// and its inverse depth along the viewing axis; false behind `min_depth` or
// when not finite.
bool project_to_raster(const TextureView &view, const TextureVertex &vertex, int scale, double min_depth,
                       double *u, double *v, double *inverse_depth);

// Engine pixel (centre of the top-left pixel at 0) to raster coordinates.
inline double pixel_to_raster(double pixel, int scale) { return scale * (pixel + 0.5); }

struct ProjectedVertex {
    double u = 0, v = 0, inverse_depth = 0;
};

void build_visibility_triangles(const std::vector<TextureFace> &faces, const std::vector<ProjectedVertex> &projected,
                                const std::vector<uint8_t> &ok, int left, int top, int right, int bottom,
                                std::vector<cuda::VisibilityTriangle> &out);

// The options as the run uses them for a level of `faces` faces.
VisibilityOptions effective_visibility_options(VisibilityOptions options, size_t faces);

// Per-face provenance class: the largest support (capped at 2) among the
// provenance views of finite positive weight.
int provenance_class(const FaceProvenance &provenance);

// Offers a candidate to a face's list of at most kMaxFaceCandidates.
void offer_candidate(std::vector<VisibilityCandidate> &list, const VisibilityCandidate &candidate);

}  // namespace varelto::mvs

namespace varelto::mvs {

// The admission of one view's hit on a face: false (counting `rejected` or
// `color_rejected` in the summary where that is the reason) when the face
// is not admitted; else true with the candidate filled and scored.
// `face_class` is provenance_class of the face (0 without provenance).
bool evaluate_view_hit(const TextureScene &scene, int view, const ViewFaceHit &hit, double min_mask_coverage,
                       int face_class, VisibilitySummary &summary, VisibilityCandidate &out);

}  // namespace varelto::mvs
