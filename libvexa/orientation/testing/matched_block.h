// A synthetic block as the matching stages leave it: a project on disk with
// one camera at its true calibration, the photos not oriented (their POS at
// the truth when asked for), the matches of every photo pair that shares
// enough points in the match store, and the tracks merged from them.
#pragma once

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/store_fixture.h"
#include "geometry/testing/synthetic_block.h"
#include "test_support.h"
#include "vexa/features.h"
#include "vexa/store.h"

namespace varelto::orientation::test {

struct MatchedBlock {
    geometry::test::Block block;  // the truth, observations as matched
    varelto::test::ScratchDir dir;
    varelto::test::Context ctx;

    // Loads block (photo ids are the block's photo numbers + 1) and matches;
    // with_pos gives every photo its true position and attitude as POS.
    MatchedBlock(geometry::test::Block b, bool with_pos) : block(std::move(b))
    {
        vexa_t *c = ctx.get();
        cam_t cam{};
        std::snprintf(cam.name, sizeof cam.name, "synthetic");
        cam.nominal = cam.calib = block.cams[0];
        const int icam = vexa_insert_cam_direct(c, &cam);
        // Feature ids per photo in point order; matches per photo pair.
        std::vector<int> features(block.exts.size(), 0);
        std::vector<std::vector<int>> feature_of(block.points.size());
        for (size_t k = 0; k < block.points.size(); ++k)
            for (int photo : block.photos[k])
                feature_of[k].push_back(++features[size_t(photo)]);
        for (size_t i = 0; i < block.exts.size(); ++i) {
            pht_t p{};
            std::snprintf(p.path, sizeof p.path, "/synthetic/%zu.jpg", i + 1);
            p.width = block.cams[i].width, p.height = block.cams[i].height;
            p.icam = icam;
            if (with_pos)
                p.pos = p.raw = block.exts[i];
            p.nf = features[i];
            vexa_insert_pht(c, &p);
        }
        c->poscfg.usepos = with_pos ? 1 : 0;
        std::map<std::pair<int, int>, std::vector<mpt_t>> matches;
        for (size_t k = 0; k < block.points.size(); ++k) {
            const auto &seen = block.photos[k];
            const auto &obs = block.observations[k];
            for (size_t a = 0; a < seen.size(); ++a)
                for (size_t b2 = a + 1; b2 < seen.size(); ++b2) {
                    const bool turn = seen[a] > seen[b2];
                    const size_t l = turn ? b2 : a, r = turn ? a : b2;
                    mpt_t m{};
                    m.left = feature_of[k][l], m.right = feature_of[k][r];
                    m.u1 = obs[l].u, m.v1 = obs[l].v, m.u2 = obs[r].u, m.v2 = obs[r].v;
                    matches[{seen[l] + 1, seen[r] + 1}].push_back(m);
                }
        }
        for (auto it = matches.begin(); it != matches.end();)
            it = int(it->second.size()) < c->featcfg.nmatch ? matches.erase(it) : std::next(it);
        for (const auto &[key, ms] : matches) {
            ctx.add_pair(key.first, key.second);
            c->pair[c->npair - 1].nfeat = int(ms.size());
        }
        EXPECT_EQ(vexa_export(c, dir.file("block.qva").c_str()), 1);
        EXPECT_EQ(vexa_begin_export_match(c), 1);
        for (const auto &[key, ms] : matches)
            EXPECT_EQ(vexa_export_match(c, key.first, key.second, int(ms.size()), ms.data()), 1);
        vexa_end_export_match(c);
        testing::internal::CaptureStderr();
        EXPECT_EQ(vexa_merge_sift_match(c, c->npair, nullptr), 1);
        testing::internal::GetCapturedStderr();
    }
};

}  // namespace varelto::orientation::test
