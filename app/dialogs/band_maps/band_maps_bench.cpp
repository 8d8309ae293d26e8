// Generating a band-map layer from the multispectral pane, by hand: red from
// channel 0 of one copy of the chain's orthophoto project, nir from channel 1
// of another, the NDVI layer at the orthophoto's cell; the time from the
// click on the generation dialog's OK to the return of the pane's handler
// (the layer computed and made current), the median of the repeats, next to
// ndvi_generate_layer alone on a workspace of its own over the same copies
// (kept across the repeats, as the pane's is), in the same process. Run by scripts/bench_band_maps.sh:
//   varelto_band_maps_bench <red.qva> <nir.qva> [repeats]
// Prints "generate <cell> <ours ms> <library ms> <ratio> load <loadavg>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/textctrl.h>

#include <dem.h>

#include "dialogs/band_maps/ndvi_layer_res_dialog.h"
#include "dialogs/band_maps/ndvi_panel.h"
#include "bench_support.h"
#include "testing/gui_harness.h"
#include "testing/main_frame.h"

namespace {

using namespace varelto::gui_test;
namespace support = varelto::test;
using Clock = std::chrono::steady_clock;

std::string Load()
{
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    return load;
}

struct Bench {
    std::string red, nir;
    int repeats = 5;
    std::vector<double> ours, library;
    Clock::time_point clicked;
    std::unique_ptr<struct LibraryWorkspace> peer;
};

// The library's call alone: a workspace of its own over the same sources,
// kept across the repeats as the pane's is (the sources' tiles are read on
// demand and stay with their source).
struct LibraryWorkspace {
    LibraryWorkspace(const Bench &b)
    {
        ndvi_init(&ws);
        ndvi_add_source(&ws, 0, 0, b.red.c_str());
        ndvi_add_source(&ws, 4, 1, b.nir.c_str());
        ndvi_add_layer(&ws, "Layer1", "(nir-red)/(nir+red)", 65536);
    }
    ~LibraryWorkspace() { ndvi_destroy(&ws); }
    double Generate(double cell)
    {
        const Clock::time_point t0 = Clock::now();
        ndvi_generate_layer(&ws, ws.layers[0], cell);
        return support::elapsed_ms(Clock::now() - t0);
    }
    ndvi_t ws;
};

int Run(const std::shared_ptr<Bench> &bench)
{
    DialogAnswers answers;
    StepRunner steps;
    steps.WaitForMainWindow()
        .Do("Spectral", [] { PressRibbonButton(kCmdSpectral); })
        .WaitFor("pane", [] { return Frame().bandMaps->IsShownOnScreen(); })
        .Do("sources and layer", [bench] {
            // Set up through the library: only the generation is measured.
            ndvi_add_source(&Frame().ndvi, 0, 0, bench->red.c_str());
            ndvi_add_source(&Frame().ndvi, 4, 1, bench->nir.c_str());
            ndvi_add_layer(&Frame().ndvi, "Layer1", "(nir-red)/(nir+red)", 65536);
            Frame().bandMaps->RefreshAll();
        });
    for (int i = 0; i < bench->repeats; ++i)
        steps.OpenModal("Generate", [] { Click(ScreenCentre(Frame().bandMaps->generateButton)); })
            .WaitFor("dialog", [] { return FindShown<NdviLayerResDialog>() != nullptr; })
            .Pause(300)
            .Do("OK", [bench] {
                NdviLayerResDialog *d = FindShown<NdviLayerResDialog>();
                bench->clicked = Clock::now();
                Click(ScreenCentre(d->FindWindow(wxID_OK)));
            })
            .WaitModalReturned()
            .Do("returned", [bench] {
                // The OpenModal action (the Generate click) has returned with
                // the handler.
                bench->ours.push_back(support::elapsed_ms(Clock::now() - bench->clicked));
                if (!bench->peer) bench->peer = std::make_unique<LibraryWorkspace>(*bench);
                bench->library.push_back(bench->peer->Generate(Frame().ndvi.layers[0]->cell));
            });
    steps.Do("report", [bench] {
             const double ours = support::median_of(bench->ours), library = support::median_of(bench->library);
             bench->peer.reset();
             std::printf("generate %.3f %.1f %.1f %.3f load %s\n", Frame().ndvi.layers[0]->cell, ours, library,
                         library > 0 ? ours / library : 0.0, Load().c_str());
             std::fflush(stdout);
         })
        .Do("leave", [&answers] {
            answers.AnswerMessage("Are you sure to quit multi spectral analyse?", wxID_YES);
            QuitApp(answers);
        });
    return RunApp({}, steps);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <red.qva> <nir.qva> [repeats]\n", argv[0]);
        return 2;
    }
    auto bench = std::make_shared<Bench>();
    bench->red = argv[1];
    bench->nir = argv[2];
    bench->repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    return Run(bench);
}
