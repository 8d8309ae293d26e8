// The textured model (every tile's finest level) as Wavefront OBJ: one file
// for the whole model or one per tile, each tile's materials in one atlas
// image "mat_<tile>.png" with its MTL block. Text files are written under a
// temporary name and moved into place when complete.
#include <cstdio>
#include <string>
#include <vector>

#include "export/export_progress.h"
#include "export/model/model_tile.h"
#include "staged_file.h"
#include "vexa/cameras.h"
#include "vexa/tinstore.h"
#include "vexa/util.h"

namespace varelto::dem {
namespace {


// The texture store's connection, closed on every way out.
class TexSlot {
public:
    // A return of 1 counts as open, and edition 2 counts as open whatever the call returned. The
    // destructor ends the import in every case, even when ok() is false.
    explicit TexSlot(vexa_t *ctx) : ctx_(ctx) { ok_ = vexa_begin_import_tex(ctx) == 1 || ctx->edition == 2; }
    ~TexSlot() { vexa_end_import_tex(ctx_); }
    TexSlot(const TexSlot &) = delete;
    TexSlot &operator=(const TexSlot &) = delete;
    bool ok() const { return ok_; }

private:
    vexa_t *ctx_;
    bool ok_;
};

// The MTL lies beside the OBJ, so the mtllib line needs only its file name.
std::string base_name(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// k names both the material and its image, so it must equal the k given to atlas_for and the one
// in the usemtl line.
void write_mtl_block(FILE *f, int k)
{
    std::fprintf(f,
                 "newmtl mat_%d\nKa 1.000000 1.000000 1.000000\nKd 1.000000 1.000000 1.000000\n"
                 "Ks 0.000000 0.000000 0.000000\nTr 1.000000\nillum 1\nNs 1.000000\nmap_Kd mat_%d.png\n",
                 k, k);
}

// The atlas of tile k saved beside the model; its placements.
bool atlas_for(const tile_t &tile, int k, const std::string &folder, std::vector<float> &placement)
{
    // Zeroed first, because vexa_free_image below also runs when tex_build_atlas returns before
    // touching it.
    Mat atlas{};
    const bool built = tex_build_atlas(tile, placement, &atlas);
    if (built) {
        char name[64];
        std::snprintf(name, sizeof name, "/mat_%d.png", k);
        vexa_save_image(&atlas, (folder + name).c_str());
    }
    vexa_free_image(&atlas);
    return built;
}

void write_vertices(FILE *f, const tile_t &t)
{
    for (int i = 0; i < t.ntexvert; ++i) std::fprintf(f, "v %f %f %f\n", t.texvert[i].x, t.texvert[i].y, t.texvert[i].z);
}

// Maps each material's own 0 to 1 range into its rectangle of the atlas. With an empty placement
// nm is 0 and the coordinates pass through unscaled.
void write_texcoords(FILE *f, const tile_t &t, const std::vector<float> &placement)
{
    const int nm = int(placement.size() / 4);
    for (int i = 0; i < t.ntex; ++i) {
        const vexa_tex_t &x = t.tex[i];
        double u = x.u, v = x.v;
        if (x.material >= 1 && x.material <= nm) {
            const float *p = &placement[size_t(4 * (x.material - 1))];
            // For a rectangle starting at 0.25 with width 0.125, u 0.5 becomes 0.25 + 0.125 * 0.5
            // = 0.3125.
            u = p[0] + p[2] * x.u;
            v = p[1] + p[3] * x.v;
        }
        // Image rows count from the top while OBJ measures v from the bottom, hence the flip: 0.25
        // is written as 0.75.
        std::fprintf(f, "vt %f %f\n", u, 1 - v);
    }
}

// One normal per vertex in vertex order, which lets write_faces use the vertex index for both.
void write_normals(FILE *f, const tile_t &t)
{
    for (int i = 0; i < t.ntexvert; ++i)
        std::fprintf(f, "vn %f %f %f\n", t.texvert[i].nx, t.texvert[i].ny, t.texvert[i].nz);
}

// OBJ indices start at 1 and run through the whole file, so V and T are the numbers of vertices
// and texture coordinates written for earlier tiles. With V 100 and T 80, vertex 3 with coordinate
// 5 is written as 103/85/103.
void write_faces(FILE *f, const tile_t &t, int64_t V, int64_t T)
{
    for (int i = 0; i < t.ntextri; ++i) {
        const vexa_textri_t &r = t.textri[i];
        const int v[3] = {r.va, r.vb, r.vc}, x[3] = {r.ta, r.tb, r.tc};
        std::fputc('f', f);
        for (int k = 0; k < 3; ++k) {
            // tex_keep_finest_level leaves 0 where a corner has no valid texture coordinate; the
            // middle field is then empty, as in 103//103.
            if (x[k] > 0)
                std::fprintf(f, " %lld/%lld/%lld", (long long)(v[k] + V), (long long)(x[k] + T), (long long)(v[k] + V));
            else
                std::fprintf(f, " %lld//%lld", (long long)(v[k] + V), (long long)(v[k] + V));
        }
        std::fputc('\n', f);
    }
}

// Loads tile t and keeps its finest level.
void load_finest(vexa_t *ctx, int t)
{
    vexa_import_tex(ctx, t);
    tile_t &tile = ctx->tile[t];
    const int level = tex_lowest_level(tile);
    // Level -1 means that no live triangle exists. A count of 0 makes both exporters skip the
    // tile.
    if (level >= 0)
        tex_keep_finest_level(&tile, level);
    else
        tile.ntextri = 0;
}

}  // namespace

// A tile without materials, or whose atlas cannot be built, is still written, as plain geometry
// with no mtllib or usemtl line.
bool tex_write_tile_obj(const tile_t &tile, int k, const std::string &obj_path)
{
    const std::string folder = folder_of(obj_path);
    std::vector<float> placement;
    const bool textured = tile.nmat > 0 && atlas_for(tile, k, folder, placement);
    const std::string mtl = strip_extension(obj_path) + ".mtl";
    if (textured) {
        StagedFile m(mtl.c_str());
        if (FILE *f = m.open()) {
            write_mtl_block(f, k);
            m.commit();
        }
    }
    StagedFile out(obj_path.c_str());
    FILE *f = out.open();
    if (!f) return false;
    if (textured) std::fprintf(f, "mtllib %s\n", base_name(mtl).c_str());
    write_vertices(f, tile);
    write_texcoords(f, tile, placement);
    write_normals(f, tile);
    if (textured) std::fprintf(f, "usemtl mat_%d\n", k);
    // The file holds a single tile, so its ids, already numbered from 1, need no offset.
    write_faces(f, tile, 0, 0);
    return out.commit();
}

}  // namespace varelto::dem

using namespace varelto;
using namespace varelto::dem;

extern "C" {

// Writes the file in passes over all tiles: vertices, texture coordinates, normals, then faces.
// Every pass must skip the same tiles, those with no triangles, or the face indices would no
// longer match.
int vexa_export_tin_obj(vexa_t *ctx, const char *path)
{
    if (!ctx || !path || !*path) return 0;
    const std::string obj = path, folder = folder_of(obj), mtl = strip_extension(obj) + ".mtl";
    createdir(obj.c_str());
    StagedFile mtl_file(mtl.c_str()), obj_file(obj.c_str());
    FILE *m = mtl_file.open();
    FILE *f = m ? obj_file.open() : nullptr;
    if (!f) return 0;
    // Declared before release, so on return the tiles are freed first and the import ends after
    // that.
    const TexSlot slot(ctx);
    if (!slot.ok()) return 0;
    const int n = ctx->tile ? ctx->ntile : 0;
    // Six steps per tile: load, atlas, vertices, texture coordinates, normals and faces. A pass
    // added or removed must change this factor.
    ExportProgress progress(ctx, int64_t(n) * 6, "Exporting obj model...");
    // Every tile stays loaded until the end.
    struct Release {
        vexa_t *ctx;
        int n;
        // Covers all n tiles on every way out, including a return in the middle of loading.
        ~Release()
        {
            for (int t = 0; t < n; ++t) vexa_free_tex(ctx, t);
        }
    } release{ctx, n};
    for (int t = 0; t < n; ++t) {
        load_finest(ctx, t);
        if (!progress.step()) return 0;
    }
    std::vector<std::vector<float>> placements(static_cast<size_t>(n));
    bool any_material = false;
    for (int t = 0; t < n; ++t) {
        const tile_t &tile = ctx->tile[t];
        // The number is t + 1 even when earlier tiles are skipped, so image and material names
        // follow the tile's position. Without an atlas the placement stays empty.
        if (tile.nmat > 0 && tile.ntextri > 0 && atlas_for(tile, t + 1, folder, placements[size_t(t)])) {
            write_mtl_block(m, t + 1);
            any_material = true;
        }
        if (!progress.step()) return 0;
    }
    // Has to wait for the atlas pass, which decides whether there is any material, and has to come
    // before the first usemtl line.
    if (any_material) std::fprintf(f, "mtllib %s\n", base_name(mtl).c_str());
    for (int t = 0; t < n; ++t) {
        if (ctx->tile[t].ntextri > 0) write_vertices(f, ctx->tile[t]);
        if (!progress.step()) return 0;
    }
    for (int t = 0; t < n; ++t) {
        if (ctx->tile[t].ntextri > 0) write_texcoords(f, ctx->tile[t], placements[size_t(t)]);
        if (!progress.step()) return 0;
    }
    for (int t = 0; t < n; ++t) {
        if (ctx->tile[t].ntextri > 0) write_normals(f, ctx->tile[t]);
        if (!progress.step()) return 0;
    }
    // The offsets grow only for tiles that were written: after tiles of 100, 0 and 50 vertices,
    // the fourth starts at V = 150.
    int64_t V = 0, T = 0;
    for (int t = 0; t < n; ++t) {
        const tile_t &tile = ctx->tile[t];
        if (tile.ntextri > 0) {
            if (!placements[size_t(t)].empty()) std::fprintf(f, "usemtl mat_%d\n", t + 1);
            write_faces(f, tile, V, T);
            V += tile.ntexvert;
            T += tile.ntex;
        }
        if (!progress.step()) return 0;
    }
    // The MTL goes first, and the OBJ is committed only if that succeeded. The early returns above
    // reach neither commit.
    return mtl_file.commit() && obj_file.commit() ? 1 : 0;
}

// Holds one tile at a time, unlike the single-file export. "out/site.obj" gives
// "out/site_tile_1.obj", "out/site_tile_2.obj" and so on, with gaps where a tile has no triangles.
int vexa_export_tin_objs(vexa_t *ctx, const char *path)
{
    if (!ctx || !path || !*path) return 0;
    const std::string base = strip_extension(path);
    createdir(path);
    const TexSlot slot(ctx);
    if (!slot.ok()) return 0;
    const int n = ctx->tile ? ctx->ntile : 0;
    ExportProgress progress(ctx, n, "Exporting obj model...");
    for (int t = 0; t < n; ++t) {
        load_finest(ctx, t);
        if (ctx->tile[t].ntextri > 0) {
            char suffix[32];
            std::snprintf(suffix, sizeof suffix, "_tile_%d.obj", t + 1);
            tex_write_tile_obj(ctx->tile[t], t + 1, base + suffix);
        }
        // Freed before the progress check, so that an early return leaves no tile loaded by this
        // loop.
        vexa_free_tex(ctx, t);
        if (!progress.step()) return 0;
    }
    return 1;
}

}  // extern "C"
