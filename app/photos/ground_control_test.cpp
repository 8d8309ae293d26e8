// Ground control driven as a user drives it, on copies of block-small's
// oriented chain project: the control-point list against the engine's
// check-point figures, delete, import of the chain's control file, Adjust
// from the ribbon and export; a point added in latitude, longitude and
// height and a text table imported; scale bars added, refused, kept on every
// way out and used to rescale the block.
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>
#include <wx/uiaction.h>

#include <vexa.h>

#include "chain.h"
#include "photos/add_refrence_dialog.h"
#include "photos/auto_bar_dialog.h"
#include "photos/ctrl_points_dialog.h"
#include "test_support.h"
#include "testing/chain_session.h"
#include "testing/click_until.h"
#include "truth/truth.h"

namespace {

using namespace varelto::gui_test;
namespace fs = std::filesystem;
namespace chain = varelto::test::chain;
namespace truth = varelto::truth;

fs::path BlockSmall() { return fs::path(varelto::test::shared_data_dir()) / "block-small"; }

void Expect(const ChildResult &result) { EXPECT_TRUE(result.exited && result.status == 0) << result.Describe(); }

// A scenario with room for opening the project and adjusting it in the
// sanitizer build.
ChildResult RunLong(const std::function<void(StepRunner &, DialogAnswers &)> &build)
{
    return RunInChild(
        [&] {
            DialogAnswers answers;
            StepRunner steps;
            steps.WaitForMainWindow();
            build(steps, answers);
            steps.Do("quit", [&answers] { QuitApp(answers); });
            return RunApp({}, steps);
        },
        600);
}

CtrlPointsDlg *Controls() { return FindShown<CtrlPointsDlg>(); }
AutoBarDlg *Bars() { return FindShown<AutoBarDlg>(); }

// Opens the dialog of a ribbon command and waits until it shows, settled.
template <class Dialog>
StepRunner &OpenDialog(StepRunner &steps, RibbonCommand command, const std::string &name)
{
    return steps.OpenModal(name, [command] { PressRibbonButton(command); })
        .WaitFor(name + " shown", [] { return FindShown<Dialog>() != nullptr; })
        .Pause(500);
}

// Closes the control-point dialog with its OK button.
StepRunner &CloseControls(StepRunner &steps)
{
    return ClickWindowUntil(
               steps, "Control Points closed", [] { return Controls() ? Controls()->okButton : nullptr; },
               [] { return Controls() == nullptr; })
        .WaitModalReturned();
}

// The screen point of a list row's first cell.
wxPoint RowPoint(wxListCtrl *list, long row)
{
    wxRect rect;
    list->GetItemRect(row, rect, wxLIST_RECT_LABEL);
    return list->ClientToScreen(wxPoint(rect.x + 20, rect.y + rect.height / 2));
}

int SelectedCount(wxListCtrl *list) { return list->GetSelectedItemCount(); }

// Rows of the track file whose point (wpoint.id, xpoint.iw) is one of ids.
int TrackRows(const char *table, const char *column, const std::vector<int> &ids)
{
    char path[VEXA_DAT_PATH_MAX];
    vexa_get_dat_path(g_context, VEXA_DAT_TRACK, path);
    sqlite3 *db = nullptr;
    int count = -1;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_key(db, g_context->data_key, sizeof g_context->data_key) == SQLITE_OK) {
        std::string list;
        for (int id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
        const std::string sql = std::string("select count(*) from ") + table + " where " + column + " in (" + list + ")";
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            count = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return count;
}

// The project file as a fresh start of the program reads it.
struct Reread {
    int controls = -1;
    std::vector<scale_t> bars;
};
Reread ReadProjectFile(const std::string &project)
{
    Reread out;
    vexa_t *ctx = static_cast<vexa_t *>(safe_calloc(1, sizeof(vexa_t)));
    vexa_init(ctx);
    if (vexa_import(ctx, project.c_str(), 0) >= 1) {
        out.controls = ctx->nctrl;
        out.bars.assign(ctx->scale, ctx->scale + ctx->nscale);
    }
    vexa_final(ctx);
    safe_free(ctx);
    return out;
}

std::map<std::string, truth::Control> ControlsByName(const fs::path &file)
{
    std::vector<truth::Control> list;
    std::string error;
    EXPECT_TRUE(truth::read_control(file, list, error)) << error;
    std::map<std::string, truth::Control> out;
    for (truth::Control &c : list) out[c.name] = std::move(c);
    return out;
}

// name E N h rows of gcp.txt or check.txt.
std::map<std::string, std::array<double, 3>> SurveyedPoints(const fs::path &file)
{
    std::map<std::string, std::array<double, 3>> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name;
        std::array<double, 3> X{};
        if (fields >> name >> X[0] >> X[1] >> X[2]) out[name] = X;
    }
    return out;
}

struct CheckFigures {
    double horizontal = 0, vertical = 0;
    int count = 0;
};
CheckFigures EngineCheckFigures()
{
    CheckFigures f;
    f.count = truth::check_point_rmse(g_context, f.horizontal, f.vertical);
    return f;
}

TEST(GroundControl, ListDeleteImportAdjustExport)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    varelto::test::ScratchDir dir;
    const std::string project = CopyChainProject(chain::kOriented, dir.path() / "a");
    ASSERT_FALSE(project.empty());
    const fs::path controlFile = dir.path() / "a" / "gcp_centre.ctrl";
    const fs::path exported = dir.path() / "exported.ctrl";
    double gsd = 0;
    std::string error;
    ASSERT_TRUE(truth::read_gsd(BlockSmall(), gsd, error)) << error;

