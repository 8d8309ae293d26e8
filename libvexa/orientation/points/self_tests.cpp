// Self-tests of the orientation building blocks, callable from the main
// program's diagnostics.
#include <cmath>
#include <vector>

#include "orientation/alignment/pose_transfer.h"
#include "orientation/resection/single_orientation.h"
#include "vexa/orientation.h"

using namespace varelto::orientation;

extern "C" {

// Each check returns 1 on success and 0 on failure and builds its input in memory, with no context
// needed. The first carries points along with a pose and expects the same pixels before and after.
// The second projects a synthetic point set, spoils one property at a time and compares the
// verdict of validate_pose with the expected one.
VEXA_API int32_t vexa_test_sfm_point_transport(void)
{
    cam_param_t cam{};
    cam.width = 5472, cam.height = 3648;
    cam.fx = cam.fy = 4300.0;
    exori_t p1{}, p2{};
    p1.xs = 540000.0, p1.ys = 4058000.0, p1.zs = 95.0, p1.phi = 0.1, p1.omega = -0.2, p1.kapa = 0.3;
    p2.xs = 540080.0, p2.ys = 4057955.0, p2.zs = 107.0, p2.phi = 0.7, p2.omega = -0.4, p2.kapa = 1.1;
    struct Transfer {
        exori_t target;
        double scale;
    };
    // The first transfer maps p1 onto itself; the second changes position, angles and scale. Scale
    // cancels in a perspective projection, so the pixels must agree in both.
    const Transfer transfers[] = {{p1, 1.0}, {p2, 1.8}};
    double R1[9];
    direction_cos(p1.phi, p1.omega, p1.kapa, R1);
    int passed = 0;
    for (const Transfer &t : transfers) {
        pose_transfer_t T;
        pose_transfer(&p1, &t.target, t.scale, &T);
        for (int j = 0; j < 20; ++j) {
            // Local z runs from -40 to -59 because the camera looks along negative z.
            const double local[3] = {j - 10.0, 3.0 * std::sin(double(j)), -40.0 - j};
            wpt_t X{};
            X.x = p1.xs + R1[0] * local[0] + R1[1] * local[1] + R1[2] * local[2];
            X.y = p1.ys + R1[3] * local[0] + R1[4] * local[1] + R1[5] * local[2];
            X.z = p1.zs + R1[6] * local[0] + R1[7] * local[1] + R1[8] * local[2];
            const double p[3] = {X.x, X.y, X.z};
            double q[3];
            pose_transfer_apply(T, p, q);
            wpt_t Y{};
            Y.x = q[0], Y.y = q[1], Y.z = q[2];
            xpt_t a{}, b{};
            projection(&cam, &p1, &X, &a);
            projection(&cam, &t.target, &Y, &b);
            if (std::isfinite(a.u) && std::isfinite(a.v) && std::isfinite(b.u) && std::isfinite(b.v) &&
                std::fabs(a.u - b.u) <= 1e-6 && std::fabs(a.v - b.v) <= 1e-6)
                ++passed;
        }
    }
    // Two transfers of 20 points make 40; a change to either count must be carried over here.
    return passed == 40 ? 1 : 0;
}

VEXA_API int32_t vexa_test_sfm_small_prior_support(void)
{
    cam_param_t cam{};
    cam.width = 2000, cam.height = 1600;
    cam.fx = cam.fy = 1000.0;
    const exori_t pose{};
    struct Variant {
        int n;
        int relaxed;
        int moved;         // first observations moved by 100 pixels in u
        bool line;         // points along a short line
        double z;
        double shift;      // every observation moved in u
        int reference;     // 0: the point count
        int expected;
    };
    // Only the first row is expected to pass. Each later row changes one input of it, so a wrong
    // verdict points to one cause.
    const Variant variants[] = {
        {20, 1, 0, false, -100.0, 0.0, 0, 1},  {20, 0, 0, false, -100.0, 0.0, 0, 0},
        {9, 1, 0, false, -100.0, 0.0, 0, 0},   {20, 1, 6, false, -100.0, 0.0, 0, 0},
        {20, 1, 0, true, -100.0, 0.0, 0, 0},   {20, 1, 0, false, 100.0, 0.0, 0, 0},
        {20, 1, 0, false, -100.0, 6.0, 0, 0},  {20, 1, 0, false, -100.0, 0.0, 100, 0},
    };
    for (const Variant &v : variants) {
        std::vector<wpt_t> pts(size_t(v.n));
        std::vector<xpt_t> obs(size_t(v.n));
        for (int j = 0; j < v.n; ++j) {
            wpt_t &p = pts[size_t(j)];
            // Grid neighbours are 30 units apart, 300 pixels at depth 100 and focal length 1000.
            // The line spans 0.19 units, about 2 pixels.
            p.x = v.line ? 1.0 + 0.01 * j : 30.0 * (j % 5) - 60.0;
            p.y = v.line ? 1.0 : 30.0 * (j / 5) - 45.0;
            p.z = -100.0;
            projection(&cam, &pose, &p, &obs[size_t(j)]);
            // Replaced only after projecting, so the variant with z = 100 keeps plausible
            // observations while its points lie behind the camera.
            p.z = v.z;
            obs[size_t(j)].u += v.shift + (j < v.moved ? 100.0 : 0.0);
        }
        std::vector<uint8_t> flags(size_t(v.n));
        double coverage, rms;
        int cells, visible;
        const int got = validate_pose(&cam, &pose, v.n, obs.data(), pts.data(), v.reference ? v.reference : v.n,
                                      10.0, flags.data(), cam.width, cam.height, &coverage, &cells, &rms, &visible,
                                      v.relaxed);
        if (got != v.expected)
            return 0;
    }
    return 1;
}

}  // extern "C"
