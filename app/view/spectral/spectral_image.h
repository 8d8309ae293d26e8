// The pictures of the spectral view's map: a band layer in grey, the class
// map in its class colours and a layer darkened outside the selection mask,
// as 3-byte RGB rows with the northern row first (the rasters keep the
// southern row first).
#pragma once

#include <cstdint>

#include <dem.h>

// The grey of value v in [min, max]: floor((v - min) * 255 / (max - min))
// truncated to a byte; 128 for a layer whose min equals max.
uint8_t SpectralGrey(float v, float min, float max);

// Whether a layer cell has no value: the layer's no-data value or NaN.
bool SpectralNoData(const ndvi_layer_t &layer, float v);

// width * height * 3 bytes each. No-data cells stay black.
void FillSpectralLayerImage(const ndvi_layer_t &layer, uint8_t *rgb);
// The class colours of the workspace's class map (its layer's size); false
// without a class map.
bool FillSpectralMapImage(const ndvi_t &ws, uint8_t *rgb);
// The mask's layer in grey: selected cells white, free ones at 0.8 of their
// grey, those outside the bound at 0.4, any other mark black; false
// without a mask.
bool FillSpectralMaskImage(const ndvi_t &ws, uint8_t *rgb);
