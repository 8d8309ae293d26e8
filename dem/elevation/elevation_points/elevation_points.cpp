// Spot heights of the DSM or DEM for a text file: close along height edges
// (break lines), a common spacing elsewhere, optionally only inside scope
// polygons. Every tile is looked at through an overview of one pixel per
// 8 x 8 cells; the edges of that overview pick the points.

#include "elevation/elevation_points/elevation_points.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "elevation/product_file/product_file.h"
#include "img.h"
#include "staged_file.h"

namespace varelto::dem {
namespace {

// Weights of the cells of a block by their row a and column b in it: the
// inverse squared distance to the overview's centre, (255.5, 255.5).
struct BlockWeights {
    double w[kOverviewBlock][kOverviewBlock];
    BlockWeights()
    {
        for (int a = 0; a < kOverviewBlock; ++a) {
            for (int b = 0; b < kOverviewBlock; ++b) {
                const double da = a - 255.5, db = b - 255.5;
                w[a][b] = 1.0 / (da * da + db * db);
            }
        }
    }
};

bool has_height(float h)
{
    return std::isfinite(h) && h > DEM_NO_DATA;
}

// The scope polygons: a point is inside when more outer contours than holes
// hold it (so a hole cuts out, an island in a hole counts again, and
// overlapping outer contours are one area); points on an outline are
// outside.
class Scope {
public:
    // false for a malformed polygon (negative counts, missing vertices, a
    // coordinate that is not finite).
    bool load(const clip_polygon_t &p)
    {
        if (p.ncontour < 0 || (p.ncontour > 0 && !p.contours)) return false;
        active_ = p.ncontour > 0;
        for (int k = 0; k < p.ncontour; ++k) {
            const clip_contour_t &c = p.contours[k];
            if (c.npoint < 0 || (c.npoint > 0 && !c.points)) return false;
            Contour out;
            out.hole = c.hole != 0;
            out.xy.assign(c.points, c.points + 2 * size_t(c.npoint));
            for (double v : out.xy) {
                if (!std::isfinite(v)) return false;
            }
            out.pts.resize(size_t(c.npoint));
            for (int i = 0; i < c.npoint; ++i) out.pts[i] = point2d_t{out.xy[2 * i], out.xy[2 * i + 1]};
            contours_.push_back(std::move(out));
        }
        return true;
    }

    bool active() const { return active_; }

    // Whether the rectangle shares area with an outer contour.
    bool touches(double x0, double y0, double x1, double y1) const
    {
        double rect[8] = {x0, y0, x1, y0, x1, y1, x0, y1};
        clip_contour_t rc{4, rect, 0};
        const clip_polygon_t subject{1, &rc};
        for (const Contour &c : contours_) {
            if (c.hole || c.pts.size() < 3) continue;
            clip_contour_t cc{int(c.pts.size()), const_cast<double *>(c.xy.data()), 0};
            const clip_polygon_t clip{1, &cc};
            clip_polygon_t result{0, nullptr};
            // A clip that cannot be computed keeps the tile: its points are
            // still tested one by one.
            const bool ok = gpc_polygon_clip(CLIP_INTERSECTION, &subject, &clip, &result) == 1;
            const bool any = !ok || result.ncontour > 0;
            gpc_free_polygon(&result);
            if (any) return true;
        }
        return false;
    }

