// Throughput of the match data file: a pair of 262,144 matches (four chunks of
// 43-byte items) written and read in the single-file layout, and the
// folder-layout pair file with its row form; plus the folder-layout refresh
// of 200 pair files.
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "test_support.h"
#include "vexa/store.h"

namespace {

// A project of `photos` photos in the given layout, written to disk.
struct BenchProject {
    // `edition` 1 puts the matches of the whole project in one file, 2 gives each pair its own.
    // The export comes last so that the written project already holds the photos.
    explicit BenchProject(int edition, int photos = 2)
    {
        // malloc leaves the struct unset, so vexa_init has to run before any field is touched, and
        // `edition` is set after it so that the init cannot overwrite it.
        ctx = static_cast<vexa_t *>(std::malloc(sizeof(vexa_t)));
        vexa_init(ctx);
        ctx->edition = edition;
        for (int i = 0; i < photos; ++i) {
            pht_t p{};
            std::snprintf(p.path, sizeof p.path, "/img/%d.jpg", i + 1);
            vexa_insert_pht(ctx, &p);
        }
        vexa_export(ctx, dir.file("bench.qva").c_str());
    }
    // `dir` is destroyed only after this body has run, so the scratch folder still exists while
    // vexa_final closes the context.
    ~BenchProject()
    {
        vexa_final(ctx);
        std::free(ctx);
    }
    varelto::test::ScratchDir dir;
    vexa_t *ctx;
};

// The values follow from the index, so runs are repeatable: match 2 is {2, 3, 1.0, 0.5, 4.0, 8.0}
// with colour 1, 2, 3.
std::vector<match_t> matches(int n)
{
    std::vector<match_t> m(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) m[i] = {i, i + 1, i * 0.5, i * 0.25, i * 2.0, i * 4.0, 1, 2, 3};
    return m;
}

// Adds the pair in memory only. The array may move, so pointers to earlier pairs do not survive
// the call.
void add_pair(vexa_t *ctx, int left, int right)
{
    ctx->pair = static_cast<pair_t *>(safe_realloc(ctx->pair, sizeof(pair_t) * (ctx->npair + 1)));
    ctx->pair[ctx->npair] = pair_t{};
    ctx->pair[ctx->npair].left = left;
    ctx->pair[ctx->npair].right = right;
    // The array grows by exactly one slot, so the capacity equals the count.
    ctx->cap_pair = ++ctx->npair;
}

void BM_MatchSingleFile(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    BenchProject pr(1);
    add_pair(pr.ctx, 1, 2);
    const auto in = matches(n);
    // Kept outside the loop, so each import gets the previous array back and a single free at the
    // end is enough.
    match_t *out = nullptr;
    int cap = 0;
    for (auto _ : state) {
        vexa_begin_export_match(pr.ctx);
        vexa_export_match(pr.ctx, 1, 2, n, in.data());
        vexa_end_export_match(pr.ctx);
        vexa_begin_import_match(pr.ctx);
        benchmark::DoNotOptimize(vexa_import_match(pr.ctx, 0, &out, &cap));
        vexa_end_import_match(pr.ctx);
    }
    safe_free(out);
    // One write and one read per iteration: 2 * 262144 * 43 = 22,544,384 bytes.
    state.SetBytesProcessed(state.iterations() * 2 * int64_t{n} * 43);
}
BENCHMARK(BM_MatchSingleFile)->Arg(262144)->Unit(benchmark::kMillisecond);

void BM_MatchPairFile(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    BenchProject pr(2);
    add_pair(pr.ctx, 1, 2);
    const auto in = matches(n);
    const double F[9] = {}, H[9] = {};
    match_t *out = nullptr;
    int cap = 0;
    for (auto _ : state) {
        vexa_export_match_pair(pr.ctx, 1, 2, n, in.data(), F, H);
        // No begin or end call is needed here, as the import opens the pair's own file.
        benchmark::DoNotOptimize(vexa_import_match(pr.ctx, 0, &out, &cap));
    }
    safe_free(out);
    state.SetBytesProcessed(state.iterations() * 2 * int64_t{n} * 43);
}
BENCHMARK(BM_MatchPairFile)->Arg(262144)->Unit(benchmark::kMillisecond);

void BM_RefreshPairs(benchmark::State &state)
{
    // 21 photos allow 21 * 20 / 2 = 210 pairs, enough for 200: the loop has 190 after r = 20 and
    // stops at r = 21, l = 10.
    BenchProject pr(2, 21);
    const double F[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9}, H[9] = {};
    const auto in = matches(100);
    for (int r = 2; r <= 21; ++r)
        for (int l = 1; l < r && pr.ctx->npair < 200; ++l) {
            add_pair(pr.ctx, l, r);
            vexa_export_match_pair(pr.ctx, l, r, 100, in.data(), F, H);
        }
    vexa_export_pair(pr.ctx);
    for (auto _ : state) {
        // Puts the counts back to zero so that every refresh starts from the same state.
        for (int i = 0; i < pr.ctx->npair; ++i) pr.ctx->pair[i].nfeat = 0;
        benchmark::DoNotOptimize(vexa_update_pairs(pr.ctx));
    }
    state.SetItemsProcessed(state.iterations() * pr.ctx->npair);
}
BENCHMARK(BM_RefreshPairs)->Unit(benchmark::kMillisecond);

}  // namespace
