// Points and measured vectors as exchange files: CSV and XYZ text, LAS
// point files and DXF drawings of tie points, dense points (streamed tile by
// tile) and the measurement objects, and DXF polylines of polygons. Every
// file is written under a temporary name and moved into place when
// complete: a failed or cancelled export leaves an existing file alone.
#include <cinttypes>
#include <cstring>
#include <memory>
#include <cstdio>
#include <string>
#include <vector>

#include "dem.h"
#include "export/dxf/dxf_drawing.h"
#include "export/export_progress.h"
#include "export/las/las_writer.h"
#include "staged_file.h"

namespace varelto::dem {
namespace {

enum Kind { kTie = 0, kDense = 1, kLines, kPolylines, kCurves, kSurfaces, kPiles, kPoints };


// Each tile's dense points in turn (a tile the caller holds stays loaded;
// one loaded here is freed after use), with one progress step per tile.
// `use(tile)` returns false to stop; false when stopped or cancelled.
template <class Use>
bool each_dense_tile(vexa_t *ctx, Use use)
{
    const int opened = vexa_begin_import_dpt(ctx);
    if (opened != 1 && ctx->edition != 2) return false;
    ExportProgress progress(ctx, ctx->ntile, "Exporting dense point...");
    bool ok = true;
    for (int t = 0; t < ctx->ntile && ok && ctx->tile; ++t) {
        const bool held = ctx->tile[t].dpt != nullptr;
        if (!held) vexa_import_dpt(ctx, t);
        ok = use(ctx->tile[t]);
        if (!held) vexa_free_dpt(ctx, t);
        ok = progress.step() && ok;
    }
    vexa_end_import_dpt(ctx);
    return ok;
}

// The measurement objects of a kind.
void objects_of(vexa_t *ctx, int type, geo_t *&objects, int &count)
{
    switch (type) {
    case kLines: objects = ctx->line, count = ctx->nline; break;
    case kPolylines: objects = ctx->pline, count = ctx->npline; break;
    case kCurves: objects = ctx->curve, count = ctx->ncurve; break;
    case kSurfaces: objects = ctx->surface, count = ctx->nsurface; break;
    case kPiles: objects = ctx->pile, count = ctx->npile; break;
    case kPoints: objects = ctx->point, count = ctx->npoint; break;
    default: objects = nullptr, count = 0;
    }
    if (!objects) count = 0;
}

// The object's ground points that exist, as x, y, z triples.
std::vector<double> ground_points(vexa_t *ctx, const geo_t &g)
{
    std::vector<double> xyz;
    for (int k = 0; k < g.npt && g.pts; ++k) {
        const wpt_t *p = vexa_get_gpt(ctx, g.pts[k]);
        if (!p) continue;
        xyz.insert(xyz.end(), {p->x, p->y, p->z});
    }
    return xyz;
}

// A name on one line of its own: line breaks become spaces.
std::string one_line(const char *name, size_t cap)
{
    std::string s(name, strnlen(name, cap));
    for (char &c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}

bool flushed(FILE *f) { return std::fflush(f) == 0 && !std::ferror(f); }

bool write_csv(vexa_t *ctx, FILE *f, int type)
{
    static const char *const kHeaders[] = {"", "", "line", "polyline", "curve", "surface", "pile"};
    if (type == kTie) {
        for (int i = 0; i < ctx->nwpt && ctx->wpt; ++i) {
            const wpt_t &w = ctx->wpt[i];
            if (w.coord) std::fprintf(f, "%f,%f,%f,%d,%d,%d\n", w.x, w.y, w.z, w.red, w.green, w.blue);
        }
        return flushed(f);
    }
    if (type == kDense) {
        return each_dense_tile(ctx, [&](const tile_t &t) {
            for (int i = 0; i < t.ndpt && t.dpt; ++i) {
                const dpoint_t &p = t.dpt[i];
                std::fprintf(f, "%f,%f,%f,%d,%d,%d\n", p.x, p.y, p.z, p.red, p.green, p.blue);
            }
            return flushed(f);
        });
    }
    geo_t *objects = nullptr;
    int count = 0;
    objects_of(ctx, type, objects, count);
    if (type == kPoints) {
        for (int i = 0; i < count; ++i) {
            const wpt_t *p = vexa_get_gpt(ctx, objects[i].npt);
            if (p) std::fprintf(f, "%.3f,%.3f,%.3f\n", p->x, p->y, p->z);
        }
        return flushed(f);
    }
    if (type < kLines || type > kPiles) return flushed(f);
    std::unique_ptr<ExportProgress> progress;
    if (type == kPiles) progress.reset(new ExportProgress(ctx, count, "Exporting pile..."));
    for (int i = 0; i < count; ++i) {
        const geo_t &g = objects[i];
        std::fprintf(f, "[%s:%s]\n", kHeaders[type], one_line(g.name, sizeof g.name).c_str());
        if (type == kPiles) {
            for (int k = 0; k < g.nex && g.exs; ++k)
                std::fprintf(f, "%.3f,%.3f,%.3f\n", g.exs[3 * k], g.exs[3 * k + 1], g.exs[3 * k + 2]);
        } else {
            const std::vector<double> xyz = ground_points(ctx, g);
            for (size_t k = 0; k < xyz.size(); k += 3)
                std::fprintf(f, "%.3f,%.3f,%.3f\n", xyz[k], xyz[k + 1], xyz[k + 2]);
        }
        if (!flushed(f)) return false;
        if (progress && !progress->step()) return false;
    }
    return true;
}

bool write_xyz(vexa_t *ctx, FILE *f, int type)
{
    if (type == kTie) {
        for (int i = 0; i < ctx->nwpt && ctx->wpt; ++i) {
            const wpt_t &w = ctx->wpt[i];
            if (w.coord) std::fprintf(f, "%.6f %.6f %.6f\n", w.x, w.y, w.z);
        }
        return flushed(f);
    }
    return each_dense_tile(ctx, [&](const tile_t &t) {
        for (int i = 0; i < t.ndpt && t.dpt; ++i) {
            const dpoint_t &p = t.dpt[i];
            std::fprintf(f, "%.6f %.6f %.6f %.6f %.6f %.6f\n", p.x, p.y, p.z, p.nx, p.ny, p.nz);
        }
        return flushed(f);
    });
}

void grow(LasBox &box, bool &any, double x, double y, double z)
{
    const double v[3] = {x, y, z};
    for (int k = 0; k < 3; ++k) {
        if (!any || v[k] < box.min[k]) box.min[k] = v[k];
        if (!any || v[k] > box.max[k]) box.max[k] = v[k];
    }
    any = true;
}

bool write_dxf(vexa_t *ctx, DxfDrawing &d, int type)
{
    if (type == kTie) {
        for (int i = 0; i < ctx->nwpt && ctx->wpt; ++i)
            if (ctx->wpt[i].coord) d.point("main", ctx->wpt[i].x, ctx->wpt[i].y, ctx->wpt[i].z);
        return true;
    }
    if (type == kDense) {
        return each_dense_tile(ctx, [&](const tile_t &t) {
            for (int i = 0; i < t.ndpt && t.dpt; ++i) d.point("main", t.dpt[i].x, t.dpt[i].y, t.dpt[i].z);
            return true;
        });
    }
    geo_t *objects = nullptr;
    int count = 0;
    objects_of(ctx, type, objects, count);
    if (type == kPoints) {
        for (int i = 0; i < count; ++i) {
            const wpt_t *p = vexa_get_gpt(ctx, objects[i].npt);
            if (p) d.point("point", p->x, p->y, p->z);
        }
        return true;
    }
    std::unique_ptr<ExportProgress> progress;
    if (type == kPiles) progress.reset(new ExportProgress(ctx, count, "Exporting pile..."));
    for (int i = 0; i < count; ++i) {
        const geo_t &g = objects[i];
        const std::vector<double> xyz = ground_points(ctx, g);
        const int n = int(xyz.size() / 3);
        switch (type) {
        case kLines:
            for (int k = 0; k + 1 < n; ++k) d.line("main", &xyz[3 * k], &xyz[3 * k + 3]);
            break;
        case kPolylines:
        case kCurves: d.polyline("main", xyz.data(), n, false); break;
        case kSurfaces: d.polyline("main", xyz.data(), n, true); break;
        case kPiles: {
            char pile[32], tri[32];
            std::snprintf(pile, sizeof pile, "pile%d", i + 1);
            std::snprintf(tri, sizeof tri, "tri%d", i + 1);
            d.polyline(pile, xyz.data(), n, true);
            for (int k = 0; k < g.nex && g.exs; ++k) d.point(tri, g.exs[3 * k], g.exs[3 * k + 1], g.exs[3 * k + 2]);
            if (!progress->step()) return false;
            break;
        }
        default: break;
        }
    }
    return true;
}

}  // namespace
}  // namespace varelto::dem

using namespace varelto;
using namespace varelto::dem;

extern "C" {

int vexa_export_csv(vexa_t *ctx, const char *path, int type)
{
    if (!ctx || !path || !*path) return 0;
    StagedFile out(path);
    FILE *f = out.open();
    if (!f) return 0;
    return write_csv(ctx, f, type) && out.commit() ? 1 : 0;
}

int vexa_export_xyz(vexa_t *ctx, const char *path, int type)
{
    if (!ctx || !path || !*path || (type != kTie && type != kDense)) return 0;
    StagedFile out(path);
    FILE *f = out.open();
    if (!f) return 0;
    return write_xyz(ctx, f, type) && out.commit() ? 1 : 0;
}

int vexa_export_las(vexa_t *ctx, const char *path, int type)
{
    if (!ctx || !path || !*path || (type != kTie && type != kDense)) return 0;
    // Offset: the mean of the tie points with coordinates seen at least
    // three times; the box the coordinates span, for the scale.
    double offset[3] = {0, 0, 0};
    int64_t n = 0;
    LasBox box;
    bool any = false;
    for (int i = 0; i < ctx->nwpt && ctx->wpt; ++i) {
        const wpt_t &w = ctx->wpt[i];
        if (!w.coord) continue;
        if (type == kTie) grow(box, any, w.x, w.y, w.z);
        if (w.nxpt < 3) continue;
        offset[0] += w.x, offset[1] += w.y, offset[2] += w.z;
        ++n;
    }
    if (n > 0)
        for (double &o : offset) o /= double(n);
    if (type == kDense)
        for (int t = 0; t < ctx->ntile && ctx->tile; ++t) {
            const tile_t &tl = ctx->tile[t];
            grow(box, any, tl.minx, tl.miny, tl.minz);
            grow(box, any, tl.maxx, tl.maxy, tl.maxz);
        }
    const double scale = las_fitting_scale(ctx->poscfg.usepos ? 0.001 : 1e-6, offset, box);
    LasWriter las(path, scale, offset);
    if (!las.ok()) return 0;
    bool ok = true;
    if (type == kTie) {
        for (int i = 0; i < ctx->nwpt && ctx->wpt && ok; ++i) {
            const wpt_t &w = ctx->wpt[i];
            if (w.coord) ok = las.add(w.x, w.y, w.z, w.red, w.green, w.blue);
        }
    } else {
        ok = each_dense_tile(ctx, [&](const tile_t &t) {
            for (int i = 0; i < t.ndpt && t.dpt; ++i) {
                const dpoint_t &p = t.dpt[i];
                if (!las.add(p.x, p.y, p.z, p.red, p.green, p.blue)) return false;
            }
            return true;
        });
    }
    return las.close() && ok ? 1 : 0;
}

int vexa_export_dxf(vexa_t *ctx, const char *path, int type)
{
    if (!ctx || !path || !*path) return 0;
    DxfDrawing d(path, {{"0", 250}, {"main", 7}});
    if (!d.ok()) return 0;
    const bool ok = write_dxf(ctx, d, type);
    return d.finish() && ok ? 1 : 0;
}

int vexa_export_gpc_polygon(vexa_t *ctx, int count, const gpc_polygon *polygons, const char *path)
{
    if (!ctx || !path || !*path || count < 0 || (count > 0 && !polygons)) return 0;
    DxfDrawing d(path, {{"Polygon", 250}});
    if (!d.ok()) return 0;
    {
        ExportProgress progress(ctx, count, "Exporting polygons...");
        std::vector<double> xyz;
        for (int i = 0; i < count; ++i) {
            const gpc_polygon &p = polygons[i];
            for (int c = 0; c < p.ncontour && p.contours; ++c) {
                const clip_contour_t &k = p.contours[c];
                if (k.npoint < 1 || !k.points) continue;
                xyz.clear();
                for (int v = 0; v < k.npoint; ++v) xyz.insert(xyz.end(), {k.points[2 * v], k.points[2 * v + 1], 0.0});
                d.polyline("Polygon", xyz.data(), k.npoint, false);
            }
            if (!progress.step()) return 0;
        }
    }
    return d.finish() ? 1 : 0;
}

}  // extern "C"
