// The 3D Tiles export and the model tile writer of a project as a program,
// for the 3D Tiles benchmark (scripts/bench_3dtiles_peer.sh):
//   dem_tiles3d_export_tool <project.qva> origin
//       prints "origin <x> <y> <z>", the tiling origin in the project's grid
//   dem_tiles3d_export_tool <project.qva> tiles <folder>
//       writes the model tiles untranslated to <folder>/model.osgb
//   dem_tiles3d_export_tool <project.qva> export <folder> <lon> <lat> <h>
//       exports the tileset to <folder> (max level 100)
// The two writers print "seconds <s>"; exit status 1 when one fails, 2 on a
// usage error or a project that does not open.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "scene/model_tiles/model_tiles.h"
#include "tiles3d/export/export_3dtiles.h"

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <project.qva> origin | tiles <folder> | export <folder> <lon> <lat> <h>\n",
                     argv[0]);
        return 2;
    }
    const std::string mode = argv[2];
    vexa_t ctx;
    std::memset(&ctx, 0, sizeof ctx);
    vexa_init(&ctx);
    if (vexa_import(&ctx, argv[1], 0) <= 0 || vexa_import_tile(&ctx) != 1) {
        std::fprintf(stderr, "%s: the project's model does not open\n", argv[1]);
        vexa_final(&ctx);
        return 2;
    }
    int status = 0;
    const auto start = std::chrono::steady_clock::now();
    if (mode == "origin") {
        std::printf("origin %.4f %.4f %.4f\n", ctx.minx, ctx.miny, ctx.minz);
    } else if (mode == "tiles" && argc == 4) {
        std::filesystem::create_directories(argv[3]);
        const std::string model = (std::filesystem::path(argv[3]) / "model.osgb").string();
        status = osg_write_model_tiles(&ctx, model.c_str(), false) == 1 ? 0 : 1;
    } else if (mode == "export" && argc == 7) {
        status = osg_export_3dtiles(&ctx, argv[3], std::atof(argv[4]), std::atof(argv[5]), std::atof(argv[6]), 100) == 1
                     ? 0
                     : 1;
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        status = 2;
    }
    if (mode != "origin" && status == 0)
        std::printf("seconds %.6f\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    vexa_final(&ctx);
    return status;
}
