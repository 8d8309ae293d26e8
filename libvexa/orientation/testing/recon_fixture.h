// A synthetic strip block loaded into a context with every point entered in
// a reconstruction state, and a bit-exact copy of everything an adjustment
// may change, for the tests of the guarded adjustments.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/store_fixture.h"
#include "geometry/testing/synthetic_block.h"
#include "orientation/reconstruction/sfm_recon.h"

namespace varelto::orientation::test {

// Builds a synthetic strip block, loads it into its own context and keeps a reconstruction record
// that matches it. The record refers to points by their place in the context's array, so enter_all
// has to run again once points are added, removed or reordered.
struct ReconBlock {
    geometry::test::Block block;
    varelto::test::Context ctx;
    sfm_recon_t rec;

    explicit ReconBlock(const geometry::test::StripBlockSpec &spec) : block(geometry::test::make_strip_block(spec))
    {
        geometry::test::load_block(ctx.get(), block);
        enter_all();
    }
    // Enters every point (again) and recounts ipt; one island.
    void enter_all()
    {
        // A fresh record replaces the old one because the loop below only adds to ipt; counting
        // into a used record would count each observation twice.
        rec = sfm_recon_create(ctx.get());
        for (int i = 0; i < ctx->nwpt; ++i) {
            const wpt_t &w = ctx->wpt[i];
            // Ids start at 1 and slot maps id - 1 to the array position: a point with id 5 at
            // position 2 gives slot[4] = 2. Points without coordinates get a slot too, but add
            // nothing to ipt.
            rec.slot[size_t(w.id - 1)] = i;
            if (!w.coord)
                continue;
            for (int k = 0; k < w.nxpt; ++k) {
                const int index = sfm_photo_index(ctx.get(), w.xpt[k].iphoto);
                // A negative index means no usable photo; cast to size_t it would point far
                // outside ipt.
                if (index >= 0)
                    ++rec.ipt[size_t(index)];
            }
        }
        rec.npt = ctx->nwpt;
        rec.island = 1, rec.nisland = 1;
        rec.island_of.assign(size_t(rec.nphoto), 1);
        rec.ndir = ctx->npht;
    }
};

// Everything an adjustment may change, copied bit for bit.
struct BlockState {
    std::vector<exori_t> ori, pos;
    std::vector<cam_param_t> calib;
    // These copies still hold the context's own xpt pointers, so the observation values are kept
    // separately in obs, where obs[i] belongs to points[i].
    std::vector<wpt_t> points;
    std::vector<std::vector<xpt_t>> obs;
    std::vector<int> ipt;
    vexa_sbares_t results{};
    exori_t align{};
};

// Without rec, ipt stays empty, so two states to be compared must both be captured with a record
// or both without.
inline BlockState capture(const vexa_t *ctx, const sfm_recon_t *rec = nullptr)
{
    BlockState s;
    for (int i = 0; i < ctx->npht; ++i) {
        s.ori.push_back(ctx->pht[i].ori);
        s.pos.push_back(ctx->pht[i].pos);
    }
    for (int i = 0; i < ctx->ncam; ++i)
        s.calib.push_back(ctx->cam[i].calib);
    for (int i = 0; i < ctx->nwpt; ++i) {
        s.points.push_back(ctx->wpt[i]);
        s.obs.emplace_back(ctx->wpt[i].xpt, ctx->wpt[i].xpt + ctx->wpt[i].nxpt);
    }
    if (rec)
        s.ipt = rec->ipt;
    s.results = ctx->sbares;
    s.align = ctx->ext_align;
    return s;
}

template <typename T>
bool same_bits(const T &a, const T &b)
{
    // Bits, not values: 0.0 and -0.0 differ, while a NaN equals its own copy. Padding bytes count
    // as well.
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

inline bool same_camera(const cam_param_t &a, const cam_param_t &b)
{
    // Relies on eleven doubles lying without a gap from fx on; a change to that layout must be
    // followed here.
    return a.width == b.width && a.height == b.height && a.type == b.type &&
           std::memcmp(&a.fx, &b.fx, sizeof(double) * 11) == 0;
}

inline bool same_point(const wpt_t &a, const wpt_t &b)
{
    // Comparing the xpt pointer and xcap makes a reallocated observation array count as a change,
    // even with equal contents.
    return a.id == b.id && a.type == b.type && a.code == b.code && std::memcmp(&a.x, &b.x, sizeof(double) * 10) == 0 &&
           a.coord == b.coord && a.red == b.red && a.green == b.green && a.blue == b.blue && a.nxpt == b.nxpt &&
           a.xcap == b.xcap && a.xpt == b.xpt;
}

inline bool same_observation(const xpt_t &a, const xpt_t &b)
{
    return a.id == b.id && a.code == b.code && a.iphoto == b.iphoto && a.iw == b.iw &&
           std::memcmp(&a.u, &b.u, sizeof(double) * 4) == 0 && a.sfm_state == b.sfm_state &&
           std::memcmp(&a.aux, &b.aux, sizeof a.aux) == 0;
}

// Deep, bit-exact comparison; names the first difference of each kind.
inline void expect_same_state(const BlockState &a, const BlockState &b)
{
    // A size mismatch ends this function before b is indexed out of range, but the calling test
    // carries on.
    ASSERT_EQ(a.ori.size(), b.ori.size());
    for (size_t i = 0; i < a.ori.size(); ++i) {
        EXPECT_TRUE(same_bits(a.ori[i], b.ori[i])) << "orientation of photo " << i;
        EXPECT_TRUE(same_bits(a.pos[i], b.pos[i])) << "POS of photo " << i;
    }
    ASSERT_EQ(a.calib.size(), b.calib.size());
    for (size_t i = 0; i < a.calib.size(); ++i)
        EXPECT_TRUE(same_camera(a.calib[i], b.calib[i])) << "camera " << i;
    ASSERT_EQ(a.points.size(), b.points.size());
    size_t points = 0, observations = 0;
    for (size_t i = 0; i < a.points.size(); ++i) {
        points += !same_point(a.points[i], b.points[i]);
        // Stops at the shorter list. With 3 observations against 2, two pairs are compared and
        // same_point reports the point through nxpt.
        for (size_t k = 0; k < a.obs[i].size() && k < b.obs[i].size(); ++k)
            observations += !same_observation(a.obs[i][k], b.obs[i][k]);
    }
    EXPECT_EQ(points, 0u) << "points differ";
    EXPECT_EQ(observations, 0u) << "observations differ";
    EXPECT_EQ(a.ipt, b.ipt);
    EXPECT_TRUE(a.results.nw == b.results.nw && a.results.nx == b.results.nx && a.results.np == b.results.np &&
                a.results.npos == b.results.npos && a.results.nctrl == b.results.nctrl &&
                same_bits(a.results.rms, b.results.rms))
        << "adjustment results";
    EXPECT_TRUE(same_bits(a.align, b.align)) << "external alignment";
}

}  // namespace varelto::orientation::test
