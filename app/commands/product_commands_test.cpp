// DSM, DTM, DOM, Contour and Batch from the ribbon on copies of the block-small
// chain's projects: the dialogs' pre-fills, the jobs' progress and
// cancellation, and products equal to the library's own runs of the same
// requests on other copies.
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/textctrl.h>

#include <dem.h>
#include <vexa.h>

#include "chain.h"
#include "core/testing/store_fixture.h"
#include "dialogs/contour_config_dialog.h"
#include "dialogs/dom_config_dialog.h"
#include "dialogs/dsm_config_dialog.h"
#include "dialogs/filter_param_dialog.h"
#include "dialogs/patch_process_dialog.h"
#include "test_support.h"
#include "testing/chain_session.h"
#include "testing/click_until.h"
#include "testing/gui_harness.h"
#include "testing/main_frame.h"
#include "testing/processing_steps.h"
#include "testing/screen_pixels.h"
#include "testing/stored_products.h"

namespace {

using namespace varelto::gui_test;
namespace chain = varelto::test::chain;

// The library's own runs of the requests the dialogs make, on a copy.
bool LibraryFilter(const std::string &project)
{
    varelto::test::Context context;
    vexa_t *ctx = context.get();
    if (vexa_import(ctx, project.c_str(), 0) <= 0) return false;
    dsm_t dsm{}, dem{};
    // The same four numbers as the test types into the DTM dialog; with others the stored heights
    // could not be expected to match.
    bool ok = vexa_import_dsm(ctx, &dsm) > 0 && vexa_set_filter_param(0.5, 0.7, 3, 129) == 1;
    prd_job_t job{};
    job.ctx = ctx;
    job.dsm = &dsm;
    job.dem = &dem;
    ok = ok && vexa_filter_dem(ctx, &job) == 1 && !vexa_prog_cancelled(ctx);
    // Reached on failure too: the records start zeroed and each step is skipped once ok is false,
    // so both can be freed whichever step failed.
    vexa_free_dsm(&dsm);
    vexa_free_dsm(&dem);
    return ok;
}

bool LibraryOrtho(const std::string &project)
{
    varelto::test::Context context;
    vexa_t *ctx = context.get();
    // These imports come before the records are declared, so the early return has nothing to free
    // but the context, which its wrapper holds.
    if (vexa_import(ctx, project.c_str(), 0) <= 0 || vexa_import_tile(ctx) != 1 || vexa_import_wpt(ctx) != 1) return false;
    dsm_t dsm{};
    dom_t dom{};
    // The ground size the test types into the DOM dialog; the test later reads 1.0 back from both
    // projects.
    dom.cell = 1.0;
    const bool ok = vexa_import_dsm(ctx, &dsm) > 0 && vexa_gen_dom(ctx, &dsm, &dom, 1) == 1 && !vexa_prog_cancelled(ctx);
    vexa_free_dsm(&dsm);
    vexa_free_dom(&dom);
    return ok;
}

// Every stored contour point of the project as (height, x, y), tile by
// tile; the tile grid's size into *tiles.
std::vector<double> StoredContours(const std::string &project, int *tiles)
{
    varelto::test::Context context;
    vexa_t *ctx = context.get();
    std::vector<double> points;
    // When the project can't be opened *tiles is left unwritten, so callers set it to 0
    // beforehand.
    if (vexa_import(ctx, project.c_str(), 0) <= 0) return points;
    contour_block_t block{};
    *tiles = vexa_import_contour(ctx, &block);
    // The call above gives the grid of tiles; their lines are read one tile at a time between this
    // begin and the matching end.
    vexa_begin_import_contour(ctx);
    for (int t = 0; t < *tiles; ++t) {
        contour_tile_t &tile = block.tiles[t];
        vexa_import_contour_tile(ctx, &tile);
        // Each point adds three numbers and repeats its level's height, so a line of two points at
        // height 4 gives 4, x, y, 4, x, y. Comparing two such vectors therefore also compares the
        // order of tiles, levels and lines.
        for (int l = 0; l < tile.nlevel; ++l)
            for (int i = 0; i < tile.levels[l].nitem; ++i)
                for (int k = 0; k < tile.levels[l].items[i].npoint; ++k)
                    points.insert(points.end(), {tile.levels[l].height, tile.levels[l].items[i].x[k],
                                                 tile.levels[l].items[i].y[k]});
        // Freed inside the loop, so that the lines of only one tile are held at a time.
        vexa_free_contour_tile(&tile);
    }
    vexa_end_import_contour(ctx);
    vexa_free_contour(&block);
    return points;
}

// The library's contour generator on the project's DSM.
bool LibraryContours(const std::string &project, double interval)
{
    varelto::test::Context context;
    vexa_t *ctx = context.get();
    if (vexa_import(ctx, project.c_str(), 0) <= 0) return false;
    dsm_t dsm{};
    contour_block_t block{};
    const bool ok = vexa_import_dsm(ctx, &dsm) > 0;
    if (ok) vexa_gen_contour_square(ctx, interval, &dsm, &block, 0, 0);
    // The generator's own result isn't used; success is judged by the job not being cancelled and
    // by a block that has tiles.
    const bool done = ok && !vexa_prog_cancelled(ctx) && block.nx * block.ny > 0;
    vexa_free_contour(&block);
    vexa_free_dsm(&dsm);
    return done;
}

// The DSM dialog's pre-fills on the dense block; the DSM job cancelled
// leaves no DSM, so that DTM asks for one.
TEST(ProductCommands, DsmCancelledOnTheDenseBlock)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    VARELTO_REQUIRE_CHAIN_STEP(chain::kDense);
    varelto::test::ScratchDir scratch;
    // The run changes the project, so it works on a copy and the chain's own project stays as it
    // is for other tests.
    const std::string project = CopyChainProject(chain::kDense, scratch.path() / "p");
    ASSERT_FALSE(project.empty());
    const auto result = RunInChild([&] {
        // The calls up to RunApp queue steps, and the lambdas run later inside the app. They may
        // hold answers by reference because it lives until RunApp returns; the log is shared by
        // pointer with the steps that read it.
        DialogAnswers answers;
        StepRunner steps;
        steps.WaitForMainWindow();
        auto log = std::make_shared<ChainNotices>();
        OpenChainProject(steps, answers, log, project);
        DsmFromRibbon(steps, "dsm_dialog", [](DSMConfigDialog *d) {
                const double g = vexa_get_ground_resolution(g_context);
                // At level 2 the scale is 1 << 2 = 4. With a ground resolution of 0.05 the fields
                // would read 0.200000 for the ground size, 51.200 for the search (1024 x 0.05) and
                // 3.200 for the holes (16 x 4 x 0.05).
                const double scale = 1 << g_context->featcfg.level;
                EXPECT_GT(g, 0.0);
                EXPECT_EQ(g_context->featcfg.level, 2);
                EXPECT_EQ(d->groundField->GetValue(), wxString::Format("%.6f", scale * g));
                EXPECT_EQ(d->searchField->GetValue(), wxString::Format("%.3f", 1024 * g));
                EXPECT_EQ(d->holeField->GetValue(), wxString::Format("%.3f", 16 * scale * g));
                // RunDsmCommand would have set source 0 if the dpt_flow step were unfinished, so 1
                // also shows that the copied project carries its finished state.
                EXPECT_EQ(d->sourceChoice->GetSelection(), 1);
                EXPECT_TRUE(d->methodChoice->IsEnabled());
        });
        // The job must be seen running first; a click before that would have nothing to cancel.
        WaitForJobShown(steps, "DSM", "dsm_running");
        // Registered before the click, because the question is raised by the click itself and has
        // to find its answer waiting.
        answers.AnswerMessage("Are you sure to cancel progressing?", wxID_YES);
        // Clicks until the cancel is noted or the job is no longer running, so that a job which
        // ends early can't keep this step waiting.
        ClickWindowUntil(steps, "cancel the DSM", [] { return Frame().GetStatusView()->GetCancelButton(); },
                         [] { return vexa_prog_cancelled(g_context) || !vexa_thread_finish(g_context); });
        WaitForProduct(steps, log, 0, "DSM", 120);
        // Prepared before the DTM button is pressed in the next step, where RunDtmCommand puts up
        // this message instead of its dialog.
        answers.AnswerMessage("There is no DSM data,please generate DSM firstly.", wxID_OK);
        steps.Pause(300)
            .Do("no DSM", [log] {
                EXPECT_EQ(log->productCancel.back(), 1);
                EXPECT_NE(ChainTreeStatus("Digital surface model(DSM)"), "1");
                // An empty grid is the very condition NeedDsm tests, so this must hold for the
                // refusal that follows.
                EXPECT_EQ(Frame().dsm.nx * Frame().dsm.ny, 0);
                PressRibbonButton(kCmdDtm);
            })
            .Do("DTM refused", [&answers] {
                // Exactly one message and no running job: the command returned at its DSM check,
                // before the filter dialog and before StartProductJob.
                EXPECT_EQ(answers.CountMessages("There is no DSM data,please generate DSM firstly."), 1);
                EXPECT_EQ(answers.CountMessages("Product generation failed"), 0);
                EXPECT_FALSE(vexa_thread_finish(g_context));
            })
            .Do("quit", [&answers] { QuitApp(answers); });
        return RunApp({}, steps);
    }, 280);
    // What happened in the child shows here only as its exit and status, so a crash and a failed
    // run both end up in this check.
    EXPECT_TRUE(result.exited && result.status == 0) << result.Describe();
}

