// Internal helpers of the undistortion, shared with its tests.
#pragma once

#include <string>
#include <string_view>

#include "vexa/cameras.h"

namespace varelto::undistortion {

// Resamples the image in place through the camera model (1- or 2-byte
// samples); map may be null. False (image untouched) for an unusable record
// or when the scratch image cannot be allocated.
bool undistort_image(const cam_param_t &cam, Mat &image, uint8_t *map);

// The photo's three gains and biases; true when every band is usable
// (finite, gain 0.25..4, bias -100..100).
bool photo_gains(const pht_t &pht, float gains[3], float biases[3]);

// Where the raw-image batch puts a photo's undistorted copy inside folder:
// the photo id with the image's extension when side files are named by id,
// else the image's file name.
std::string raw_target_path(const vexa_t &ctx, const pht_t &pht, std::string_view folder);

}  // namespace varelto::undistortion
