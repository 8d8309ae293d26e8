// Texture atlases of one level of a tile: the labelled faces grouped into
// patches of one photo each, their images cut from the photos, scaled,
// sharpened and evened out across the seams, then packed into square pages.
// Also the records and small routines the colour steps share: patches,
// pages, seams, vertex coordinates in a patch and bilinear patch samples.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "mesh/texture_images/corrected_texture_image.h"
#include "mesh/texture_labels/texture_labels.h"
#include "mesh/texture_scene/texture_scene.h"

namespace varelto::mvs {

using TexturePoint = std::array<float, 2>;

// One connected group of faces textured from one view, with its image.
struct TexturePatch {
    int32_t view = -1;           // negative: untextured faces
    std::vector<int32_t> faces;  // in the order collected
    int32_t x = 0, y = 0;        // crop origin in the view image
    int32_t width = 0, height = 0;
    bool scaled = false;
    float scale_x = 1, scale_y = 1;
    int32_t border = 0;
    std::vector<TexturePoint> texcoords;  // three per face, patch pixels
    std::vector<uint8_t> pixels;          // RGB, rows top to bottom

    TexturePatch() = default;
    TexturePatch(TexturePatch &&) = default;
    TexturePatch &operator=(TexturePatch &&) = default;
    TexturePatch(const TexturePatch &) = delete;
    TexturePatch &operator=(const TexturePatch &) = delete;
};

// The packer of one square page (the minimum-waste skyline rule).
class SkylinePacker {
public:
    struct Segment {
        int32_t x = 0, y = 0, width = 0;
    };
    struct Placement {
        int32_t x = 0, y = 0, width = 0, height = 0;  // as placed
        bool rotated = false;
    };

    explicit SkylinePacker(int32_t size) : size_(size), skyline_{{0, 0, size}} {}
    // False when w x h fits nowhere, turned or not.
    bool insert(int32_t w, int32_t h, Placement &placement);
    // Sets the skyline to y + h over [x, x + w).
    void add_level(int32_t x, int32_t y, int32_t w, int32_t h);
    const std::vector<Segment> &skyline() const { return skyline_; }
    int32_t size() const { return size_; }

private:
    struct Fit {
        bool found = false;
        int32_t x = 0, top = 0;
        int64_t waste = 0;
    };
    Fit find(int32_t w, int32_t h) const;
    bool known_not_to_fit(int32_t w, int32_t h) const;
    void splice_level(int32_t x, int32_t y, int32_t w, int32_t h);

    int32_t size_;
    std::vector<Segment> skyline_;
    // Sizes that found no place. Placements only raise the skyline, so
    // these and every size at least as wide and as tall never fit again;
    // only the smallest such sizes are kept.
    std::vector<std::pair<int32_t, int32_t>> misses_;
    mutable std::vector<size_t> window_;  // scratch of find
};

// A face of a page: the scene face and its corners' coordinate indices.
struct AtlasFace {
    int32_t face = 0;
    int32_t corner[3] = {0, 0, 0};
};

// One square page.
struct TextureAtlas {
    struct Placement {
        int32_t patch = 0;  // into the sorted patch list
        SkylinePacker::Placement at;
    };

    bool downscaled = false;
    int32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;          // RGB; black where no patch lies
    std::vector<TexturePoint> texcoords;  // normalised, three per face
    std::vector<AtlasFace> faces;
    std::vector<Placement> placements;  // in copy order
};

struct TextureSeam {
    int32_t patch_a = 0, patch_b = 0;    // patch_a met the edge first
    int32_t vertex_a = 0, vertex_b = 0;  // vertex_a < vertex_b
};

struct AtlasOptions {
    int32_t scale_divisor = 1;  // below 2: 1
    int32_t border = 2;         // context pixels around a patch
    int32_t max_size = 8192;    // largest page side; below 2: 1
    double sharpen = 0.5;       // unsharp mask strength; <= 0 off
    bool global_seams = true;
    bool local_seams = true;
    int32_t local_radius = 20;  // full-resolution pixels
};

struct AtlasStats {
    int32_t pages = 0, faces = 0, texcoords = 0, seams = 0;
};

struct PatchCounts {
    int32_t patches = 0;
    int32_t untextured_faces = 0;
};

// The RGB pixels of a view's corrected photo: in place when it has three
// channels, else copied into `own`.
struct ViewRgb {
    int width = 0, height = 0;
    TextureImagePtr image;
    std::vector<uint8_t> own;
    const uint8_t *rgb() const { return own.empty() ? (image ? image->pixels() : nullptr) : own.data(); }
};

// The stage clock of generate_texture_atlases.
struct AtlasStageClock {
    const TextureScene *scene = nullptr;
    const std::vector<TexturePatch> *patches = nullptr;
    std::chrono::steady_clock::time_point mark = std::chrono::steady_clock::now();
};

// Floods the faces that share an edge and a view into patches; a face
// without view is a patch of its own. False without output or when the
// labels do not match the faces.
bool build_texture_patches(const TextureScene &scene, const std::vector<TextureViewLabel> &labels,
                           std::vector<TexturePatch> *patches, PatchCounts *counts = nullptr);

// Sorts the patches by view, fills their images and packs them into pages.
// False for missing inputs, a view out of range, a corner that cannot be
// projected, an empty crop, a photo that cannot be read, or a patch that
// fits no page; pages made before a packing failure stay in `atlases`.
bool generate_texture_atlases(const TextureScene &scene, std::vector<TexturePatch> *patches,
                              const AtlasOptions &options, std::vector<TextureAtlas> *atlases,
                              AtlasStats *stats = nullptr);

// Packs the patches into pages sized to what remains, longest sides
// first; false when a pass places nothing (a patch larger than
// `max_size`). Pages made before stay in `atlases`.
bool pack_texture_patches(const std::vector<TexturePatch> &patches, int32_t max_size, bool downscaled,
                          std::vector<TextureAtlas> &atlases);

std::vector<TextureSeam> collect_texture_seams(const TextureScene &scene, const std::vector<TexturePatch> &patches,
                                               bool include_untextured);
// RMS of the RGB differences at five points along every seam that both
// patches place; `samples` receives the number of points.
double measure_seam_rms(const TextureScene &scene, const std::vector<TexturePatch> &patches,
                        const std::vector<TextureSeam> &seams, int64_t *samples = nullptr);
bool patch_vertex_texcoord(const TextureScene &scene, const TexturePatch &patch, int vertex, TexturePoint &texcoord);
std::array<float, 3> sample_patch_bilinear(const TexturePatch &patch, float x, float y);
bool load_view_rgb(const TextureScene &scene, int view, ViewRgb &image);
// Prints the stage's timing line and restarts the clock.
void log_atlas_stage(AtlasStageClock &clock, const char *stage);

// True when the pages cover every face of the level exactly once with
// usable pixels and coordinates; else false after one line naming the
// first fault.
bool validate_texture_atlases(const TextureScene &scene, const std::vector<TextureAtlas> &atlases);

}  // namespace varelto::mvs
