/*
 * Scales descriptor bytes by 1/256 into consecutive rows of 128 floats; 255 becomes 0.99609375.
 */
#include "vexa/features.h"

extern "C" void feature_desc_to_float(int32_t n, const fpt_t *features, float *out)
{
    if (!features || !out) return;
    for (int32_t i = 0; i < n; ++i)
        for (int c = 0; c < 128; ++c) out[static_cast<size_t>(i) * 128 + c] = features[i].desc[c] * (1.0f / 256.0f);
}
