// The category icons of the project tree, drawn from SVG line art.
#pragma once

#include <string>

#include <wx/bitmap.h>

inline constexpr int kProjectTreeIcons = 5;  // camera, point cloud, model, product, measurement

// The SVG document of icon `index` (0..4); empty for other indices.
std::string ProjectTreeIconSvg(int index);
// The icon rendered at side x side pixels; an invalid bitmap for other indices.
wxBitmap MakeProjectTreeIcon(int index, int side);
