// POS files: camera positions and attitudes per photo, and their conversion
// into approximate exterior orientations in project coordinates.

#include <algorithm>
#include <cctype>
#include <iterator>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "orientation/priors/nadir_priors.h"
#include "text_lines.h"
#include "vexa/coordinates.h"
#include "vexa/orientation.h"

namespace varelto::orientation {
namespace {

std::string upper(std::string s)
{
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool all_digits(const std::string &s)
{
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

// The photo a POS line names: a number is a position in the photo array
// (1 = the first); any other name must be the photo's file name without its
// extension (case-insensitive): its first occurrence in the path begins the
// path or follows a separator and ends the path or is followed by '.'.
pht_t *photo_by_pos_name(vexa_t *ctx, const std::string &name)
{
    if (all_digits(name)) {
        if (name.size() > 9) return nullptr;
        const int k = std::stoi(name);
        return k >= 1 && k <= ctx->npht ? &ctx->pht[k - 1] : nullptr;
    }
    const std::string key = upper(name);
    for (int i = 0; i < ctx->npht; ++i) {
        const std::string path = upper(ctx->pht[i].path);
        const size_t at = path.find(key);
        if (at == std::string::npos) continue;
        if (at > 0 && path[at - 1] != '\\' && path[at - 1] != '/') continue;
        const size_t end = at + key.size();
        if (end < path.size() && path[end] != '.') continue;
        return &ctx->pht[i];
    }
    return nullptr;
}

}  // namespace varelto::orientation

extern "C" {

VEXA_API int vexa_load_pos(vexa_t *ctx, const char *path, int cls, int mode, double camdir, double caminc)
{
    using namespace varelto::orientation;
    if (!ctx) return 0;
    TextLines lines(path);
    if (!lines.ok()) return 0;

    // The whole file is read aside first: an unreadable file changes nothing.
    struct Row {
        pht_t *photo;
        double v[6];
    };
    std::vector<Row> rows;
    std::string line;
    int not_finite = 0;
    while (lines.next(line)) {
        if (lines.too_long()) {
            std::fprintf(stderr, "vexa_load_pos: %s line %d is longer than %zu bytes; the file is not read\n", path,
                         lines.number(), kMaxLineBytes);
            return 0;
        }
        const std::vector<std::string> tok = split_tokens(line);
        if (tok.size() < 4) continue;
        Row r{nullptr, {0, 0, 0, 0, 0, 0}};
        const size_t nnum = tok.size() >= 7 ? 6 : 3;
        bool scans = true;
        for (size_t k = 0; k < nnum && scans; ++k) scans = token_number(tok[k + 1], r.v[k]);
        if (!scans) continue;
        r.photo = photo_by_pos_name(ctx, tok[0]);
        if (!r.photo) continue;
        if (!std::all_of(std::begin(r.v), std::end(r.v), [](double v) { return std::isfinite(v); })) {
            ++not_finite;
            continue;
        }
        rows.push_back(r);
    }
    if (not_finite > 0)
        std::fprintf(stderr, "vexa_load_pos: %s: %d lines with values that are not finite were left out\n", path,
                     not_finite);
    // A file that names no photo (empty, foreign, binary) is no position
    // file: the project keeps its settings.
    if (rows.empty()) {
        std::fprintf(stderr, "vexa_load_pos: %s line %d: no line names a photo with its position; nothing changed\n",
                     path, std::max(lines.number(), 1));
        return 0;
    }
    const bool swap = mode == 1 || mode == 3;
    for (const Row &r : rows) {
        exori_t &raw = r.photo->raw;
        raw.xs = swap ? r.v[1] : r.v[0];
        raw.ys = swap ? r.v[0] : r.v[1];
        raw.zs = r.v[2];
        raw.phi = r.v[3];
        raw.omega = r.v[4];
        raw.kapa = r.v[5];
    }
    ctx->poscfg.usepos = 1;
    ctx->poscfg.possys = mode / 2;
    ctx->poscfg.camdir = camdir;
    ctx->poscfg.caminc = caminc;
    if (cls == 0) {
        ctx->sbacfg.gpsh = 2.0;
        ctx->sbacfg.gpsv = 10.0;
        ctx->sbacfg.imu = 10.0;
    } else if (cls == 1) {
        ctx->sbacfg.gpsh = 0.01;
        ctx->sbacfg.gpsv = 0.02;
        ctx->sbacfg.imu = 10.0;
    }
    return 1;
}

VEXA_API int vexa_cal_pos(vexa_t *ctx)
{
    if (!ctx) return 0;
    const bool geographic = ctx->poscfg.possys == 0;
    // Positions first into a copy: a transform that cannot be built leaves
    // every photo's POS as it was.
    std::vector<exori_t> pos(static_cast<size_t>(ctx->npht));
    for (int i = 0; i < ctx->npht; ++i) pos[i] = ctx->pht[i].pos;
    if (geographic) {
        if (!vexa_proj_init(ctx)) {
            vexa_proj_free();
            std::fprintf(stderr, "vexa_cal_pos: the photo positions were not converted\n");
            return 0;
        }
        for (int i = 0; i < ctx->npht; ++i) {
            const exori_t &raw = ctx->pht[i].raw;
            const double geo[3] = {raw.xs, raw.ys, raw.zs};
            double prj[3];
            vexa_proj_trans(geo, prj);
            pos[i].xs = prj[0];
            pos[i].ys = prj[1];
            pos[i].zs = prj[2];
        }
        vexa_proj_free();
    } else {
        for (int i = 0; i < ctx->npht; ++i) {
            pos[i].xs = ctx->pht[i].raw.xs;
            pos[i].ys = ctx->pht[i].raw.ys;
            pos[i].zs = ctx->pht[i].raw.zs;
        }
    }
    for (int i = 0; i < ctx->npht; ++i) {
        const exori_t &raw = ctx->pht[i].raw;
        if (raw.phi == 0 && raw.omega == 0 && raw.kapa == 0) {
            // No attitudes in the file: kappa along the flight, no attitude prior.
            const int j = i + 1 < ctx->npht ? i + 1 : i - 1;
            if (j >= 0) {
                const double dy = i + 1 < ctx->npht ? pos[j].ys - pos[i].ys : pos[i].ys - pos[j].ys;
                const double dx = i + 1 < ctx->npht ? pos[j].xs - pos[i].xs : pos[i].xs - pos[j].xs;
                pos[i].kapa = std::atan2(dy, dx) - ctx->poscfg.camdir * M_PI / 180.0;
            }
            ctx->sbacfg.imu = 0;
        } else {
            varelto::orientation::pos_to_exori_angles(&raw, &ctx->poscfg, &pos[i]);
        }
    }
    // A photo whose position or attitude did not come out finite (a position
    // outside the transformation's domain, a neighbour without one) keeps its
    // previous POS exterior.
    int kept = 0;
    for (int i = 0; i < ctx->npht; ++i) {
        const exori_t &e = pos[i];
        const double v[6] = {e.xs, e.ys, e.zs, e.phi, e.omega, e.kapa};
        if (std::all_of(std::begin(v), std::end(v), [](double x) { return std::isfinite(x); }))
            ctx->pht[i].pos = pos[i];
        else
            ++kept;
    }
    if (kept > 0)
        std::fprintf(stderr, "vexa_cal_pos: %d photos keep their previous position: their values are not finite\n",
                     kept);
    return 1;
}

}  // extern "C"
