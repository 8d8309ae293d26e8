// Appending and loading two million dense points of one tile, next to a raw
// SQLite bulk insert and select of the same bytes (60-byte items in blobs of
// 65,536 items) on the same keyed connection. Run by hand in the bench build.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/testing/project_fixture.h"
#include "densestore/testing/raw_chunk_peer.h"
#include "vexa/store.h"
#include "vexa/densestore.h"

namespace varelto::test {
namespace {

// Times the library's dense-point append and load against raw blob writes and reads of equal size.
// The four benchmarks share one lazily built fixture, which holds a filled tile, a raw byte buffer
// and an open export connection. The append stores the in-memory tile, and the load reads a stored
// tile back into that memory. The raw pair uses its own table, raw_chunk, and the select does not
// fill it, so it depends on rows an insert has left there.
constexpr int kPoints = 2000000;
constexpr int kChunk = 65536;

// The destructor body runs before the members are destroyed, so the export ends while pr and its
// context still exist.
struct Bench {
    Bench() : pr(1, 0)
    {
        vexa_t *ctx = pr.ctx.get();
        ctx->ntile = 1;
        ctx->tile = static_cast<tile_t *>(safe_calloc(1, sizeof(tile_t)));
        ctx->tile[0].id = 1;
        vexa_reserve_dpt(ctx, 0, kPoints);
        for (int k = 0; k < kPoints; ++k) {
            dpoint_t &p = ctx->tile[0].dpt[k];
            std::memset(&p, 0, sizeof p);
            p.id = k + 1;
            p.x = 1000 + k * 1e-3;
            p.y = 2000 - k * 1e-3;
            p.z = 50 + (k % 97);
            p.nz = 1;
            // The multiplication is done in 64 bits and does not wrap: the largest product, for k
            // = 1,999,999, is about 5.3e15.
            p.code = static_cast<uint64_t>(k) * 2654435761u;
            p.support = 3;
            p.red = static_cast<uint8_t>(k);
        }
        ctx->tile[0].ndpt = kPoints;
        vexa_begin_export_dpt(ctx);
        raw.assign(static_cast<size_t>(kPoints) * 60, 0);
        for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<unsigned char>(i * 31);
        sql_exec(ctx->dat_db[VEXA_DAT_DENSE], "create table if not exists raw_chunk(id integer primary key,data blob);");
    }
    ~Bench() { vexa_end_export_dpt(pr.ctx.get()); }
    Project pr;
    std::vector<unsigned char> raw;
};

Bench &bench()
{
    static Bench b;
    return b;
}

void BM_DensePointsAppend(benchmark::State &state)
{
    vexa_t *ctx = bench().pr.ctx.get();
    for (auto _ : state) {
        // Appends add to what is stored, so without this reset three iterations would pile up six
        // million points. The reset is therefore part of the measured time.
        vexa_clear_export_dpt(ctx, 0);
        if (!vexa_append_export_dpt(ctx, 0)) state.SkipWithError("append failed");
    }
    state.SetBytesProcessed(state.iterations() * int64_t{kPoints} * 60);
}

void BM_DensePointsLoad(benchmark::State &state)
{
    vexa_t *ctx = bench().pr.ctx.get();
    // Stores the tile before timing starts, so the load does not rely on the append benchmark
    // having run.
    vexa_clear_export_dpt(ctx, 0);
    vexa_append_export_dpt(ctx, 0);
    for (auto _ : state) {
        if (!vexa_import_dpt(ctx, 0) || ctx->tile[0].ndpt != kPoints) state.SkipWithError("load failed");
    }
    state.SetBytesProcessed(state.iterations() * int64_t{kPoints} * 60);
}

void BM_RawSqliteInsert(benchmark::State &state)
{
    Bench &b = bench();
    std::vector<int64_t> sizes;
    // Gives 31 blobs: 30 of 65,536 items (3,932,160 bytes) and a last one of 33,920 items
    // (2,035,200 bytes).
    for (int first = 0; first < kPoints; first += kChunk) sizes.push_back(int64_t{std::min(kChunk, kPoints - first)} * 60);
    for (auto _ : state) test::raw_chunk_insert(b.pr.ctx->dat_db[VEXA_DAT_DENSE], b.raw.data(), sizes);
    state.SetBytesProcessed(state.iterations() * int64_t{kPoints} * 60);
}

void BM_RawSqliteSelect(benchmark::State &state)
{
    Bench &b = bench();
    std::vector<unsigned char> out(b.raw.size());
    for (auto _ : state) {
        if (!test::raw_chunk_select(b.pr.ctx->dat_db[VEXA_DAT_DENSE], out)) state.SkipWithError("select incomplete");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t{kPoints} * 60);
}

BENCHMARK(BM_RawSqliteInsert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DensePointsAppend)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawSqliteSelect)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DensePointsLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace varelto::test
