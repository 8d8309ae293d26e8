// Random sequences of photo, pair and tie-point operations against a plain
// reference model of what the stores promise.

#include "vexa.h"

#include "store_fixture.h"

#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using varelto::test::Context;

// An observation reduced to what the operations decide. The owner's id is left out because
// expect_matches checks iw against the point itself. The defaulted comparison lets whole lists be
// compared, order included.
struct ModelObs {
    int iphoto;
    int feature;
    bool operator==(const ModelObs &) const = default;
};

struct ModelPoint {
    int id;
    int type;
    std::vector<ModelObs> obs;
};

// The list vis holds point ids as of the last rebuild, less the points removed since. New
// observations, merges and dropped observations do not change it, so it may differ from what the
// points say.
struct ModelPhoto {
    int id;
    std::vector<int> vis;
};

// Plain vectors in store order, searched linearly, so that the model needs no index that could go
// wrong the way the store's might. The last_ fields hold the highest id given out, which removals
// do not lower.
struct Model {
    std::vector<ModelPhoto> photos;
    int last_pht = 0;
    std::vector<std::pair<int, int>> pairs;
    std::vector<ModelPoint> points;
    int last_wpt = 0;

    ModelPhoto *photo(int id)
    {
        for (auto &p : photos)
            if (p.id == id) return &p;
        return nullptr;
    }
    ModelPoint *point(int id)
    {
        for (auto &p : points)
            if (p.id == id) return &p;
        return nullptr;
    }
    // Visits just the photos the point is observed in now, so it has to run before the point
    // leaves the model. If point 7 lost its observation in photo 2 after the last rebuild,
    // removing the point leaves 7 in photo 2's list.
    void drop_from_vis(const ModelPoint &w)
    {
        for (const auto &o : w.obs) {
            if (ModelPhoto *p = photo(o.iphoto)) {
                auto it = std::find(p->vis.begin(), p->vis.end(), w.id);
                if (it != p->vis.end()) p->vis.erase(it);
            }
        }
    }
};

void expect_matches(vexa_t *ctx, Model &m)
{
    ASSERT_EQ(ctx->npht, static_cast<int>(m.photos.size()));
    ASSERT_EQ(ctx->last_pht, m.last_pht);
    for (size_t i = 0; i < m.photos.size(); ++i) {
        const pht_t &p = ctx->pht[i];
        ASSERT_EQ(p.id, m.photos[i].id);
        ASSERT_EQ(std::vector<int>(p.vis, p.vis + p.nvis), m.photos[i].vis) << "photo " << p.id;
    }
    // The range takes in a negative id, 0, the ids of removed photos and the next id to be given
    // out, all of which must find nothing.
    for (int id = -1; id <= m.last_pht + 1; ++id) {
        pht_t *p = vexa_get_pht(ctx, id);
        ASSERT_EQ(p != nullptr, m.photo(id) != nullptr) << "photo id " << id;
        if (p) {
            ASSERT_EQ(p->id, id);
        }
    }
    ASSERT_EQ(ctx->npair, static_cast<int>(m.pairs.size()));
    for (size_t i = 0; i < m.pairs.size(); ++i) {
        ASSERT_EQ(ctx->pair[i].left, m.pairs[i].first);
        ASSERT_EQ(ctx->pair[i].right, m.pairs[i].second);
    }
    ASSERT_EQ(ctx->nwpt, static_cast<int>(m.points.size()));
    ASSERT_EQ(ctx->last_wpt, m.last_wpt);
    for (size_t i = 0; i < m.points.size(); ++i) {
        const wpt_t &w = ctx->wpt[i];
        const ModelPoint &mw = m.points[i];
        ASSERT_EQ(w.id, mw.id);
        ASSERT_EQ(w.type, mw.type);
        ASSERT_LE(w.nxpt, w.xcap);
        std::vector<ModelObs> got;
        for (int j = 0; j < w.nxpt; ++j) {
            // After a merge the observations taken over must carry the id of their new owner.
            ASSERT_EQ(w.xpt[j].iw, w.id);
            got.push_back({w.xpt[j].iphoto, w.xpt[j].id});
        }
        ASSERT_EQ(got, mw.obs) << "point " << w.id;
    }
    for (int id = -1; id <= m.last_wpt + 1; ++id) {
        wpt_t *w = vexa_get_wpt(ctx, id);
        ASSERT_EQ(w != nullptr, m.point(id) != nullptr) << "point id " << id;
        if (w) {
            ASSERT_EQ(w->id, id);
        }
    }
}

