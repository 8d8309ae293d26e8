// The figures of the precision report, computed once from the engine context
// into one record that both renderings (PDF and HTML) read.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "dem.h"

namespace varelto::dem {

// Maximum, minimum and RMS of one POS difference over the photos that have
// both a valid POS and an adjusted orientation.
struct PosFigure {
    double max = 0, min = 0, rms = 0;
};

// One control-point definition as evaluated against its tie point.
struct ControlFigure {
    std::string name;
    int type = 0;
    bool evaluated = false;  // the tie point exists with at least 2 observations
    double x = 0, y = 0, z = 0, rms = 0;  // differences (project type 0: image residual RMS, z unused)
};

struct ReportFigures {
    std::string project;  // file name of the project path
    int project_type = 0;
    int photos = 0;
    int oriented = 0;
    double mean_tie_height = 0;
    double gsd = 0;   // metres per pixel
    double area = 0;  // square project units
    bool usepos = false;
    std::vector<const cam_t *> cameras;  // in array order
    int control_definitions = 0;
    // Matching: feature count (nf) and matched-point count (nvis).
    int feature_min = 0, feature_max = 0, feature_avg = 0;
    int matched_min = 0, matched_max = 0, matched_avg = 0;
    std::array<int, 7> overlap{};  // observations 2..7, then 8 and more
    vexa_sbares_t sbares{};
    // POS differences in the order X, Y, Z, 3D, Phi, Omega, Kappa, Rot;
    // pos_photos = 0 when no photo contributes.
    std::array<PosFigure, 8> pos{};
    int pos_photos = 0;
    std::vector<ControlFigure> controls;
    // Totals X, Y, Z, total of the control points (types 0..2, or every type
    // in a project of type 0) and of the check points (other types).
    std::array<double, 4> control_total{}, check_total{};
    int control_counts = 0;  // X, Y and Z counts together
    int check_count = 0;
};

// The running minimum of the report: 0 means not set yet, so a 0 is
// replaced again by the next value.
int running_minimum(const std::vector<int> &values);
// |a - b| of two angles in degrees, the difference first brought into
// -pi..pi the report's way.
double kappa_difference_deg(double a, double b);

// Checks the preconditions (no job running, a photo, a tie point, an
// oriented photo, a tie point with coordinates) and computes every figure;
// with draw_preview, the flight preview goes to "preview.jpg" in the report
// folder. false, with nothing drawn, when a precondition fails.
bool compute_report_figures(vexa_t *ctx, bool draw_preview, ReportFigures &out);

// "preview.jpg" in the folder of the report path (empty without a project).
std::string report_preview_path(vexa_t *ctx);

// The footer text of both renderings.
std::string report_footer_text();

}  // namespace varelto::dem
