// A block's true geometry prepared for rematching: every terrain sample
// (every `stride`-th) is a tie point observed (with distortion) in every
// photo whose frame holds it, each observation a stored feature at the
// exact position with the point's descriptor plus noise, an unrelated
// feature beside it; a fifth of the observations (never a point's first)
// are deleted.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/testing/store_fixture.h"
#include "test_support.h"
#include "truth/truth.h"
#include "vexa/features.h"
#include "vexa/orientation.h"
#include "vexa/records.h"
#include "vexa/store.h"

namespace varelto::test {

// A non-negative descriptor scaled to length 512, as SIFT stores them.
inline std::array<uint8_t, 128> scaled(const std::array<double, 128> &raw)
{
    double norm = 0;
    for (double x : raw) norm += x * x;
    norm = std::sqrt(norm);
    std::array<uint8_t, 128> out{};
    for (int k = 0; k < 128; ++k) out[k] = static_cast<uint8_t>(std::clamp(512.0 * raw[k] / norm, 0.0, 255.0));
    return out;
}

using ObservationKey = std::pair<int, int>;  // point id, photo id

struct RematchBlock {
    ScratchDir dir;
    Context ctx;
    std::string path;
    std::map<ObservationKey, int> feature;          // the point's own feature in each photo it is seen in
    std::set<ObservationKey> deleted;
    std::map<int, std::set<int>> before;  // point id -> photos observing it before the run
    bool ok = false;

    explicit RematchBlock(const char *name = "block-small", int stride = 15)
    {
        const auto data = shared_data_dir() / name;
        truth::Block block;
        std::string error;
        if (!truth::load_block(data, block, error)) return;
        block.points.erase(std::remove_if(block.points.begin(), block.points.end(),
                                          [](const truth::Point &p) { return p.kind != 0; }),
                           block.points.end());
        if (truth::fill_oriented_project(ctx.get(), block, 2, stride) < 100) return;
        path = dir.file("rematch.qva");
        if (vexa_export(ctx.get(), path.c_str()) != 1) return;

        std::mt19937 rng(11);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        const auto random_raw = [&] {
            std::array<double, 128> r{};
            for (double &x : r) x = unit(rng) < 0.5 ? 0.0 : unit(rng);
            return r;
        };
        std::vector<std::array<double, 128>> base(static_cast<size_t>(ctx->nwpt));
        for (auto &b : base) b = random_raw();

        std::map<int, std::vector<fpt_t>> features;
        for (int i = 0; i < ctx->nwpt; ++i) {
            wpt_t &w = ctx->wpt[i];
            for (int k = 0; k < w.nxpt; ++k) {
                xpt_t &x = w.xpt[k];
                auto &list = features[x.iphoto];
                std::array<double, 128> noisy = base[static_cast<size_t>(i)];
                for (double &v : noisy) v = std::max(0.0, v + 0.05 * (unit(rng) - 0.5));
                fpt_t own{};
                own.id = static_cast<int>(list.size()) + 1;
                own.u = x.u;
                own.v = x.v;
                const auto d = scaled(noisy);
                std::copy(d.begin(), d.end(), own.desc);
                x.id = own.id;
                feature[{w.id, x.iphoto}] = own.id;
                list.push_back(own);
                fpt_t other{};
                other.id = static_cast<int>(list.size()) + 1;
                other.u = x.u + 0.4;
                other.v = x.v - 0.3;
                const auto c = scaled(random_raw());
                std::copy(c.begin(), c.end(), other.desc);
                list.push_back(other);
            }
        }
        if (vexa_begin_export_fpt(ctx.get()) != 1) return;
        for (auto &[id, list] : features) {
            pht_t *p = vexa_get_pht(ctx.get(), id);
            p->fpt = list.data();
            p->nf = p->fcap = static_cast<int>(list.size());
            const bool stored = vexa_export_fpt(ctx.get(), id) == 1;
            p->fpt = nullptr;
            p->fcap = 0;
            if (!stored) return;
        }
        vexa_end_export_fpt(ctx.get());

        for (int i = 0; i < ctx->nwpt; ++i) {
            wpt_t &w = ctx->wpt[i];
            // The first observation in any photo, not always the first one's.
            std::rotate(w.xpt, w.xpt + rng() % static_cast<unsigned>(w.nxpt), w.xpt + w.nxpt);
            std::vector<int> drop;
            for (int k = 1; k < w.nxpt; ++k)
                if (unit(rng) < 0.2) drop.push_back(w.xpt[k].iphoto);
            for (int photo : drop) {
                vexa_remove_xpt2wpt(&w, photo);
                deleted.insert({w.id, photo});
            }
            for (int k = 0; k < w.nxpt; ++k) before[w.id].insert(w.xpt[k].iphoto);
        }
        vexa_update_vis(ctx.get());
        ok = vexa_export_wpt(ctx.get()) == 1;
    }

    // The photo's trimmed box of visible points with coordinates.
    std::array<double, 6> box(const pht_t &p) const
    {
        std::vector<std::array<double, 3>> pts;
        for (int k = 0; k < p.nvis; ++k)
            if (const wpt_t *w = vexa_get_wpt(ctx.get(), p.vis[k]); w && w->coord) pts.push_back({w->x, w->y, w->z});
        for (size_t was = 0; was != pts.size() && !pts.empty();) {
            was = pts.size();
            std::array<double, 3> m{}, s{};
            for (const auto &q : pts)
                for (int a = 0; a < 3; ++a) m[a] += q[a] / was;
            for (const auto &q : pts)
                for (int a = 0; a < 3; ++a) s[a] += (q[a] - m[a]) * (q[a] - m[a]) / was;
            std::erase_if(pts, [&](const auto &q) {
                for (int a = 0; a < 3; ++a)
                    if (std::fabs(q[a] - m[a]) > 2 * std::sqrt(s[a])) return true;
                return false;
            });
        }
        std::array<double, 6> b{};
        if (pts.empty()) return b;
        for (int a = 0; a < 3; ++a) {
            b[2 * a] = b[2 * a + 1] = pts[0][a];
            for (const auto &q : pts) {
                b[2 * a] = std::min(b[2 * a], q[a]);
                b[2 * a + 1] = std::max(b[2 * a + 1], q[a]);
            }
        }
        return b;
    }

    // The observations added by the run: point id, photo id -> observation.
    std::map<ObservationKey, xpt_t> added() const
    {
        std::map<ObservationKey, xpt_t> out;
        for (int i = 0; i < ctx->nwpt; ++i) {
            const wpt_t &w = ctx->wpt[i];
            for (int k = 0; k < w.nxpt; ++k)
                if (!before.at(w.id).count(w.xpt[k].iphoto)) out[{w.id, w.xpt[k].iphoto}] = w.xpt[k];
        }
        return out;
    }

    // Observations per point as the track file holds them.
    int stored_observations() const
    {
        Context c;
        std::strcpy(c->path, ctx->path);
        std::memcpy(c->data_key, ctx->data_key, sizeof c->data_key);
        vexa_import_photo(c.get());
        if (vexa_import_wpt(c.get()) != 1) return -1;
        int n = 0;
        for (int i = 0; i < c->nwpt; ++i) n += c->wpt[i].nxpt;
        return n;
    }

    int observations() const
    {
        int n = 0;
        for (int i = 0; i < ctx->nwpt; ++i) n += ctx->wpt[i].nxpt;
        return n;
    }
};

}  // namespace varelto::test
