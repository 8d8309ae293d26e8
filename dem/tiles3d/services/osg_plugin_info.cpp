/*
 * Prints the path variable and the registry's two search path lists, and keeps one process-wide
 * flag per caller so that later requests print nothing.
 */
#include "tiles3d/services/osg_plugin_info.h"

#include <osgDB/Registry>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace varelto::tiles3d {
namespace {

void print_list(const char *title, const osgDB::FilePathList &paths)
{
    std::printf("%s (%zu paths):\n", title, paths.size());
    std::size_t i = 0;
    for (const std::string &p : paths) std::printf("  [%zu] %s\n", i++, p.c_str());
}

// Indexed by the numeric value of PluginReportCaller, so another enumerator needs a larger array.
std::atomic<bool> g_reported[2];

}  // namespace

void print_osg_plugin_info()
{
    std::printf("\n=== OpenSceneGraph Plugin Loading Information ===\n");
    if (const char *env = std::getenv("OSG_LIBRARY_PATH"))
        std::printf("OSG_LIBRARY_PATH env variable: %s\n", env);
    else
        std::printf("OSG_LIBRARY_PATH env variable: NOT SET\n");
    osgDB::Registry *registry = osgDB::Registry::instance();
    print_list("OSG Library Search Paths", registry->getLibraryFilePathList());
    print_list("OSG Data File Search Paths", registry->getDataFilePathList());
    std::printf("=== End of OSG Plugin Information ===\n\n");
    std::fflush(stdout);
}

void print_osg_plugin_info_once(PluginReportCaller caller)
{
    // exchange sets the flag and returns its old value in one atomic step, so of several threads
    // with the same caller just one prints.
    if (!g_reported[static_cast<int>(caller)].exchange(true)) print_osg_plugin_info();
}

}  // namespace varelto::tiles3d
