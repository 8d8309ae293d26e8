// Block-small's road from the oriented block to the orthophoto, by hand, as
// a user takes it: "Open", then Dense (level 2, at least 3 photos; cancelled
// once at 5 % or more and started again), TIN, TEX, DSM (as pre-filled), DTM
// (0.5, 0.7, 3, 129) and DOM (0.1 m on the DSM, exposure compensation), each
// from its ribbon button and dialog, with the steps the command GUI tests
// take (testing/processing_steps.h). Screenshots of every dialog and of
// every job mid-run go to VARELTO_SCREENSHOT_DIR. Before each stage the
// project's folder is copied (the stage's input, for the library's own run of
// it); each stage's seconds from the button press to its end notice are
// printed. Run by scripts/bench_processing_road.sh:
//   varelto_road_bench road <project.qva> <snapshot folder>
// The TIN stage alone, on a copy of the chain's dense project (the window's
// own processor time during one short job):
//   varelto_road_bench road-tin <project.qva> <snapshot folder>
// The library's own run of one stage on a copy of its input, in a process of
// its own (the same requests, the same engine calls the window makes):
//   varelto_road_bench library <dense|tin|tex|dsm|dtm|dom> <project.qva> [request file]
// A stage's result read from the road's project and from the library's
// (sorted dense points, TIN tiles with their levels, textured triangles and
// pages with the texture's colour against ortho.tif, DSM, DEM and
// orthophoto tiles):
//   varelto_road_bench compare <stage> <road project.qva> <library project.qva> <pages folder>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include <dem.h>
#include <vexa.h>

#include "core/testing/generated_block.h"
#include "core/testing/store_fixture.h"
#include "orientation/testing/local_mode.h"
#include "testing/chain_session.h"
#include "testing/gui_harness.h"
#include "test_support.h"
#include "testing/main_frame.h"
#include "testing/processing_steps.h"
#include "testing/stored_products.h"
#include "mesh/testing/textured_colour.h"
#include "mesh/testing/tin_judge.h"
#include "testing/elevation_judge.h"
#include "testing/ortho_judge.h"
#include "truth/dense_points_judge.h"
#include "truth/truth.h"

namespace {

using namespace varelto::gui_test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The project's folder copied (links as links) into `to`, emptied first.
bool CopyProjectFolder(const fs::path &from, const fs::path &to)
{
    std::error_code ec;
    fs::remove_all(to, ec);
    fs::create_directories(to.parent_path(), ec);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) std::fprintf(stderr, "copy %s -> %s: %s\n", from.c_str(), to.c_str(), ec.message().c_str());
    return !ec;
}

// A product request as the window made it, for the library's run: its plain
// fields (the record pointers are set again by the reader).
bool SaveRequest(const fs::path &file, const prd_job_t &request)
{
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char *>(&request), sizeof request);
    return bool(out);
}

bool LoadRequest(const fs::path &file, prd_job_t &request)
{
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char *>(&request), sizeof request);
    request.ctx = nullptr;
    request.dsm = request.dem = nullptr;
    request.dom = nullptr;
    request.contour = nullptr;
    return bool(in);
}

// One stage of the road: the press of its button, the press of the dialog's
// OK (the job's start), its end notice.
struct Stage {
    std::string name;
    Clock::time_point pressed, confirmed, ended;
    double cpuPressed = 0, cpuEnded = 0;  // the program's processor seconds
    bool hasEnded = false, shotRunning = false;
};

struct Road {
    std::vector<Stage> stages;
    Stage *current = nullptr;
    double cancelledAt = 0;  // the dense job's percentage when cancelled
    bool failed = false;
    std::string why;
};

void Begin(StepRunner &steps, const std::shared_ptr<Road> &road, const std::string &name)
{
    steps.Do("begin " + name, [road, name] {
        road->stages.push_back({});
        road->current = &road->stages.back();
        road->current->name = name;
        road->current->pressed = Clock::now();
        road->current->cpuPressed = varelto::test::process_cpu_seconds();
    });
}

void Confirmed(StepRunner &steps, const std::shared_ptr<Road> &road)
{
    steps.Do("confirmed", [road] { road->current->confirmed = Clock::now(); });
}