// DTM, DOM and the batch with only DTM on the orthophoto block: each runs
// to its end and stores what the library makes of the same request.
TEST(ProductCommands, DtmDomAndBatchOnTheOrthoBlock)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOrtho);
    varelto::test::ScratchDir scratch;
    const std::string project = CopyChainProject(chain::kOrtho, scratch.path() / "p");
    // One copy is for the app and one for each library run, since every run writes its product
    // into its project.
    const std::string filtered = CopyChainProject(chain::kOrtho, scratch.path() / "filter");
    const std::string ortho = CopyChainProject(chain::kOrtho, scratch.path() / "ortho");
    ASSERT_FALSE(project.empty() || filtered.empty() || ortho.empty());
    // The heights pass through a file because they are gathered in the child process, whose memory
    // the comparison in the parent can't see.
    const std::string afterDtm = (scratch.path() / "dtm_heights").string();
    const auto result = RunInChild([&] {
        DialogAnswers answers;
        StepRunner steps;
        steps.WaitForMainWindow();
        auto log = std::make_shared<ChainNotices>();
        OpenChainProject(steps, answers, log, project);
        // The texts are in the order cell, slope, distance and window, as in
        // vexa_set_filter_param.
        DtmFromRibbon(steps, {"0.5", "0.7", "3", "129"}, "dtm_dialog");
        WaitForProduct(steps, log, 1, "DTM", 240);
        steps.Do("DTM made", [log, afterDtm, project] {
            EXPECT_EQ(log->productCancel.back(), 0);
            EXPECT_EQ(ChainTreeStatus("Digital terrain model(DTM)"), "1");
            EXPECT_GT(Frame().dtm.nx * Frame().dtm.ny, 0);
            // Kept for the comparison after the batch has made it again.
            const std::vector<float> heights = StoredHeights(project, true);
            // If the file can't be opened nothing is written here; the parent then finds no file
            // and its ASSERT_NE on the handle fails.
            FILE *f = std::fopen(afterDtm.c_str(), "wb");
            if (f) {
                std::fwrite(heights.data(), sizeof(float), heights.size(), f);
                std::fclose(f);
            }
        });

        DomFromRibbon(steps, "1.0", 0, "dom_dialog", [](DOMConfigDialog *d) {
            // The orthophoto's pre-fill is one and a half times the ground resolution: 0.05 would
            // show as 0.075000. The job itself runs at the 1.0 given to the helper.
            EXPECT_EQ(d->groundField->GetValue(), wxString::Format("%.6f", 1.5 * vexa_get_ground_resolution(g_context)));
        });
        WaitForRisingPercent(steps, log, "DOM", 240, "dom_running");
        WaitForProduct(steps, log, 2, "DOM", 280);
        steps.Do("DOM made", [log] {
            EXPECT_EQ(log->productCancel.back(), 0);
            EXPECT_DOUBLE_EQ(Frame().dom.cell, 1.0);
        });

        steps.OpenModal("Batch", [] { PressRibbonButton(kCmdBatch); })
            .WaitFor("batch dialog shown", [] { return FindShown<PatchProcessDialog>() != nullptr; })
            .Pause(500)
            .OpenModal("tick DTM", [] {
                // Ticking the box opens the filter dialog from within the click, so the click
                // returns only when that dialog closes. That is why it is queued as a modal step
                // and matched by WaitModalReturned below.
                ClickOpening([] { return FindShown<PatchProcessDialog>()->dtmBox; },
                             [] { return FindShown<PatchProcessDialog>()->dtmBox->GetValue(); });
            })
            .WaitFor("filter dialog shown", [] { return FindShown<FilterParamDialog>() != nullptr; })
            .Do("the last filter", [] {
                FilterParamDialog *d = FindShown<FilterParamDialog>();
                // These values come from the DTM command earlier in this run, which stored them in
                // the library; the 0.5 typed there is shown with two decimals.
                EXPECT_EQ(d->cellField->GetValue(), "0.50");
                EXPECT_EQ(d->windowField->GetValue(), "129");
            });
        ShootAndConfirm<FilterParamDialog>(steps, "batch_dtm_dialog");
        steps.WaitModalReturned()
            .Do("only DTM", [] {
                PatchProcessDialog *d = FindShown<PatchProcessDialog>();
                EXPECT_TRUE(d->dtmBox->GetValue());
                EXPECT_FALSE(d->contourBox->IsEnabled());
                // Read only after the filter dialog has returned, when the tick has taken effect.
                // The flags compared below are DSM, DTM, DOM and contours, so 0, 1, 0, 0 is a
                // batch of the DTM alone.
                const prd_job_t &r = Frame().productJob;
                EXPECT_EQ(std::vector<int>({r.do_dsm, r.do_dem, r.do_dom, r.do_contour}), std::vector<int>({0, 1, 0, 0}));
            });
        ShootAndConfirm<PatchProcessDialog>(steps, "batch_dialog");
        steps.WaitModalReturned()
            .Do("product job 4", [log] {
                vexa_prog_t prog{};
                vexa_get_prog(g_context, &prog);
                // A short batch may already be over when this step runs, so either a running job
                // or a last finished product of 4 will do.
                EXPECT_TRUE(vexa_thread_finish(g_context) || (!log->products.empty() && log->products.back() == 4));
            });
        WaitForProduct(steps, log, 4, "batch", 240);
        steps.Do("batch made the DTM", [log] {
            // The log should hold 1 and 2 from the single commands, then 1 and 4 from the batch,
            // which reports its DTM before itself. The size is asserted first because the next
            // line steps back two entries from the end.
            ASSERT_GE(log->products.size(), 4u);
            EXPECT_EQ(std::vector<int>(log->products.end() - 2, log->products.end()), std::vector<int>({1, 4}));
            EXPECT_EQ(log->productCancel.back(), 0);
            EXPECT_TRUE(log->finished.empty());  // no engine job
        })
            .Do("quit", [&answers] { QuitApp(answers); });
        return RunApp({}, steps);
    }, 540);
    EXPECT_TRUE(result.exited && result.status == 0) << result.Describe();

    // The library runs start only after the child has ended.
    ASSERT_TRUE(LibraryFilter(filtered));
    const std::vector<float> library = StoredHeights(filtered, true);
    ASSERT_FALSE(library.empty());
    // The values must be identical, without a tolerance, since both sides run the same filter on
    // the same heights. By now the project holds the DTM made by the batch.
    EXPECT_TRUE(StoredHeights(project, true) == library);
    // One element more than expected, so that a file that is too long shows: for 100 heights up to
    // 101 are read, and a size of 101 then fails the comparison.
    std::vector<float> first(library.size() + 1);
    FILE *f = std::fopen(afterDtm.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    first.resize(std::fread(first.data(), sizeof(float), first.size(), f));
    std::fclose(f);
    // This is the DTM of the single command, saved before the batch replaced it; with the check
    // above it shows that both ways give the same heights.
    EXPECT_TRUE(first == library);

    ASSERT_TRUE(LibraryOrtho(ortho));
    double cellA = 0, cellB = 0;
    const std::vector<uint8_t> libraryOrtho = StoredOrtho(ortho, &cellB);
    ASSERT_FALSE(libraryOrtho.empty());
    EXPECT_DOUBLE_EQ(cellB, 1.0);
    EXPECT_TRUE(StoredOrtho(project, &cellA) == libraryOrtho);
    // cellA is filled by the StoredOrtho call in the line above, so this check has to follow it.
    EXPECT_DOUBLE_EQ(cellA, 1.0);
}

