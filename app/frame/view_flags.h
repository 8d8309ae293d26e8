// The display switches of the scene, one per layer of the project tree:
// 0 "Raw pos position", 1 "Calibrated position", 2 "Sparse point",
// 3 "Dense point", 4 "TIN model", 5 "TEX mode", 6 DSM, 7 DTM, 8 DOM,
// 9 contour, 10 line, 11 polyline, 12 curve, 13 surface, 14 pile, 15 point.
#pragma once

inline constexpr int kViewFlags = 16;
extern bool viewFlags[kViewFlags];
// The spectral view replaces the 3D scene while on.
extern bool spectralMode;

// The switches at program start: positions, sparse points and the measured
// lines, polylines, curves, surfaces and piles shown; the rest hidden.
void ResetStartViewFlags();
