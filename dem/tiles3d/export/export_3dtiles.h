// The project's textured model as a 3D Tiles tileset: "tileset.json" and one
// b3dm file per scene-graph tile in the output folder, placed on the globe by
// the east-north-up frame at a WGS84 position.
#pragma once

#include "dem.h"

// The tiles are written by the model tile writer into a private temporary
// folder ("varelto_3dtiles_<clock>", removed at the end) and converted up to
// max level (a value below 1 means 100), KTX2, simplification and Draco off,
// unlit materials. For the run, positions (grid coordinates relative to the
// tiling origin) go through the project's coordinate system into the frame
// at (lon, lat, h), the tiling origin's position; a system that cannot be
// transformed leaves them as they are. 1 when "tileset.json" was written
// completely, else 0 (b3dm files already written stay). One export runs at a
// time in the process; others wait.
DEM_API int osg_export_3dtiles(vexa_t *ctx, const char *folder, double lon, double lat, double h, int max_level);