    bool contains(double x, double y) const
    {
        const point2d_t p{x, y};
        int depth = 0;
        for (const Contour &c : contours_) {
            const polygon2d_t poly{int32_t(c.pts.size()), const_cast<point2d_t *>(c.pts.data())};
            const int32_t where = point_in_polygon2d(&p, &poly);
            if (!c.hole && where == VEXA_PIP_INSIDE) ++depth;
            if (c.hole && (where == VEXA_PIP_INSIDE || where == VEXA_PIP_BOUNDARY)) --depth;
        }
        return depth > 0;
    }

private:
    struct Contour {
        std::vector<double> xy;
        std::vector<point2d_t> pts;
        bool hole = false;
    };
    std::vector<Contour> contours_;
    bool active_ = false;
};

// "%.4f" in the C locale, whatever the process's locale is.
void append_fixed4(std::string &out, double v)
{
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 4);
    out.append(buf, r.ec == std::errc() ? r.ptr : buf);
}

// Writes the points of one loaded tile; false when the file write failed.
bool write_tile_points(int index, const dsm_tile_t &t, const elevation_point_t &req, const Scope &scope, FILE *file)
{
    std::vector<uint8_t> overview;
    int rows = 0, cols = 0;
    if (!tile_overview(t, overview, rows, cols)) return true;
    std::vector<uint8_t> edge(overview.size(), 255);
    if (rows >= 2 && cols >= 2 && !canny(overview.data(), rows, cols, edge.data(), 1.0, 0.5, 0.8, nullptr, nullptr)) {
        std::fprintf(stderr, "elevation points: no edges for tile %d (out of memory), tile skipped\n", index + 1);
        return true;
    }
    std::vector<uint8_t> selected;
    select_points(edge.data(), rows, cols, overview_spacing(req.feature_dist, t.cell),
                  overview_spacing(req.common_dist, t.cell), selected);

    std::string text;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            if (!selected[size_t(r) * cols + c]) continue;
            const int i = kOverviewBlock * c, j = kOverviewBlock * r;
            const float h = t.data[size_t(j) * t.nx + i];
            if (!has_height(h)) continue;
            const double x = t.x0 + i * t.cell, y = t.y0 + j * t.cell;
            if (scope.active() && !scope.contains(x, y)) continue;
            append_fixed4(text, x);
            text += ',';
            append_fixed4(text, y);
            text += ',';
            append_fixed4(text, h);
            text += '\n';
        }
    }
    return std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0;
}

// Where the file goes: a link is followed, so that it is the file it points
// to that gets replaced. Empty when the destination is a folder or a file
// we may not write.
std::string destination_of(const char *path)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path dest(path);
    if (fs::is_symlink(dest, ec)) {
        const fs::path real = fs::weakly_canonical(dest, ec);
        if (!ec) dest = real;
    }
    const fs::file_status st = fs::status(dest, ec);
    if (fs::exists(st)) {
        if (!fs::is_regular_file(st) || ::access(dest.c_str(), W_OK) != 0) return {};
    }
    return dest.string();
}

// The import slot of a product, released on every way out.
class ImportSlot {
public:
    ImportSlot(vexa_t *ctx, bool dem) : ctx_(ctx), dem_(dem)
    {
        const int opened = dem ? vexa_begin_import_dem(ctx) : vexa_begin_import_dsm(ctx);
        ok_ = opened == 1 || per_tile_layout(ctx);
    }
    ~ImportSlot()
    {
        if (dem_)
            vexa_end_import_dem(ctx_);
        else
            vexa_end_import_dsm(ctx_);
    }
    ImportSlot(const ImportSlot &) = delete;
    ImportSlot &operator=(const ImportSlot &) = delete;
    bool ok() const { return ok_; }

private:
    vexa_t *ctx_;
    bool dem_;
    bool ok_ = false;
};

}  // namespace

bool tile_overview(const dsm_tile_t &t, std::vector<uint8_t> &pixels, int &rows, int &cols)
{
    if (!t.data || t.nx <= 0 || t.ny <= 0) return false;
    static const BlockWeights weights;
    rows = (t.ny + kOverviewBlock - 1) / kOverviewBlock;
    cols = (t.nx + kOverviewBlock - 1) / kOverviewBlock;
    std::vector<double> sum(size_t(rows) * cols, 0.0), wsum(size_t(rows) * cols, 0.0);
    float lo = HUGE_VALF, hi = -HUGE_VALF;
    for (int j = 0; j < t.ny; ++j) {
        const float *row = t.data + size_t(j) * t.nx;
        const double *w = weights.w[j % kOverviewBlock];
        double *s = &sum[size_t(j / kOverviewBlock) * cols];
        double *ws = &wsum[size_t(j / kOverviewBlock) * cols];
        for (int i = 0; i < t.nx; ++i) {
            const float h = row[i];
            if (!has_height(h)) continue;
            lo = std::min(lo, h);
            hi = std::max(hi, h);
            const double wi = w[i % kOverviewBlock];
            s[i / kOverviewBlock] += wi * h;
            ws[i / kOverviewBlock] += wi;
        }
    }
    if (lo > hi) return false;
    // The tile's stored range; the heights' own when it holds none.
    const bool stored = std::isfinite(t.minh) && std::isfinite(t.maxh) && t.minh <= t.maxh;
    const double minh = stored ? t.minh : lo, maxh = stored ? t.maxh : hi;
    const double scale = maxh > minh ? 255.0 / (maxh - minh) : 0.0;
    pixels.assign(size_t(rows) * cols, 0);
    for (size_t k = 0; k < pixels.size(); ++k) {
        if (!(wsum[k] > 0)) continue;
        const double v = std::floor((sum[k] / wsum[k] - minh) * scale + 0.5);
        pixels[k] = uint8_t(std::clamp(v, 0.0, 255.0));
    }
    return true;
}

