// The spectral view's grey image of a band layer, next to GDAL's
// gdal_translate -scale -ot Byte of the same layer written as GeoTIFF: the
// layer (gre-red)/(gre+red) of block-small's orthophoto at its own cell.
// Usage: varelto_spectral_bench <orthophoto project> <scratch folder>
// (scripts/bench_spectral.sh). Both sides run in this process's call on the
// same processors; the fill with the threads of OMP_NUM_THREADS, GDAL with
// GDAL_NUM_THREADS.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <dem.h>

#include "view/spectral/spectral_image.h"

namespace {

double Seconds(const std::chrono::steady_clock::time_point &start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <project.qva> <scratch folder>\n", argv[0]);
        return 2;
    }
    const std::string project = argv[1], scratch = argv[2];
    ndvi_t ws{};
    ndvi_init(&ws);
    ndvi_add_source(&ws, 0, 0, project.c_str());
    ndvi_add_source(&ws, 1, 1, project.c_str());
    ndvi_add_layer(&ws, "Layer1", "(gre-red)/(gre+red)", 65536.0f);
    if (ws.nlayer != 1 || ws.nsource != 2) return 1;
    ndvi_generate_layer(&ws, ws.layers[0], ws.sources[0]->dom.cell);
    const ndvi_layer_t &layer = *ws.layers[0];
    if (layer.width <= 0) return 1;
    const std::string tif = scratch + "/layer.tif", bytes = scratch + "/layer_byte.tif";
    if (!ndvi_export_layer(&ws, 0, tif.c_str())) return 1;
    std::printf("layer %d x %d cells\n", layer.width, layer.height);

    std::vector<uint8_t> rgb(size_t(layer.width) * layer.height * 3);
    const int runs = 5;
    double fill = 1e30, peer = 1e30;
    char command[4096];
    std::snprintf(command, sizeof command,
                  "gdal_translate -q -scale %.9g %.9g 0 255 -ot Byte -a_nodata none '%s' '%s'", layer.min, layer.max,
                  tif.c_str(), bytes.c_str());
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        FillSpectralLayerImage(layer, rgb.data());
        fill = std::min(fill, Seconds(start));
        start = std::chrono::steady_clock::now();
        if (std::system(command) != 0) return 1;
        peer = std::min(peer, Seconds(start));
    }
    std::printf("ShowSpectralLayer's image fill: %.4f s; gdal_translate -scale -ot Byte: %.4f s (best of %d); "
                "ratio fill/peer %.3f\n",
                fill, peer, runs, fill / peer);
    ndvi_destroy(&ws);
    return 0;
}