// A screenshot of the job mid-run: its message with a percentage that rose
// and Cancel; a job that ends before it is seen rising is told.
void ShootRunning(StepRunner &steps, const std::shared_ptr<Road> &road, const std::shared_ptr<ChainNotices> &log,
                  const std::string &screenshot, double timeout)
{
    steps.Do("forget the percentages", [log] { log->percents.clear(); })
        .WaitFor(screenshot, [road, log, screenshot] {
            if (road->current->hasEnded) return true;
            StatusView *status = Frame().GetStatusView();
            if (status->ShownLabel().Contains("%")) {
                const int percent = static_cast<int>(status->GetProgress() * 100 + 0.5);
                if (log->percents.empty() || percent != log->percents.back()) log->percents.push_back(percent);
            }
            if (log->percents.size() >= 2 && log->percents.back() > log->percents.front() &&
                status->GetCancelButton()->IsShown()) {
                status->Update();
                ScreenShot::Grab().Save(screenshot);
                road->current->shotRunning = true;
                return true;
            }
            return false;
        }, timeout);
}

// Waits for the stage's end notice (engine job `job`, or product `product`)
// with the window idle again; then copies the project as the next stage's
// input.
void WaitForStageEnd(StepRunner &steps, const std::shared_ptr<Road> &road, const std::shared_ptr<ChainNotices> &log,
                     int job, int product, const fs::path &folder, const fs::path &snapshot, double timeout)
{
    steps.WaitFor(
             "stage ended",
             [road, log, job, product] {
                 if (!road->current->hasEnded) return false;
                 if (job >= 0 && (log->finished.empty() || log->finished.back() != job)) return false;
                 if (product >= 0 && (log->products.empty() || log->products.back() != product)) return false;
                 return ChainIdle();
             },
             timeout)
        .Do("stage result", [road, log, job, product, folder, snapshot] {
            vexa_prog_t prog{};
            vexa_get_prog(g_context, &prog);
            const bool cancelled = product >= 0 ? log->productCancel.back() != 0 : prog.cancel != 0;
            if (cancelled && !road->failed) {
                road->failed = true;
                road->why = road->current->name + " ended cancelled or failed: " + prog.msg;
            }
            if (!CopyProjectFolder(folder, snapshot) && !road->failed) {
                road->failed = true;
                road->why = "snapshot " + snapshot.string();
            }
        });
}

