// A scene-graph tile file as one binary glTF model with the converter's
// options, for the checks and benchmarks that judge the model builder from
// outside (a program of its own: the builder is internal to the products
// library).
//   dem_tiles3d_convert_tool [--ktx2] [--simplify] [--draco] [--repeat N] <tile.osgb> <out.glb>
// Prints "seconds <median of the runs> bytes <size>"; exits 1 when the tile
// yields no model, 2 on a usage error.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tiles3d/tile_model/tile_model.h"

int main(int argc, char **argv)
{
    bool ktx2 = false, simplify = false, draco = false;
    int repeat = 1;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--ktx2") == 0) ktx2 = true;
        else if (std::strcmp(argv[i], "--simplify") == 0) simplify = true;
        else if (std::strcmp(argv[i], "--draco") == 0) draco = true;
        else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
        else files.emplace_back(argv[i]);
    }
    if (files.size() != 2) {
        std::fprintf(stderr, "usage: %s [--ktx2] [--simplify] [--draco] [--repeat N] <tile.osgb> <out.glb>\n", argv[0]);
        return 2;
    }
    std::vector<uint8_t> glb;
    std::vector<double> seconds;
    for (int r = 0; r < repeat; ++r) {
        glb.clear();
        varelto::tiles3d::TileModelInfo info;
        const auto start = std::chrono::steady_clock::now();
        const bool ok = varelto::tiles3d::tile_to_gltf_model(files[0], glb, info, 1, ktx2, simplify, draco, true);
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!ok) {
            std::fprintf(stderr, "%s: no model\n", files[0].c_str());
            return 1;
        }
    }
    std::ofstream out(files[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(glb.data()), static_cast<std::streamsize>(glb.size()));
    if (!out.flush()) return 1;
    std::sort(seconds.begin(), seconds.end());
    std::printf("seconds %.6f bytes %zu\n", seconds[seconds.size() / 2], glb.size());
    return 0;
}
