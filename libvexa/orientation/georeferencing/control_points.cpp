// Control points: the .ctrl file (ground coordinates with their image
// measurements) and plain point lists (name x y z per line).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "text_lines.h"
#include "vexa/coordinates.h"
#include "vexa/orientation.h"
#include "vexa/store.h"

namespace varelto::orientation {
namespace {

constexpr size_t kMaxName = sizeof(ctrl_t::name) - 1;

struct Measurement {
    int photo;
    double u, v;
};

struct ControlBlock {
    std::string name;
    int type = 0;
    double x = 0, y = 0, z = 0;
    std::vector<Measurement> obs;
};

bool refuse(const char *path, int line, const char *why)
{
    std::fprintf(stderr, "vexa_load_ctrl: %s line %d: %s; the file is not read\n", path, line, why);
    return false;
}

bool too_long(TextLines &lines, const char *path)
{
    return lines.too_long() && !refuse(path, lines.number(), "line longer than 1023 bytes");
}

bool blank(const std::string &line)
{
    return line.find_first_not_of(" \t\r") == std::string::npos;
}

bool finite(double a, double b, double c = 0) { return std::isfinite(a) && std::isfinite(b) && std::isfinite(c); }

// Reads every block of a .ctrl file: empty lines between blocks are skipped,
// and anything that is not a whole block refuses the file with its line: a
// header without its six fields, an unknown type, coordinates that are not
// finite, a measurement of a photo the project does not hold or at a position
// that is not finite, a block cut short by the end of the file, binary data,
// or no block at all.
bool read_ctrl_file(vexa_t *ctx, const char *path, std::vector<ControlBlock> &out)
{
    TextLines lines(path);
    std::string line;
    while (lines.next(line)) {
        if (too_long(lines, path)) return false;
        if (line.find('\0') != std::string::npos) return refuse(path, lines.number(), "binary data");
        if (blank(line)) continue;
        char name[kMaxLineBytes + 1];
        ControlBlock b;
        int n = 0;
        if (std::sscanf(line.c_str(), "%1023s %d %lf %lf %lf %d", name, &b.type, &b.x, &b.y, &b.z, &n) != 6)
            return refuse(path, lines.number(), "not a control point (name, type, x, y, z, measurements)");
        if (std::strlen(name) > kMaxName) return refuse(path, lines.number(), "control point name longer than 63 characters");
        if (b.type < 0 || b.type > 3) return refuse(path, lines.number(), "unknown control type");
        if (!finite(b.x, b.y, b.z)) return refuse(path, lines.number(), "coordinates that are not finite");
        if (n < 0) return refuse(path, lines.number(), "negative number of measurements");
        b.name = name;
        for (int k = 0; k < n; ++k) {
            if (!lines.next(line)) return refuse(path, lines.number(), "the file ends inside the point's measurements");
            if (too_long(lines, path)) return false;
            Measurement m{};
            if (std::sscanf(line.c_str(), "%d %lf %lf", &m.photo, &m.u, &m.v) != 3)
                return refuse(path, lines.number(), "measurement line does not read as photo id, u, v");
            if (!vexa_get_pht(ctx, m.photo)) return refuse(path, lines.number(), "measurement of an unknown photo id");
            if (!finite(m.u, m.v)) return refuse(path, lines.number(), "image position that is not finite");
            b.obs.push_back(m);
        }
        out.push_back(std::move(b));
    }
    if (out.empty()) return refuse(path, std::max(lines.number(), 1), "no control point");
    return true;
}

struct ListPoint {
    std::string name;
    double x, y, z;
};

// Lines that are no point (too few tokens, no numbers) are skipped; a point
// whose coordinates are not finite, binary data or a file without any point
// refuses the file.
bool read_point_list(const char *path, std::vector<ListPoint> &out)
{
    TextLines lines(path);
    std::string line;
    while (lines.next(line)) {
        if (too_long(lines, path)) return false;
        if (line.find('\0') != std::string::npos) return refuse(path, lines.number(), "binary data");
        const std::vector<std::string> tok = split_tokens(line);
        if (tok.size() < 4) continue;
        ListPoint p{tok[0], 0, 0, 0};
        if (!token_number(tok[1], p.x) || !token_number(tok[2], p.y) || !token_number(tok[3], p.z)) continue;
        if (p.name.size() > kMaxName) return refuse(path, lines.number(), "point name longer than 63 characters");
        if (!finite(p.x, p.y, p.z)) return refuse(path, lines.number(), "coordinates that are not finite");
        out.push_back(std::move(p));
    }
    if (out.empty()) return refuse(path, std::max(lines.number(), 1), "no point (name x y z)");
    return true;
}

// New points are added to the stored ones: a context that holds no tie
// points first loads those of the track file, so that the new ids follow the
// stored ones. False, with a line, when the track file exists but cannot be
// read.
bool tie_points_loaded(vexa_t *ctx, const char *path)
{
    if (ctx->nwpt > 0) return true;
    char track[VEXA_DAT_PATH_MAX];
    vexa_get_dat_path(ctx, VEXA_DAT_TRACK, track);
    std::error_code ec;
    if (!track[0] || !std::filesystem::exists(track, ec)) return true;
    if (vexa_import_wpt(ctx)) return true;
    std::fprintf(stderr, "vexa_load_ctrl: %s: the stored tie points cannot be read; the file is not read\n", path);
    return false;
}

// Writes the new points into the track file (added to the stored ones) and
// the control definitions into the project.
int store_new_points(vexa_t *ctx, const std::vector<int> &ids)
{
    const int saved = vexa_save_insert_wpts(ctx, static_cast<int>(ids.size()), ids.data());
    return saved && vexa_export_ctrl(ctx) ? 1 : 0;
}

bool is_ctrl_path(const char *path)
{
    const size_t n = std::strlen(path);
    return n >= 5 && std::strcmp(path + n - 5, ".ctrl") == 0;
}

int load_ctrl_file(vexa_t *ctx, const char *path)
{
    std::vector<ControlBlock> blocks;
    if (!read_ctrl_file(ctx, path, blocks) || !tie_points_loaded(ctx, path)) return 0;
    std::vector<int> ids;
    for (const ControlBlock &b : blocks) {
        wpt_t w{};
        w.type = 3;
        const int id = vexa_insert_wpt(ctx, &w);
        wpt_t *pw = id > 0 ? vexa_get_wpt(ctx, id) : nullptr;
        if (!pw) return 0;
        ids.push_back(id);
        for (const Measurement &m : b.obs) {
            xpt_t x{};
            x.iphoto = m.photo;
            x.u = m.u;
            x.v = m.v;
            vexa_add_xpt2wpt(pw, &x);
        }
        vexa_coord(ctx, pw, 1);
        if (vexa_insert_ctrl(ctx, id, b.name.c_str(), b.type, b.x, b.y, b.z) < 0) return 0;
    }
    return store_new_points(ctx, ids);
}

int load_point_list(vexa_t *ctx, const char *path)
{
    std::vector<ListPoint> points;
    if (!read_point_list(path, points) || !tie_points_loaded(ctx, path)) return 0;
    std::vector<int> ids;
    for (const ListPoint &p : points) {
        wpt_t w{};
        w.type = 3;
        const int id = vexa_insert_wpt(ctx, &w);
        if (id <= 0) return 0;
        ids.push_back(id);
        if (vexa_insert_ctrl(ctx, id, p.name.c_str(), 2, p.x, p.y, p.z) < 0) return 0;
    }
    return store_new_points(ctx, ids);
}

}  // namespace
}  // namespace varelto::orientation

