#pragma once

// The palette's spectral tools keep their last values while the main window
// lives: the magic stick's threshold and the range segment's bounds.
struct SpectralToolSettings {
    float magicThreshold = 16.0f;
    float rangeMin = 0.0f;
    float rangeMax = 255.0f;
};
