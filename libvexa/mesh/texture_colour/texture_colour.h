// The colour steps of the atlas stage, between cutting the patches and
// packing them: the global correction that adds smooth Y/Cb/Cr offsets per
// patch vertex so that both sides of every seam meet, the local levelling
// that re-solves a narrow band of pixels around the seams, and the
// harmonisation of the untextured faces' ramps with the texture around
// them. All change patch pixels in place; Eigen stays inside their sources.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "mesh/texture_atlas/texture_atlas.h"

namespace varelto::mvs {

using ColourTriple = std::array<float, 3>;

// Full-range Y/Cb/Cr with Cb and Cr around 128, and back.
ColourTriple rgb_to_ycbcr(const ColourTriple &rgb);
ColourTriple ycbcr_to_rgb(const ColourTriple &ycc);

// Smooth per-vertex offsets that make both sides of every usable seam
// carry the same mean colour near its ends, limited to ±20 in Y and ±10 in
// Cb and Cr, added to the patches' face pixels. Untextured patches take
// part in the system but keep their pixels. Nothing changes (and nothing is
// printed) with fewer than two patches, no seam row or a solve that does
// not converge. With `gpu_allowed` patches above 65535 pixels try the GPU.
void correct_texture_colors_global(const TextureScene &scene, std::vector<TexturePatch> &patches,
                                   const std::vector<TextureSeam> &seams, bool gpu_allowed);

// Sets every seam line of a textured patch to the mean of both sides and
// re-solves the pixels of the faces within `radius` pixels of the seams so
// that they keep their own gradients. A patch whose system cannot be
// built or solved keeps its bytes; nothing is printed.
void level_local_seams(const TextureScene &scene, std::vector<TexturePatch> &patches,
                       const std::vector<TextureSeam> &seams, int radius);

// An untextured patch of the harmonisation with its corners' variables.
struct UntexturedPatchRef {
    TexturePatch *patch = nullptr;
    std::array<int32_t, 3> variable{};
};

// Re-solves the corner colours of the untextured faces so that they
// continue the textured patches they border and repaints their ramps;
// keeps the result only when the RGB error along the mixed seams drops
// below 95 % of what it was, else restores every byte. True when kept.
bool harmonize_untextured_patches(const TextureScene &scene, std::vector<TexturePatch> &patches);

// Repaints the listed patches from per-variable colours: all of them when
// `colours` is `initial` itself, else those with a corner that moved.
void repaint_untextured_patches(const std::vector<UntexturedPatchRef> &list, const std::vector<ColourTriple> &colours,
                                const std::vector<ColourTriple> &initial);

// Fills the patch image with the ramp between c0, c1 and c2 placed at its
// first three texture coordinates (the legs along x and y, equally long).
void paint_untextured_patch(TexturePatch &patch, const ColourTriple &c0, const ColourTriple &c1,
                            const ColourTriple &c2);

}  // namespace varelto::mvs
