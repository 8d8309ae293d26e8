// The converter's one-time report of the scene graph's plug-in and data
// search paths on the standard output.
#pragma once

namespace varelto::tiles3d {

void print_osg_plugin_info();

// Who asks for the report: each prints it the first time it runs in the
// process (so the report appears at most twice).
enum class PluginReportCaller { tree_builder = 0, tile_model_builder = 1 };
void print_osg_plugin_info_once(PluginReportCaller caller);

}  // namespace varelto::tiles3d