int RunRoad(const std::string &project, const fs::path &snapshots, bool tinOnly)
{
    const fs::path folder = fs::path(project).parent_path();
    auto road = std::make_shared<Road>();
    auto log = std::make_shared<ChainNotices>();
    DialogAnswers answers;
    StepRunner steps;
    steps.WaitForMainWindow().Do("time the end notices", [road] {
        Frame().Bind(wxEventTypeTag<ProgThreadEvent>(ProgThreadEventType), [road](ProgThreadEvent &e) {
            const bool engineEnd = e.GetId() == ID_JOB_FINISHED && e.prog.type != VEXA_JOB_RELOAD;
            const bool productEnd = e.GetId() == ID_PRODUCT_FINISHED;
            if ((engineEnd || productEnd) && road->current && !road->current->hasEnded) {
                road->current->ended = Clock::now();
                road->current->cpuEnded = varelto::test::process_cpu_seconds();
                road->current->hasEnded = true;
            }
            e.Skip();
        });
    });
    OpenChainProject(steps, answers, log, project);

    if (!tinOnly) {
    // Dense, cancelled at 5 % or more; the project as the cancel left it is
    // the input of the run that follows.
    Begin(steps, road, "dense-cancelled");
    DenseFromRibbon(steps, 2, 3, "road_dense_dialog");
    Confirmed(steps, road);
    steps.WaitFor("dense at 5 %",
                  [] {
                      StatusView *status = Frame().GetStatusView();
                      return vexa_thread_finish(g_context) && status->ShownLabel().Contains("%") &&
                             status->GetProgress() >= 0.05 && status->GetCancelButton()->IsShown();
                  },
                  1800)
        .Do("shoot the dense job before its cancel", [road] {
            StatusView *status = Frame().GetStatusView();
            road->cancelledAt = status->GetProgress() * 100;
            status->Update();
            ScreenShot::Grab().Save("road_dense_before_cancel");
        });
    CancelRunningJob(steps, answers, log, VEXA_JOB_DENSE, "dense", 600);
    steps.Do("no dense points after the cancel", [road, folder, snapshots] {
        if (ChainTreeStatus("Dense point") == "1") {
            road->failed = true;
            road->why = "the cancelled dense job left its points shown as made";
        }
        CopyProjectFolder(folder, snapshots / "input-dense");
    });

    Begin(steps, road, "dense");
    DenseFromRibbon(steps, 2, 3, "road_dense_dialog_again", [](DenseConfigDialog *d) {
        if (d->GetDownsampling() != 2 || d->GetMinSupportingImages() != 3)
            std::fprintf(stderr, "dense dialog did not keep level 2, 3 photos\n");
    });
    Confirmed(steps, road);
    ShootRunning(steps, road, log, "road_dense_running", 3600);
    WaitForStageEnd(steps, road, log, VEXA_JOB_DENSE, -1, folder, snapshots / "input-tin", 7200);
    }

    Begin(steps, road, "tin");
    EngineJobFromRibbon(steps, answers, kCmdTin, "Generating tin will take much time,please press Yes to continue.",
                        "TIN");
    Confirmed(steps, road);
    ShootRunning(steps, road, log, "road_tin_running", 3600);
    WaitForStageEnd(steps, road, log, VEXA_JOB_TIN, -1, folder, snapshots / "input-tex", 7200);
    if (!tinOnly) {

    Begin(steps, road, "tex");
    EngineJobFromRibbon(steps, answers, kCmdTex, "Generating tex will take much time,please press Yes to continue.",
                        "TEX");
    Confirmed(steps, road);
    ShootRunning(steps, road, log, "road_tex_running", 3600);
    WaitForStageEnd(steps, road, log, VEXA_JOB_TEXTURE, -1, folder, snapshots / "input-dsm", 7200);

    Begin(steps, road, "dsm");
    DsmFromRibbon(steps, "road_dsm_dialog", [snapshots](DSMConfigDialog *d) {
        prd_job_t request{};
        request.kind = 0;
        ApplyDsmFields(d->Fields(), request);
        SaveRequest(snapshots / "dsm.request", request);
    });
    Confirmed(steps, road);
    ShootRunning(steps, road, log, "road_dsm_running", 3600);
    WaitForStageEnd(steps, road, log, -1, 0, folder, snapshots / "input-dtm", 3600);

    const FilterTexts filter{"0.5", "0.7", "3", "129"};
    Begin(steps, road, "dtm");
    DtmFromRibbon(steps, filter, "road_dtm_dialog", [snapshots, filter](FilterParamDialog *) {
        const FilterValues v = ReadFilterTexts(filter);
        prd_job_t request{};
        request.kind = 1;
        request.filter_cell = v.cell;
        request.filter_slope = v.slope;
        request.filter_max_distance = v.distance;
        request.filter_max_window = v.window;
        SaveRequest(snapshots / "dtm.request", request);
    });
    Confirmed(steps, road);
    ShootRunning(steps, road, log, "road_dtm_running", 3600);
    WaitForStageEnd(steps, road, log, -1, 1, folder, snapshots / "input-dom", 3600);

    Begin(steps, road, "dom");
    DomFromRibbon(steps, "0.1", 0, "road_dom_dialog");
    steps.Do("the DOM request", [snapshots] {
        DomFields fields;
        fields.source = 0;
        fields.ground = "0.1";
        fields.exposure = true;
        prd_job_t request{};
        request.kind = 2;
        ApplyDomFields(fields, request);
        SaveRequest(snapshots / "dom.request", request);
    });
    Confirmed(steps, road);
    ShootRunning(steps, road, log, "road_dom_running", 3600);
    WaitForStageEnd(steps, road, log, -1, 2, folder, snapshots / "output-dom", 3600);
    }

    steps.Do("report", [road] {
        double total = 0;
        std::printf("road: dense cancelled at %.1f %%\n", road->cancelledAt);
        for (const Stage &s : road->stages) {
            if (!s.hasEnded) continue;
            const double press = std::chrono::duration<double>(s.ended - s.pressed).count();
            const double ok = std::chrono::duration<double>(s.ended - s.confirmed).count();
            if (s.name != "dense-cancelled") total += press;
            std::printf("road %s: %.2f s from the press to the end notice (%.2f s from OK; program cpu %.1f s)%s\n",
                        s.name.c_str(), press, ok, s.cpuEnded - s.cpuPressed, s.shotRunning || s.name == "dense-cancelled" ? "" : " (ended before a mid-run screenshot)");
        }
        std::printf("road total: %.1f s; load %s\n", total, varelto::test::load_average().c_str());
        if (road->failed) std::printf("road failed: %s\n", road->why.c_str());
        std::fflush(stdout);
    })
        .Do("quit", [&answers] { QuitApp(answers); });
    const int rc = RunApp({}, steps);
    return road->failed ? 1 : rc;
}

