// Storing and loading a TIN tile of two million triangles with two views a
// vertex, next to a raw SQLite insert and select of the same number of bytes
// in the same chunks on the same keyed connection. Run by hand in the bench
// build; counters are items (vertices + triangles + views) per second.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/testing/project_fixture.h"
#include "densestore/testing/raw_chunk_peer.h"
#include "vexa.h"

namespace varelto::test {
namespace {

// Builds one regular grid tile in memory on first use and shares it, with its open connection,
// among four benchmarks. Two of them time the store's export and import; the other two push the
// same byte volume through a plain table on that connection as a yardstick. The rates of the four
// use the same item count, so they can be compared directly. The raw select reads the rows left by
// the raw insert, so the insert has to run earlier.
constexpr int kSide = 1000;                                  // vertices per row
constexpr int kRows = 1001;                                  // rows of vertices
constexpr int64_t kVertices = int64_t{kSide} * kRows;        // 1,001,000
// Two triangles per cell: 999 x 1000 cells give 1,998,000.
constexpr int64_t kTris = int64_t{2} * (kSide - 1) * (kRows - 1);  // 1,998,000
constexpr int64_t kViews = 2 * kVertices;
// 1,001,000 + 1,998,000 + 2,002,000 = 5,001,000 items per pass.
constexpr int64_t kItems = kVertices + kTris + kViews;
// Has to equal the store's kChunkItems, or the raw peer would move differently sized blobs.
constexpr int kChunk = 65536;

struct Bench {
    Bench() : pr(1, 0)
    {
        vexa_t *ctx = pr.ctx.get();
        ctx->ntile = 1;
        // Zeroed memory gives the tile null arrays and zero counts, the state the reserve calls
        // start from.
        ctx->tile = static_cast<tile_t *>(safe_calloc(1, sizeof(tile_t)));
        ctx->tile[0].id = 1;
        vexa_reserve_vertex(ctx, 0, static_cast<int32_t>(kVertices));
        vexa_reserve_tri(ctx, 0, static_cast<int32_t>(kTris));
        for (int j = 0; j < kRows; ++j)
            for (int i = 0; i < kSide; ++i) {
                vertex_t v{};
                v.x = 320000 + 0.4 * i;
                v.y = 5163000 + 0.4 * j;
                // Heights vary between 700 and 701: i = 10, j = 20 gives 130 % 101 = 29, so
                // 700.29.
                v.z = 700 + 0.01 * ((i * 7 + j * 3) % 101);
                v.nz = 1;
                v.red = static_cast<uint8_t>(i);
                v.alpha = 255;
                const int32_t id = vexa_insert_vertex(ctx, 0, &v);
                for (int k = 0; k < 2; ++k) {
                    // Blocks of 50 x 50 vertices share their image numbers, and the two weights
                    // are 1 and 0.5.
                    const vexa_vertex_view_t w{id, (i / 50 + j / 50 + k) % 28, 1.0f / (k + 1)};
                    vexa_insert_vertex_view(ctx, 0, &w);
                }
            }
        for (int j = 0; j + 1 < kRows; ++j)
            for (int i = 0; i + 1 < kSide; ++i) {
                // Vertex ids are 1-based and run row by row. The first cell has a = 1, b = 2, c =
                // 1002, d = 1001 and yields the triangles (1, 1002, 2) and (1, 1001, 1002).
                const int32_t a = j * kSide + i + 1, b = a + 1, c = a + kSide + 1, d = a + kSide;
                tri_t t1{0, 0, a, c, b}, t2{0, 0, a, d, c};
                vexa_insert_tri(ctx, 0, &t1);
                vexa_insert_tri(ctx, 0, &t2);
            }
        // Opens the connection that the table creation below and the raw benchmarks take from
        // dat_db.
        vexa_begin_export_tin(ctx);
        // The same chunks of bytes as the three streams.
        for (const auto &[items, bytes] : {std::pair{kVertices, 48}, std::pair{kTris, 20}, std::pair{kViews, 12}})
            for (int64_t first = 0; first < items; first += kChunk)
                chunks.push_back(static_cast<int>(std::min<int64_t>(kChunk, items - first)) * bytes);
        // 48,048,000 + 39,960,000 + 24,024,000 = 112,032,000 bytes in 16 + 31 + 31 chunks.
        size_t total = 0;
        for (int c : chunks) total += static_cast<size_t>(c);
        raw.resize(total);
        for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<unsigned char>(i * 31);
        sql_exec(ctx->dat_db[VEXA_DAT_TIN], "create table if not exists raw_chunk(id integer primary key,data blob);");
    }
    // The body runs before the members are destroyed, so the export ends while the project still
    // exists.
    ~Bench() { vexa_end_export_tin(pr.ctx.get()); }
    Project pr;
    std::vector<int> chunks;
    std::vector<unsigned char> raw;
};

Bench &bench()
{
    // Built by the first benchmark that asks. The callers ask before their timed loop, so the
    // set-up is not measured.
    static Bench b;
    return b;
}

void items_rate(benchmark::State &state)
{
    // Three iterations count 15,003,000 items, which kIsRate divides by the measured time.
    state.counters["items/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kItems), benchmark::Counter::kIsRate);
}

void BM_TinExport(benchmark::State &state)
{
    vexa_t *ctx = bench().pr.ctx.get();
    for (auto _ : state)
        if (!vexa_export_tin(ctx, 0)) state.SkipWithError("export failed");
    items_rate(state);
}

void BM_TinImport(benchmark::State &state)
{
    vexa_t *ctx = bench().pr.ctx.get();
    // Stores the tile untimed, so the import has something to read even when this benchmark is run
    // alone.
    vexa_export_tin(ctx, 0);
    // Loading replaces the tile's arrays; the export above stored them.
    for (auto _ : state)
        if (!vexa_import_tin(ctx, 0) || ctx->tile[0].ntri != kTris) state.SkipWithError("import failed");
    items_rate(state);
}

void BM_RawSqliteInsert(benchmark::State &state)
{
    Bench &b = bench();
    const std::vector<int64_t> sizes(b.chunks.begin(), b.chunks.end());
    for (auto _ : state) test::raw_chunk_insert(b.pr.ctx->dat_db[VEXA_DAT_TIN], b.raw.data(), sizes);
    items_rate(state);
}

void BM_RawSqliteSelect(benchmark::State &state)
{
    Bench &b = bench();
    // Allocated once at full size, which keeps the allocation out of the timing.
    std::vector<unsigned char> out(b.raw.size());
    for (auto _ : state) {
        if (!test::raw_chunk_select(b.pr.ctx->dat_db[VEXA_DAT_TIN], out)) state.SkipWithError("select incomplete");
        // Keeps the compiler from dropping a read whose result is otherwise unused.
        benchmark::DoNotOptimize(out.data());
    }
    items_rate(state);
}

// The iteration count is fixed at 3 because one pass moves about 112 MB.
BENCHMARK(BM_RawSqliteInsert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TinExport)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawSqliteSelect)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TinImport)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace varelto::test
