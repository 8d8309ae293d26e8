// Float image pyramids and border extension shared by the blenders. Internal
// to the library; all routines run on the calling thread and keep no state.
#pragma once

#include <cstdint>

#include "img.h"

namespace varelto::img {

enum BorderRule : int32_t {
    kBorderReflect = 2,  // edge pixel repeated: c b a | a b c
    kBorderMirror = 4,   // edge pixel not repeated: c b | a b c
};

// The source index for position p of a row of len samples (p itself inside).
int32_t border_index(int32_t p, int32_t len, int32_t rule);

// Fills the margins of dst around the block of width x height pixels that
// already lies at (left, top): by the rule, or with one value per channel.
bool extend_border(Matf &dst, int32_t top, int32_t left, int32_t width, int32_t height, int32_t rule);
bool extend_constant_border(Matf &dst, int32_t top, int32_t left, int32_t width, int32_t height,
                            const float *values);

// Copies src into dst at (left, top) and fills the margins by the rule; dst
// is sized by the caller (at least src's size, same channels).
bool make_border(const Matf &src, Matf &dst, int32_t top, int32_t left, int32_t rule);

// The same with every margin element set to the value of its channel.
bool make_constant_border(const Matf &src, Matf &dst, int32_t top, int32_t left, const float *values);

// 1-4-6-4-1 smoothing and halving into dst of ((w + 1) / 2, (h + 1) / 2).
bool pyramid_reduce(const Matf &src, Matf &dst, int32_t rule);

// Doubling with interpolation into dst of (2w or 2w - 1, 2h or 2h - 1).
bool pyramid_expand(const Matf &src, Matf &dst);

// dst = base + sign x expand(src), sample by sample, without a temporary
// image (base may be dst itself; base and dst have the expanded size).
bool pyramid_expand_add(const Matf &src, Matf &dst, const Matf &base, float sign);

// Builds levels + 1 images in out[0 .. levels] (out's records must be empty
// or hold buffers of the C heap; they are reset here): band-pass levels 0 ..
// levels - 1 and the coarsest Gaussian level. With levels 0, out[0] is a copy.
bool laplacian_pyramid(const Matf &img, int32_t levels, Matf *out);

// The same, taking over img's buffer for out[0] (img is left empty).
bool laplacian_pyramid_in_place(Matf &img, int32_t levels, Matf *out);

// Divides every sample by its pixel's weight (+ 0.00001) and keeps the
// nearest whole number, in place.
bool normalize_by_weight(const Matf &weights, Matf &img);

}  // namespace varelto::img