// The library's run of a stage: the project read as the window reads it on
// "Open", the stage's engine job or product job started as the window starts
// it, waited for; prints its seconds.
int RunLibrary(const std::string &stage, const std::string &project, const std::string &requestFile)
{
    varelto::test::InstalledGeoids geoids;
    varelto::test::Context context;
    vexa_t *ctx = context.get();
    if (vexa_import(ctx, project.c_str(), 0) <= 0 || vexa_import_wpt(ctx) != 1) {
        std::fprintf(stderr, "%s not read\n", project.c_str());
        return 1;
    }
    vexa_import_tile(ctx);
    double seconds = 0, cpu = 0;
    bool ok = false;
    const std::map<std::string, int> engine = {{"dense", VEXA_JOB_DENSE}, {"tin", VEXA_JOB_TIN}, {"tex", VEXA_JOB_TEXTURE}};
    if (auto job = engine.find(stage); job != engine.end()) {
        if (stage == "dense") {
            ctx->featcfg.level = 2;
            ctx->featcfg.minimg = 3;
            vexa_export_para(ctx);
        }
        if (stage == "tin") vexa_clear_data(ctx, 6);
        if (stage == "tex") vexa_clear_data(ctx, 7);
        cpu = varelto::test::process_cpu_seconds();
        const auto start = Clock::now();
        ok = varelto::orientation::test::run_job(ctx, job->second);
        cpu = varelto::test::process_cpu_seconds() - cpu;
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    } else {
        prd_job_t request{};
        if (requestFile.empty() || !LoadRequest(requestFile, request)) {
            std::fprintf(stderr, "no request for %s\n", stage.c_str());
            return 1;
        }
        dsm_t dsm{}, dem{};
        dom_t dom{};
        vexa_import_dom(ctx, &dom);
        vexa_import_dsm(ctx, &dsm);
        vexa_import_dem(ctx, &dem);
        if (request.kind == 0) vexa_free_dsm(&dsm);
        if (request.kind == 1) {
            vexa_set_filter_param(request.filter_cell, request.filter_slope, request.filter_max_distance,
                                  request.filter_max_window);
            vexa_free_dsm(&dem);
        }
        if (request.kind == 2 && dom.nx * dom.ny > 0 && std::abs(dom.cell - request.dom_cell) > 1e-6)
            vexa_free_dom(&dom);
        request.ctx = ctx;
        request.dsm = &dsm;
        request.dem = &dem;
        request.dom = &dom;
        struct Ended {
            std::atomic<bool> ended{false};
            std::atomic<int> cancel{0};
        } ended;
        vexa_set_prd_thread_handler(ctx, &ended);
        vexa_set_prd_thread_cb(ctx, [](vexa_prog_t *prog, void *h) -> int32_t {
            auto *self = static_cast<Ended *>(h);
            self->cancel = prog->cancel;
            self->ended = true;
            return 0;
        });
        cpu = varelto::test::process_cpu_seconds();
        const auto start = Clock::now();
        const bool started = vexa_start_prd_thread(ctx, &request, "localhost") == 1;
        while (started && (vexa_thread_finish(ctx) || !ended.ended))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        cpu = varelto::test::process_cpu_seconds() - cpu;
        ok = started && ended.cancel == 0;
        vexa_set_prd_thread_cb(ctx, nullptr);
        vexa_set_prd_thread_handler(ctx, nullptr);
        vexa_free_dsm(&dsm);
        vexa_free_dsm(&dem);
        vexa_free_dom(&dom);
    }
    std::printf("library %s: %.2f s (cpu %.1f s)%s; load %s\n", stage.c_str(), seconds, cpu, ok ? "" : " (failed)",
                varelto::test::load_average().c_str());
    std::fflush(stdout);
    return ok ? 0 : 1;
}

