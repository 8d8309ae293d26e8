// Project > File > Export > "Export model": the textured model as paged
// scene-graph tiles, OBJ (one file or one per tile), 3DS, PLY of the shown
// mesh, or a 3D Tiles folder placed on the globe at the tiling origin.
#pragma once

// The chooser's file types, untranslated, in the order of ModelExportType.
const char *ModelExportWildcard();

enum class ModelExportType { Osgb, Osgx, Osgjs, Obj, ThreeDs, Ply, Tiles3d };

// The file chooser, the chosen type's writer and the outcome; OBJ first asks
// whether to write one file per tile, 3D Tiles refuses a project without a
// coordinate system with its own message.
void RunExportModel();
