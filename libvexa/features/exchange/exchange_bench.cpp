// Feature files of block-small's 28 photos (8192 features each) written and
// read back through the feature store, next to COLMAP's feature_importer
// reading the same files into its database (when colmap is installed; it
// reads the photos too, as our import does for the colours).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/testing/store_fixture.h"
#include "test_support.h"
#include "vexa/features.h"
#include "vexa/store.h"

namespace varelto {
namespace {

constexpr int kFeatures = 8192;

// State shared by the benchmarks. An empty error means that preparation succeeded, and each
// benchmark checks it before its timing loop. ctx is declared after dir and is therefore destroyed
// before it.
struct Exchange {
    test::ScratchDir dir;
    test::Context ctx;
    std::string folder, images, list;
    std::string error;
};

// Fills the feature store with made-up features and writes the feature files once. The import and
// COLMAP benchmarks read those files, so they work even when a filter leaves the export benchmark
// out.
void prepare(Exchange &e)
{
    {
        const auto data = test::shared_data_dir() / "block-small" / "images";
        e.images = data.string();
        e.folder = e.dir.file("features");
        e.list = e.dir.file("list.txt");
        std::filesystem::create_directory(e.folder);
        std::vector<std::string> names;
        if (std::filesystem::exists(data))
            for (const auto &entry : std::filesystem::directory_iterator(data)) names.push_back(entry.path().filename());
        // Directory iteration has no fixed order. Sorting gives each photo the same number, and
        // with the fixed seed the same features, on every run.
        std::sort(names.begin(), names.end());
        if (names.empty()) {
            e.error = "block-small is missing";
            return;
        }
        FILE *list = std::fopen(e.list.c_str(), "w");
        for (const auto &n : names) {
            e.ctx.add_photo((data / n).string().c_str());
            std::fprintf(list, "%s\n", n.c_str());
        }
        std::fclose(list);
        vexa_t *ctx = e.ctx.get();
        // The order matters: the feature store is opened only once the project has been written to
        // its file.
        if (vexa_export(ctx, e.dir.file("p.qva").c_str()) != 1 || vexa_begin_export_fpt(ctx) != 1) {
            e.error = "project cannot be made";
            return;
        }
        std::mt19937 rng(3);
        std::vector<fpt_t> f(kFeatures);
        for (int i = 0; i < ctx->npht; ++i) {
            for (int k = 0; k < kFeatures; ++k) {
                f[k].id = k + 1;
                // Positions are whole tenths, 0 to 999.9 across and 0 to 749.9 down: a draw of
                // 1234 becomes 123.4.
                f[k].u = (rng() % 10000) / 10.0;
                f[k].v = (rng() % 7500) / 10.0;
                for (auto &d : f[k].desc) d = static_cast<uint8_t>(rng() % 160);
            }
            // The photo borrows the vector's buffer just for the write. Pointer and capacity are
            // cleared afterwards, so the context keeps no reference to memory that f owns and
            // reuses for the next photo; nf stays as the photo's count.
            ctx->pht[i].fpt = f.data();
            ctx->pht[i].nf = ctx->pht[i].fcap = kFeatures;
            vexa_export_fpt(ctx, ctx->pht[i].id);
            ctx->pht[i].fpt = nullptr;
            ctx->pht[i].fcap = 0;
        }
        vexa_end_export_fpt(ctx);
        vexa_export_features(ctx, e.folder.c_str());
    }
}

Exchange &exchange()
{
    static Exchange x;
    // The initialiser of a static runs once, so the first benchmark to call this pays for the
    // preparation. The call stands before the timing loops, which keeps that cost out of the
    // figures.
    static const bool prepared = (prepare(x), true);
    (void)prepared;
    return x;
}

void BM_ExportFeatures(benchmark::State &state)
{
    Exchange &e = exchange();
    if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
    for (auto _ : state) vexa_export_features(e.ctx.get(), e.folder.c_str());
    state.counters["photos"] = e.ctx->npht;
}
BENCHMARK(BM_ExportFeatures)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ImportFeatures(benchmark::State &state)
{
    Exchange &e = exchange();
    if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
    for (auto _ : state) vexa_import_features(e.ctx.get(), e.folder.c_str());
    state.counters["photos"] = e.ctx->npht;
}
BENCHMARK(BM_ImportFeatures)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ColmapFeatureImporter(benchmark::State &state)
{
    Exchange &e = exchange();
    if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
    if (!test::tool_available("colmap")) return state.SkipWithError("colmap is not installed");
    const std::string db = e.dir.file("colmap.db");
    const std::string command = "colmap feature_importer --database_path " + db + " --image_path " + e.images +
                                " --import_path " + e.folder + " --image_list_path " + e.list +
                                " --ImageReader.single_camera 1 > /dev/null 2>&1";
    for (auto _ : state) {
        state.PauseTiming();
        // Each round needs a new database, or COLMAP would meet images it has already recorded.
        // Deleting it is not timed, and on the first round a missing file is no error.
        std::filesystem::remove(db);
        state.ResumeTiming();
        // The measured time includes starting the process, unlike the two benchmarks above, which
        // call the library directly.
        if (std::system(command.c_str()) != 0) return state.SkipWithError("colmap feature_importer failed");
    }
    state.counters["photos"] = e.ctx->npht;
}
BENCHMARK(BM_ColmapFeatureImporter)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace varelto
