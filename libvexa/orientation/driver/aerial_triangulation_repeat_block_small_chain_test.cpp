// Block-small oriented a second time, with the same settings and threads as
// the chain's first step, and compared with the project that step left: the
// stored matches, the tie points with their observations, the adjusted
// cameras and photo orientations must be the same to the bit. The store
// files themselves differ, since each project encrypts with a key of its own,
// so the comparison is of what they hold, read back through the engine.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain.h"
#include "features/matching/pair_matching.h"
#include "orientation/testing/block_small_orientation.h"

namespace {

using varelto::test::Context;

// Everything the project holds of the orientation, as plain numbers in a
// fixed order: pairs with their stored matches, tie points with their
// observations, cameras, photo orientations.
std::vector<double> stored_orientation(const std::string &project)
{
    Context ctx;
    vexa_t *c = ctx.get();
    std::vector<double> all;
    if (vexa_import(c, project.c_str(), 0) <= 0 || vexa_import_wpt(c) != 1) {
        ADD_FAILURE() << "cannot read " << project;
        return all;
    }
    if (vexa_begin_import_match(c) != 1) {
        ADD_FAILURE() << "cannot read the matches of " << project;
        return all;
    }
    for (int k = 0; k < c->npair; ++k) {
        std::vector<mpt_t> matches;
        varelto::sift_load_stored_matches(c, k, matches);
        all.insert(all.end(), {double(c->pair[k].left), double(c->pair[k].right), double(c->pair[k].nfeat),
                               double(matches.size())});
        for (const mpt_t &m : matches) all.insert(all.end(), {double(m.left), double(m.right), m.u1, m.v1, m.u2, m.v2});
    }
    vexa_end_import_match(c);
    for (int i = 0; i < c->nwpt; ++i) {
        const wpt_t &w = c->wpt[i];
        all.insert(all.end(), {double(w.type), w.x, w.y, w.z, double(w.nxpt)});
        for (int k = 0; k < w.nxpt; ++k)
            all.insert(all.end(), {double(w.xpt[k].iphoto), double(w.xpt[k].id), w.xpt[k].u, w.xpt[k].v});
    }
    for (int i = 0; i < c->ncam; ++i) {
        const cam_param_t &p = c->cam[i].calib;
        all.insert(all.end(), {p.fx, p.fy, p.cx, p.cy, p.k1, p.k2, p.k3, p.k4, p.p1, p.p2});
    }
    for (int i = 0; i < c->npht; ++i) {
        const exori_t &o = c->pht[i].ori;
        all.insert(all.end(), {double(c->pht[i].scale), o.xs, o.ys, o.zs, o.phi, o.omega, o.kapa});
    }
    return all;
}

TEST(AerialTriangulationRepeat, SecondRunOfBlockSmallStoresTheSameOrientation)
{
    namespace chain = varelto::test::chain;
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    const std::string first = chain::project(chain::kOriented, "local");

    varelto::orientation::test::BlockSmallOrientation run;  // in a scratch folder
    ASSERT_NO_FATAL_FAILURE(run.run_batch());
    ASSERT_NO_FATAL_FAILURE(run.run_adjustment());

    const std::vector<double> a = stored_orientation(first), b = stored_orientation(run.project);
    ASSERT_FALSE(a.empty());
    ASSERT_EQ(a.size(), b.size());
    size_t differing = 0, first_difference = a.size();
    for (size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0) {
            if (!differing) first_difference = i;
            ++differing;
        }
    EXPECT_EQ(differing, 0u) << "of " << a.size() << " stored numbers; the first at " << first_difference << ": "
                             << a[first_difference] << " against " << b[first_difference];
}

}  // namespace