// How far two arrays of one result differ: the values that differ and the
// largest difference.
template <class T>
std::string Difference(const std::vector<T> &a, const std::vector<T> &b)
{
    if (a == b) return "equal (" + std::to_string(a.size()) + " values)";
    size_t differ = 0;
    double largest = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (a[i] != b[i]) {
            ++differ;
            largest = std::max(largest, std::abs(double(a[i]) - double(b[i])));
        }
    char text[160];
    std::snprintf(text, sizeof text, "differ: %zu and %zu values, %zu of the common ones differ, by %.6g at most",
                  a.size(), b.size(), differ, largest);
    return text;
}

// The textured tiles of a project: each tile's textured triangles per level
// and its pages written to `pages` as <tile>_<material>.<png|jpg|tif>
// (decoded and judged by the script); the TIN levels of every meshed tile
// beside them. Returns the page bytes and triangles, for the comparison.
std::vector<uint8_t> StoredTexture(const std::string &project, const fs::path &pages, int *texsize, std::string &report)
{
    varelto::test::Context context;
    vexa_t *ctx = context.get();
    std::vector<uint8_t> all;
    if (vexa_import(ctx, project.c_str(), 0) <= 0 || vexa_import_tile(ctx) != 1) return all;
    *texsize = ctx->tincfg.texsize;
    std::error_code ec;
    fs::create_directories(pages, ec);
    vexa_begin_import_tin(ctx);
    vexa_begin_import_tex(ctx);
    int meshed = 0, textured = 0, levelsMissing = 0;
    for (int t = 0; t < ctx->ntile; ++t) {
        std::vector<int> tinLevels, texLevels;
        if (vexa_import_tin(ctx, t) == 1) {
            for (int k = 0; k < ctx->tile[t].ntri; ++k) tinLevels.push_back(ctx->tile[t].tri[k].level);
            vexa_free_tin(ctx, t);
        }
        if (tinLevels.empty()) continue;
        ++meshed;
        if (vexa_import_tex(ctx, t) != 1) {
            ++levelsMissing;
            continue;
        }
        const tile_t &tile = ctx->tile[t];
        textured += tile.ntextri > 0;
        for (int k = 0; k < tile.ntextri; ++k) {
            const vexa_textri_t &f = tile.textri[k];
            texLevels.push_back(f.level);
            const int32_t v[] = {f.level, f.material, f.va, f.vb, f.vc, f.ta, f.tb, f.tc};
            all.insert(all.end(), reinterpret_cast<const uint8_t *>(v), reinterpret_cast<const uint8_t *>(v + 8));
        }
        for (int m = 0; m < tile.nmat; ++m) {
            const vexa_mat_t &mat = tile.mat[m];
            const char *ext = mat.image_kind == 1 ? "jpg" : mat.image_kind == 2 ? "tif" : "png";
            std::ofstream(pages / (std::to_string(t) + "_" + std::to_string(m) + "." + ext), std::ios::binary)
                .write(reinterpret_cast<const char *>(mat.image), mat.image_size);
            all.insert(all.end(), mat.image, mat.image + mat.image_size);
        }
        std::sort(tinLevels.begin(), tinLevels.end());
        tinLevels.erase(std::unique(tinLevels.begin(), tinLevels.end()), tinLevels.end());
        std::sort(texLevels.begin(), texLevels.end());
        texLevels.erase(std::unique(texLevels.begin(), texLevels.end()), texLevels.end());
        levelsMissing += texLevels != tinLevels;
        vexa_free_tex(ctx, t);
    }
    vexa_end_import_tex(ctx);
    vexa_end_import_tin(ctx);
    report = std::to_string(textured) + "/" + std::to_string(meshed) + " meshed tiles textured, " +
             std::to_string(levelsMissing) + " without every TIN level textured";
    return all;
}

