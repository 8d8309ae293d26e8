// block-medium's photos with features at the engine's default settings,
// extracted once into a cache folder because that takes minutes, for the
// feature benchmarks: the project, the truth, the first 1024 descriptors of
// each photo and the truly overlapping pairs (footprints sharing more than
// 30 % on the ground plane).
//
// The cache folder is VARELTO_BENCH_CACHE (default: the system's temporary
// folder); delete its pair-search-medium folder to extract again.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/testing/store_fixture.h"
#include "features/pair_search/bow_pair_search.h"
#include "test_support.h"
#include "truth/truth.h"
#include "vexa/features.h"
#include "vexa/store.h"

namespace varelto::bench {

namespace fs = std::filesystem;

struct Medium {
    test::Context ctx;
    truth::Block block;
    std::vector<std::vector<uint8_t>> descriptors;  // the first 1024 of each photo
    std::map<std::string, int> photo_id;            // file name -> photo id
    std::set<std::pair<int, int>> overlapping;      // photo ids, smaller first
    std::string error;
};

inline fs::path cache_dir()
{
    const char *env = std::getenv("VARELTO_BENCH_CACHE");
    return (env && *env ? fs::path(env) : fs::temp_directory_path() / "varelto-bench-cache") / "pair-search-medium";
}

inline bool open_or_extract(Medium &m)
{
    const fs::path data = test::shared_data_dir() / "block-medium";
    if (!truth::load_block(data, m.block, m.error)) return false;
    const fs::path dir = cache_dir();
    const std::string project = (dir / "medium.qva").string();
    vexa_t *ctx = m.ctx.get();
    bool cached = fs::exists(project) && vexa_import(ctx, project.c_str(), 0) > 0 &&
                  ctx->npht == static_cast<int>(m.block.images.size());
    for (int i = 0; cached && i < ctx->npht; ++i) cached = ctx->pht[i].nf > 0;
    if (!cached) {
        vexa_final(ctx);
        vexa_init(ctx);
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const auto &im : m.block.images) m.ctx.add_photo((data / "images" / im.name).string().c_str());
        if (vexa_export(ctx, project.c_str()) != 1) {
            m.error = "cannot write " + project;
            return false;
        }
        vexa_feat_all(ctx);
    }
    m.descriptors.resize(static_cast<size_t>(ctx->npht));
    vexa_begin_import_fpt(ctx);
    for (int i = 0; i < ctx->npht; ++i) {
        auto &d = m.descriptors[static_cast<size_t>(i)];
        d.resize(static_cast<size_t>(kBowDescriptorsPerPhoto) * 128);
        d.resize(static_cast<size_t>(vexa_import_fpt_desc_num(ctx, ctx->pht[i].id, kBowDescriptorsPerPhoto, d.data())) * 128);
        m.photo_id[fs::path(ctx->pht[i].path).filename().string()] = ctx->pht[i].id;
    }
    vexa_end_import_fpt(ctx);
    for (size_t i = 0; i < m.block.images.size(); ++i)
        for (size_t j = i + 1; j < m.block.images.size(); ++j)
            if (truth::footprint_overlap(m.block, i, j) > 0.3) {
                const int a = m.photo_id[m.block.images[i].name], b = m.photo_id[m.block.images[j].name];
                m.overlapping.insert({std::min(a, b), std::max(a, b)});
            }
    return true;
}

inline Medium &medium()
{
    static Medium *m = [] {
        auto *p = new Medium;
        if (!open_or_extract(*p) && p->error.empty()) p->error = "block-medium unavailable";
        return p;
    }();
    return *m;
}

inline bool ready(benchmark::State &state)
{
    if (!medium().error.empty()) {
        state.SkipWithError(medium().error.c_str());
        return false;
    }
    return true;
}

}  // namespace varelto::bench
