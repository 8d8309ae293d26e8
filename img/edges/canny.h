// The steps of the Canny edge detector, for the tests.
#pragma once

#include <cstdint>

#include "img.h"

namespace varelto::img {

// Edge map and suppression map values.
inline constexpr uint8_t kEdge = 0;
inline constexpr uint8_t kCandidate = 128;
inline constexpr uint8_t kNoEdge = 255;

// Each step returns false only when an allocation fails (nothing is left
// allocated then). Images are rows x cols, row-major.
bool canny_smooth(const uint8_t *image, int rows, int cols, double sigma, int16_t *smoothed);
void canny_derivatives(const int16_t *smoothed, int rows, int cols, int16_t *dx, int16_t *dy);
void canny_magnitude(const int16_t *dx, const int16_t *dy, int rows, int cols, int16_t *magnitude);
void canny_suppress(const int16_t *magnitude, const int16_t *dx, const int16_t *dy, int rows, int cols,
                    uint8_t *map);
// Writes the thresholds it chose when they are asked for.
void canny_hysteresis(const int16_t *magnitude, const uint8_t *map, int rows, int cols, double low_fraction,
                      double high_fraction, uint8_t *edge, int *high_threshold = nullptr,
                      int *low_threshold = nullptr);

// Taps of the smoothing window for sigma (2 ceil(2.5 sigma) + 1 of them).
int canny_window(double sigma);

// Test hook: the n-th allocation (1-based) that canny makes from now on, on
// this thread, fails; 0 turns the hook off.
void canny_fail_allocation(int n);

}  // namespace varelto::img