// The textured model's level-0 colour against ortho.tif over open ground,
// as the texture job benchmark measures it, for the road's project and the
// library's.
void PrintTextureColour(const std::vector<std::pair<std::string, std::string>> &projects)
{
    namespace mt = varelto::mesh::test;
    const fs::path data = varelto::test::shared_data_dir() / "block-small";
    varelto::truth::Surface surface;
    varelto::truth::Raster ortho[3];
    std::string error;
    bool read = varelto::truth::load_surface(data, surface, error);
    for (int b = 0; read && b < 3; ++b) read = varelto::truth::read_raster(data / "ortho.tif", ortho[b], error, b + 1);
    if (!read) {
        std::printf("colour tex: truth not read: %s\n", error.c_str());
        return;
    }
    const mt::OrthoTruth truth{surface, ortho};
    for (const auto &[who, project] : projects) {
        varelto::test::Context context;
        vexa_t *ctx = context.get();
        if (vexa_import(ctx, project.c_str(), 0) <= 0 || vexa_import_tile(ctx) != 1) {
            std::printf("colour tex (%s): project not read\n", who.c_str());
            continue;
        }
        mt::TexturedMesh mesh;
        vexa_begin_import_tex(ctx);
        for (int t = 0; t < ctx->ntile; ++t) mt::append_textured(ctx, t, mesh);
        vexa_end_import_tex(ctx);
        const std::string what = "colour tex (" + who + ") against ortho.tif";
        mt::print_figures(what.c_str(), mt::colour_figures(truth, mesh));
        mt::print_registration(what.c_str(), truth, mesh);
    }
    std::fflush(stdout);
}

// The bounds a judge's figures miss, "none" when they meet every one.
std::string Missed(const std::vector<varelto::truth::Bound> &bounds)
{
    std::string missed;
    for (const auto &b : bounds)
        if (!b.holds) missed += (missed.empty() ? "" : "; ") + b.what;
    return missed.empty() ? "none" : missed;
}

// The chain's dense judge on a project's dense points.
std::string JudgeDense(const std::string &project)
{
    varelto::truth::Surface surface;
    std::string error;
    if (!varelto::truth::load_surface(varelto::test::shared_data_dir() / "block-small", surface, error))
        return "truth not read: " + error;
    varelto::test::Context context;
    vexa_t *ctx = context.get();
    if (vexa_import(ctx, project.c_str(), 0) <= 0 || vexa_import_tile(ctx) != 1) return "project not read";
    const varelto::truth::DensePointsFigures f = varelto::truth::judge_dense_points(surface, ctx);
    return varelto::truth::describe(f) + "bounds missed: " + Missed(varelto::truth::dense_points_bounds(f));
}

// The chain's TIN judge on a project's TIN.
std::string JudgeTin(const std::string &project)
{
    varelto::truth::Surface surface;
    std::string error;
    if (!varelto::truth::load_surface(varelto::test::shared_data_dir() / "block-small", surface, error))
        return "truth not read: " + error;
    varelto::test::Context context;
    vexa_t *ctx = context.get();
    if (vexa_import(ctx, project.c_str(), 0) <= 0 || vexa_import_tile(ctx) != 1) return "project not read";
    const varelto::mesh::test::TinFigures f = varelto::mesh::test::judge_tin(surface, ctx);
    return varelto::mesh::test::describe(f) + "bounds missed: " + Missed(varelto::mesh::test::tin_bounds(f));
}

// The chain's product judges on a project's DSM ("dsm"), DSM and DEM
// ("dtm") or orthophoto ("dom").
std::string JudgeProduct(const std::string &stage, const std::string &project)
{
    namespace judge = varelto::dem::test;
    const fs::path data = varelto::test::shared_data_dir() / "block-small";
    varelto::test::Context context;
    vexa_t *ctx = context.get();
    if (vexa_import(ctx, project.c_str(), 0) <= 0 || vexa_import_tile(ctx) != 1) return "project not read";
    if (stage == "dom") {
        dom_t dom{};
        judge::DomMosaic mosaic;
        if (vexa_import_dom(ctx, &dom) != 1 || !judge::read_dom_mosaic(ctx, dom, mosaic)) {
            vexa_free_dom(&dom);
            return "orthophoto not read";
        }
        const judge::OrthoFigures f = judge::judge_ortho(data, mosaic, dom.x0, dom.y0, dom.cell);
        vexa_free_dom(&dom);
        return judge::describe(f) + "bounds missed: " + Missed(judge::ortho_bounds(f));
    }
    const judge::ElevationFigures f = judge::judge_elevation(data, ctx);
    return judge::describe(f) + "bounds missed: " + Missed(stage == "dtm" ? judge::dem_bounds(f) : judge::dsm_bounds(f));
}