int overview_spacing(double dist, double cell)
{
    const double v = dist / cell / kOverviewBlock;
    if (!(v >= 1)) return 1;
    return int(std::min(v, 1e9));
}

void select_points(const uint8_t *edge, int rows, int cols, int e, int d, std::vector<uint8_t> &selected)
{
    selected.assign(size_t(rows) * cols, 0);
    for (int kr = 0; kr < rows / e; ++kr) {
        const int r = e / 2 + kr * e;
        for (int kc = 0; kc < cols / e; ++kc) {
            const size_t at = size_t(r) * cols + e / 2 + kc * e;
            if (edge[at] == 0) selected[at] = 1;
        }
    }
    for (int br = 0; br < rows / d; ++br) {
        for (int bc = 0; bc < cols / d; ++bc) {
            bool any = false;
            for (int r = br * d; r < br * d + d && !any; ++r) {
                const uint8_t *s = &selected[size_t(r) * cols + size_t(bc) * d];
                any = std::find(s, s + d, uint8_t{1}) != s + d;
            }
            if (!any) selected[size_t(br * d + d / 2) * cols + bc * d + d / 2] = 1;
        }
    }
}

}  // namespace varelto::dem

using namespace varelto;
using namespace varelto::dem;

extern "C" {

int vexa_extract_elevation_point(vexa_t *ctx, elevation_point_t *req)
{
    if (!ctx || !req) return 0;
    dsm_t *rec = req->data_source ? req->dem : req->dsm;
    if (!rec || rec->nx < 0 || rec->ny < 0) return 0;
    const int64_t ntiles = int64_t{rec->nx} * rec->ny;
    if (ntiles > INT32_MAX || (ntiles > 0 && !rec->tiles)) return 0;
    const size_t path_len = strnlen(req->path, sizeof req->path);
    if (path_len == 0 || path_len == sizeof req->path) return 0;
    Scope scope;
    if (!scope.load(req->scope)) return 0;

    const std::string destination = destination_of(req->path);
    if (destination.empty()) return 0;
    StagedFile out(destination.c_str());
    FILE *file = out.open();
    if (!file) return 0;

    const ImportSlot slot(ctx, rec->type == VEXA_DAT_DEM);
    if (!slot.ok()) return 0;
    vexa_begin_prog(ctx, int32_t(ntiles), "Generating elevation points...");
    bool written = true;
    for (int t = 0; t < ntiles && written; ++t) {
        dsm_tile_t &tile = rec->tiles[t];
        if (scope.active() && !scope.touches(tile.x0, tile.y0, tile.x0 + tile.nx * tile.cell,
                                             tile.y0 + tile.ny * tile.cell))
            continue;
        // A tile the caller holds stays loaded; one loaded here is freed.
        const bool held = tile.data != nullptr;
        if (!held) dsm_import_index(ctx, rec, t);
        if (tile.data) written = write_tile_points(t, tile, *req, scope, file);
        if (!held) {
            safe_free(tile.data);
            tile.data = nullptr;
        }
        vexa_step_prog(ctx, nullptr);
    }
    vexa_end_prog(ctx);
    return written && out.commit() ? 1 : 0;
}

}  // extern "C"
