// Where the scene graph finds the qvb reader plug-in: the folder
// osgPlugins-<version>/ beside the program.
#pragma once

#include <string>

#include "dem.h"

namespace qvb_scene {

// Puts the program's folder first in the scene graph's library path.
DEM_API void add_plugin_folder(const std::string &program_folder);

}  // namespace qvb_scene