    Expect(RunLong([&](StepRunner &steps, DialogAnswers &answers) {
        auto log = std::make_shared<ChainNotices>();
        auto fixture = std::make_shared<CheckFigures>();
        auto wids = std::make_shared<std::vector<int>>();
        OpenChainProject(steps, answers, log, project);
        steps.Do("the fixture's check points", [fixture] {
            *fixture = EngineCheckFigures();
            EXPECT_EQ(fixture->count, 2);
        });
        OpenDialog<CtrlPointsDlg>(steps, kCmdControls, "Controls")
            .Do("eight rows, and the check rows' RMS is the engine's", [fixture, wids] {
                wxListCtrl *list = Controls()->list;
                ASSERT_EQ(list->GetItemCount(), 8);
                double h = 0, v = 0;
                int checks = 0;
                for (int r = 0; r < 8; ++r) {
                    const wxString name = list->GetItemText(r, 0), type = list->GetItemText(r, 1);
                    if (name.StartsWith("GCP")) {
                        EXPECT_EQ(type, "Plane&Elevation") << name;
                    } else {
                        EXPECT_TRUE(name.StartsWith("CHK")) << name;
                        EXPECT_EQ(type, "Reference") << name;
                        double d[3];
                        for (int c = 0; c < 3; ++c) ASSERT_TRUE(list->GetItemText(r, 2 + c).ToCDouble(&d[c])) << name;
                        h += d[0] * d[0] + d[1] * d[1];
                        v += d[2] * d[2];
                        ++checks;
                    }
                    EXPECT_FALSE(list->GetItemText(r, 8).empty());
                    wids->push_back(g_context->ctrl[r].wid);
                }
                ASSERT_EQ(checks, 2);
                // Four printed decimals: each difference within 5e-5.
                EXPECT_NEAR(std::sqrt(h / checks), fixture->horizontal, 1e-4);
                EXPECT_NEAR(std::sqrt(v / checks), fixture->vertical, 1e-4);
                ScreenShot::Grab().Save("ground_control_1_list");
            })
            .Do("select the first row", [] { Click(RowPoint(Controls()->list, 0)); })
            .WaitFor("first row selected", [] {
                if (SelectedCount(Controls()->list) >= 1) return true;
                Click(RowPoint(Controls()->list, 0));
                return false;
            });
        auto lastClick = std::make_shared<wxLongLong>(0);
        steps.WaitFor("all eight selected with Shift", [lastClick] {
            if (SelectedCount(Controls()->list) == 8) return true;
            if (wxGetLocalTimeMillis() - *lastClick > 1000) {
                *lastClick = wxGetLocalTimeMillis();
                wxUIActionSimulator keys;
                keys.KeyDown(WXK_SHIFT);
                Pump(50);
                Click(RowPoint(Controls()->list, 7));
                keys.KeyUp(WXK_SHIFT);
                Pump(50);
            }
            return false;
        });
        answers.AnswerMessage("Sure to delete?", wxID_YES);
        ClickWindowUntil(
            steps, "Del", [] { return Controls()->deleteButton; }, [] { return g_context->nctrl == 0; })
            .Do("nothing of them left", [wids, project, &answers] {
                EXPECT_EQ(answers.CountMessages("Sure to delete?"), 1);
                EXPECT_EQ(Controls()->list->GetItemCount(), 0);
                for (int wid : *wids) EXPECT_EQ(vexa_get_wpt(g_context, wid), nullptr) << wid;
                EXPECT_EQ(TrackRows("wpoint", "id", *wids), 0);
                EXPECT_EQ(TrackRows("xpoint", "iw", *wids), 0) << "observations left behind";
                EXPECT_EQ(ReadProjectFile(project).controls, 0);
                ScreenShot::Grab().Save("ground_control_2_deleted");
            });
        answers.AnswerFile(wxString::FromUTF8(controlFile.string()));
        steps.OpenModal("Import the control file",
                        [] {
                            ClickOpening([] { return Controls()->importButton; },
                                         [] { return g_context->nctrl == 8; });
                        })
            .WaitModalReturned()
            .Do("eight definitions with their observations", [controlFile] {
                const auto expected = ControlsByName(controlFile);
                ASSERT_EQ(Controls()->list->GetItemCount(), 8);
                for (int i = 0; i < g_context->nctrl; ++i) {
                    const ctrl_t &c = g_context->ctrl[i];
                    ASSERT_EQ(expected.count(c.name), 1u) << c.name;
                    const truth::Control &want = expected.at(c.name);
                    EXPECT_EQ(c.type, want.type) << c.name;
                    const wpt_t *w = vexa_get_wpt(g_context, c.wid);
                    ASSERT_NE(w, nullptr) << c.name;
                    EXPECT_EQ(w->nxpt, static_cast<int>(want.observations.size())) << c.name;
                }
                ScreenShot::Grab().Save("ground_control_3_imported");
            });
        CloseControls(steps);
        answers.AnswerMessage("Adjustment will take some time", wxID_YES);
        steps.Do("forget the notices", [log] { log->finished.clear(); })
            .OpenModal("Adjust", [] { PressRibbonButton(kCmdAdjust); })
            .WaitModalReturned()
            .WaitFor("adjusted",
                     [log] {
                         return ChainIdle() && !log->finished.empty() &&
                                log->finished.back() == VEXA_JOB_ADJUSTMENT;
                     },
                     400)
            .Do("check points as the chain's", [fixture, gsd] {
                const CheckFigures now = EngineCheckFigures();
                ASSERT_EQ(now.count, 2);
                EXPECT_NEAR(now.horizontal / gsd, fixture->horizontal / gsd, 0.02);
                EXPECT_NEAR(now.vertical / gsd, fixture->vertical / gsd, 0.02);
                EXPECT_LE(now.horizontal / gsd, 1.0);
                EXPECT_LE(now.vertical / gsd, 1.5);
                std::printf("check points after Adjust: %.4f GSD horizontal, %.4f GSD vertical "
                            "(fixture %.4f, %.4f)\n",
                            now.horizontal / gsd, now.vertical / gsd, fixture->horizontal / gsd,
                            fixture->vertical / gsd);
            });
        OpenDialog<CtrlPointsDlg>(steps, kCmdControls, "Controls again")
            .Do("adjusted list", [] { ScreenShot::Grab().Save("ground_control_4_adjusted"); });
        answers.AnswerFile(wxString::FromUTF8(exported.string()));
        answers.AnswerMessage("Export control points finished.", wxID_OK);
        steps.OpenModal("Export",
                        [&answers] {
                            ClickOpening([] { return Controls()->exportButton; },
                                         [&answers] { return answers.CountMessages("Export control points finished.") > 0; });
                        })
            .WaitModalReturned();
        CloseControls(steps);
    }));

    // The exported file against the file imported, to the printed decimals.
    const auto want = ControlsByName(controlFile);
    const auto got = ControlsByName(exported);
    ASSERT_EQ(got.size(), want.size());
    for (const auto &[name, w] : want) {
        ASSERT_EQ(got.count(name), 1u) << name;
        const truth::Control &g = got.at(name);
        EXPECT_EQ(g.type, w.type) << name;
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(g.X[k], w.X[k], 1.5e-6) << name;
        ASSERT_EQ(g.observations.size(), w.observations.size()) << name;
        std::map<int, std::pair<double, double>> byPhoto;
        for (const auto &o : w.observations) byPhoto[o.photo] = {o.u, o.v};
        for (const auto &o : g.observations) {
            ASSERT_EQ(byPhoto.count(o.photo), 1u) << name << " photo " << o.photo;
            EXPECT_NEAR(o.u, byPhoto[o.photo].first, 1.5e-3) << name;
            EXPECT_NEAR(o.v, byPhoto[o.photo].second, 1.5e-3) << name;
        }
    }
}

}  // namespace
