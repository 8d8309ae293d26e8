// Textures for the coarser levels of detail of a tile: the finest level
// textured leaves its faces, labels and view candidates in an
// LodTextureSource; every coarser level matches its faces to those source
// faces by position and normal, lets them vote for photos, and re-checks
// the faces left with several photos by a coarse visibility raster.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "mesh/face_visibility/face_visibility.h"
#include "mesh/texture_labels/texture_labels.h"
#include "mesh/texture_scene/texture_scene.h"

namespace varelto::mvs {

// What the first textured level of a tile leaves for the coarser ones. One
// per tile, filled once and then only read.
struct LodTextureSource {
    std::array<double, 3> origin{};
    double cell = 1.0;
    double max_normal_length = 1.0;
    // Per source face, in face order.
    std::vector<std::array<double, 3>> centroids;
    std::vector<std::array<double, 3>> normals;  // unit, or zero when degenerate
    std::vector<double> areas;
    std::vector<TextureViewLabel> labels;
    std::vector<std::vector<VisibilityCandidate>> candidates;
    // The photo id of every view of the source level, in view order.
    std::vector<int32_t> photo_ids;
    // Grid cell key -> source faces (ascending) whose centroid lies in it.
    std::unordered_map<uint64_t, std::vector<int32_t>> grid;

    LodTextureSource();
    size_t face_count() const { return centroids.size(); }
    void reset();
};

// The grid key of cell (ix, iy, iz): each index offset by 2^20 and taken
// modulo 2^21.
uint64_t lod_cell_key(int64_t ix, int64_t iy, int64_t iz);

// Unit normal of a face: the scene's stored normal normalised, or the corner
// cross product when the scene stores none; zero when degenerate.
std::array<double, 3> lod_face_normal(const TextureScene &scene, size_t face);

// Fills the source from the first level: false without source, without
// faces, or when the candidate lists or labels do not match the faces.
bool capture_lod_texture_source(const TextureScene &scene,
                                const std::vector<std::vector<VisibilityCandidate>> &candidates,
                                const std::vector<TextureViewLabel> &labels, LodTextureSource *source);

// One candidate list per face of a coarser level, voted for by the source
// faces its corners, edge midpoints and centroid match; false without
// output or when the source holds no faces.
bool inherit_lod_visibility(const TextureScene &scene, const LodTextureSource &source,
                            std::vector<std::vector<VisibilityCandidate>> *candidates);

// The source face that best matches a point with a unit normal: within 4.5
// cells, normals within about 49.5 degrees, near the face's plane; -1 when
// none.
int32_t find_lod_source_face(const LodTextureSource &source, const std::array<double, 3> &point,
                             const std::array<double, 3> &normal);

// Re-checks the faces with several candidates by a coarse visibility raster
// of their strongest views; false only when the lists do not match the faces.
bool validate_lod_visibility(const TextureScene &scene, std::vector<std::vector<VisibilityCandidate>> *candidates,
                             VisibilitySummary *summary = nullptr);

}  // namespace varelto::mvs
