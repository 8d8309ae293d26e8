// The textured model (every tile's finest level) as one 3DS file through
// lib3ds, whose headers stay here: meshes of at most 65000 vertices and
// faces (the format's 16-bit indices), each face naming its material, one
// material per texture image, the images written beside the model as
// stored ("mat_<tile>_<material>.png").
#include <lib3ds/file.h>
#include <lib3ds/material.h>
#include <lib3ds/mesh.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "export/export_progress.h"
#include "export/model/model_tile.h"
#include "staged_file.h"
#include "vexa/tinstore.h"

namespace varelto::dem {
namespace {

// Kept under 65536 because MeshBuild::Face stores corners as uint16_t. The test before each
// triangle leaves room for three new vertices: 64996 + 3 = 64999 still fits, while 64997 + 3 =
// 65000 starts a new mesh.
constexpr int kMeshLimit = 65000;

// One mesh being filled: its points, texels and faces (material names).
struct MeshBuild {
    // Parallel arrays, three floats in pos and two in uv per vertex. Both must grow together,
    // since insert_mesh takes the vertex count from pos alone and reads uv by the same index.
    std::vector<float> pos, uv;
    struct Face {
        uint16_t v[3];
        std::string material;
    };
    std::vector<Face> faces;
    bool textured = false;
};

// Hands a filled mesh to the file; false when lib3ds cannot hold it.
bool insert_mesh(Lib3dsFile *file, const MeshBuild &b, int number)
{
    char name[64];
    std::snprintf(name, sizeof name, "mesh%d", number);
    Lib3dsMesh *m = lib3ds_mesh_new(name);
    if (!m) return false;
    const Lib3dsDword np = Lib3dsDword(b.pos.size() / 3), nf = Lib3dsDword(b.faces.size());
    if (!lib3ds_mesh_new_point_list(m, np) || !lib3ds_mesh_new_texel_list(m, np) ||
        !lib3ds_mesh_new_face_list(m, nf)) {
        // Until lib3ds_file_insert_mesh the mesh belongs to this function, so a failed allocation
        // has to free it here. After the insertion it is released with the file.
        lib3ds_mesh_free(m);
        return false;
    }
    // The identity matrix, as the points are already in model coordinates and need no local frame.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) m->matrix[r][c] = r == c ? 1.0f : 0.0f;
    for (Lib3dsDword i = 0; i < np; ++i) {
        for (int k = 0; k < 3; ++k) m->pointL[i].pos[k] = b.pos[3 * i + k];
        m->texelL[i][0] = b.uv[2 * i];
        m->texelL[i][1] = b.uv[2 * i + 1];
    }
    for (Lib3dsDword i = 0; i < nf; ++i) {
        for (int k = 0; k < 3; ++k) m->faceL[i].points[k] = b.faces[i].v[k];
        // The material is tied to the face by name only, so this text must equal the name given to
        // the Lib3dsMaterial in the export loop.
        std::snprintf(m->faceL[i].material, sizeof m->faceL[i].material, "%s", b.faces[i].material.c_str());
        m->faceL[i].flags = 7;  // all three edges visible
        m->faceL[i].smoothing = 1;
    }
    lib3ds_file_insert_mesh(file, m);
    return true;
}

bool write_bytes(const std::string &path, const uint8_t *bytes, int size)
{
    // A material without stored bytes ends here, before any file is opened.
    if (!bytes || size <= 0) return false;
    StagedFile out(path.c_str());
    FILE *f = out.open();
    if (!f) return false;
    std::fwrite(bytes, 1, size_t(size), f);
    return out.commit();
}

}  // namespace
}  // namespace varelto::dem

using namespace varelto;
using namespace varelto::dem;