// A stage's result read from the road's project and from the library's.
int Compare(const std::string &stage, const std::string &road, const std::string &library, const fs::path &pages)
{
    std::string verdict, extra;
    if (stage == "dense") {
        const auto a = StoredDensePoints(road), b = StoredDensePoints(library);
        size_t common = 0;
        for (size_t i = 0, j = 0; i < a.size() && j < b.size();) {
            if (a[i] == b[j]) ++common, ++i, ++j;
            else if (a[i] < b[j]) ++i;
            else ++j;
        }
        verdict = a == b ? "equal" : "differ";
        extra = std::to_string(a.size()) + " and " + std::to_string(b.size()) + " points, " + std::to_string(common) +
                " the same";
        if (a.empty()) verdict = "no points";
        std::printf("judge dense (road): %s\njudge dense (library): %s\n", JudgeDense(road).c_str(),
                    JudgeDense(library).c_str());
    } else if (stage == "tin") {
        std::vector<long> la, lb;
        const auto a = StoredTin(road, &la), b = StoredTin(library, &lb);
        verdict = a.empty() ? "no TIN" : Difference(a, b);
        extra = "triangles per level:";
        for (size_t l = 0; l < std::max(la.size(), lb.size()); ++l)
            extra += " " + std::to_string(l < la.size() ? la[l] : 0) + "/" + std::to_string(l < lb.size() ? lb[l] : 0);
    } else if (stage == "tex") {
        int sizeA = 0, sizeB = 0;
        std::string ra, rb;
        const auto a = StoredTexture(road, pages / "road", &sizeA, ra);
        const auto b = StoredTexture(library, pages / "library", &sizeB, rb);
        verdict = a.empty() ? "no texture" : a == b ? "equal" : "differ";
        extra = "road: " + ra + "; library: " + rb + "; texsize " + std::to_string(sizeA);
        PrintTextureColour({{"road", road}, {"library", library}});
    } else if (stage == "dsm" || stage == "dtm") {
        const auto a = StoredHeights(road, stage == "dtm"), b = StoredHeights(library, stage == "dtm");
        verdict = a.empty() ? "no heights" : Difference(a, b);
    } else if (stage == "dom") {
        double ca = 0, cb = 0;
        const auto a = StoredOrtho(road, &ca), b = StoredOrtho(library, &cb);
        verdict = a.empty() ? "no orthophoto" : Difference(a, b);
        extra = "cells " + std::to_string(ca) + " and " + std::to_string(cb) + " m";
    } else {
        std::fprintf(stderr, "no stage %s\n", stage.c_str());
        return 2;
    }
    if (stage == "tin") std::printf("judge tin (road): %s\n", JudgeTin(road).c_str());
    if (stage == "dsm" || stage == "dtm" || stage == "dom")
        std::printf("judge %s (road): %s\n", stage.c_str(), JudgeProduct(stage, road).c_str());
    std::printf("compare %s: %s%s%s\n", stage.c_str(), verdict.c_str(), extra.empty() ? "" : "; ", extra.c_str());
    std::fflush(stdout);
    return verdict.rfind("equal", 0) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "road" && argc == 4) return RunRoad(argv[2], argv[3], false);
    if (mode == "road-tin" && argc == 4) return RunRoad(argv[2], argv[3], true);
    if (mode == "library" && argc >= 4) return RunLibrary(argv[2], argv[3], argc > 4 ? argv[4] : "");
    if (mode == "compare" && argc == 6) return Compare(argv[2], argv[3], argv[4], argv[5]);
    std::fprintf(stderr,
                 "usage: %s road|road-tin <project.qva> <snapshot folder>\n"
                 "       %s library <dense|tin|tex|dsm|dtm|dom> <project.qva> [request file]\n"
                 "       %s compare <stage> <road project.qva> <library project.qva> <texture pages folder>\n",
                 argv[0], argv[0], argv[0]);
    return 2;
}
