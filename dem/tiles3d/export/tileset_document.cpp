/*
 * Wraps a root tile's JSON text into a complete tileset document and writes it to disk. The
 * document is finished as a string in memory before the output is opened, because opening
 * truncates: a parse or build failure leaves an existing file as it was.
 */
#include "tiles3d/export/tileset_document.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>

#include "tiles3d/geo_frames/enu_frame.h"

namespace varelto::tiles3d {

int write_tileset_document(const char *text, std::size_t length, double lon, double lat, double h,
                           const std::string &file)
{
    std::string serialised;
    try {
        nlohmann::json root = nlohmann::json::parse(text, text + length);
        double transform[16];
        transform_c(lon, lat, h, transform);
        root["transform"] = nlohmann::json::array();
        for (double v : transform) root["transform"].push_back(v);
        nlohmann::json document;
        document["asset"] = {{"version", "1.0"}, {"gltfUpAxis", "Z"}};
        document["geometricError"] = root.contains("geometricError") ? root["geometricError"] : nlohmann::json(1000.0);
        // The error had to be copied out first, since root must not be read after this move.
        document["root"] = std::move(root);
        serialised = document.dump(2);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "3D Tiles export failed to build tileset.json: %s\n", e.what());
        return 0;
    }
    std::ofstream out(std::filesystem::u8path(file), std::ios::binary | std::ios::trunc);
    if (!out) return 0;
    out << serialised;
    // Flushing here brings a late write error into the state that good() reads.
    out.flush();
    return out.good() ? 1 : 0;
}

}  // namespace varelto::tiles3d
