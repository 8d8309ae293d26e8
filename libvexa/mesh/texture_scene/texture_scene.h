// The texture scene of one level of one tile: the TIN faces of that level,
// their vertices with normals and colour evidence, the photos that may
// colour them with their cameras, and the tile's cache of corrected photos.
#pragma once

#include <array>
#include <memory>
#include <set>
#include <vector>

#include "dense/scene/projection.h"
#include "dense/scene/scene.h"
#include "vexa/records.h"

namespace varelto::mvs {

class TextureImageCache;

struct TextureVertex {
    double rx = 0, ry = 0, rz = 0;  // relative to the scene's origin
    double x = 0, y = 0, z = 0;     // absolute
    int tin_id = 0;                 // 1-based TIN vertex id
    int border_flags = 0;           // tile_border_flags
    double red = 0, green = 0, blue = 0;  // colour evidence, 0 .. 255
    double quality = 0;                   // 0 .. 1
};

struct TextureFace {
    int a = 0, b = 0, c = 0;  // indices into the scene's vertices
    int tri_id = 0;
    int level = 0;
};

struct TextureView {
    int image_index = 0;  // into the multi-view scene's images
    int photo_id = 0;
    int width = 0, height = 0;
    ViewCamera camera;  // all zero when the image's camera is unknown
};

struct ProvenanceView {
    int view = 0;  // image index, as TextureView::image_index
    double weight = 0;  // 0 .. 1
    int support = 0;    // face vertices carrying the view, 1 .. 3
};

struct FaceProvenance {
    double red = 0, green = 0, blue = 0;
    double strength = 0;
    int evidence_vertices = 0;
    std::vector<ProvenanceView> views;
};

// Copies share the image cache; a moved-from scene is empty.
struct TextureScene {
    vexa_t *owner = nullptr;
    std::shared_ptr<TextureImageCache> image_cache;
    int tile = -1;
    int level = 0;
    std::array<double, 3> origin{};
    std::array<double, 3> extent{};
    std::vector<TextureVertex> vertices;
    std::vector<TextureFace> faces;
    std::vector<std::array<double, 3>> face_normals;
    std::vector<TextureView> views;
    std::vector<FaceProvenance> face_provenance;
    std::vector<int> vertex_map;  // TIN vertex id -> vertex index, -1 when absent

    void reset();
};

// True when the job that owns the scene was cancelled; the long stages look
// at it between their pieces of work and then give up.
inline bool texture_cancelled(const TextureScene &scene)
{
    return scene.owner && vexa_prog_cancelled(scene.owner) != 0;
}

// Builds the scene of `level` of tile `tile` from the tile's TIN in memory
// and the oriented project: true when it has a face and a view.
bool build_texture_scene(vexa_t *ctx, int tile, int level, TextureScene &scene);

// Bits 0..5: x at the tile's min, max; y at min, max; z at min, max (within
// eps).
int tile_border_flags(const tile_t &tile, const vertex_t &vertex, double eps);

// How many of up to about 2048 sampled vertices project into the image.
int score_texture_view(const Scene &scene, int image_index, const std::vector<TextureVertex> &vertices);

// The images kept as views from their scores (one per scene image, in image
// order): scores below 1 never; provenance images rank 1,000,000 higher;
// above 250,000 faces and 256 kept images the best 256 by decreasing score
// (equal scores by image index), else all in image order.
std::vector<int> rank_texture_views(const std::vector<int> &scores, const std::set<int> &provenance,
                                    size_t face_count);

}  // namespace varelto::mvs
