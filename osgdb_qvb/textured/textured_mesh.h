// The working arrays of a textured tile read, and its two loaders.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "dem.h"

namespace qvb {

struct TexturedVertex {
    int id = 0, level = 0;
    double x = 0, y = 0, z = 0;
    float nx = 0, ny = 0, nz = 0;
};
struct TexturedFace {
    int id = 0, level = 0, material = 0;
    int v[3] = {0, 0, 0};  // vertex ids, 1-based
    int t[3] = {0, 0, 0};  // texture-coordinate ids, 1-based
};
struct TexturedCoord {
    float u = 0, v = 0;
};
struct TexturedMaterial {
    int id = 0, kind = 0;  // kind: 0 PNG, 1 JPEG, 2 TIFF
    std::string name;
    std::vector<unsigned char> image;
};
struct TexturedMesh {
    std::vector<TexturedVertex> vertices;  // vertex id - 1
    std::vector<TexturedFace> faces;       // the chosen level's
    std::vector<TexturedCoord> coords;     // coordinate id - 1
    std::vector<TexturedMaterial> materials;
    int material_count = 0;
    int max_vertex = 0, max_coord = 0, max_material = 0;
};
struct TexturedStats {
    long long vertex_bytes = 0, face_bytes = 0, coord_bytes = 0, material_bytes = 0, material_chunks = 0;
};

// The tile's packed "texture" object at the nearest stored level; material
// images only with `images`. False (with a line on stderr when the object is
// there but broken) when it is missing or does not read.
bool loadPackedTexturedMesh(sqlite3 *db, const tile_t &t, int level, TexturedMesh &mesh, TexturedStats &stats,
                            bool images);
// The per-tile tables of older files, exactly the requested level.
void loadTexturedTables(sqlite3 *db, const tile_t &t, int level, bool images, TexturedMesh &mesh);
// The thinning step of a material's texture at a level.
int texture_step(const std::string &name, int width, int height, int level);

}  // namespace qvb
