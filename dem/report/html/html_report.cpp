// The precision report as one HTML page at the project's report path, with
// the flight preview beside it. Every name is HTML-escaped; the page is
// written under a temporary name and moved into place once every write and
// the close succeeded.
#include <cstdio>
#include <cstring>
#include <string>

#include "dem.h"
#include "report/figures/report_figures.h"
#include "staged_file.h"
#include "vexa/net.h"
#include "vexa/store.h"

namespace varelto::dem {
namespace {

// Works in one pass, so the ampersand of an entity just written is not escaped again. The five
// characters are ASCII, and the bytes of a multi-byte UTF-8 letter are all above that range, so
// such letters pass through unchanged. Both quote characters are covered, which makes the result
// usable inside an attribute as well as in text.
std::string html_escaped(const std::string &s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// Opens both the table and its body; whoever prints it has to close the two. It is passed as a %s
// argument and not as a format, so a percent sign added to the style would be printed as it
// stands.
const char *const kTable =
    "<table style=\"border-color: #cccccc; background-color: #eeeeee; width: 600px; margin-left: 100px; "
    "margin-right: auto;\" border=\"1\" cellspacing=\"0\" cellpadding=\"0\"><tbody>";

// Writes the contents of one table cell; the caller opens and closes the cell. Focal lengths and
// centre are printed in pixels as stored, while the PDF scales them to millimetres. The
// coefficients use exponent form because a value such as 1.5e-5 would show as 0.000 with three
// decimals.
void parameters(FILE *f, const cam_param_t &c)
{
    std::fprintf(f, "fx:%.3fpx<br>fy:%.3fpx<br>cx:%.3fpx<br>cy:%.3fpx<br>", c.fx, c.fy, c.cx, c.cy);
    std::fprintf(f, "k1:%.6e<br>k2:%.6e<br>k3:%.6e<br>k4:%.6e<br>p1:%.6e<br>p2:%.6e<br>", c.k1, c.k2, c.k3, c.k4, c.p1,
                 c.p2);
}

// Prints the sections straight through and checks no write here; whether the page reached the disk
// is decided by commit() in vexa_generate_report.
void write_page(FILE *f, const ReportFigures &r)
{
    // A format with one %s for the label. It leaves the second cell open, so the print after it
    // must supply the value and close the cell and the row.
    const char *row = "<tr><td style=\"text-align: left;\">%s</td><td style=\"text-align: left;\">";
    std::fprintf(f, "<html><head><title>Precicion Report</title><meta http-equiv=\"Content-Type\" "
                    "content=\"text/html; charset=utf-8\"></head><body "
                    "style=\"max-width:800px;margin-left:auto;margin-right:auto;\">");
    std::fprintf(f, "<table style=\"width: 800px; margin-left: auto; margin-right: auto;\" border=\"0\" "
                    "cellspacing=\"0\" cellpadding=\"0\"><tbody><tr><td><h1><span style=\"color: "
                    "#ffcc99;text-align:center;\">Precision Report</span></h1></td><td style=\"text-align: "
                    "right;\">Brelvanto<br>Varelto<br>V%s</td></tr></tbody></table>",
                 html_escaped(VEXA_VERSION_STRING).c_str());
    std::fprintf(f, "<hr /><h2>1. Summary</h2>");
    std::fprintf(f, "<table style=\"margin-left: 100px; margin-right: auto; border-color: #cccccc; background-color: "
                    "#eeeeee;\" border=\"1\" width=\"600px\" cellspacing=\"0\" cellpadding=\"0\"><tbody>");
    std::fprintf(f, row, "Project");
    std::fprintf(f, "%s</td></tr>", html_escaped(r.project).c_str());
    std::fprintf(f, row, "Camera");
    // strnlen stops at the end of the array, so a name that fills the field without a terminating
    // zero is not read past it.
    for (const cam_t *c : r.cameras)
        std::fprintf(f, "<p>%s</p>", html_escaped(std::string(c->name, strnlen(c->name, sizeof c->name))).c_str());
    std::fprintf(f, "</td></tr>");
    std::fprintf(f, row, "Photo");
    std::fprintf(f, "%d</td></tr>", r.photos);
    std::fprintf(f, row, "GSD");
    // The figure is in metres: 0.1 prints as 10.0cm.
    std::fprintf(f, "%.1fcm</td></tr>", r.gsd * 100);
    std::fprintf(f, row, "Area");
    // Square metres up to and including 100000, square kilometres above: 5000 prints as 5000 sqr.
    // m, 250000 as 0.25 sqr. km.
    if (r.area > 100000) std::fprintf(f, "%.2f sqr. km</td></tr>", r.area * 1e-6);
    else std::fprintf(f, "%.0f sqr. m</td></tr>", r.area);
    std::fprintf(f, row, "POS data");
    std::fprintf(f, "%s</td></tr>", r.usepos ? "Yes" : "No");
    std::fprintf(f, row, "Ground Control point");
    std::fprintf(f, "%d</td></tr></tbody></table>", r.control_definitions);

    // The picture is named relative to the page, so the two must stay in the same folder. The
    // fixed size shows it as a 600 pixel square whatever its own proportions.
    std::fprintf(f, "<h2>2. Preview</h2><img src=\"preview.jpg\" style=\"width:600px;height:600px;margin-left:100px;\"/>"
                    "<p style=\"text-align: center;\">Flight routine preview</p>");

    std::fprintf(f, "<h2>3. Mathcing details</h2><p style=\"text-align: center;\">2D feature point</p>%s", kTable);
    std::fprintf(f, "<tr><td></td><td>Featur point number</td><td>Matched point number</td></tr>");
    std::fprintf(f, "<tr><td>Min</td><td>%d</td><td>%d</td></tr>", r.feature_min, r.matched_min);
    std::fprintf(f, "<tr><td>Max</td><td>%d</td><td>%d</td></tr>", r.feature_max, r.matched_max);
    std::fprintf(f, "<tr><td>Average</td><td>%d</td><td>%d</td></tr></tbody></table><br>", r.feature_avg,
                 r.matched_avg);
    std::fprintf(f, "<p style=\"text-align: center;\">3D point overlap</p>%s<tr><td></td><td>3d matched point</td></tr>",
                 kTable);
    // overlap[0] counts points seen in two photos, so degree d is at d - 2. Index 6 gathers eight
    // and more and gets its own label below.
    for (int d = 2; d <= 7; ++d) std::fprintf(f, "<tr><td>%d degree</td><td>%d</td></tr>", d, r.overlap[size_t(d - 2)]);
    std::fprintf(f, "<tr><td>8 degree more</td><td>%d</td></tr></tbody></table>", r.overlap[6]);

    std::fprintf(f, "<h2>4. Camera calibration</h2>%s<tr><td>Camera</td><td><p>Initial parameters</p></td><td><p>"
                    "Calibrated parameters</p></td></tr>",
                 kTable);
    for (const cam_t *c : r.cameras) {
        std::fprintf(f, "<tr><td>%s</td><td>", html_escaped(std::string(c->name, strnlen(c->name, sizeof c->name))).c_str());
        // Both columns go through the same helper, so the initial and calibrated values stand line
        // beside line.
        parameters(f, c->nominal);
        std::fprintf(f, "</td><td>");
        parameters(f, c->calib);
        std::fprintf(f, "</td>");
    }
    std::fprintf(f, "</tbody></table>");

    std::fprintf(f, "<h2>5. Bundle adjustment</h2><p style=\"text-align: center;\">SBA result</p>%s", kTable);
    // The photo count here is the oriented photos, where the summary shows all of them. The GCP
    // count comes from the adjustment result and can differ from the number of definitions in the
    // summary.
    std::fprintf(f, "<tr><td>2D point</td><td>%d</td></tr><tr><td>3D poin</td><td>%d</td></tr><tr><td>RMS</td><td>"
                    "%.2fpx</td></tr><tr><td>Photo</td><td>%d</td></tr><tr><td>POS</td><td>%s</td></tr><tr><td>GCP"
                    "</td><td>%d</td></tr></tbody></table><br>",
                 r.sbares.nx, r.sbares.nw, r.sbares.rms, r.oriented, r.usepos ? "Yes" : "No", r.sbares.nctrl);
    // Without POS use the whole table is left out.
    if (r.usepos) {
        std::fprintf(f, "<p style=\"text-align: center;\">POS precision</p>%s<tr><td>Item</td><td>Max error</td><td>"
                        "Min error</td><td>RMS</td></tr>",
                     kTable);
        static const char *const names[8] = {"Phi", "Omega", "Kappa", "Rot(deg)", "X", "Y", "Z", "3D(m)"};
        // The figures are stored with positions at 0 to 3 and angles at 4 to 7, but the page lists
        // angles first. Row 0, Phi, reads pos[4] and row 4, X, reads pos[0]; names and order must
        // be changed together.
        static const int order[8] = {4, 5, 6, 7, 0, 1, 2, 3};
        for (int k = 0; k < 8; ++k) {
            const PosFigure &g = r.pos[size_t(order[k])];
            // With no photo compared, zeros would read as a perfect match, so dashes are printed.
            if (r.pos_photos > 0)
                std::fprintf(f, "<tr><td>%s</td><td>%.3f</td><td>%.3f</td><td>%.3f</td></tr>", names[k], g.max, g.min,
                             g.rms);
            else
                std::fprintf(f, "<tr><td>%s</td><td>-</td><td>-</td><td>-</td></tr>", names[k]);
        }
        std::fprintf(f, "</tbody></table>");
    }
    std::fprintf(f, "<br>");
    if (!r.controls.empty()) {
        std::fprintf(f, "<p style=\"text-align: center;\">GCP precision</p>%s<tr><td>GCP</td><td>dx</td><td>dy</td><td>"
                        "dz</td><td>RMS</td></tr>",
                     kTable);
        for (const ControlFigure &c : r.controls) {
            std::fprintf(f, "<tr><td>%s</td>", html_escaped(c.name).c_str());
            // Four dashed cells keep the row as wide as the header.
            if (!c.evaluated) {
                std::fprintf(f, "<td>---</td><td>---</td><td>---</td><td>---</td>");
            } else if (r.project_type == 0) {
                // In a project of type 0 the differences are image residuals, which have x and y
                // but no height.
                std::fprintf(f, "<td>%.3f</td><td>%.3f</td><td>---</td><td>%.3f</td>", c.x, c.y, c.rms);
            } else {
                std::fprintf(f, "<td>%.3f</td><td>%.3f</td><td>%.3f</td><td>%.3f</td>", c.x, c.y, c.z, c.rms);
            }
            std::fprintf(f, "</tr>");
        }
        // The totals row is printed even when no control was evaluated. Check points have totals
        // of their own, which the PDF prints and this page does not.
        const auto &t = r.control_total;
        std::fprintf(f, "<tr><td>Total RMS</td><td>%.3f</td><td>%.3f</td><td>%.3f</td><td>%.3f</td></tr></tbody></table>",
                     t[0], t[1], t[2], t[3]);
    }
    std::fprintf(f, "<hr /><p style=\"text-align: center;\">%s</p></body></html>", html_escaped(report_footer_text()).c_str());
}

}  // namespace
}  // namespace varelto::dem

// Returns 1 once the finished page is in place and 0 for a null context, an unmet precondition, an
// empty report path or a failed write. The figures are computed before the output is opened, so a
// refusal leaves an existing page alone.
int vexa_generate_report(vexa_t *ctx)
{
    using namespace varelto::dem;
    ReportFigures figures;
    if (!ctx || !compute_report_figures(ctx, true, figures)) return 0;
    // Zeroed first, so that a path left unfilled reads as empty and is caught below.
    char path[1024] = {};
    vexa_get_report_path(ctx, path);
    if (!path[0]) return 0;
    varelto::StagedFile out(path);
    FILE *f = out.open();
    if (!f) return 0;
    write_page(f, figures);
    // A failure here counts as a failed report even though all the text was already printed.
    return out.commit() ? 1 : 0;
}
