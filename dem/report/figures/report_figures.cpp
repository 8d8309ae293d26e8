// The figures of the precision report (see report_figures.h).
#include "report/figures/report_figures.h"

#include <cmath>
#include <cstring>

#include "report/preview/report_preview.h"
#include "vexa/geometry.h"
#include "vexa/net.h"
#include "vexa/orientation.h"
#include "vexa/store.h"

namespace varelto::dem {
namespace {

constexpr double kPi = 3.141592653589793;

// The counts and array pointers are tested before the loops index them, and each loop stops at its
// first hit. The divisions by the photo count and by the number of tie points with coordinates
// rely on this having returned true.
bool preconditions(const vexa_t *ctx)
{
    if (ctx->thread != nullptr || ctx->npht <= 0 || !ctx->pht || ctx->nwpt <= 0 || !ctx->wpt) return false;
    bool oriented = false, coord = false;
    for (int i = 0; i < ctx->npht && !oriented; ++i) oriented = ctx->pht[i].scale != 0;
    for (int i = 0; i < ctx->nwpt && !coord; ++i) coord = ctx->wpt[i].coord != 0;
    return oriented && coord;
}

// Needs at least one photo, because the averages divide by the photo count; that integer division
// drops the fraction. The sums are 64-bit so that large feature counts over many photos do not
// overflow.
void matching(const vexa_t *ctx, ReportFigures &f)
{
    std::vector<int> nf, nvis;
    long long sf = 0, sv = 0;
    for (int i = 0; i < ctx->npht; ++i) {
        const pht_t &p = ctx->pht[i];
        nf.push_back(p.nf), nvis.push_back(p.nvis);
        f.feature_max = std::max(f.feature_max, p.nf);
        f.matched_max = std::max(f.matched_max, p.nvis);
        sf += p.nf, sv += p.nvis;
    }
    f.feature_min = running_minimum(nf);
    f.matched_min = running_minimum(nvis);
    f.feature_avg = int(sf / ctx->npht);
    f.matched_avg = int(sv / ctx->npht);
    for (int i = 0; i < ctx->nwpt; ++i) {
        const int n = ctx->wpt[i].nxpt;
        // Points seen in fewer than two photos are left out. Two observations go to slot 0, seven
        // to slot 5, and eight or eleven both to slot 6.
        if (n >= 2) ++f.overlap[size_t(std::min(n, 8) - 2)];
    }
}

void pos_precision(const vexa_t *ctx, ReportFigures &f)
{
    std::array<double, 8> sum{};
    for (int i = 0; i < ctx->npht; ++i) {
        const pht_t &p = ctx->pht[i];
        if (!is_valid_pos(&p.pos) || p.scale == 0) continue;
        // The alignment is applied to a copy, so the POS stored in the context stays as it was.
        exori_t pos = p.pos;
        transform_exori(1.0, &ctx->ext_align, &pos);
        const double dx = std::fabs(pos.xs - p.ori.xs), dy = std::fabs(pos.ys - p.ori.ys),
                     dz = std::fabs(pos.zs - p.ori.zs);
        const double dphi = std::fabs(pos.phi - p.ori.phi) * 180 / kPi;
        const double domega = std::fabs(pos.omega - p.ori.omega) * 180 / kPi;
        const double dkappa = kappa_difference_deg(pos.kapa, p.ori.kapa);
        const std::array<double, 8> v = {dx, dy, dz, std::sqrt(dx * dx + dy * dy + dz * dz), dphi, domega, dkappa,
                                         std::sqrt(dphi * dphi + domega * domega + dkappa * dkappa)};
        for (size_t k = 0; k < 8; ++k) {
            PosFigure &g = f.pos[k];
            // The first contributing photo seeds both extremes; starting from the default 0, the
            // minimum of these absolute values could never rise above 0. The photo counter
            // therefore goes up only after all eight figures are handled.
            if (f.pos_photos == 0) {
                g.max = g.min = v[k];
            } else {
                g.max = std::max(g.max, v[k]);
                g.min = std::min(g.min, v[k]);
            }
            sum[k] += v[k] * v[k];
        }
        ++f.pos_photos;
    }
    for (size_t k = 0; k < 8 && f.pos_photos > 0; ++k) f.pos[k].rms = std::sqrt(sum[k] / f.pos_photos);
}

// Every definition gets an entry, evaluated or not, and an unevaluated one keeps zero differences
// and enters no total. In a project of type 0 the check totals stay 0, since each evaluated point
// counts as control there.
void control_precision(vexa_t *ctx, ReportFigures &f)
{
    double sx = 0, sy = 0, sz = 0, cx = 0, cy = 0, cz = 0;
    int nx = 0, ny = 0, nz = 0, nc = 0;
    for (int i = 0; i < ctx->nctrl && ctx->ctrl; ++i) {
        const ctrl_t &c = ctx->ctrl[i];
        ControlFigure g;
        // The length is bounded by the field size, so a name that fills the whole array without a
        // terminator is still read correctly.
        g.name.assign(c.name, strnlen(c.name, sizeof c.name));
        g.type = c.type;
        const wpt_t *w = vexa_get_wpt(ctx, c.wid);
        g.evaluated = w && w->nxpt >= 2;
        if (g.evaluated && ctx->type != 0) {
            g.x = w->x - c.x, g.y = w->y - c.y, g.z = w->z - c.z;
            g.rms = std::sqrt(g.x * g.x + g.y * g.y + g.z * g.z);
            // Type 0 counts in X and Y, type 1 in Z alone and type 2 in all three; any other type
            // is a check point.
            if (c.type == 0 || c.type == 2) sx += g.x * g.x, sy += g.y * g.y, ++nx, ++ny;
            if (c.type == 1 || c.type == 2) sz += g.z * g.z, ++nz;
            if (c.type < 0 || c.type > 2) cx += g.x * g.x, cy += g.y * g.y, cz += g.z * g.z, ++nc;
        } else if (g.evaluated) {
            // Here x and y hold the RMS of the point's image residuals over its observations; the
            // earlier test for two observations keeps the divisor above zero.
            double su = 0, sv = 0;
            for (int k = 0; k < w->nxpt; ++k) su += w->xpt[k].u1 * w->xpt[k].u1, sv += w->xpt[k].v1 * w->xpt[k].v1;
            g.x = std::sqrt(su / w->nxpt), g.y = std::sqrt(sv / w->nxpt);
            g.rms = std::sqrt(g.x * g.x + g.y * g.y);
            sx += g.x * g.x, sy += g.y * g.y, ++nx, ++ny;
        }
        f.controls.push_back(g);
    }
    auto total = [](double x2, int n) { return n > 0 ? std::sqrt(x2 / n) : 0.0; };
    // An axis without contributions gives 0 instead of dividing by zero. The fourth value combines
    // the three axis RMS values, so 3, 4 and 0 give 5.
    auto fill = [&](std::array<double, 4> &t, double a, int na, double b, int nb, double c, int nc2) {
        t = {total(a, na), total(b, nb), total(c, nc2), 0};
        t[3] = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
    };
    fill(f.control_total, sx, nx, sy, ny, sz, nz);
    fill(f.check_total, cx, nc, cy, nc, cz, nc);
    f.control_counts = nx + ny + nz;
    f.check_count = nc;
}

}  // namespace

int running_minimum(const std::vector<int> &values)
{
    // The result depends on order: 4, 0, 6 gives 6, while 4, 6, 0 gives 0.
    int m = 0;
    for (int v : values)
        if (m == 0 || v < m) m = v;
    return m;
}

double kappa_difference_deg(double a, double b)
{
    // One full turn is added or removed at most. For 3.1 and -3.1 the raw 6.2 becomes about
    // -0.083, which is reported as about 4.77 degrees.
    double k = a - b;
    if (k < -kPi) k += 6.283185307179586;
    if (k > kPi) k -= 6.283185307179586;
    return std::fabs(k) * 180 / kPi;
}

std::string report_preview_path(vexa_t *ctx)
{
    char buf[1024] = {};
    vexa_get_report_path(ctx, buf);
    std::string path(buf);
    const size_t slash = path.rfind('/');
    if (path.empty() || slash == std::string::npos) return {};
    // The slash is kept, so "/a/b/report.pdf" gives "/a/b/preview.jpg".
    return path.substr(0, slash + 1) + "preview.jpg";
}

std::string report_footer_text() { return std::string("Brelvanto Varelto V") + VEXA_VERSION_STRING; }

bool compute_report_figures(vexa_t *ctx, bool draw_preview, ReportFigures &f)
{
    // Resetting first matters because the helpers add to counters and append to lists; a reused
    // record would otherwise mix two runs. After a failed check the caller holds default values.
    f = ReportFigures{};
    if (!ctx || !preconditions(ctx)) return false;
    f.project_type = ctx->type;
    f.photos = ctx->npht;
    for (int i = 0; i < ctx->npht; ++i) f.oriented += ctx->pht[i].scale != 0 ? 1 : 0;
    double zsum = 0;
    int zn = 0;
    for (int i = 0; i < ctx->nwpt; ++i)
        if (ctx->wpt[i].coord) zsum += ctx->wpt[i].z, ++zn;
    // The preconditions guarantee at least one point with coordinates, so the divisor is not zero.
    f.mean_tie_height = zsum / zn;
    // A photo without a camera is left out of the mean.
    double gsum = 0;
    int gn = 0;
    for (int i = 0; i < ctx->npht; ++i) {
        const pht_t &p = ctx->pht[i];
        const cam_t *cam = p.scale != 0 ? vexa_get_cam(ctx, p.icam) : nullptr;
        if (!cam) continue;
        // Height above the mean tie height over the mean focal length: 1000 m at 10000 pixels
        // gives 0.1 m per pixel. The mean tie height must be set before this loop.
        gsum += (p.ori.zs - f.mean_tie_height) / ((cam->nominal.fx + cam->nominal.fy) / 2);
        ++gn;
    }
    f.gsd = gn > 0 ? gsum / gn : 0;
    const char *slash = std::strrchr(ctx->path, '/');
    f.project = slash ? slash + 1 : ctx->path;
    f.usepos = ctx->poscfg.usepos != 0;
    // These pointers refer into the context's own camera array, so the record must not be used
    // after that array is freed or moved.
    for (int i = 0; i < ctx->ncam && ctx->cam; ++i) f.cameras.push_back(&ctx->cam[i]);
    f.control_definitions = ctx->nctrl;
    f.sbares = ctx->sbares;
    const std::string preview = draw_preview ? report_preview_path(ctx) : std::string();
    if (!preview.empty()) draw_report_preview(ctx, preview.c_str(), &f.area);
    else f.area = report_block_area(ctx);
    matching(ctx, f);
    if (f.usepos) pos_precision(ctx, f);
    control_precision(ctx, f);
    return true;
}

}  // namespace varelto::dem
