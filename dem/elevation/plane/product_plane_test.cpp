/*
 * Checks the plane matrix and the ground resolution against values worked out independently. The
 * plane tests build a frame with proj_param_to_matrix, then either map a point through it with
 * apply or test its rows directly. The resolution test fills a project from block-small, removes
 * some points and a photo, and compares the engine's mean with its own before emptying the input
 * in two ways.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "core/testing/store_fixture.h"
#include "dem.h"
#include "test_support.h"
#include "truth/truth.h"

namespace varelto::dem {
namespace {

// The origin in m[9..11] is subtracted before the row-major rotation in m[0..8] is applied;
// swapping the two would rotate the origin as well.
void apply(const double m[12], const double X[3], double out[3])
{
    const double d[3] = {X[0] - m[9], X[1] - m[10], X[2] - m[11]};
    for (int r = 0; r < 3; ++r) out[r] = m[3 * r] * d[0] + m[3 * r + 1] * d[1] + m[3 * r + 2] * d[2];
}

TEST(ProductPlane, DefaultIsIdentityAndDownwardNormalFlipsHeights)
{
    // Three triples: the plane's normal, its up vector and its origin.
    const double identity[9] = {0, 0, 1, 0, 1, 0, 0, 0, 0};
    double m[12];
    proj_param_to_matrix(identity, m);
    // Indices 0, 4 and 8 are the diagonal.
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(m[k], k % 4 == 0 ? 1.0 : 0.0, 1e-15) << k;
    const double X[3] = {12.5, -3.0, 40.0};
    double p[3];
    proj_param_to_matrix(identity, m);
    apply(m, X, p);
    EXPECT_NEAR(p[0], 12.5, 1e-12);
    EXPECT_NEAR(p[1], -3.0, 1e-12);
    EXPECT_NEAR(p[2], 40.0, 1e-12);

    const double down[9] = {0, 0, -1, 0, 1, 0, 1, 2, 3};
    proj_param_to_matrix(down, m);
    apply(m, X, p);
    // With origin (1, 2, 3) the offset is (11.5, -5, 37), and the reversed normal turns 37 into
    // -37.
    EXPECT_NEAR(p[2], -(40.0 - 3.0), 1e-12);  // heights along the downward normal
    EXPECT_NEAR(p[1], -3.0 - 2.0, 1e-12);     // the up vector keeps y
    EXPECT_EQ(m[9], 1.0);
    EXPECT_EQ(m[11], 3.0);
}

TEST(ProductPlane, RandomNormalsGiveOrthonormalFrames)
{
    std::mt19937 rng(11);
    std::normal_distribution<double> g;
    for (int trial = 0; trial < 1000; ++trial) {
        double n[3], u[3];
        double nn = 0, un = 0;
        for (int k = 0; k < 3; ++k) {
            n[k] = g(rng);
            u[k] = g(rng);
            nn += n[k] * n[k];
        }
        nn = std::sqrt(nn);
        // Only the normal is scaled to unit length; the up vector keeps its random length and
        // tilt, since just its direction within the plane matters.
        for (double &v : n) v /= nn;
        const double proj[9] = {n[0], n[1], n[2], u[0], u[1], u[2], 0, 0, 0};
        double m[12];
        proj_param_to_matrix(proj, m);
        for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b) {
                double dot = 0;
                for (int k = 0; k < 3; ++k) dot += m[3 * a + k] * m[3 * b + k];
                ASSERT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-12) << trial;
            }
        }
        for (int k = 0; k < 3; ++k) ASSERT_NEAR(m[6 + k], n[k], 1e-12) << trial;
        // The second row is the up vector's part in the plane, normalised.
        const double un_dot = u[0] * n[0] + u[1] * n[1] + u[2] * n[2];
        double w[3];
        for (int k = 0; k < 3; ++k) {
            w[k] = u[k] - un_dot * n[k];
            un += w[k] * w[k];
        }
        un = std::sqrt(un);
        // An up vector close to the normal leaves a small un, and dividing by it magnifies
        // rounding, so the tolerance is wider than above.
        for (int k = 0; k < 3; ++k) ASSERT_NEAR(m[3 + k], w[k] / un, 1e-9) << trial;
    }
}

TEST(GroundResolution, BlockSmallTruthProject)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    truth::Block block;
    std::string error;
    ASSERT_TRUE(truth::load_block(varelto::test::shared_data_dir() / "block-small", block, error)) << error;
    varelto::test::Context ctx;
    ASSERT_GT(truth::fill_oriented_project(ctx.get(), block, 2, 7), 10);
    // Points without coordinates and photos not oriented drop out; so do
    // points seen only twice.
    for (int i = 0; i < ctx->nwpt; i += 5) ctx->wpt[i].coord = 0;
    ctx->pht[1].scale = 0;
    // The mean runs over observations, not points: a point seen on four scaled photos adds four
    // distances.
    auto own_mean = [&] {
        double sum = 0;
        long count = 0;
        for (int i = 0; i < ctx->nwpt; ++i) {
            const wpt_t &w = ctx->wpt[i];
            if (!w.coord || w.nxpt <= 2) continue;
            for (int k = 0; k < w.nxpt; ++k) {
                const pht_t *ph = vexa_get_pht(ctx.get(), w.xpt[k].iphoto);
                if (!ph->scale) continue;
                sum += std::hypot(w.x - ph->ori.xs, w.y - ph->ori.ys, w.z - ph->ori.zs) / block.engine.fx;
                ++count;
            }
        }
        return count ? sum / count : 0.0;
    };
    const double expected = own_mean();
    ASSERT_GT(expected, 0.0);
    // The tolerance is relative, as hypot and the engine's square root may round differently.
    EXPECT_NEAR(vexa_get_ground_resolution(ctx.get()), expected, 1e-12 * expected);
    double gsd = 0;
    if (truth::read_gsd(block.dir, gsd, error)) {
        // A loose band: a gsd of 0.04 accepts 0.02 to 0.06.
        EXPECT_NEAR(expected, gsd, 0.5 * gsd);
    }

    // With no scaled photo the count stays 0, and the result is 0 instead of a division by zero.
    for (int i = 0; i < ctx->npht; ++i) ctx->pht[i].scale = 0;
    EXPECT_EQ(vexa_get_ground_resolution(ctx.get()), 0.0);
    // The scales come back so that the missing coordinates alone empty the sum.
    for (int i = 0; i < ctx->npht; ++i) ctx->pht[i].scale = 1;
    for (int i = 0; i < ctx->nwpt; ++i) ctx->wpt[i].coord = 0;
    EXPECT_EQ(vexa_get_ground_resolution(ctx.get()), 0.0);
}

}  // namespace
}  // namespace varelto::dem
