/*
 * Turns map positions into heights and project coordinates, and picked points into the text and
 * placement of the prompt. A lookup finds the tile first, then the cell inside it, and takes the
 * value from the grid in memory or from the product database. RasterToWorld then carries map x, y
 * and that height into project coordinates through the nine frame parameters. The functions keep
 * no state between calls; SampleElevation alone brings in the program's global context.
 */
#include "view/measure/distance_pick.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <wx/intl.h>

#include "shell/vex_app.h"

namespace {

constexpr float kNoData = -32768.0f;
constexpr double kTileCells = 4096.0;

}  // namespace

bool SampleElevationIn(vexa_t *ctx, const dsm_t *record, double X, double Y, double &height)
{
    if (!record || !record->tiles || record->nx < 1 || record->ny < 1 || !(record->cell > 0)) return false;
    // Tiles start 4096 cells apart, however many cells they hold. With x0 100 and cell 1, X =
    // 4199.5 gives floor(4099.5 / 4096) = 1, the second tile.
    const double span = record->cell * kTileCells;
    const double fc = std::floor((X - record->x0) / span), fr = std::floor((Y - record->y0) / span);
    // Tested as doubles before the cast to int: the negated form also turns away NaN and values
    // too large for an int.
    if (!(fc >= 0 && fc < record->nx && fr >= 0 && fr < record->ny)) return false;
    const int k = static_cast<int>(fr) * record->nx + static_cast<int>(fc);
    const dsm_tile_t &tile = record->tiles[k];
    if (!(tile.cell > 0) || tile.nx < 1 || tile.ny < 1) return false;
    const double cc = std::floor((X - tile.x0) / tile.cell), cr = std::floor((Y - tile.y0) / tile.cell);
    if (!(cc >= 0 && cc < tile.nx && cr >= 0 && cr < tile.ny)) return false;
    const size_t i = static_cast<size_t>(cr) * tile.nx + static_cast<size_t>(cc);
    float value = kNoData;
    if (tile.data) {
        value = tile.data[i];
    } else {
        const long long cells = static_cast<long long>(tile.nx) * tile.ny;
        if (cells > kMaxLookupCells || !ctx) return false;
        // Prefilled with no data, so a cell the import does not write counts as no data.
        std::vector<float> grid(static_cast<size_t>(cells), kNoData);
        auto *rec = const_cast<dsm_t *>(record);
        const bool dsm = record->type == 9;
        const int slot = dsm ? VEXA_DAT_DSM : VEXA_DAT_DEM;
        // A connection that is already open belongs to someone else and must stay open; begin and
        // end are paired only around one opened here.
        if (ctx->edition == 2 || ctx->dat_db[slot]) {
            dsm_import_index_data(ctx, rec, k, grid.data());
        } else {
            if (!(dsm ? vexa_begin_import_dsm(ctx) : vexa_begin_import_dem(ctx))) return false;
            dsm_import_index_data(ctx, rec, k, grid.data());
            if (dsm)
                vexa_end_import_dsm(ctx);
            else
                vexa_end_import_dem(ctx);
        }
        value = grid[i];
    }
    if (!std::isfinite(value) || value == kNoData) return false;
    height = value;
    return true;
}

bool SampleElevation(const dsm_t *record, double X, double Y, double &height)
{
    return SampleElevationIn(g_context, record, X, Y, height);
}

bool HasPlainFrame(const dsm_t *record)
{
    if (!record) return false;
    const double frame[9] = {record->proj1, record->proj2, record->proj3, record->proj4, record->proj5,
                             record->proj6, record->proj7, record->proj8, record->proj9};
    const double plain[9] = {0, 0, 1, 0, 1, 0, 0, 0, 0};
    for (int i = 0; i < 9; ++i)
        if (!(std::abs(frame[i] - plain[i]) <= 1e-9)) return false;
    return true;
}

void RasterToWorld(const dsm_t *record, double X, double Y, double h, double world[3])
{
    const double frame[9] = {record->proj1, record->proj2, record->proj3, record->proj4, record->proj5,
                             record->proj6, record->proj7, record->proj8, record->proj9};
    double m[12];
    proj_param_to_matrix(frame, m);
    // m holds three columns, for X, Y and h, followed by the offset in m[9] to m[11].
    world[0] = m[0] * X + m[3] * Y + m[6] * h + m[9];
    world[1] = m[1] * X + m[4] * Y + m[7] * h + m[10];
    world[2] = m[2] * X + m[5] * Y + m[8] * h + m[11];
}

wxString DistanceReadout(const DistancePick &a, const DistancePick &b)
{
    const double dx = b.world[0] - a.world[0], dy = b.world[1] - a.world[1], dz = b.world[2] - a.world[2];
    const bool known = a.heightKnown && b.heightKnown;
    const double horizontal = std::hypot(dx, dy);
    const wxString na = _("N/A");
    wxString yaw = na;
    if (horizontal > 0) {
        // atan2 gives -180 to 180 degrees; dx = 10 and dy = -0.01 yield -0.06, shown as 359.94.
        double degrees = std::atan2(dy, dx) * 180.0 / M_PI;
        if (degrees < 0) degrees += 360.0;
        yaw = wxString::Format("%.2f deg", degrees);
    }
    wxString text = _("A to B");
    text += "\n" + wxString(_("3D distance: ")) +
            (known ? wxString::Format("%.3f", std::sqrt(dx * dx + dy * dy + dz * dz)) : na);
    text += "\n" + wxString(_("Horizontal distance: ")) + wxString::Format("%.3f", horizontal);
    text += "\n" + wxString(_("Height difference (B - A): ")) + (known ? wxString::Format("%+.3f", dz) : na);
    text += "\n" + wxString(_("Yaw (+X toward +Y): ")) + yaw;
    text += "\n" + wxString(_("Click to measure again. Esc to exit."));
    return text;
}

bool AcceptsProfileVertex(const std::vector<DistancePick> &vertices, const DistancePick &pick)
{
    if (vertices.size() >= kMaxProfileVertices) return false;
    if (vertices.empty()) return true;
    const DistancePick &last = vertices.back();
    // Height is ignored, since a point right above the last one adds no length in plan. Earlier
    // vertices are not compared, so a line may return to its start.
    return !(std::hypot(pick.world[0] - last.world[0], pick.world[1] - last.world[1]) <= 1e-9);
}

wxString PickLabel(int mode, size_t i)
{
    if (i == 0) return "A";
    return mode == 16 ? wxString::Format("%zu", i + 1) : wxString("B");
}

void PromptBoxCorner(double vw, double vh, double qw, double qh, double mx, double my,
                     const std::vector<std::pair<double, double>> &points, double *x, double *y)
{
    // y runs up: vh 600, my 16 and qh 100 put the lower edge at 484.
    double px = mx, py = vh - my - qh;
    if (points.size() == 2) {
        // Points (300, 300) and (500, 400) with a 200 x 100 box and margin 16 give the corner
        // (300, 234).
        px = (points[0].first + points[1].first) / 2 - qw / 2;
        py = (points[0].second + points[1].second) / 2 - my - qh;
    }
    *x = std::max(0.0, std::min(px, vw - qw));
    *y = std::max(0.0, std::min(py, vh - qh));
}

wxString LinePickPrompt()
{
    return _("Click to add vertices. Right-click or Enter finishes.\nBackspace undoes. Esc cancels.");
}
