// Write and read throughput of a feature-sized packed object: 65,537 items of
// 151 bytes (two chunks, 9.9 MB) in a keyed data file, and in a plain one for
// the cost of the cipher.
#include <array>
#include <cstdlib>
#include <string>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "sqlite_db.h"
#include "test_support.h"
#include "vexa/store.h"

namespace {

using varelto::SqliteDb;
using varelto::SqliteTransaction;

// One item more than kChunkItems, so the write loop has to produce a second chunk: 65,536 items
// (9,895,936 bytes) and then a single item of 151 bytes.
constexpr int64_t kItems = 65537;
constexpr int kItemBytes = 151;
constexpr int kChunkItems = 65536;

const std::vector<unsigned char> &items()
{
    // Filled on the first call and shared by reference afterwards. Each byte is the low 8 bits of
    // one generator draw, and the fixed seed gives the same data in each run.
    static const std::vector<unsigned char> v = [] {
        std::vector<unsigned char> bytes(static_cast<size_t>(kItems) * kItemBytes);
        std::mt19937 gen(7);
        for (auto &b : bytes) b = static_cast<unsigned char>(gen());
        return bytes;
    }();
    return v;
}

SqliteDb open_file(const std::string &path, bool keyed)
{
    SqliteDb db;
    db.open(path.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (keyed) {
        std::array<char, 128> key{};
        // The cast keeps the low 8 bits: i = 36 gives 253, i = 37 gives 260, which is stored as 4.
        for (int i = 0; i < 128; ++i) key[i] = static_cast<char>(i * 7 + 1);
        db.key(key.data(), 128);
    }
    return db;
}

bool write_object(sqlite3 *db, int id)
{
    const auto &v = items();
    SqliteTransaction tx(db, SqliteTransaction::Mode::immediate);
    int64_t gen = 0;
    if (!tx.ok() || !vexa_packed_begin_object(db, "feature", id, 0, 0, 0, 1, kItems, &gen)) return false;
    int chunk = 0;
    // Two passes: begin 0 with count 65,536, then begin 65,536 with count min(65,536, 1) = 1. The
    // byte offset is computed in 64 bits because begin is int64_t.
    for (int64_t begin = 0; begin < kItems; begin += kChunkItems, ++chunk) {
        const int count = static_cast<int>(std::min<int64_t>(kChunkItems, kItems - begin));
        if (!vexa_packed_write_chunk(db, "feature", id, 0, 0, 0, gen, 7, chunk, begin, count,
                                     v.data() + begin * kItemBytes, count * kItemBytes))
            return false;
    }
    // Finish has to succeed before the commit is tried, so an unfinished object is not committed.
    return vexa_packed_finish_object(db, "feature", id, 0, 0, 0, gen) && tx.commit();
}

void BM_PackedWrite(benchmark::State &state)
{
    // Declared before the database and therefore destroyed after it.
    varelto::test::ScratchDir dir;
    SqliteDb db = open_file(dir.file("feat.qvb"), state.range(0) != 0);
    for (auto _ : state) {
        // Rewriting one object: each pass adds a generation and drops the last.
        if (!write_object(db.get(), 1)) state.SkipWithError("write failed");
    }
    // Counts item bytes only, 9,896,087 per pass, so the rate leaves out keys, checksums and page
    // overhead.
    state.SetBytesProcessed(state.iterations() * kItems * kItemBytes);
    state.SetLabel(state.range(0) ? "keyed" : "plain");
}

void BM_PackedReadStream(benchmark::State &state)
{
    varelto::test::ScratchDir dir;
    SqliteDb db = open_file(dir.file("feat.qvb"), state.range(0) != 0);
    if (!write_object(db.get(), 1)) state.SkipWithError("write failed");
    int64_t gen = 0;
    // The stream is read by generation, so the number is fetched once here, outside the timed
    // loop.
    vexa_packed_object_info(db.get(), "feature", 1, 0, 0, 0, nullptr, &gen, nullptr);
    for (auto _ : state) {
        void *data = nullptr;
        int64_t bytes = 0, n = 0;
        if (!vexa_packed_read_stream(db.get(), "feature", 1, 0, 0, 0, gen, 7, &data, &bytes, &n))
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(data);
        // Each read hands over a new buffer of 9.9 MB; without this the benchmark would leak that
        // much per pass.
        std::free(data);
    }
    state.SetBytesProcessed(state.iterations() * kItems * kItemBytes);
    state.SetLabel(state.range(0) ? "keyed" : "plain");
}

void BM_PackedChecksum(benchmark::State &state)
{
    const auto &v = items();
    for (auto _ : state) benchmark::DoNotOptimize(vexa_packed_checksum(v.data(), v.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(v.size()));
}

// Argument 1 selects the keyed file and 0 the plain one.
BENCHMARK(BM_PackedWrite)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackedReadStream)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackedChecksum)->Unit(benchmark::kMillisecond);

}  // namespace
