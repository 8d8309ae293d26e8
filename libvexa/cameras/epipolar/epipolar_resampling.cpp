// Epipolar resampling of an oriented photo pair: rows of the output images
// follow corresponding epipolar lines of the photos as taken.

#include <cmath>

#include "resample_8bit.h"
#include "vexa/cameras.h"
#include "vexa/geometry.h"
#include "vexamath.h"

namespace {

using varelto::epipolar::sample_bilinear;

// Turns an oriented photo pair into two images in which equal row numbers hold matching epipolar
// lines, and moves measured points into those images. The parameter step must run first, because
// the image and point functions only read the record it fills. A position in one photo goes
// through the fundamental matrix to a line in the other, and a point of that line sent back
// through the transpose gives the partner line. Rows are counted from a corner of photo A, and
// photo B takes over that count.
void mul33(const double *M, double x, double y, double *line)
{
    const double p[3] = {x, y, 1.0};
    matrix_product331(M, p, line);
}

// A point of the line (a, b, c) on a coordinate axis.
void axis_point(const double *l, double &x, double &y)
{
    // Dividing by the larger coefficient avoids a zero divisor unless both are zero: (0, 1, -5)
    // gives (0, 5) and (1, 0, -7) gives (7, 0).
    if (std::fabs(l[1]) >= std::fabs(l[0])) {
        x = 0;
        y = -l[2] / l[1];
    } else {
        x = -l[2] / l[0];
        y = 0;
    }
}

// line1 = M1 (x, y, 1); line2 = M2 (a point of line1 on an axis, 1).
void line_pair(const double *M1, const double *M2, const double *point, double *line2, double *line1)
{
    mul33(M1, point[0], point[1], line1);
    double ax, ay;
    axis_point(line1, ax, ay);
    mul33(M2, ax, ay, line2);
}

double slope(const double *l)
{
    // A vertical line reports 0, so the sign tests on slopes treat it as not negative.
    return l[1] == 0 ? 0.0 : -l[0] / l[1];
}

// Start of the row in A on the line l_A (through the base point along alpha).
void row_start_a(const epipolar_param_t *p, const double *lA, double &x0, double &y0)
{
    const double px = p->base[0], py = p->base[1], t = p->tan_alpha;
    // Comes from putting y = py + (x - px) t into the equation of lA and solving for x.
    x0 = (-(py - px * t) * lA[1] - lA[2]) / (t * lA[1] + lA[0]);
    y0 = py + (x0 - px) * t;
}

// Start of the row in B: l_B meets the line through q perpendicular to the
// reference line.
void row_start_b(const epipolar_param_t *p, const double *lB, double &x, double &y)
{
    const double a = p->ref_line[0], b = p->ref_line[1];
    // The perpendicular through q satisfies a y = b x + H, and x and y solve this together with
    // lB. The scale of the reference line cancels out. With a = 0, b = 1, q = (0, 0) and lB = (0,
    // 1, -5), the start is (0, 5).
    const double H = a * p->ref[1] - b * p->ref[0];
    x = (a * lB[2] + lB[1] * H) / (-a * lB[0] - b * lB[1]);
    y = (lB[0] * H - b * lB[2]) / (a * lB[0] + b * lB[1]);
}

}  // namespace