extern "C" {

VEXA_API int vexa_load_ctrl(vexa_t *ctx, const char *path)
{
    using namespace varelto::orientation;
    if (!ctx || !path) return 0;
    {
        TextLines probe(path);
        if (!probe.ok()) return 0;
    }
    return is_ctrl_path(path) ? load_ctrl_file(ctx, path) : load_point_list(ctx, path);
}

VEXA_API int vexa_save_ctrl(vexa_t *ctx, const char *path)
{
    if (!ctx || !path) return 0;
    FILE *f = fopen_utf8(path, "wb");
    if (!f) return 0;
    bool ok = true;
    for (int i = 0; i < ctx->nctrl && ok; ++i) {
        const ctrl_t &c = ctx->ctrl[i];
        const wpt_t *w = vexa_get_wpt(ctx, c.wid);
        if (!w) continue;
        ok = std::fprintf(f, "%s\t%d\t%.6f\t%.6f\t%.6f\t%d\n", c.name, c.type, c.x, c.y, c.z, w->nxpt) > 0;
        for (int k = 0; k < w->nxpt && ok; ++k)
            ok = std::fprintf(f, "\t%d\t%.3f\t%.3f\n", w->xpt[k].iphoto, w->xpt[k].u, w->xpt[k].v) > 0;
    }
    ok = std::fclose(f) == 0 && ok;
    return ok ? 1 : 0;
}

}  // extern "C"
