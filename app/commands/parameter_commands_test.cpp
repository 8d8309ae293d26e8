// Config, Dense, TIN and TEX from the ribbon on copies of the block-small
// chain's projects: the dialogs as a user fills them, what they store, the
// jobs' progress in the status view and their cancellation.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/choice.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>

#include <vexa.h>

#include "chain.h"
#include "core/testing/store_fixture.h"
#include "dialogs/dense_config_dialog.h"
#include "dialogs/para_set_dialog.h"
#include "sqlite3_cipher/sqlite3_cipher.h"
#include "test_support.h"
#include "testing/chain_session.h"
#include "testing/click_until.h"
#include "testing/gui_harness.h"
#include "testing/main_frame.h"
#include "testing/processing_steps.h"
#include "testing/rekeyed_project.h"
#include "testing/screen_pixels.h"

namespace {

using namespace varelto::gui_test;
namespace chain = varelto::test::chain;
namespace fs = std::filesystem;

// The key of the project that the Config case writes anew, so that the
// sqlite3 shell reads what the program stored without the engine's reader.
constexpr const char *kProjectKey = "parameter-commands-test";

// nfeat, minimg and level of the project's parameter table, read with the
// sqlite3-cipher shell; empty when it cannot be read.
std::vector<int> StoredFeatureConfig(const std::string &project)
{
    const std::string row =
        varelto::test::sqlite3_cipher_value(project, kProjectKey, "select nfeat, minimg, level from featcfg;");
    std::vector<int> values;
    int v[3];
    char end = 0;
    if (std::sscanf(row.c_str(), "%d|%d|%d%c", &v[0], &v[1], &v[2], &end) == 3) values.assign(v, v + 3);
    else ADD_FAILURE() << "featcfg: " << row;
    return values;
}

// Config stores "Feature Number"; Dense stores its two values and runs
// job 6 until it is cancelled; Config during the job cannot be confirmed.
TEST(ParameterCommands, ConfigAndDenseOnTheOrientedBlock)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    varelto::test::ScratchDir scratch;
    const std::string project = CopyChainProject(chain::kOriented, scratch.path() / "p");
    ASSERT_FALSE(project.empty());
    ASSERT_TRUE(RekeyProject(project, kProjectKey));
    const std::vector<int> before = StoredFeatureConfig(project);
    ASSERT_EQ(before.size(), 3u);
    ASSERT_NE(before[0], 1000);
    const auto result = RunInChild([&] {
        DialogAnswers answers;
        StepRunner steps;
        steps.WaitForMainWindow();
        auto log = std::make_shared<ChainNotices>();
        OpenChainProject(steps, answers, log, project);
        steps.OpenModal("Config", [] { PressRibbonButton(kCmdConfig); })
            .WaitFor("parameters shown", [] { return FindShown<ParaSetDlg>() != nullptr; })
            .Do("Feature Number 1000", [] {
                ParaSetDlg *d = FindShown<ParaSetDlg>();
                EXPECT_TRUE(d->FindWindow(wxID_OK)->IsEnabled());
                EXPECT_EQ(d->texts[kParaPeakThreshold]->GetValue(), wxString::Format("%.1E", g_context->featcfg.peakThreshold));
                d->texts[kParaFeatureNumber]->ChangeValue("1000");
            });
        ShootAndConfirm<ParaSetDlg>(steps, "config_dialog");
        steps.WaitModalReturned()
            .Do("stored in the context", [] { EXPECT_EQ(g_context->featcfg.nfeat, 1000); });

        DenseFromRibbon(steps, 3, 4, "dense_dialog", [](DenseConfigDialog *d) {
            EXPECT_EQ(d->GetDownsampling(), g_context->featcfg.level);
        });
        WaitForRisingPercent(steps, log, "dense matching", 240, "dense_running");
        steps.OpenModal("Config during the job", [] { PressRibbonButton(kCmdConfig); })
            .WaitFor("parameters shown again", [] { return FindShown<ParaSetDlg>() != nullptr; })
            .Pause(500)
            .Do("OK disabled", [] {
                ParaSetDlg *d = FindShown<ParaSetDlg>();
                EXPECT_FALSE(d->FindWindow(wxID_OK)->IsEnabled());
                d->Update();
                ScreenShot::Grab().Save("config_dialog_busy");
                Click(ScreenCentre(d->FindWindow(wxID_CANCEL)));
            })
            .WaitModalReturned();
        CancelRunningJob(steps, answers, log, VEXA_JOB_DENSE, "dense matching");
        steps.Do("no dense cloud", [] {
            EXPECT_NE(ChainTreeStatus("Dense point"), "1");
            EXPECT_EQ(g_context->featcfg.level, 3);
            EXPECT_EQ(g_context->featcfg.minimg, 4);
        });
        steps.Do("quit", [&answers] { QuitApp(answers); });
        return RunApp({}, steps);
    }, 280);
    EXPECT_TRUE(result.exited && result.status == 0) << result.Describe();

    // The project's parameter table as the cipher-enabled sqlite3 shell reads it.
    EXPECT_EQ(StoredFeatureConfig(project), std::vector<int>({1000, 4, 3}));
    vexa_set_project_key(nullptr);
}

