// The seamless colour adjustment of the textured tiles: colour samples taken
// on both sides of every face that two tiles share, one smooth additive RGB
// correction per tile (a 9 x 9 x 9 lattice over the tile's box, interpolated
// trilinearly) solved so that both sides agree and checked on held-out
// samples, and the stored material images rewritten with the correction and a
// local blending of what remains of the step at the tile border.
//
// Unknowns: tile * 2187 + node * 3 + channel, node = (ix * 9 + iy) * 9 + iz;
// node indices handed out by the lattice functions are tile * 729 + node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vexa/records.h"
#include "vexa/tinstore.h"

struct linear_lsq;

namespace varelto::mvs {

constexpr int kSeamNodesPerAxis = 9;
constexpr int kSeamNodesPerTile = 729;
constexpr int kSeamUnknownsPerTile = 2187;
constexpr double kSeamBound = 40.0;  // colour units, either sign

// One colour correspondence across a tile boundary.
struct texseam_sample_t {
    int tile_a = 0, tile_b = 0;          // 0-based; tile_a is the lower along the axis
    int material_a = 0, material_b = 0;  // 0-based material indices
    float pixel_a[2] = {}, pixel_b[2] = {};
    float tri_a[6] = {}, tri_b[6] = {};  // the sampled triangle's corners in pixels
    double pos_a[3] = {}, pos_b[3] = {};
    float color_a[3] = {}, color_b[3] = {};
    float weight = 1.0f;   // 1 edge samples, 0.35 broad ones
    uint8_t broad_flag = 0;
    int node_a = -1, node_b = -1;
};

// One face-adjacent tile pair that produced samples.
struct texseam_boundary_t {
    int tile_a = 0, tile_b = 0;
    int64_t samples = 0;
    int64_t broad = 0;
    double sum_sq = 0;  // squared colour differences, channels summed
};

// An edge of a TIN triangle lying on a tile face.
struct texseam_edge_t {
    int triangle = 0;  // 0-based TIN triangle index
    int first_slot = 0, second_slot = 0;
    double box_min[3] = {}, box_max[3] = {};
};

// A level-0 textured triangle by its sorted vertex ids.
struct texseam_key_t {
    int ids[3] = {};
    int textri = 0;  // 0-based index
};

// A decoded 8-bit RGB material image; empty when the material was not decoded.
struct texseam_image_t {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    bool usable() const { return width > 0 && height > 0 && !rgb.empty(); }
};

// Decodes a material of `kind` when it is 8-bit RGB; false for a failed
// decode and for any other channel count or sample size.
bool texseam_decode_rgb8(const uint8_t *bytes, int length, int kind, texseam_image_t &out, bool *other_format);

// Whether the tile's textured vertices are its TIN's (same count, each
// within 1e-6 of its twin); a tile without textured triangles matches.
bool texseam_texture_matches_tin(const tile_t &t);

// ---- lattice ------------------------------------------------------------

int texseam_node_weights(const vexa_t *ctx, int tile, const double pos[3], int nodes[8], double weights[8]);
int texseam_nearest_node(const vexa_t *ctx, int tile, const double pos[3]);
void texseam_grid_correction(const vexa_t *ctx, int tile, const double pos[3], const double *x, double out[3]);
double texseam_residual_rms(const vexa_t *ctx, const texseam_sample_t &s, const double *x);
bool texseam_add_regularization(const vexa_t *ctx, linear_lsq *problem);
bool texseam_add_sample_residuals(const vexa_t *ctx, linear_lsq *problem, const texseam_sample_t &s, double weight);

// ---- boundary sampling ----------------------------------------------------

std::vector<texseam_edge_t> texseam_face_edges(const tile_t &t, int face, int level);
std::vector<texseam_key_t> texseam_textri_keys(const tile_t &t);
int texseam_find_textri(const std::vector<texseam_key_t> &keys, const tri_t &tri);
bool texseam_edge_color(const tile_t &t, int textri, int start, int end, const std::vector<texseam_image_t> &images,
                        double param, double out[3]);
bool texseam_inward_color(const tile_t &t, int textri, int start, int end, const std::vector<texseam_image_t> &images,
                          double param, double distance, double out[3], float point[2], double *fraction);
bool texseam_push_sample(std::vector<texseam_sample_t> &samples, int tile_a, int tile_b, const double a[3],
                         const double b[3]);
// 0 only when the sample array cannot grow.
int texseam_sample_boundary(vexa_t *ctx, int tile_a, int tile_b, int axis, const std::vector<texseam_image_t> &images_a,
                            const std::vector<texseam_image_t> &images_b, std::vector<texseam_sample_t> &samples,
                            texseam_boundary_t &boundary);

// ---- correction of the stored images ------------------------------------------

// The blend of one pixel near a seam: a constraint at `distance` pixels keeps
// max(0, 1 - distance / 20) of its offset.
double texseam_blend_gain(double distance);
// A corrected channel value: clamped to 0..255 and rounded half up.
uint8_t texseam_round_channel(double value);

int texseam_apply_grid(vexa_t *ctx, int tile, int material, int width, int height, uint8_t *pixels, const double *x);
void texseam_blend_seams(vexa_t *ctx, int tile, int material, int width, int height, uint8_t *pixels, const double *x,
                         const std::vector<texseam_sample_t> &samples);
int texseam_write_tile(vexa_t *ctx, int tile, const double *x, const std::vector<texseam_sample_t> &samples);

// ---- driver -----------------------------------------------------------------

// The whole adjustment; writes the corrected tiles when `apply`. The
// boundary array holds 3 x ntile records, as many as a grid without repeated
// indices can need; pairs beyond it are left out.
int texseam_run(vexa_t *ctx, int apply);
// The same with a smaller boundary array (`boundary_cap` records, 0 for the
// full one), so that a few tiles reach its end.
int texseam_run_with_boundary_cap(vexa_t *ctx, int apply, size_t boundary_cap);

}  // namespace varelto::mvs
