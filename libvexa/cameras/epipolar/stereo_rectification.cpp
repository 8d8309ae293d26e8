// Stereo rectification of an oriented photo pair: both cameras turned to a
// common orientation with the x axis along the base, and the photos
// resampled through the resulting homographies.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "resample_8bit.h"
#include "vexa/cameras.h"
#include "vexa/geometry.h"
#include "vexamath.h"

namespace {

using varelto::epipolar::sample_bilinear;

// Pixel to camera ray: [[1/fx, 0, (w/-2 - cx)/fx], [0, -1/fy, (h/2 - cy)/fy],
// [0, 0, -1]] with integer half sizes.
void inverse_intrinsics(const cam_param_t &c, double *Kinv)
{
    double fx = c.fx, fy = c.fy;
    // Without a focal length both become the mean of the image sides: 1200 x 900 gives 1050.
    if (fx == 0 || fy == 0) fx = fy = (c.width + c.height) / 2.0;
    // Integer division truncates towards zero, so width 1201 gives -600, matching 1201 / 2 = 600
    // elsewhere. With f = 1000 and a 1200 x 900 image, pixel (700, 350) becomes the ray (0.1, 0.1,
    // -1).
    const double Ki[9] = {1 / fx, 0, (c.width / -2 - c.cx) / fx, 0, -1 / fy, (c.height / 2 - c.cy) / fy, 0, 0, -1};
    std::copy(Ki, Ki + 9, Kinv);
}

// The output grid shared by both photos: pixel (0, 0) lies at rectified (ox, oy). One grid for
// both is what puts matching points on the same output row.
struct Frame {
    int ox = 0, oy = 0, width = 0, height = 0;
};

// The rectified extent of an image of width x height through H, in double.
bool rectified_extent(const double *H, int width, int height, double &minx, double &miny, double &maxx, double &maxy)
{
    const double corners[4][2] = {{0, 0}, {double(width), 0}, {double(width), double(height)}, {0, double(height)}};
    minx = miny = INFINITY;
    maxx = maxy = -INFINITY;
    for (const auto &c : corners) {
        const double p[3] = {c[0], c[1], 1.0};
        double q[3];
        matrix_product331(H, p, q);
        // A corner with w near 0 stays undivided, with the same threshold as in rectify_point and
        // resample.
        if (std::fabs(q[2]) >= 1e-12) {
            q[0] /= q[2];
            q[1] /= q[2];
        }
        minx = std::min(minx, q[0]);
        maxx = std::max(maxx, q[0]);
        miny = std::min(miny, q[1]);
        maxy = std::max(maxy, q[1]);
    }
    // A NaN never replaces a bound, since comparisons with it are false; if all corners give NaN,
    // the bounds stay infinite and the extent is refused here.
    return std::isfinite(minx) && std::isfinite(maxx) && std::isfinite(miny) && std::isfinite(maxy);
}

// Fills out and map (zeroed, f.width x f.height) from image through the
// inverse homography.
void resample(const double *Hinv, const array3d_t *image, const Frame &f, array3d_t *out, array3d_t *map)
{
    const uint8_t *src = static_cast<const uint8_t *>(image->data);
    uint8_t *dst = static_cast<uint8_t *>(out->data);
    int *idx = static_cast<int *>(map->data);
#pragma omp parallel for schedule(dynamic, 1)
    // Each iteration writes only its own row of dst and idx and the source is only read, so the
    // rows need no locking.
    for (int i = 0; i < f.height; ++i) {
        const double y = i + f.oy;
        for (int j = 0; j < f.width; ++j) {
            const double x = j + f.ox;
            // Works backwards from output to source, so each output pixel is visited exactly once
            // and the result has no holes.
            const double qw = Hinv[6] * x + Hinv[7] * y + Hinv[8];
            if (std::fabs(qw) < 1e-12) continue;  // stays 0, map 0
            const double qx = Hinv[0] * x + Hinv[1] * y + Hinv[2];
            const double qy = Hinv[3] * x + Hinv[4] * y + Hinv[5];
            const long long at = static_cast<long long>(i) * f.width + j;
            sample_bilinear(src, image->width, image->height, qx / qw, qy / qw, dst[at], idx[at]);
        }
    }
}

}  // namespace