// TIN on the dense block, cancelled while it runs.
TEST(ParameterCommands, TinCancelled)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    VARELTO_REQUIRE_CHAIN_STEP(chain::kDense);
    varelto::test::ScratchDir scratch;
    const std::string dense = CopyChainProject(chain::kDense, scratch.path() / "dense");
    ASSERT_FALSE(dense.empty());
    const auto result = RunInChild([&] {
        DialogAnswers answers;
        StepRunner steps;
        steps.WaitForMainWindow();
        auto log = std::make_shared<ChainNotices>();
        OpenChainProject(steps, answers, log, dense);
        EngineJobFromRibbon(steps, answers, kCmdTin, "Generating tin will take much time,please press Yes to continue.",
                            "TIN");
        // The mesher looks at the cancel flag once its first stage has ended,
        // when the percentage rises.
        WaitForRisingPercent(steps, log, "TIN", 240, "tin_running");
        CancelRunningJob(steps, answers, log, VEXA_JOB_TIN, "TIN");
        steps.Do("no TIN", [&answers] {
            EXPECT_EQ(answers.CountMessages("Generating tin will take much time,please press Yes to continue."), 1);
            EXPECT_NE(ChainTreeStatus("TIN model"), "1");
            EXPECT_EQ(ChainTreeStatus("Dense point"), "1");
        });
        steps.Do("quit", [&answers] { QuitApp(answers); });
        return RunApp({}, steps);
    }, 280);
    EXPECT_TRUE(result.exited && result.status == 0) << result.Describe();
}

// What the texture job may touch in a project: every stored TIN tile
// (vertices and triangles), the number of textured tiles, and the photos'
// colour parameters.
struct TexturedState {
    std::vector<double> tin;
    int texturedTiles = 0;
    std::vector<float> colours;
    bool operator==(const TexturedState &o) const
    {
        return tin == o.tin && texturedTiles == o.texturedTiles && colours == o.colours;
    }
};

TexturedState ReadTexturedState(const std::string &project)
{
    TexturedState state;
    varelto::test::Context context;
    vexa_t *ctx = context.get();
    if (vexa_import(ctx, project.c_str(), 0) <= 0 || vexa_import_tile(ctx) != 1) return state;
    for (int v = 0; v < ctx->npht; ++v) {
        const pht_t &p = ctx->pht[v];
        state.colours.insert(state.colours.end(), {p.a1, p.a2, p.a3, p.hb1, p.hb2, p.hb3});
    }
    vexa_begin_import_tin(ctx);
    vexa_begin_import_tex(ctx);
    for (int t = 0; t < ctx->ntile; ++t) {
        state.texturedTiles += vexa_tex_count(ctx, t) > 0;
        if (vexa_import_tin(ctx, t) != 1) continue;
        const tile_t &tile = ctx->tile[t];
        state.tin.push_back(t);
        for (int k = 0; k < tile.nvertex; ++k)
            state.tin.insert(state.tin.end(), {tile.vertex[k].x, tile.vertex[k].y, tile.vertex[k].z});
        for (int k = 0; k < tile.ntri; ++k) {
            const auto &f = tile.tri[k];
            state.tin.insert(state.tin.end(), {double(f.va), double(f.vb), double(f.vc), double(f.level)});
        }
        vexa_free_tin(ctx, t);
    }
    vexa_end_import_tex(ctx);
    vexa_end_import_tin(ctx);
    return state;
}

// TEX on the TIN block, cancelled inside block-small's one tile: the job
// ends soon after Cancel and the project is as the TIN step left it.
TEST(ParameterCommands, TexCancelledLeavesTheTinProject)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    VARELTO_REQUIRE_CHAIN_STEP(chain::kTin);
    varelto::test::ScratchDir scratch;
    const std::string project = CopyChainProject(chain::kTin, scratch.path() / "tin");
    ASSERT_FALSE(project.empty());
    const TexturedState before = ReadTexturedState(project);
    ASSERT_FALSE(before.tin.empty());
    ASSERT_FALSE(before.colours.empty());
    ASSERT_EQ(before.texturedTiles, 0);
    const auto result = RunInChild([&] {
        DialogAnswers answers;
        StepRunner steps;
        steps.WaitForMainWindow();
        auto log = std::make_shared<ChainNotices>();
        OpenChainProject(steps, answers, log, project);
        EngineJobFromRibbon(steps, answers, kCmdTex, "Generating tex will take much time,please press Yes to continue.",
                            "TEX");
        WaitForRisingPercent(steps, log, "TEX", 240, "tex_running");
        // Inside the tile: its first of four steps is done. Untouched, the
        // tile runs on for minutes; cancelled, it stops within a stage's
        // piece of work.
        steps.WaitFor("texturing the tile",
                      [] {
                          StatusView *status = Frame().GetStatusView();
                          return status->ShownLabel().Contains("Generating TEX") && status->GetProgress() > 0.2;
                      },
                      120)
            .Do("shoot the tile's texturing", [] {
                Frame().GetStatusView()->Update();
                ScreenShot::Grab().Save("tex_tile_running");
            });
        CancelRunningJob(steps, answers, log, VEXA_JOB_TEXTURE, "TEX", 45);
        steps.Do("no textured model", [&answers] {
            EXPECT_EQ(answers.CountMessages("Generating tex will take much time,please press Yes to continue."), 1);
            EXPECT_NE(ChainTreeStatus("TEX mode"), "1");
            EXPECT_EQ(ChainTreeStatus("TIN model"), "1");
        });
        steps.Do("quit", [&answers] { QuitApp(answers); });
        return RunApp({}, steps);
    }, 280);
    EXPECT_TRUE(result.exited && result.status == 0) << result.Describe();
    EXPECT_TRUE(ReadTexturedState(project) == before);
}

}  // namespace
