// Sixteen depth maps of 500 x 375 pixels (block-medium's photos at dense
// level 2) written to and read back from depth.qvb through the dense
// matcher's store, next to raw SQLite inserts and selects of the same bytes
// on the same keyed connection. One thread each; the machine's load is
// printed beside the figures.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dense/depthmap/depth_store.h"
#include "dense/testing/depth_project.h"
#include "vexa/densestore.h"
#include "vexa/store.h"

namespace {

using namespace varelto;
using namespace varelto::mvs;

// Times a full write and read-back of random depth maps along two paths that use the same working
// depth database. A shared fixture holds each map as pixel structs and again as flat planes. The
// store benchmark hands the structs to write_depth_map and read_depth_map, while the raw one binds
// the ready planes to SQLite statements, so its figure leaves out the conversion between the two
// layouts. Each iteration runs an export and then an import, which puts opening and closing the
// database inside the measured time.
constexpr int kMaps = 16, kWidth = 500, kHeight = 375;

struct Bench {
    mvs::test::DepthProject dp{kMaps, {}};
    std::vector<DepthMap> maps;
    // The planes of every map, as the store lays them out.
    std::vector<std::vector<float>> depth, normal, cost;
    std::vector<std::vector<uint8_t>> valid;
    // The project starts with an empty photo list, so the scene's images are added here by hand.
    // Map k needs image k, because the store finds the row id through it: map 0 goes under photo
    // 1, the id the raw benchmark also binds.
    Bench()
    {
        for (int k = 0; k < kMaps; ++k) {
            SceneImage im;
            im.photo_id = k + 1;
            im.photo_index = k;
            dp.scene.images.push_back(im);
            maps.push_back(mvs::test::random_depth_map(k, kWidth, kHeight, uint32_t(k + 1)));
            const size_t n = maps.back().pixels.size();
            depth.emplace_back(n);
            normal.emplace_back(3 * n);
            cost.emplace_back(n);
            valid.emplace_back(n);
            for (size_t i = 0; i < n; ++i) {
                const DepthPixel &p = maps.back().pixels[i];
                depth.back()[i] = p.depth;
                // Component c fills its own plane of n floats. With n = 187500, the y component (c
                // = 1) of pixel 10 lands at 187510.
                for (size_t c = 0; c < 3; ++c) normal.back()[c * n + i] = float(p.normal[c]);
                cost.back()[i] = p.cost;
                valid.back()[i] = p.valid;
            }
        }
        double load[3] = {0, 0, 0};
        // Goes to stderr, which keeps it out of the benchmark results on stdout. getloadavg
        // returns the number of samples it got, or -1.
        if (getloadavg(load, 3) > 0) std::fprintf(stderr, "machine load: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    }
};

Bench &bench()
{
    // Built on the first call, which both benchmarks make before their timed loops, so filling the
    // maps is not measured.
    static Bench b;
    return b;
}

void BM_DepthStoreWriteRead(benchmark::State &state)
{
    Bench &b = bench();
    DepthStore store(b.dp.ctx(), &b.dp.scene);
    for (auto _ : state) {
        store.begin_export(kWorkingDepth);
        for (const DepthMap &m : b.maps) write_depth_map(store, m, kWorkingDepth);
        store.end_export(kWorkingDepth);
        store.begin_import(kWorkingDepth);
        DepthMap back;
        for (int k = 0; k < kMaps; ++k) read_depth_map(store, k, &back, kWorkingDepth);
        store.end_import(kWorkingDepth);
        benchmark::DoNotOptimize(back.pixels.data());
    }
    // Counts maps, not iterations: 10 iterations report 160 items.
    state.SetItemsProcessed(int64_t(state.iterations()) * kMaps);
}
// Wall-clock time, so that waiting for the disk counts as well as CPU work.
BENCHMARK(BM_DepthStoreWriteRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawSqliteWriteRead(benchmark::State &state)
{
    Bench &b = bench();
    vexa_t *ctx = b.dp.ctx();
    const int n = kWidth * kHeight;
    // Allocated once outside the loop; the timed part copies into them without growing them.
    std::vector<float> d(static_cast<size_t>(n)), nrm(3 * static_cast<size_t>(n)), c(static_cast<size_t>(n));
    std::vector<uint8_t> v(static_cast<size_t>(n));
    for (auto _ : state) {
        vexa_begin_export_depth(ctx);  // the keyed connection, its transaction open
        sqlite3 *db = ctx->dat_db[VEXA_DAT_DEPTH];
        sqlite3_stmt *del = nullptr, *ins = nullptr;
        // Rows of the previous iteration are still in the table, so each id is deleted before it
        // is inserted again.
        sqlite3_prepare_v2(db, "delete from depth_map where id=?;", -1, &del, nullptr);
        sqlite3_prepare_v2(db,
                           "insert into depth_map(id,width,height,depth,normal,cost,valid,min_depth,max_depth) "
                           "values(?,?,?,?,?,?,?,?,?);",
                           -1, &ins, nullptr);
        for (int k = 0; k < kMaps; ++k) {
            sqlite3_bind_int(del, 1, k + 1);
            sqlite3_step(del);
            // A stepped statement must be reset before it takes new bindings.
            sqlite3_reset(del);
            sqlite3_bind_int(ins, 1, k + 1);
            sqlite3_bind_int(ins, 2, kWidth);
            sqlite3_bind_int(ins, 3, kHeight);
            // SQLITE_STATIC makes SQLite use the buffer without copying it; the fixture's vectors
            // outlive the statement. A depth plane is 4 * 187500 = 750000 bytes, the normals three
            // times that.
            sqlite3_bind_blob(ins, 4, b.depth[size_t(k)].data(), 4 * n, SQLITE_STATIC);
            sqlite3_bind_blob(ins, 5, b.normal[size_t(k)].data(), 12 * n, SQLITE_STATIC);
            sqlite3_bind_blob(ins, 6, b.cost[size_t(k)].data(), 4 * n, SQLITE_STATIC);
            sqlite3_bind_blob(ins, 7, b.valid[size_t(k)].data(), n, SQLITE_STATIC);
            sqlite3_bind_double(ins, 8, 40);
            sqlite3_bind_double(ins, 9, 60);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        // Statements are finalized before their connection is closed.
        sqlite3_finalize(del);
        sqlite3_finalize(ins);
        vexa_end_export_depth(ctx);
        vexa_begin_import_depth(ctx);
        // Read again from the context, since the export's handle ended with the export.
        db = ctx->dat_db[VEXA_DAT_DEPTH];
        sqlite3_stmt *sel = nullptr;
        sqlite3_prepare_v2(db, "select depth,normal,cost,valid from depth_map where id=?;", -1, &sel, nullptr);
        for (int k = 0; k < kMaps; ++k) {
            sqlite3_bind_int(sel, 1, k + 1);
            if (sqlite3_step(sel) == SQLITE_ROW) {
                // Column pointers hold only until the statement is stepped or reset, hence the
                // copies. The lengths come from the rows written above, so they equal the buffers'
                // sizes.
                std::memcpy(d.data(), sqlite3_column_blob(sel, 0), size_t(sqlite3_column_bytes(sel, 0)));
                std::memcpy(nrm.data(), sqlite3_column_blob(sel, 1), size_t(sqlite3_column_bytes(sel, 1)));
                std::memcpy(c.data(), sqlite3_column_blob(sel, 2), size_t(sqlite3_column_bytes(sel, 2)));
                std::memcpy(v.data(), sqlite3_column_blob(sel, 3), size_t(sqlite3_column_bytes(sel, 3)));
            }
            sqlite3_reset(sel);
        }
        sqlite3_finalize(sel);
        vexa_end_import_depth(ctx);
        benchmark::DoNotOptimize(d.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kMaps);
}
BENCHMARK(BM_RawSqliteWriteRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
