/*
 * Defines one shared set of display switches and two presets that overwrite it in place.
 */
#include "frame/view_flags.h"

bool viewFlags[kViewFlags];
bool spectralMode = false;
bool (&g_layerFlags)[kViewFlags] = viewFlags;

void ResetStartViewFlags()
{
    static constexpr bool kStart[kViewFlags] = {true,  true,  true,  false, false, false, false, false,
                                                false, false, true,  true,  true,  true,  true,  false};
    // Unlike the other preset, this one leaves spectralMode as it was.
    for (int i = 0; i < kViewFlags; ++i) viewFlags[i] = kStart[i];
}

void ResetDefaultViewFlags()
{
    for (bool &flag : viewFlags) flag = false;
    spectralMode = false;
    viewFlags[0] = viewFlags[1] = viewFlags[2] = true;
}
