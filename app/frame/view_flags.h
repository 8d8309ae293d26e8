// The display switches of the scene, one per layer of the project tree:
// 0 "Raw pos position", 1 "Calibrated position", 2 "Sparse point",
// 3 "Dense point", 4 "TIN model", 5 "TEX mode", 6 DSM, 7 DTM, 8 DOM,
// 9 contour, 10 line, 11 polyline, 12 curve, 13 surface, 14 pile, 15 point;
// and the multispectral-analysis switch. Process-wide, GUI thread only.
#pragma once

inline constexpr int kViewFlags = 16;
extern bool viewFlags[kViewFlags];
extern bool spectralMode;

// The same sixteen one-byte flags under the name the engine-facing views
// use: one state, not a copy.
extern bool (&g_layerFlags)[kViewFlags];

// The switches at program start, before the main window exists: positions,
// sparse points and the measured lines, polylines, curves, surfaces and piles
// shown; the rest hidden.
void ResetStartViewFlags();

// The switches of a fresh view: positions and sparse points shown, everything
// else hidden, spectral mode off.
void ResetDefaultViewFlags();
