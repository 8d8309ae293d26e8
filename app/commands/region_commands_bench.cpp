// Export DOM, the DOM edit and Elevation, by hand, on a copy of the block-small
// chain's orthophoto project opened through "Open": each command from the
// click that starts its work to its return, next to the products library's
// call alone on the same copy in the same process. Run by
// scripts/bench_region_commands.sh:
//   varelto_region_bench <project.qva> <out folder> [repeats]
// Prints "region <case> <ours ms> <library ms> <ratio> load <loadavg>" and
// "export <ms>" (the library's GeoTIFF export of the orthophoto, which the
// script sets beside gdal_translate).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/scrolwin.h>
#include <wx/textctrl.h>

#include <dem.h>
#include <vexa.h>

#include "dialogs/dom_edit_dialog.h"
#include "dialogs/elevation_point_dialog.h"
#include "dialogs/elevation_request.h"
#include "frame/frame_services.h"
#include "testing/chain_session.h"
#include "bench_support.h"
#include "testing/gui_harness.h"
#include "testing/main_frame.h"

namespace {

using namespace varelto::gui_test;
namespace support = varelto::test;
using Clock = std::chrono::steady_clock;

// Joins the first three fields of /proc/loadavg, the load averages over 1, 5 and 15 minutes. If
// the file can't be read the strings stay empty and the result is two spaces, so the printed line
// keeps its form.
std::string Load()
{
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Takes the median of each list, so a single slow repeat moves the figure little. Ours at 120 ms
// against 80 ms prints a ratio of 1.50; a library median of 0 prints 0.00 instead of dividing by
// it.
void Print(const char *name, const std::vector<double> &ours, const std::vector<double> &library)
{
    const double o = support::median_of(ours), l = support::median_of(library);
    std::printf("region %s %.1f %.1f %.2f load %s\n", name, o, l, l > 0 ? o / l : 0.0, Load().c_str());
    // Standard output is block buffered when it goes to a pipe or file, so without the flush the
    // line could arrive long after its measurement.
    std::fflush(stdout);
}

// Samples in milliseconds, one list per measured span; the lists ending in Lib hold the library's
// call alone. One t0 is enough for all of them because no two spans overlap: each is closed before
// the next click sets it again.
struct Times {
    std::vector<double> load, loadLib, apply, applyLib, extract, extractLib, exportLib;
    Clock::time_point t0;
};

int Run(const std::string &project, const std::string &out, int repeats)
{
    auto times = std::make_shared<Times>();
    const ChildResult result = RunScenario(
        [&](StepRunner &steps, DialogAnswers &answers) {
            OpenChainProject(steps, answers, std::make_shared<ChainNotices>(), project);
            // The square: 120 DOM pixels around the orthophoto's centre.
            auto square = std::make_shared<std::vector<GroundPoint>>();
            // Four corners as x, y pairs, eight numbers in a row, the form the library's calls
            // take. The square vector holds the same corners in ground coordinates for the
            // program's own command.
            auto pixels = std::make_shared<std::vector<int32_t>>();
            steps.Do("the square", [square, pixels] {
                const dom_t &dom = *MainProductRecords().dom;
                // The grid's centre in pixels: half of tiles times tile size in both directions.
                const int c = dom.nx * DEM_TILE_SIZE / 2, r = dom.ny * DEM_TILE_SIZE / 2;
                *pixels = {c - 60, r - 60, c + 60, r - 60, c + 60, r + 60, c - 60, r + 60};
                // The added 0.5 aims at the pixel's centre, so rounding on the way back to pixels
                // can't slip into a neighbour. Column 940 becomes x0 + 940.5 * cell.
                for (int k = 0; k < 4; ++k)
                    square->push_back({dom.x0 + ((*pixels)[2 * k] + 0.5) * dom.cell,
                                       dom.y0 + ((*pixels)[2 * k + 1] + 0.5) * dom.cell});
            });
            // Every repeat edits the same square of the same open orthophoto, so from the second
            // one on the edit starts from tiles that were already edited.
            for (int i = 0; i < repeats; ++i) {
                // DOM edit: the hand-over to the shown dialog (the load),
                // Apply to the return (apply and the tiles read again).
                steps.OpenModal("DOM edit",
                                [times, square] {
                                    // EditDomRegion runs the dialog modally and returns after it
                                    // closes, so the end of the load has to be taken by the next
                                    // step while this call is still active.
                                    times->t0 = Clock::now();
                                    Frame().EditDomRegion(*square);
                                })
                    .WaitFor("shown", [times] {
                        // The condition is asked repeatedly; the sample is stored only in the call
                        // that finds the dialog, which gives one sample per repeat.
                        if (!FindShown<DomEditDialog>()) return false;
                        times->load.push_back(support::elapsed_ms(Clock::now() - times->t0));
                        return true;
                    })
                    .Do("preview", [] {
                        DomEditDialog *d = FindShown<DomEditDialog>();
                        // The frame is in the coordinates of the list's whole content, so it is
                        // first shifted by the scroll position and then turned into screen
                        // coordinates. Candidate 0 must be previewed before Apply is clicked.
                        const ThumbnailFrame f = ThumbnailFrameAt(0);
                        DoubleClick(d->candidateList->ClientToScreen(
                            d->candidateList->CalcScrolledPosition(wxPoint(f.x0 + 75, f.y0 + 75))));
                    })
                    .WaitFor("previewed", [] { return FindShown<DomEditDialog>()->Tried() == 0; })
                    .Do("Apply", [times] {
                        times->t0 = Clock::now();
                        Click(ScreenCentre(FindShown<DomEditDialog>()->FindWindow(wxID_OK)));
                    })
                    .WaitModalReturned()
                    .Do("applied", [times] { times->apply.push_back(support::elapsed_ms(Clock::now() - times->t0)); })
                    .Do("the library alone", [times, pixels] {
                        // The same record the program has open, not a second copy, so both timings
                        // work on the same tiles.
                        dom_t *dom = MainProductRecords().dom;
                        dom_edit_t e{};
                        auto t = Clock::now();
                        vexa_get_dom_edit(g_context, dom, 4, pixels->data(), &e);
                        times->loadLib.push_back(support::elapsed_ms(Clock::now() - t));
                        t = Clock::now();
                        // The last argument is the candidate, 0 as in the thumbnail double-clicked
                        // above. The candidates in e are needed here, so they are freed after this
                        // call.
                        vexa_apply_dom_edit(g_context, dom, &e, 4, pixels->data(), 0);
                        times->applyLib.push_back(support::elapsed_ms(Clock::now() - t));
                        vexa_free_dom_edit(&e);
                    });
                // Elevation: OK to the return, the whole DSM.
                const std::string path = out + "/points.txt";
                steps.OpenModal("Elevation", [] { PressRibbonButton(kCmdElevation); })
                    .WaitFor("shown", [] { return FindShown<ElevationPointDialog>() != nullptr; })
                    .Do("OK", [times, path] {
                        ElevationPointDialog *d = FindShown<ElevationPointDialog>();
                        d->pathField->ChangeValue(wxString::FromUTF8(path));
                        times->t0 = Clock::now();
                        Click(ScreenCentre(d->okButton));
                    })
                    .WaitModalReturned()
                    .Do("extracted", [times, path] {
                        times->extract.push_back(support::elapsed_ms(Clock::now() - times->t0));
                        const MainProducts p = MainProductRecords();
                        // The request is made, given its path and freed outside the timed span.
                        // Its path ends in .lib, so the library's points don't overwrite the
                        // program's file.
                        elevation_point_t *r = NewElevationRequest(g_context, p.dsm, p.dtm);
                        std::snprintf(r->path, sizeof r->path, "%s.lib", path.c_str());
                        const auto t = Clock::now();
                        vexa_extract_elevation_point(g_context, r);
                        times->extractLib.push_back(support::elapsed_ms(Clock::now() - t));
                        FreeElevationRequest(r);
                    });
            }
            // This stands after the loop, so the export runs once and its median is that single
            // sample. The results are printed here too, when all the lists are full.
            steps.Do("export", [times, out] {
                const auto t = Clock::now();
                vexa_export_dom_tiff(g_context, MainProductRecords().dom, (out + "/dom.tif").c_str(), 0);
                times->exportLib.push_back(support::elapsed_ms(Clock::now() - t));
                Print("dom_load", times->load, times->loadLib);
                Print("dom_apply", times->apply, times->applyLib);
                Print("elevation", times->extract, times->extractLib);
                std::printf("export %.1f load %s\n", support::median_of(times->exportLib), Load().c_str());
                std::fflush(stdout);
            });
        },
        {}, 3600);
    // The child's lines reach the log as it prints them.
    return result.exited ? result.status : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <project.qva> <out folder> [repeats]\n", argv[0]);
        return 2;
    }
    // Without a third argument there are 5 repeats. Text that is not a number gives 0 from atoi,
    // which is raised to 1, as the medians need at least one sample.
    return Run(argv[1], argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 5);
}
