// The steps of applying an orthophoto edit, for callers that run or time
// them one by one (the flat call runs them in this order, then writes the
// loaded tiles back).
#pragma once

#include <vector>

#include "dem.h"

namespace varelto::dem {

// Gives the pixels strictly inside the polygon to candidate c's photo, in
// the rectangle's labels and in the loaded tiles' masks. The candidates
// whose photos hold labels in the rectangle, c first.
std::vector<int> give_polygon_to_candidate(vexa_t *ctx, const dom_t *dom, dom_edit_t *e, int n, const int32_t *v,
                                           int c);

// Candidate c's blend mask over the rectangle (255 where its photo `id`
// holds the rectangle's label, grown by one pixel within its own content,
// as the mosaic's masks are). The number of labelled pixels.
int edit_blend_mask(const dom_edit_t *e, int c, int id, Matb &out);

// The rectangle blended again with five bands from the listed candidates,
// each under its blend mask, into `result` (the DOM's channels and type,
// allocated here). False when the blender failed.
bool blend_edit_area(vexa_t *ctx, const dom_t *dom, const dom_edit_t *e, const std::vector<int> &list, Mat &result);

}  // namespace varelto::dem
