// The lookup tables of marching cubes for our corner numbering: corners
// 0 (x, y, z), 1 (x+1, y, z), 2 (x+1, y, z+1), 3 (x, y, z+1), 4 (x, y+1, z),
// 5 (x+1, y+1, z), 6 (x+1, y+1, z+1), 7 (x, y+1, z+1); edge e joins the
// corners kEdgeCorners[e]. A cube's index has bit i set when corner i lies
// below the iso level.
#pragma once

#include <array>
#include <cstdint>

namespace varelto::mesh {

extern const int kCornerOffset[8][3];
extern const int kEdgeCorners[12][2];
// Per cube index: the edges the surface crosses (bit e for edge e).
extern const std::array<uint16_t, 256> kEdgeTable;
// Per cube index: up to five triangles as edge numbers, ended by -1.
extern const std::array<std::array<int8_t, 16>, 256> kTriangleTable;

}  // namespace varelto::mesh
