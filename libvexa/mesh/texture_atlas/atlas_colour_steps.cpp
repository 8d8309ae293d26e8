/*
 * Defines the three seam colour steps with empty bodies and unnamed parameters, so a call returns
 * at once with its patches unchanged, whatever seams, radius or flag it passes.
 */
#include "mesh/texture_atlas/atlas_colour_steps.h"

namespace varelto::mvs {

void correct_seam_colours_globally(const TextureScene &, std::vector<TexturePatch> &, const std::vector<TextureSeam> &,
                                   bool)
{
}

void level_seam_colours_locally(const TextureScene &, std::vector<TexturePatch> &, const std::vector<TextureSeam> &,
                                int)
{
}

void harmonise_seam_colours(const TextureScene &, std::vector<TexturePatch> &, const std::vector<TextureSeam> &) {}

}  // namespace varelto::mvs