extern "C" {

void cal_epipolar_param(epipolar_param_t *p, const cam_param_t *cam_a, const cam_param_t *cam_b,
                        const exori_t *ori_a, const exori_t *ori_b)
{
    if (!p || !cam_a || !cam_b || !ori_a || !ori_b) return;
    *p = epipolar_param_t{};
    p->same_direction = 1;
    p->width_a = cam_a->width;
    p->height_a = cam_a->height;
    p->width_b = cam_b->width;
    p->height_b = cam_b->height;
    ext2fund(cam_a, cam_b, ori_a, ori_b, p->F);
    matrix_transpose(p->F, p->Ft, 3, 3);
    // Photos turned against each other by more than a quarter circle get their B rows read
    // backwards, so both outputs run the same way.
    if (std::fabs(ori_a->kapa - ori_b->kapa) > M_PI / 2) p->same_direction = 0;

    const double wA = p->width_a, hA = p->height_a, wB = p->width_b, hB = p->height_b;
    p->base[0] = wA;
    p->base[1] = 0;
    double lB[3], lA[3];
    line_pair(p->F, p->Ft, p->base, lA, lB);
    const double sA = slope(lA), sB = slope(lB);
    double theta;
    // The base must be the corner of A that the rows reach first: top right for rising x and y,
    // top left for a negative slope. sA and sB keep their values from the first corner and still
    // steer the choices below.
    if (sA < 0) {
        p->base[0] = 0;
        p->base[1] = 0;
        line_pair(p->F, p->Ft, p->base, lA, lB);
        theta = std::atan(-lA[0] / lA[1]);
    } else {
        theta = std::atan(sA);
    }
    // Bounding box of photo A turned by theta. For 4000 x 3000 at 30 degrees this gives 4964 x
    // 4598, with the base corner in column 3464.1; at -30 degrees that column is 1500.
    p->out_width = static_cast<int>(std::fabs(hA * std::sin(theta)) + std::fabs(wA * std::cos(theta)));
    p->out_height = static_cast<int>(std::fabs(hA * std::cos(theta)) + std::fabs(wA * std::sin(theta)));
    p->c0 = sA < 0 ? std::fabs(hA * std::sin(theta)) : std::fabs(wA * std::cos(theta));

    // Picks the corner of B that comes first along its reading direction, so that column 0 starts
    // at the edge of the photo.
    if (p->same_direction) {
        p->ref[0] = 0;
        p->ref[1] = sB < 0 ? hB : 0;
    } else {
        p->ref[0] = wB;
        p->ref[1] = sB < 0 ? 0 : hB;
    }
    double lineA[3];
    line_pair(p->Ft, p->F, p->ref, p->ref_line, lineA);
    p->alpha = M_PI / 2 + theta;
    p->sin_alpha = std::sin(p->alpha);
    p->cos_alpha = std::cos(p->alpha);
    p->tan_alpha = std::tan(p->alpha);
}

void cal_epipolar_image(const epipolar_param_t *p, const uint8_t *image_a, const uint8_t *image_b, uint8_t *out_a,
                        uint8_t *out_b, int *map_a, int *map_b)
{
    if (!p || !image_a || !image_b || !out_a || !out_b || !map_a || !map_b) return;
    const int W = p->out_width, Hh = p->out_height;
#pragma omp parallel for schedule(dynamic, 1)
    for (int i = 0; i < Hh; ++i) {
        // Successive rows start one pixel apart along alpha, perpendicular to the epipolar line
        // through the base.
        const double sx = p->base[0] + i * p->cos_alpha, sy = p->base[1] + i * p->sin_alpha;
        double lB[3], lA[3], ax, ay;
        mul33(p->F, sx, sy, lB);
        axis_point(lB, ax, ay);
        mul33(p->Ft, ax, ay, lA);
        // Epipolar lines of a photo are generally not parallel, so each row gets its own angles.
        const double thA = std::atan(-lA[0] / lA[1]);
        const double thB = std::atan(-lB[0] / lB[1]) + (p->same_direction ? 0.0 : M_PI);
        double bx, by;
        row_start_b(p, lB, bx, by);
        const double cA = std::cos(thA), sA = std::sin(thA), cB = std::cos(thB), sB = std::sin(thB);
        for (int j = 0; j < W; ++j) {
            const long long at = static_cast<long long>(i) * W + j;
            sample_bilinear(image_a, p->width_a, p->height_a, sx + (j - p->c0) * cA, sy + (j - p->c0) * sA, out_a[at],
                            map_a[at]);
            sample_bilinear(image_b, p->width_b, p->height_b, bx + j * cB, by + j * sB, out_b[at], map_b[at]);
        }
    }
}

void cal_epipolar_points(const epipolar_param_t *p, int n_a, xpt_t *points_a, int n_b, xpt_t *points_b)
{
    if (!p) return;
    const double px = p->base[0], py = p->base[1];
    if (points_a) {
#pragma omp parallel for schedule(dynamic, 1)
        for (int k = 0; k < n_a; ++k) {
            xpt_t &o = points_a[k];
            double lB[3], lA[3], ax, ay, x0, y0;
            mul33(p->F, o.u, o.v, lB);
            axis_point(lB, ax, ay);
            mul33(p->Ft, ax, ay, lA);
            row_start_a(p, lA, x0, y0);
            const double along = std::hypot(o.u - x0, o.v - y0);
            // The distance along the row has no sign; this cross product tells which side of the
            // row start the point is on. With c0 = 3464.1, a point 200 pixels behind lands in
            // column 3264.1.
            const bool ahead = (o.v - y0) * (px - x0) - (o.u - x0) * (py - y0) > 0;
            // Both coordinates are overwritten in place, so everything that needs the old u and v
            // is computed above.
            o.v = std::hypot(x0 - px, y0 - py);
            o.u = ahead ? p->c0 + along : p->c0 - along;
        }
    }
    if (points_b) {
#pragma omp parallel for schedule(dynamic, 1)
        for (int k = 0; k < n_b; ++k) {
            xpt_t &o = points_b[k];
            double lA[3], lB[3], ax, ay, x0, y0, bx, by;
            mul33(p->Ft, o.u, o.v, lA);
            axis_point(lA, ax, ay);
            mul33(p->F, ax, ay, lB);
            // The row number comes from the partner line in A, which gives matching points the
            // same v; only the column is measured in B.
            row_start_a(p, lA, x0, y0);
            row_start_b(p, lB, bx, by);
            const double along = std::hypot(o.u - bx, o.v - by);
            o.v = std::hypot(x0 - px, y0 - py);
            o.u = along;
        }
    }
}

}  // extern "C"
