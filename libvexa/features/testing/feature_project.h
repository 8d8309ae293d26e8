// Test projects on disk whose photos hold given feature descriptors, and a
// synthetic strip of photos that share scene descriptors with their
// neighbours.
#pragma once

#include <algorithm>
#include <atomic>
#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "chain.h"
#include "core/testing/store_fixture.h"
#include "core/util/mutex_lock.h"
#include "test_support.h"
#include "truth/truth.h"
#include "vexa/features.h"
#include "vexa/orientation.h"
#include "vexa/store.h"

namespace varelto::test {

using Descriptor = std::array<uint8_t, 128>;

// A project on disk whose photos (ids 1..n) hold the given descriptors
// (feature ids 0..k-1 at (k, k)), or the given features in photos of the
// given size.
struct SearchProject {
    explicit SearchProject(const std::vector<std::vector<Descriptor>> &photos)
    {
        std::vector<std::vector<fpt_t>> features(photos.size());
        for (size_t i = 0; i < photos.size(); ++i) {
            features[i].resize(photos[i].size());
            for (size_t k = 0; k < features[i].size(); ++k) {
                fpt_t &f = features[i][k];
                f.id = static_cast<int32_t>(k);
                f.u = f.v = static_cast<double>(k);
                std::memcpy(f.desc, photos[i][k].data(), 128);
            }
        }
        store(features, 0, 0);
    }
    struct GivenFeatures {};
    // `edition` 2: the folder layout, a file per photo and per pair.
    SearchProject(GivenFeatures, const std::vector<std::vector<fpt_t>> &features, int width, int height,
                  int edition = 1)
    {
        ctx->edition = edition;
        store(features, width, height);
    }

    void store(std::vector<std::vector<fpt_t>> features, int width, int height)
    {
        for (size_t i = 0; i < features.size(); ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/img/%03zu.jpg", i + 1);
            ctx.add_photo(name);
            ctx->pht[i].width = width;
            ctx->pht[i].height = height;
        }
        path = dir.file("strip.qva");
        ok = vexa_export(ctx.get(), path.c_str()) == 1 && vexa_begin_export_fpt(ctx.get()) == 1;
        for (size_t i = 0; i < features.size() && ok; ++i) {
            std::vector<fpt_t> &f = features[i];
            pht_t &p = ctx->pht[i];
            p.fpt = f.data();
            p.nf = p.fcap = static_cast<int>(f.size());
            ok = vexa_export_fpt(ctx.get(), p.id) == 1;
            p.fpt = nullptr;
            p.fcap = 0;
        }
        vexa_end_export_fpt(ctx.get());
    }

    void add_pair(int left, int right, int nfeat, int ntest = 0, double f1 = 0)
    {
        const int at = vexa_insert_pair(ctx.get(), left, right, 0);
        ctx->pair[at].nfeat = nfeat;
        ctx->pair[at].ntest = ntest;
        ctx->pair[at].f1 = f1;
    }

    ScratchDir dir;
    Context ctx;
    std::string path;
    bool ok = false;
};

// A strip of photos over scene units 0..photos+1: photo i sees units i, i+1
// and i+2, so it shares two units with i+-1, one with i+-2 and none with the
// rest. Every unit holds `per_unit` scene descriptors; every observation is
// the scene descriptor with a little noise, and each photo adds `clutter`
// descriptors of its own.
inline std::vector<std::vector<Descriptor>> strip(int photos, int per_unit, int clutter, uint32_t seed)
{
    std::mt19937 rng(seed);
    auto random_descriptor = [&] {
        Descriptor d;
        for (auto &v : d) v = static_cast<uint8_t>(rng() % 120);
        return d;
    };
    std::vector<std::vector<Descriptor>> scene(static_cast<size_t>(photos) + 2);
    for (auto &unit : scene)
        for (int k = 0; k < per_unit; ++k) unit.push_back(random_descriptor());
    std::vector<std::vector<Descriptor>> out(static_cast<size_t>(photos));
    for (int i = 0; i < photos; ++i) {
        for (int u = i; u < i + 3; ++u)
            for (Descriptor d : scene[static_cast<size_t>(u)]) {
                for (auto &v : d) v = static_cast<uint8_t>(std::clamp(static_cast<int>(v) + static_cast<int>(rng() % 7) - 3, 0, 255));
                out[static_cast<size_t>(i)].push_back(d);
            }
        for (int k = 0; k < clutter; ++k) out[static_cast<size_t>(i)].push_back(random_descriptor());
        std::shuffle(out[static_cast<size_t>(i)].begin(), out[static_cast<size_t>(i)].end(), rng);
    }
    return out;
}

// Counts progress phases and steps; cancels at step `cancel_at` (0: never).
struct ProgressWatch {
    static inline std::atomic<int> begins{0}, steps{0};
    static inline int cancel_at = 0;
    static int32_t on_begin(vexa_t *, void *)
    {
        ++begins;
        return 0;
    }
    static int32_t on_step(vexa_t *ctx, void *)
    {
        if (++steps == cancel_at) {
            MutexLock lock(ctx->prog.lock);
            ctx->prog.cancel = 1;
        }
        return 0;
    }
    explicit ProgressWatch(int cancel = 0)
    {
        begins = steps = 0;
        cancel_at = cancel;
        vexa_set_prog_cb(on_begin, on_step, nullptr);
    }
    ~ProgressWatch() { vexa_set_prog_cb(nullptr, nullptr, nullptr); }
};

// block-small's truth and a copy (in a scratch folder of its own) of the
// project that the chain's features step left: the block's photos with up to
// 1024 features each extracted, nothing else. `ok` is false, with `error`
// set, when the step has not run or its project cannot be copied and opened.
struct BlockSmallWithFeatures {
    truth::Block block;
    ScratchDir scratch;
    Context ctx;
    std::string error;
    bool ok = false;

    BlockSmallWithFeatures()
    {
        if (!truth::load_block(shared_data_dir() / "block-small", block, error)) return;
        const auto copy = scratch.path() / "features";
        const std::string path = (copy / "block.qva").string();
        ok = chain::done(chain::kFeatures) && chain::copy_step(chain::kFeatures, copy) &&
             vexa_import(ctx.get(), path.c_str(), 0) > 0;
        if (!ok) error = "the project of the features step cannot be copied and opened (run its fixture test first)";
    }
};

}  // namespace varelto::test
