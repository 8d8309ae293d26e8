// POS attitude conversion and the anchor votes between the two readings of
// an ambiguous nadir photo.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/store_fixture.h"
#include "orientation/priors/nadir_priors.h"
#include "orientation/resection/single_orientation.h"
#include "vexa/orientation.h"

namespace varelto::orientation {
namespace {

constexpr double kDeg = M_PI / 180.0;

exori_t raw(double a1, double a2, double a3)
{
    exori_t r{};
    r.phi = a1, r.omega = a2, r.kapa = a3;
    return r;
}

exori_t converted(double phi_deg, double omega_deg, double kapa_deg)
{
    exori_t e{};
    e.phi = phi_deg * kDeg, e.omega = omega_deg * kDeg, e.kapa = kapa_deg * kDeg;
    convert_attitude_order(&e);
    return e;
}

TEST(PosToExoriAngles, FoldsRollAndTurnsYaw)
{
    vexa_poscfg_t cfg{};
    cfg.camdir = 90.0;
    exori_t e{};
    const exori_t zero = raw(0, 0, 0);
    pos_to_exori_angles(&zero, &cfg, &e);
    EXPECT_NEAR(e.phi, 0.0, 1e-12);
    EXPECT_NEAR(e.omega, 0.0, 1e-12);
    EXPECT_NEAR(e.kapa, 0.0, 1e-12);

    cfg.camdir = 10.0, cfg.caminc = 1.5;
    // Ambiguous: roll -170 folds to 10 but phi stays 0 (|a2| < 2); kappa gets
    // the extra half turn in the coupled reading only.
    const exori_t amb = raw(-170.0, 1.0, 25.0);
    EXPECT_TRUE(is_ambiguous_nadir_pos(&amb));
    exori_t coupled{}, unshifted{};
    nadir_reading(&amb, &cfg, NadirReading::coupled_yaw, &coupled);
    nadir_reading(&amb, &cfg, NadirReading::unshifted_yaw, &unshifted);
    pos_to_exori_angles(&amb, &cfg, &e);
    EXPECT_TRUE(same_attitude(&e, &coupled));
    const double b = 90.0 - 25.0 - 10.0;
    const exori_t want_coupled = converted(0.0, 2.5, std::remainder(b + 180.0, 360.0));
    const exori_t want_unshifted = converted(0.0, 2.5, b);
    EXPECT_TRUE(same_attitude(&coupled, &want_coupled));
    EXPECT_TRUE(same_attitude(&unshifted, &want_unshifted));
    EXPECT_NEAR(attitude_angle_deg(&coupled, &unshifted), 180.0, 1e-6);

    // Not ambiguous (|a2| >= 2): phi is the folded roll, -85 degrees.
    const exori_t tilted = raw(95.0, 3.0, 25.0);
    EXPECT_FALSE(is_ambiguous_nadir_pos(&tilted));
    pos_to_exori_angles(&tilted, &cfg, &e);
    const exori_t want = converted(-85.0, 4.5, std::remainder(b + 180.0, 360.0));
    EXPECT_TRUE(same_attitude(&e, &want));

    const exori_t broken = raw(NAN, 0.0, 0.0);
    EXPECT_FALSE(is_ambiguous_nadir_pos(&broken));
    EXPECT_FALSE(same_attitude(&broken, &broken));
}

// Anchors (unambiguous, their POS in place) and one ambiguous candidate whose
// POS holds the coupled reading while its orientation agrees with the
// unshifted one. `agreeing` anchors see the block as the POS does; the rest
// are turned by a quarter turn and cast no vote.
struct VoteSetup {
    varelto::test::Context ctx;
    std::vector<int32_t> ids;
    int candidate = 0;

    VoteSetup(int agreeing, int others)
    {
        ctx->poscfg.usepos = 1;
        ctx->poscfg.camdir = 5.0;
        for (int i = 0; i < agreeing + others; ++i) {
            pht_t p{};
            p.raw = raw(2.0, 0.5, 30.0 + 10.0 * i);
            pos_to_exori_angles(&p.raw, &ctx->poscfg, &p.pos);
            p.ori = p.pos;
            if (i >= agreeing)
                p.ori.kapa += M_PI / 2;
            p.scale = 1;
            ids.push_back(vexa_insert_pht(ctx.get(), &p));
        }
        pht_t c{};
        c.raw = raw(-170.0, 1.0, 40.0);
        nadir_reading(&c.raw, &ctx->poscfg, NadirReading::coupled_yaw, &c.pos);
        nadir_reading(&c.raw, &ctx->poscfg, NadirReading::unshifted_yaw, &c.ori);
        c.scale = 1;
        candidate = vexa_insert_pht(ctx.get(), &c);
        ids.push_back(candidate);
    }
    bool holds(NadirReading reading)
    {
        const pht_t *c = vexa_get_pht(ctx.get(), candidate);
        exori_t r{};
        nadir_reading(&c->raw, &ctx->poscfg, reading, &r);
        return same_attitude(&c->pos, &r);
    }
};

TEST(ResolveNadirPriors, ThreeQuartersOfTheAnchorsDecide)
{
    struct Case {
        int agreeing, others, changed;
    };
    const Case cases[] = {{3, 1, 1}, {3, 2, 0}, {4, 0, 1}, {2, 2, 0}};
    for (const Case &c : cases) {
        VoteSetup s(c.agreeing, c.others);
        EXPECT_EQ(vexa_resolve_nadir_priors(s.ctx.get(), int32_t(s.ids.size()), s.ids.data()), c.changed)
            << c.agreeing << " of " << c.agreeing + c.others;
        EXPECT_EQ(s.holds(NadirReading::unshifted_yaw), c.changed == 1);
        // A second run finds the reading in place: nothing more to change.
        EXPECT_EQ(vexa_resolve_nadir_priors(s.ctx.get(), int32_t(s.ids.size()), s.ids.data()), 0);
    }
}

TEST(ResolveNadirPriors, NothingWithoutPositionsFewPhotosOrSharedPoints)
{
    {
        VoteSetup s(4, 0);
        s.ctx->poscfg.usepos = 0;
        EXPECT_EQ(vexa_resolve_nadir_priors(s.ctx.get(), int32_t(s.ids.size()), s.ids.data()), 0);
    }
    {
        VoteSetup s(2, 0);  // three photos
        EXPECT_EQ(vexa_resolve_nadir_priors(s.ctx.get(), int32_t(s.ids.size()), s.ids.data()), 0);
    }
    {
        // The whole block, but no tie point joins the photos into one group.
        VoteSetup s(4, 0);
        EXPECT_EQ(vexa_resolve_nadir_priors(s.ctx.get(), 0, nullptr), 0);
        EXPECT_TRUE(s.holds(NadirReading::coupled_yaw));
    }
}

TEST(CorrectNadirPriors, UndecidedPhotosNotYetOrientedReturnToTheDefault)
{
    VoteSetup s(3, 0);
    pht_t *c = vexa_get_pht(s.ctx.get(), s.candidate);
    c->scale = 0;
    nadir_reading(&c->raw, &s.ctx->poscfg, NadirReading::unshifted_yaw, &c->pos);
    EXPECT_EQ(vexa_correct_nadir_priors(s.ctx.get()), 1);
    EXPECT_TRUE(s.holds(NadirReading::coupled_yaw));
    EXPECT_EQ(vexa_correct_nadir_priors(s.ctx.get()), 0);
    EXPECT_EQ(vexa_correct_nadir_priors(nullptr), 0);
}

}  // namespace
}  // namespace varelto::orientation
