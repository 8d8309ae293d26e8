// The wizard's photo import (metadata and 160 x 120 thumbnails) of
// block-medium's 100 photos next to the navigator's Add of the same photos to
// a project (one after the other, with camera lookup and thumbnail files) and
// to exiftool reading the same tags and ImageMagick making the same
// thumbnails. Run by scripts/bench_wizard_import.sh.
#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <wx/image.h>
#include <wx/init.h>

#include <vexa.h>

#include "photos/navi_panel.h"
#include "test_support.h"
#include "wizard/create_project_dialog.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Photos()
{
    std::vector<std::string> paths;
    const fs::path dir = varelto::test::shared_data_dir() / "block-medium" / "images";
    if (!fs::exists(dir)) return paths;
    for (const auto &e : fs::directory_iterator(dir)) paths.push_back(e.path().string());
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The image handlers, once for all the benchmarks of the run.
void InitImageHandlers()
{
    static const bool done = [] {
        wxInitAllImageHandlers();
        return true;
    }();
    (void)done;
}

void WizardImport(benchmark::State &state)
{
    const std::vector<std::string> photos = Photos();
    if (photos.empty()) {
        state.SkipWithError("block-medium is absent");
        return;
    }
    InitImageHandlers();
    for (auto _ : state) {
        vexa_t *ctx = static_cast<vexa_t *>(safe_malloc(sizeof(vexa_t)));
        vexa_init(ctx);
        for (const std::string &p : photos) {
            pht_t photo{};
            std::snprintf(photo.path, sizeof photo.path, "%s", p.c_str());
            vexa_insert_pht(ctx, &photo);
        }
        std::vector<exif_t> metadata(photos.size());
        std::vector<wxImage> thumbnails;
        ImportPhotoMetadata(ctx, metadata, 0, ctx->npht, thumbnails, {});
        benchmark::DoNotOptimize(thumbnails.data());
        vexa_final(ctx);
        safe_free(ctx);
    }
    state.counters["s_per_photo"] =
        benchmark::Counter(static_cast<double>(photos.size()), benchmark::Counter::kIsIterationInvariantRate |
                                                                   benchmark::Counter::kInvert);
}

// The navigator's Add of every photo to an empty project, as its context
// menu does it (the thumbnail list of the window aside): per photo the
// metadata, camera lookup, record and thumbnail file, then the project's
// photo tables written once. Making the project is not timed.
void NavigatorAdd(benchmark::State &state)
{
    const std::vector<std::string> photos = Photos();
    if (photos.empty()) {
        state.SkipWithError("block-medium is absent");
        return;
    }
    InitImageHandlers();
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<varelto::test::ScratchDir>();
        vexa_t *ctx = static_cast<vexa_t *>(safe_malloc(sizeof(vexa_t)));
        vexa_init(ctx);
        if (!vexa_export(ctx, dir->file("bench.qva").c_str())) {
            state.SkipWithError("cannot write the project");
            vexa_final(ctx);
            safe_free(ctx);
            break;
        }
        state.ResumeTiming();
        int added = 0;
        for (const std::string &p : photos) {
            pht_t photo{};
            std::snprintf(photo.path, sizeof photo.path, "%s", p.c_str());
            wxImage thumbnail;
            if (AddPhotoFile(ctx, photo, thumbnail) > 0 && thumbnail.IsOk()) ++added;
        }
        WriteAddedPhotos(ctx);
        state.PauseTiming();
        if (added != static_cast<int>(photos.size())) state.SkipWithError("a photo was not added");
        vexa_final(ctx);
        safe_free(ctx);
        dir.reset();
        state.ResumeTiming();
    }
    state.counters["s_per_photo"] =
        benchmark::Counter(static_cast<double>(photos.size()), benchmark::Counter::kIsIterationInvariantRate |
                                                                   benchmark::Counter::kInvert);
}

// The peer: exiftool for the tags the import reads, ImageMagick for the
// thumbnails (from the embedded preview when there is one, as the import).
void ExiftoolAndImageMagick(benchmark::State &state)
{
    const std::vector<std::string> photos = Photos();
    if (photos.empty()) {
        state.SkipWithError("block-medium is absent");
        return;
    }
    const fs::path out = fs::temp_directory_path() / "varelto_import_peer";
    fs::create_directories(out);
    std::string tags = "exiftool -q -n -fast -Make -Model -FocalLength -ImageWidth -ImageHeight -BitsPerSample "
                       "-GPSLatitude -GPSLongitude -GPSAltitude -GimbalPitchDegree -GimbalRollDegree "
                       "-GimbalYawDegree -DewarpFlag -DewarpData";
    for (const std::string &p : photos) tags += " '" + p + "'";
    tags += " > /dev/null";
    const int threads = omp_get_max_threads();
    const std::string thumbs = "ls '" + (varelto::test::shared_data_dir() / "block-medium" / "images").string() +
                               "'/* | xargs -P " + std::to_string(threads) +
                               " -I{} sh -c 'convert -limit thread 1 -define jpeg:size=320x240 \"{}\" -thumbnail "
                               "160x120! \"" + out.string() + "/$(basename \"{}\")\"'";
    for (auto _ : state) {
        if (std::system(tags.c_str()) != 0 || std::system(thumbs.c_str()) != 0) {
            state.SkipWithError("exiftool or convert failed");
            break;
        }
    }
    state.counters["s_per_photo"] =
        benchmark::Counter(static_cast<double>(photos.size()), benchmark::Counter::kIsIterationInvariantRate |
                                                                   benchmark::Counter::kInvert);
    fs::remove_all(out);
}

BENCHMARK(WizardImport)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(NavigatorAdd)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(ExiftoolAndImageMagick)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
