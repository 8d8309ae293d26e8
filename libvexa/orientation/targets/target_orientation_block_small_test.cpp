// The coded-target orientation on the shared block-small data set: 300
// surface points as coded targets, observed through the true camera with
// 0.2 px noise, the true camera as the nominal one. Every photo must be
// oriented and, after a similarity onto the truth, every projection centre
// lie within half a ground sample distance.
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "core/testing/store_fixture.h"
#include "test_support.h"
#include "truth/truth.h"
#include "vexa.h"

namespace {

using varelto::test::shared_data_dir;

// Loads the true block and its ground sample distance, fills a context with one camera, the photos
// and the coded points, and runs the orientation on it. The photo order of truth.images is kept on
// insertion, so index k means the same photo in the context, in the model matrix and in the world
// matrix. Centres can be compared only after the similarity fit, because the oriented block has
// its own origin, rotation and scale.
TEST(TargetOrientationBlockSmall, OrientsEveryPhotoWithinHalfAGsd)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const auto dir = shared_data_dir() / "block-small";
    varelto::truth::Block truth;
    double gsd = 0.0;
    std::string error;
    ASSERT_TRUE(varelto::truth::load_block(dir, truth, error)) << error;
    ASSERT_TRUE(varelto::truth::read_gsd(dir, gsd, error)) << error;

    varelto::test::Context ctx;
    cam_t cam = varelto::truth::camera_record(truth);
    const int icam = vexa_insert_cam_direct(ctx.get(), &cam);
    const int nphoto = int(truth.images.size());
    for (int k = 0; k < nphoto; ++k) {
        pht_t p{};
        std::snprintf(p.path, sizeof p.path, "/block-small/%s", truth.images[size_t(k)].name.c_str());
        p.width = truth.engine.width, p.height = truth.engine.height, p.icam = icam;
        vexa_insert_pht(ctx.get(), &p);
    }
    int code = 0;
    for (const auto &point : varelto::truth::observe_points(truth, 300, 3, 0.2, 31)) {
        wpt_t w{};
        // The counter is raised before use, so codes run from 1 to 300 and the last value doubles
        // as the number of points, which is checked after the loop.
        w.type = 1, w.code = ++code;
        const int id = vexa_insert_wpt(ctx.get(), &w);
        wpt_t *pw = vexa_get_wpt(ctx.get(), id);
        for (xpt_t x : point.observations) {
            x.iw = id;
            vexa_add_xpt2wpt(pw, &x);
        }
    }
    ASSERT_EQ(code, 300);
    vexa_update_vis(ctx.get());

    EXPECT_EQ(vexa_target_orientation(ctx.get()), nphoto);
    // The limit is the 0.2 px observation noise plus a tenth of it.
    EXPECT_LT(ctx->sbares.rms, 0.22) << "image rms at the noise level";
    Eigen::Matrix<double, 3, Eigen::Dynamic> model(3, nphoto), world(3, nphoto);
    for (int k = 0; k < nphoto; ++k) {
        const pht_t &p = ctx->pht[k];
        // Fatal, because the centre of an unoriented photo would spoil the similarity fit and with
        // it the errors of the other photos.
        ASSERT_EQ(p.scale, 1) << truth.images[size_t(k)].name;
        model.col(k) << p.ori.xs, p.ori.ys, p.ori.zs;
        const auto &c = truth.images[size_t(k)].centre;
        // Taken relative to the first true centre to keep the numbers small; the fit includes a
        // translation, so this shift does not change the residuals.
        world.col(k) << c[0] - truth.images[0].centre[0], c[1] - truth.images[0].centre[1],
            c[2] - truth.images[0].centre[2];
    }
    // With scaling on, the fit maps the model into the units of the truth, so the residuals below
    // can be compared with the GSD.
    const Eigen::Matrix4d S = Eigen::umeyama(model, world, true);
    double worst = 0.0;
    for (int k = 0; k < nphoto; ++k) {
        const Eigen::Vector3d mapped = (S * model.col(k).homogeneous()).head<3>();
        const double e = (mapped - world.col(k)).norm();
        EXPECT_LT(e, 0.5 * gsd) << truth.images[size_t(k)].name;
        worst = std::max(worst, e);
    }
    std::printf("largest centre error %.3f GSD\n", worst / gsd);
}

}  // namespace