// Gathers the whole model in memory, one loaded tile at a time, and saves it only after the last
// tile. The texture images are written along the way. Returns 1 when the model is in place,
// otherwise 0.
extern "C" int vexa_export_tin_3ds(vexa_t *ctx, const char *path)
{
    if (!ctx || !path || !*path) return 0;
    const std::string folder = folder_of(path);
    Lib3dsFile *file = lib3ds_file_new();
    if (!file) return 0;
    struct FileGuard {
        Lib3dsFile *f;
        ~FileGuard() { lib3ds_file_free(f); }
    } guard{file};

    bool ok = true;
    {
        // The begin call is the left operand, so it runs for any edition; edition 2 goes on even
        // when the call does not return 1.
        const bool slot = vexa_begin_import_tex(ctx) == 1 || ctx->edition == 2;
        struct SlotGuard {
            vexa_t *ctx;
            ~SlotGuard() { vexa_end_import_tex(ctx); }
        } slot_guard{ctx};
        if (!slot) return 0;
        const int n = ctx->tile ? ctx->ntile : 0;
        ExportProgress progress(ctx, n, "Exporting 3ds model...");

        MeshBuild mesh;
        int number = 1;
        std::unordered_map<int, uint16_t> used;  // tile vertex id -> mesh vertex
        // Closes the current mesh and starts an empty one. Without faces nothing is inserted and
        // the number is not used up, so mesh names stay consecutive. Clearing the map matters
        // because its indices point into the mesh just handed over.
        auto cut = [&]() {
            if (!mesh.faces.empty()) ok = insert_mesh(file, mesh, number++) && ok;
            mesh = MeshBuild{};
            used.clear();
        };
        for (int t = 0; t < n && ok; ++t) {
            vexa_import_tex(ctx, t);
            tile_t &tile = ctx->tile[t];
            // Vertex ids start again in each tile, so id 5 of this tile must not find id 5 of the
            // previous one. The mesh itself stays open and may hold faces of several tiles.
            used.clear();
            const int nv = tile.texvert ? tile.ntexvert : 0, nt = tile.tex ? tile.ntex : 0;
            for (int i = 0; i < tile.ntextri && tile.textri; ++i) {
                const vexa_textri_t &r = tile.textri[i];
                if (r.level != 0) continue;  // the finest level only (coarser and deleted skipped)
                const int v[3] = {r.va, r.vb, r.vc}, x[3] = {r.ta, r.tb, r.tc};
                // Ids count from 1, and nv is 0 when the tile has no vertex array, so such
                // triangles are dropped here rather than read through null.
                if (v[0] < 1 || v[0] > nv || v[1] < 1 || v[1] > nv || v[2] < 1 || v[2] > nv) continue;
                // Has to come before the corners are looked up: a cut between two corners would
                // leave the face with indices into two meshes.
                if (mesh.pos.size() / 3 + 3 >= size_t(kMeshLimit) || mesh.faces.size() + 1 >= size_t(kMeshLimit)) cut();
                MeshBuild::Face face;
                for (int k = 0; k < 3; ++k) {
                    auto it = used.find(v[k]);
                    if (it == used.end()) {
                        const vertex_t &p = tile.texvert[v[k] - 1];
                        const uint16_t index = uint16_t(mesh.pos.size() / 3);
                        mesh.pos.insert(mesh.pos.end(), {float(p.x), float(p.y), float(p.z)});
                        float u = 0, w = 0;
                        if (x[k] >= 1 && x[k] <= nt) {
                            u = float(tile.tex[x[k] - 1].u);
                            // The vertical texture coordinate is turned over, 0.25 becoming 0.75.
                            // A corner whose texel id is out of range keeps (0, 0).
                            w = float(1 - tile.tex[x[k] - 1].v);
                        }
                        mesh.uv.insert(mesh.uv.end(), {u, w});
                        it = used.emplace(v[k], index).first;
                    }
                    face.v[k] = it->second;
                }
                char name[64] = "";
                if (r.material >= 1 && r.material <= tile.nmat)
                    std::snprintf(name, sizeof name, "mat_%d_%d", t + 1, r.material);
                face.material = name;
                mesh.faces.push_back(std::move(face));
            }
            for (int m = 1; m <= tile.nmat && tile.mat; ++m) {
                Lib3dsMaterial *mat = lib3ds_material_new();
                if (!mat) {
                    ok = false;
                    break;
                }
                std::snprintf(mat->name, sizeof mat->name, "mat_%d_%d", t + 1, m);
                std::snprintf(mat->texture1_map.name, sizeof mat->texture1_map.name, "mat_%d_%d.png", t + 1, m);
                lib3ds_file_insert_material(file, mat);
                char image[64];
                std::snprintf(image, sizeof image, "/mat_%d_%d.png", t + 1, m);
                write_bytes(folder + image, tile.mat[m - 1].image, tile.mat[m - 1].image_size);
            }
            // The mesh holds copies of the points and names, and the images are already written,
            // so nothing refers to the tile's arrays any more.
            vexa_free_tex(ctx, t);
            if (!progress.step()) ok = false;
        }
        // The last mesh is usually below the limit and has not been inserted by the loop.
        if (ok) cut();
    }
    if (!ok) return 0;
    StagedFile out(path);
    // The save must succeed before the commit puts the temporary file in place; on failure the
    // commit is not reached.
    return lib3ds_file_save(file, out.temp_path()) && out.commit() ? 1 : 0;
}
