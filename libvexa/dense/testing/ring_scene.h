// A synthetic scene for the dense-matching tests: cameras on a ring around
// a box at the origin, each looking at its centre; the last camera is a
// fisheye. No context behind it.
#pragma once

#include <array>
#include <cmath>
#include <vector>

#include "dense/scene/scene.h"
#include "vexa/geometry.h"

namespace varelto::mvs::test {

// The box [-a, a] x [-b, b] x [-c, c].
struct Box {
    double half[3] = {1.5, 1.0, 0.8};

    bool contains(const double p[3], double slack = 1e-9) const
    {
        for (int k = 0; k < 3; ++k)
            if (std::fabs(p[k]) > half[k] + slack) return false;
        return true;
    }
};

// Camera `k` of `count` on a circle of radius 12 at height 3 (alternately
// 2.5), image x along the ring's tangent, looking at the origin.
inline SceneImage ring_image(int k, int count, int camera_index)
{
    const double a = 2 * 3.14159265358979323846 * k / count;
    const double C[3] = {12 * std::cos(a), 12 * std::sin(a), k % 2 ? 2.5 : 3.0};
    // Image-to-world: columns are the camera's x, y and z axes; z points
    // backwards (the camera looks along -z).
    double back[3] = {C[0], C[1], C[2]};
    const double lb = std::sqrt(back[0] * back[0] + back[1] * back[1] + back[2] * back[2]);
    for (double &v : back) v /= lb;
    double x[3] = {-std::sin(a), std::cos(a), 0};
    const double y[3] = {back[1] * x[2] - back[2] * x[1], back[2] * x[0] - back[0] * x[2],
                         back[0] * x[1] - back[1] * x[0]};
    const double R[9] = {x[0], y[0], back[0], x[1], y[1], back[1], x[2], y[2], back[2]};
    SceneImage im;
    im.photo_id = k + 1;
    im.photo_index = k;
    im.camera_id = camera_index + 1;
    im.camera_index = camera_index;
    im.width = 640;
    im.height = 480;
    im.xs = C[0], im.ys = C[1], im.zs = C[2];
    rotation_angles(R, &im.phi, &im.omega, &im.kapa);
    return im;
}

// Eight cameras: seven pinhole (off-centre principal point), one fisheye.
inline Scene ring_scene(int count = 8)
{
    Scene scene;
    SceneCamera pinhole;
    pinhole.id = 1;
    pinhole.width = 640, pinhole.height = 480;
    pinhole.io = {640, 480, 520, 515, 0.005, 3.2, -1.7, 0, 0, 0, 0, 0, 0, 0};
    SceneCamera fisheye = pinhole;
    fisheye.id = 2;
    fisheye.io.fx = fisheye.io.fy = 300;
    fisheye.io.type = 1;
    scene.cameras = {pinhole, fisheye};
    for (int k = 0; k < count; ++k) scene.images.push_back(ring_image(k, count, k == count - 1 ? 1 : 0));
    return scene;
}

}  // namespace varelto::mvs::test