class StoreModel : public testing::TestWithParam<unsigned> {};

TEST_P(StoreModel, RandomOperationsAgreeWithTheModel)
{
    std::mt19937 rng(GetParam());
    // The same seed replays the same run, but only with the same standard library: the generator's
    // output is standardised, the distribution's is not.
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    Context ctx;
    Model m;
    // Grows over the whole run, also for refused observations, so no two observations share a
    // feature id and a swapped or misplaced one shows up.
    int feature = 0;

    for (int step = 0; step < 5000; ++step) {
        const int op = uniform(0, 99);
        // With 40 photos present the condition fails and the roll falls through to the next
        // branch, so it removes a photo instead. In the same way, a pair roll with fewer than two
        // photos inserts a tie point.
        if (op < 10 && m.photos.size() < 40) {  // insert a photo
            const int id = ctx.add_photo();
            ASSERT_EQ(id, m.last_pht + 1);
            m.photos.push_back({id, {}});
            m.last_pht = id;
        } else if (op < 14) {  // remove a photo (sometimes one that does not exist)
            const int id = uniform(0, m.last_pht + 1);
            const bool exists = m.photo(id) != nullptr;
            ASSERT_EQ(vexa_remove_pht(ctx.get(), id), exists ? 1 : 0);
            if (exists) {
                std::erase_if(m.photos, [&](const ModelPhoto &p) { return p.id == id; });
                // Points lose their observations in the removed photo but stay in the store, even
                // with none left.
                for (auto &w : m.points)
                    std::erase_if(w.obs, [&](const ModelObs &o) { return o.iphoto == id; });
                std::erase_if(m.pairs, [&](auto &p) { return p.first == id || p.second == id; });
                // Removed ids are never handed out again.
            }
        } else if (op < 20 && m.photos.size() >= 2) {  // add a pair
            const int a = m.photos[uniform(0, int(m.photos.size()) - 1)].id;
            const int b = m.photos[uniform(0, int(m.photos.size()) - 1)].id;
            // Both ends may be the same photo and a pair may repeat; each call still appends one
            // entry.
            ctx.add_pair(a, b);
            m.pairs.emplace_back(a, b);
        } else if (op < 50) {  // insert a tie point with observations in distinct photos
            wpt_t w{};
            // Type 3 comes up one time in four and survives the ghost clearing without
            // observations; type 5 does not.
            w.type = uniform(0, 3) == 0 ? 3 : 5;
            const int id = vexa_insert_wpt(ctx.get(), &w);
            ASSERT_EQ(id, m.last_wpt + 1);
            m.last_wpt = id;
            ModelPoint mw{id, w.type, {}};
            wpt_t *pw = vexa_get_wpt(ctx.get(), id);
            const int n = uniform(0, 4);
            for (int k = 0; k < n && !m.photos.empty(); ++k) {
                xpt_t x{};
                x.iphoto = m.photos[uniform(0, int(m.photos.size()) - 1)].id;
                x.id = ++feature;
                // A point takes one observation per photo. Drawing photos 2, 5 and 2 again keeps
                // the first two, in that order, and the third call returns 0.
                const bool fresh = std::none_of(mw.obs.begin(), mw.obs.end(),
                                                [&](const ModelObs &o) { return o.iphoto == x.iphoto; });
                ASSERT_EQ(vexa_add_xpt2wpt(pw, &x), fresh ? 1 : 0);
                if (fresh) mw.obs.push_back({x.iphoto, x.id});
            }
            m.points.push_back(mw);
        } else if (op < 58) {  // remove one point
            const int id = uniform(0, m.last_wpt + 1);
            ModelPoint *mw = m.point(id);
            ASSERT_EQ(vexa_remove_wpt(ctx.get(), id), mw ? 1 : 0);
            if (mw) {
                // This comes before the erase because mw points into m.points.
                m.drop_from_vis(*mw);
                std::erase_if(m.points, [&](const ModelPoint &w) { return w.id == id; });
            }
        } else if (op < 62) {  // remove several points in one pass
            std::vector<int> ids;
            // The list may be empty, repeat an id or name points that do not exist; the call
            // returns 1 all the same.
            for (int k = uniform(0, 5); k > 0; --k) ids.push_back(uniform(0, m.last_wpt + 1));
            ASSERT_EQ(vexa_remove_wpts(ctx.get(), int(ids.size()), ids.data()), 1);
            std::vector<ModelPoint> kept;
            // Looping over the points rather than the ids handles a repeated id once and keeps the
            // order of the remaining points.
            for (auto &w : m.points) {
                if (std::find(ids.begin(), ids.end(), w.id) != ids.end()) {
                    m.drop_from_vis(w);
                } else {
                    kept.push_back(w);
                }
            }
            m.points = kept;
        } else if (op < 78) {  // merge
            const int a = uniform(1, m.last_wpt + 1);
            const int b = uniform(1, m.last_wpt + 1);
            ModelPoint *ma = m.point(a);
            ModelPoint *mb = m.point(b);
            // A merge needs two different existing points with no photo in common. Points seen in
            // photos 1, 4 and 4, 6 are refused and stay as they were.
            bool ok = ma && mb && a != b;
            if (ok)
                for (auto &oa : ma->obs)
                    for (auto &ob : mb->obs) ok = ok && oa.iphoto != ob.iphoto;
            ASSERT_EQ(vexa_merge_wpt(ctx.get(), a, b), ok ? 1 : 0);
            if (ok) {
                for (const auto &o : mb->obs) {
                    // Each observation moves forward from the end past larger photo ids and stops
                    // at the first that is not larger. Into photos 2, 5 the photo 3 goes between
                    // them; into the unsorted 2, 5, 3 the photo 4 goes last.
                    auto at = ma->obs.end();
                    while (at != ma->obs.begin() && (at - 1)->iphoto > o.iphoto) --at;
                    ma->obs.insert(at, o);
                }
                // The second point remains, without observations, and the visibility lists keep
                // naming it until they are rebuilt or its photos are removed.
                mb->obs.clear();
            }
        } else if (op < 84) {  // drop one observation
            if (!m.points.empty()) {
                ModelPoint &mw = m.points[uniform(0, int(m.points.size()) - 1)];
                // Often a photo the point is not observed in, for which the call must return 0.
                const int photo = uniform(0, m.last_pht + 1);
                auto it = std::find_if(mw.obs.begin(), mw.obs.end(),
                                       [&](const ModelObs &o) { return o.iphoto == photo; });
                ASSERT_EQ(vexa_remove_xpt2wpt(vexa_get_wpt(ctx.get(), mw.id), photo), it != mw.obs.end() ? 1 : 0);
                if (it != mw.obs.end()) mw.obs.erase(it);
            }
        } else if (op < 92) {  // rebuild the visibility lists
            vexa_update_vis(ctx.get());
            // A rebuild starts from empty lists and follows the order of the points, which also
            // clears out ids left over from merges and dropped observations.
            for (auto &p : m.photos) p.vis.clear();
            for (auto &w : m.points)
                for (auto &o : w.obs)
                    if (ModelPhoto *p = m.photo(o.iphoto)) p->vis.push_back(w.id);
        } else if (op < 98) {
            vexa_clear_ghost_wpt(ctx.get());
            // A ghost is a point without observations whose type is neither 3 nor 4. The highest
            // id stays as it is.
            std::erase_if(m.points, [](const ModelPoint &w) { return w.type != 3 && w.type != 4 && w.obs.empty(); });
        } else if (op == 98) {
            vexa_clear_wpt(ctx.get());
            m.points.clear();
            // Unlike removal, clearing restarts the ids at 1. The visibility lists are left alone,
            // so they may name points that are gone until the next rebuild.
            m.last_wpt = 0;
        }
        // Checked after every step, also for roll 99, which changes nothing. The wrapper is needed
        // because a failed ASSERT inside expect_matches leaves that function alone, and the loop
        // would go on.
        ASSERT_NO_FATAL_FAILURE(expect_matches(ctx.get(), m)) << "after step " << step << " (op " << op << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, StoreModel, testing::Values(1u, 2u, 3u, 2026u));

}  // namespace
