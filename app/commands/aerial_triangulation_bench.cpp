// Aerial triangulation started from the ribbon, as a user starts it, on a
// block of the shared data: the project made in local mode the way the
// engine's benchmark makes it (vexa_orientation_bench's
// BM_AerialTriangulation, wizard terms, the default peak threshold), opened
// with "Open", "AT" pressed and its question answered Yes. Prints the seconds
// from the press to each of the batch's notices (features, matching,
// orientation, the batch's end), the processor seconds of the whole program
// over the same time, the photos oriented, the RMSE of their centres after a
// similarity onto the true ones (in GSD, as the engine's benchmark takes it
// after the batch) and the machine's load. Run by
// scripts/bench_aerial_triangulation_peer.sh through testing/gui_run.sh:
//   varelto_at_bench <block folder name or path> [map projection]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <vexa.h>

#include "commands/job_notices.h"
#include "core/testing/generated_block.h"
#include "core/testing/store_fixture.h"
#include "orientation/testing/local_mode.h"
#include "testing/gui_harness.h"
#include "test_support.h"
#include "testing/main_frame.h"
#include "truth/truth.h"

namespace {

using namespace varelto::gui_test;
using Clock = std::chrono::steady_clock;

bool Idle()
{
    return !vexa_thread_finish(g_context) && Frame().GetStatusView()->ShownLabel().empty();
}

// The batch's notices as the window receives them, with their times.
struct Run {
    Clock::time_point pressed;
    double cpu = 0;
    std::vector<std::pair<int, double>> notices;  // kind, seconds since the press
    double cpuAtEnd = 0;
    bool started = false;
    bool Ended() const { return !notices.empty() && notices.back().first == 9; }
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <block> [map projection]\n", argv[0]);
        return 2;
    }
    const std::string set = argv[1];
    const std::string projection = argc > 2 ? argv[2] : varelto::test::kUtm32;
    auto block = std::make_shared<varelto::test::GeneratedBlock>(set.c_str());
    const std::string path = block->project("local");
    varelto::truth::Block truth;
    double gsd = 0;
    if (std::string error; !varelto::truth::load_block(block->data, truth, error) ||
                           !varelto::truth::read_gsd(block->data, gsd, error)) {
        std::fprintf(stderr, "truth not read: %s\n", error.c_str());
        return 1;
    }
    int photos = 0;
    {
        varelto::test::Context context;
        photos = block->generate(context.get(), "generated", projection.c_str());
        const std::string failed =
            varelto::orientation::test::enter_local_mode(context.get(), path, projection.c_str(), false);
        if (photos < 1 || !failed.empty()) {
            std::fprintf(stderr, "project not made: %s\n", failed.empty() ? "no photos" : failed.c_str());
            return 1;
        }
    }

    DialogAnswers answers;
    StepRunner steps;
    auto run = std::make_shared<Run>();
    answers.AnswerFile(wxString::FromUTF8(path));
    answers.AnswerMessage("AT will clear old data and take some time,will you continue?", wxID_YES);
    bool loaded = false;
    steps.WaitForMainWindow()
        .Do("watch the notices",
            [run, &loaded] {
                Frame().Bind(wxEventTypeTag<ProgThreadEvent>(ProgThreadEventType), [run, &loaded](ProgThreadEvent &e) {
                    if (e.GetId() == ID_JOB_FINISHED) {
                        if (e.prog.type == 10) loaded = true;
                        if (run->started && !run->Ended()) {
                            run->notices.emplace_back(
                                e.prog.type, std::chrono::duration<double>(Clock::now() - run->pressed).count());
                            if (e.prog.type == 9) run->cpuAtEnd = varelto::test::process_cpu_seconds();
                        }
                    }
                    e.Skip();
                });
            })
        .OpenModal("Open", [] { PressRibbonButton(kCmdOpen); })
        .WaitModalReturned()
        .WaitFor("loaded", [&loaded, photos] { return loaded && g_context->npht == photos && Idle(); }, 600)
        .Do("AT",
            [run] {
                run->started = true;
                run->pressed = Clock::now();
                run->cpu = varelto::test::process_cpu_seconds();
                PressRibbonButton(kCmdAerialTriangulation);
            })
        .WaitFor("batch ended", [run] { return run->Ended() && Idle(); }, 7200)
        .Do("report",
            [run, set, photos, &truth, gsd] {
                const double idle = std::chrono::duration<double>(Clock::now() - run->pressed).count();
                int oriented = 0;
                const double centre = varelto::truth::aligned_centre_rmse(g_context, truth, &oriented);
                std::string stages;
                const char *names[] = {"", "", "features", "matching", "orientation"};
                for (const auto &[kind, at] : run->notices)
                    if (kind >= 2 && kind <= 4) {
                        char item[48];
                        std::snprintf(item, sizeof item, " %s %.1f", names[kind], at);
                        stages += item;
                    }
                const double batch = run->notices.back().second;
                std::printf("program %s: batch %.1f s (cpu %.1f s), idle after %.1f s | notices at:%s | oriented "
                            "%d/%d | centre RMSE %.2f GSD | load %s\n",
                            std::filesystem::path(set).filename().c_str(), batch, run->cpuAtEnd - run->cpu, idle,
                            stages.c_str(), oriented, photos, centre / gsd, varelto::test::load_average().c_str());
                std::fflush(stdout);
            })
        .Do("quit", [&answers] { QuitApp(answers); });
    return RunApp({}, steps);
}
