// The colour steps between the seam measurements of the atlas stage: the
// global correction, the local levelling within `radius` pixels of the
// seams and the fallback harmonisation. They leave the patches as they are
// for now.
#pragma once

#include <vector>

#include "mesh/texture_atlas/texture_atlas.h"

namespace varelto::mvs {

void correct_seam_colours_globally(const TextureScene &scene, std::vector<TexturePatch> &patches,
                                   const std::vector<TextureSeam> &seams, bool gpu_allowed);
void level_seam_colours_locally(const TextureScene &scene, std::vector<TexturePatch> &patches,
                                const std::vector<TextureSeam> &seams, int radius);
void harmonise_seam_colours(const TextureScene &scene, std::vector<TexturePatch> &patches,
                            const std::vector<TextureSeam> &seams);

}  // namespace varelto::mvs