extern "C" {

// Both photos share M = K R. Each homography chains pixel to camera ray (KA), ray to ground axes
// (RA) and ground to rectified pixel (M). The results hold M in the first 9 values and the
// translation -M C in the last 3. Any output pointer may be null; null inputs or a singular K
// leave the outputs untouched.
void cal_stereo_rectifier(const cam_param_t *cam_a, const cam_param_t *cam_b, const exori_t *ori_a,
                          const exori_t *ori_b, double *result_a, double *result_b, double *h_a, double *h_b)
{
    if (!cam_a || !cam_b || !ori_a || !ori_b) return;
    double RA[9], RB[9], KA[9], KB[9];
    direction_cos(ori_a->phi, ori_a->omega, ori_a->kapa, RA);
    direction_cos(ori_b->phi, ori_b->omega, ori_b->kapa, RB);
    inverse_intrinsics(*cam_a, KA);
    inverse_intrinsics(*cam_b, KB);

    const double CA[3] = {ori_a->xs, ori_a->ys, ori_a->zs}, CB[3] = {ori_b->xs, ori_b->ys, ori_b->zs};
    double e1[3], e2[3], e3[3];
    vector_sub(CB, CA, e1);
    vector_normalize(e1);
    const double zA[3] = {RA[2], RA[5], RA[8]};
    // The new y axis is perpendicular to the base and to A's z axis, so the base must not run
    // along that axis. For a level photo, z = (0, 0, 1) and base (1, 0, 0) give e2 = (0, 1, 0) and
    // e3 = (0, 0, 1).
    vector_cross(zA, e1, e2);
    vector_normalize(e2);
    vector_cross(e1, e2, e3);
    vector_normalize(e3);
    const double R[9] = {e1[0], e1[1], e1[2], e2[0], e2[1], e2[2], e3[0], e3[1], e3[2]};

    // The inverse intrinsics are averaged, then inverted: focal lengths 1000 and 500 average to
    // 0.0015 and give 666.7, not 750.
    double K[9];
    for (int k = 0; k < 9; ++k)
        K[k] = (KA[k] + KB[k]) / 2;
    if (!matrix_invert(K, 3, nullptr, nullptr)) return;
    double M[9];
    matrix_mult(K, R, M, 3, 3, 3);
    double tA[3], tB[3];
    // A ground point X maps to M (X - C). Between the photos this differs by M times the base,
    // which R turns into (b, 0, 0) and the upper triangular K leaves on x alone. Row and w
    // therefore agree, and only the column shifts.
    matrix_product331(M, CA, tA);
    matrix_product331(M, CB, tB);
    for (int k = 0; k < 3; ++k) {
        tA[k] = -tA[k];
        tB[k] = -tB[k];
    }
    if (result_a) {
        std::copy(M, M + 9, result_a);
        std::copy(tA, tA + 3, result_a + 9);
    }
    if (result_b) {
        std::copy(M, M + 9, result_b);
        std::copy(tB, tB + 3, result_b + 9);
    }
    double MR[9];
    if (h_a) {
        matrix_mult(M, RA, MR, 3, 3, 3);
        matrix_mult(MR, KA, h_a, 3, 3, 3);
    }
    if (h_b) {
        matrix_mult(M, RB, MR, 3, 3, 3);
        matrix_mult(MR, KB, h_b, 3, 3, 3);
    }
}

// Returns 0 with out untouched on a null argument, but with out holding the undivided product when
// w is near 0, so callers must check the result before using out.
int rectify_point(const double *H, const double *point, double *out)
{
    if (!H || !point || !out) return 0;
    matrix_product331(H, point, out);
    if (std::fabs(out[2]) < 1e-12) return 0;
    out[0] /= out[2];
    out[1] /= out[2];
    out[2] = 1;
    return 1;
}

int rectify_stereo_pair(const double *h_a, const double *h_b, const array3d_t *image_a, const array3d_t *image_b,
                        array3d_t *out_a, array3d_t *out_b, array3d_t *map_a, array3d_t *map_b)
{
    if (!h_a || !h_b || !image_a || !image_b || !out_a || !out_b || !map_a || !map_b || !image_a->data ||
        !image_b->data)
        return 0;
    double ax0, ay0, ax1, ay1, bx0, by0, bx1, by1;
    const bool finite = rectified_extent(h_a, image_a->width, image_a->height, ax0, ay0, ax1, ay1) &&
                        rectified_extent(h_b, image_b->width, image_b->height, bx0, by0, bx1, by1);
    // Sizes in double first: a pair seen nearly along its base maps to
    // enormous or infinite extents.
    const double wA = std::ceil(ax1) - std::floor(ax0) + 1, hA = std::ceil(ay1) - std::floor(ay0) + 1;
    // Both end pixels count, so a range of -0.4 to 99.2 gives 100 - (-1) + 1 = 102.
    const double wB = std::ceil(bx1) - std::floor(bx0) + 1, hB = std::ceil(by1) - std::floor(by0) + 1;
    const double width = std::min(wA, wB), height = std::min(hA, hB);
    const double limit_x = 4.0 * std::max(image_a->width, image_b->width);
    const double limit_y = 4.0 * std::max(image_a->height, image_b->height);
    // This must precede the casts to int below, since converting a double outside the int range is
    // undefined.
    if (!finite || !std::isfinite(width) || !std::isfinite(height) || width > limit_x || height > limit_y ||
        width < 1 || height < 1) {
        std::fprintf(stderr, "RECTIFY_SIZE_REJECTED width=%g height=%g limit=%gx%g\n", width, height, limit_x,
                     limit_y);
        return 0;
    }
    // matrix_invert overwrites its argument, so it works on copies of the caller's homographies.
    double inverse_a[9], inverse_b[9];
    std::copy(h_a, h_a + 9, inverse_a);
    std::copy(h_b, h_b + 9, inverse_b);
    if (!matrix_invert(inverse_a, 3, nullptr, nullptr) || !matrix_invert(inverse_b, 3, nullptr, nullptr)) {
        std::fprintf(stderr, "RECTIFY_SINGULAR_HOMOGRAPHY\n");
        return 0;
    }
    Frame f;
    f.width = static_cast<int>(width);
    f.height = static_cast<int>(height);
    f.ox = static_cast<int>(std::max(std::floor(ax0), std::floor(bx0)));
    f.oy = static_cast<int>(std::max(std::floor(ay0), std::floor(by0)));
    // A nonzero result means failure. Outputs resized before the failing one keep their new size,
    // unlike the earlier exits, which change nothing.
    if (array3d_resize_u8(out_a, f.width, f.height, 1) || array3d_resize_u8(out_b, f.width, f.height, 1) ||
        array3d_resize_int(map_a, f.width, f.height, 1) || array3d_resize_int(map_b, f.width, f.height, 1))
        return 0;
    resample(inverse_a, image_a, f, out_a, map_a);
    resample(inverse_b, image_b, f, out_b, map_b);
    return 1;
}

}  // extern "C"