// Contour on the orthophoto block: the dialog's defaults, the job on the
// DSM at 2 m, the window's contour set read again, and the stored lines
// equal to the library's run of the same request on another copy.
TEST(ProductCommands, ContourOnTheOrthoBlock)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOrtho);
    varelto::test::ScratchDir scratch;
    const std::string project = CopyChainProject(chain::kOrtho, scratch.path() / "p");
    const std::string library = CopyChainProject(chain::kOrtho, scratch.path() / "library");
    ASSERT_FALSE(project.empty() || library.empty());
    const auto result = RunInChild([&] {
        DialogAnswers answers;
        StepRunner steps;
        steps.WaitForMainWindow();
        auto log = std::make_shared<ChainNotices>();
        OpenChainProject(steps, answers, log, project);
        // Starting from an empty set makes sure that the grid checked after the job was made by
        // this run.
        steps.Do("no contour set yet", [] { EXPECT_EQ(Frame().contour.nx * Frame().contour.ny, 0); })
            .OpenModal("Contour", [] { PressRibbonButton(kCmdContour); })
            .WaitFor("contour dialog shown", [] { return FindShown<ContourConfigDialog>() != nullptr; })
            .Do("DSM at 2 m", [] {
                ContourConfigDialog *d = FindShown<ContourConfigDialog>();
                EXPECT_EQ(d->sourceChoice->GetSelection(), 0);
                EXPECT_EQ(d->intervalField->GetValue(), "1.0");
                // A value other than the default of 1.0, so that the checks on the interval show
                // that the dialog's field reached the job. ChangeValue sets the text without
                // sending a text event.
                d->intervalField->ChangeValue("2");
            });
        ShootAndConfirm<ContourConfigDialog>(steps, "contour_dialog");
        steps.WaitModalReturned();
        WaitForProduct(steps, log, 3, "Contour", 240);
        steps.Do("contour set read", [log] {
            EXPECT_EQ(log->productCancel.back(), 0);
            const contour_block_t &c = Frame().contour;
            // The contour set is laid out tile for tile like the DSM it was drawn from.
            EXPECT_EQ(c.nx, Frame().dsm.nx);
            EXPECT_EQ(c.ny, Frame().dsm.ny);
            EXPECT_EQ(c.interval, 2.0);
            ASSERT_NE(c.tiles, nullptr);
            EXPECT_EQ(c.tiles[0].nlevel, 0);  // lines stay in the file
        })
            .Do("quit", [&answers] { QuitApp(answers); });
        return RunApp({}, steps);
    }, 400);
    EXPECT_TRUE(result.exited && result.status == 0) << result.Describe();

    ASSERT_TRUE(LibraryContours(library, 2.0));
    // Zeroed because StoredContours leaves the count alone when a project can't be opened; the
    // check for more than 0 tiles then fails as it should.
    int tilesA = 0, tilesB = 0;
    const std::vector<double> ours = StoredContours(project, &tilesA), theirs = StoredContours(library, &tilesB);
    EXPECT_GT(tilesA, 0);
    EXPECT_EQ(tilesA, tilesB);
    // Without this, two empty sets would pass as equal.
    ASSERT_FALSE(theirs.empty());
    EXPECT_TRUE(ours == theirs);
}

}  // namespace
