/*
 * Puts a folder at the front of osgDB's plug-in search list, unless the list already holds it.
 */
#include "scene/plugin_folder.h"

#include <osgDB/Registry>

namespace qvb_scene {

void add_plugin_folder(const std::string &program_folder)
{
    osgDB::FilePathList &paths = osgDB::Registry::instance()->getLibraryFilePathList();
    for (const std::string &p : paths)
        if (p == program_folder) return;
    paths.push_front(program_folder);
}

}  // namespace qvb_scene
