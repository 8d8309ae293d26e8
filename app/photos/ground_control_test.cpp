// Ground control driven as a user drives it, on copies of block-small's
// oriented chain project: the control-point list against the engine's
// check-point figures, delete, import of the chain's control file, Adjust
// from the ribbon and export; a point added in latitude, longitude and
// height and a text table imported; scale bars added, refused, kept on every
// way out and used to rescale the block.
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/imaglist.h>
#include <wx/grid.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>
#include <wx/uiaction.h>

#include <vexa.h>

#include "chain.h"
#include "photos/add_refrence_dialog.h"
#include "photos/auto_bar_dialog.h"
#include "photos/ctrl_points_dialog.h"
#include "photos/neibor_image_panel.h"
#include "sqlite3_cipher/sqlite3_cipher.h"
#include "test_support.h"
#include "testing/chain_session.h"
#include "testing/click_until.h"
#include "testing/rekeyed_project.h"
#include "truth/truth.h"

namespace {

using namespace varelto::gui_test;
namespace fs = std::filesystem;
namespace chain = varelto::test::chain;
namespace truth = varelto::truth;

// Input data shared by the tests: the surveyed tables, the marked observations and the ground
// sample distance are read from here, while the projects the tests change are scratch copies.
fs::path BlockSmall() { return fs::path(varelto::test::shared_data_dir()) / "block-small"; }

// The GUI part of a test runs in a process of its own, so its failures reach the test only through
// how that process ended. A normal exit with status 0 passes; an end without a normal exit or
// another status prints the description.
void Expect(const ChildResult &result) { EXPECT_TRUE(result.exited && result.status == 0) << result.Describe(); }

// The dialog is looked up afresh on each call and the result is null while none is shown. The
// steps use that null as the sign that the dialog has closed, so a pointer should not be kept from
// one step to the next.
CtrlPointsDlg *Controls() { return FindShown<CtrlPointsDlg>(); }
AutoBarDlg *Bars() { return FindShown<AutoBarDlg>(); }

// Opens the dialog of a ribbon command and waits until it shows, settled.
template <class Dialog>
StepRunner &OpenDialog(StepRunner &steps, RibbonCommand command, const std::string &name)
{
    // The command is captured by copy because the step may run after this function has returned.
    // The same runner comes back, so callers can chain further steps that find the dialog already
    // on screen.
    return steps.OpenModal(name, [command] { PressRibbonButton(command); })
        .WaitFor(name + " shown", [] { return FindShown<Dialog>() != nullptr; })
        .Pause(500);
}

// Closes the control-point dialog with its OK button.
StepRunner &CloseControls(StepRunner &steps)
{
    // The first function hands over the button, or null once the dialog is gone; the second says
    // when to stop clicking. Waiting for the modal call to return afterwards keeps the next step
    // from starting while the command that opened the dialog is still unwinding.
    return ClickWindowUntil(
               steps, "Control Points closed", [] { return Controls() ? Controls()->okButton : nullptr; },
               [] { return Controls() == nullptr; })
        .WaitModalReturned();
}

// The screen point of a list row's first cell.
wxPoint RowPoint(wxListCtrl *list, long row)
{
    // The rectangle is in the list's own client coordinates, so it must be converted before the
    // mouse can use it. A label at x 0, y 40 and height 20 gives the client point (20, 50),
    // halfway down the row and 20 pixels in from its left edge.
    wxRect rect;
    list->GetItemRect(row, rect, wxLIST_RECT_LABEL);
    return list->ClientToScreen(wxPoint(rect.x + 20, rect.y + rect.height / 2));
}

int SelectedCount(wxListCtrl *list) { return list->GetSelectedItemCount(); }

// Rows of the main window's control-point list (its "Reference" page).
int MainListRows()
{
    // The grid is found by its window name. The result -1 keeps a missing grid apart from an empty
    // one, so the check for 0 rows after a delete cannot pass because the grid was not found.
    auto *grid = dynamic_cast<wxGrid *>(Frame().wpointPanel->FindWindow("ID_GRID1"));
    return grid ? grid->GetNumberRows() : -1;
}

// Rows of the track file whose point (wpoint.id, xpoint.iw) is one of ids, as
// the sqlite3-cipher shell counts them under the project's data key; -1 when
// it cannot read them.
int TrackRows(const char *table, const char *column, const std::vector<int> &ids)
{
    // The file path and the key both come from the running program's context, so this can be
    // called only inside a GUI step with the project open.
    char path[VEXA_DAT_PATH_MAX];
    vexa_get_dat_path(g_context, VEXA_DAT_TRACK, path);
    std::string list;
    // Ids 5, 6 and 7 become "5,6,7". With no ids the condition reads "in ()", which SQLite accepts
    // and matches to nothing, so a result of 0 says something only when the caller has filled ids.
    for (int id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
    const std::string sql = std::string("select count(*) from ") + table + " where " + column + " in (" + list + ");";
    // The key is passed with its explicit length, because a zero byte inside it would otherwise
    // end the string early.
    const std::string count = varelto::test::sqlite3_cipher_value(
        path, std::string_view(g_context->data_key, sizeof g_context->data_key), sql);
    // Anything but digits is taken as a message instead of a count. It is reported with the
    // table's name and returned as -1, so an unreadable table cannot pass for one with 0 matching
    // rows.
    if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos) {
        ADD_FAILURE() << table << ": " << count;
        return -1;
    }
    return std::atoi(count.c_str());
}

// The key under which ListDeleteImportAdjustExport writes its project anew,
// so that the sqlite3 shell reads its tables.
constexpr const char *kControlsKey = "ground-control-test";

// The project file as a fresh start of the program reads it.
struct Reread {
    // Stays -1 when the import fails, which keeps an unreadable project apart from one that holds
    // no control points.
    int controls = -1;
    std::vector<scale_t> bars;
};
// Reads through a new context instead of g_context, so the result shows what has reached the disk
// and not what the running program holds in memory.
Reread ReadProjectFile(const std::string &project)
{
    // The context is allocated zeroed and then initialised before the import. The bars are copied
    // into the vector before vexa_final, because the context and its arrays are given up at the
    // end of the function.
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

// Keyed by name so that two files can be compared whatever their order. If a name occurs twice the
// later entry replaces the earlier one, and the size of the map then falls below the number of
// entries.
std::map<std::string, truth::Control> ControlsByName(const fs::path &file)
{
    std::vector<truth::Control> list;
    std::string error;
    EXPECT_TRUE(truth::read_control(file, list, error)) << error;
    std::map<std::string, truth::Control> out;
    // std::move is only a cast here: the name is still intact when it is used as the key, and the
    // entry is emptied by the assignment that follows.
    for (truth::Control &c : list) out[c.name] = std::move(c);
    return out;
}

// Root mean square differences of the check points in project units, with the number of points
// they were taken over. A count of 0 means the two figures say nothing.
struct CheckFigures {
    double horizontal = 0, vertical = 0;
    int count = 0;
};
// The engine call returns the number of points and fills the two figures by reference. It works on
// the project as it stands, so one call before the changes and one after Adjust can be compared.
CheckFigures EngineCheckFigures()
{
    CheckFigures f;
    f.count = truth::check_point_rmse(g_context, f.horizontal, f.vertical);
    return f;
}

// One project goes through the whole cycle: its eight control points are compared, deleted, read
// back from the control file, used in an adjustment and exported. Later steps rely on earlier
// ones; the import, for instance, counts up from the empty list the deletion leaves. The exported
// file is compared in the test's own process after the program has ended.
TEST(GroundControl, ListDeleteImportAdjustExport)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    varelto::test::ScratchDir dir;
    const std::string project = CopyChainProject(chain::kOriented, dir.path() / "a");
    ASSERT_FALSE(project.empty());
    DefaultProjectKeyAtExit keyAtExit;
    ASSERT_TRUE(RekeyProject(project, kControlsKey));
    // Shows that the new key opens the file and that eight rows are there at the start, so the "0"
    // read after the deletion is a change the program made.
    ASSERT_EQ(varelto::test::sqlite3_cipher_value(project, kControlsKey, "select count(*) from ctrlpoint;"), "8");
    const fs::path controlFile = dir.path() / "a" / "gcp_centre.ctrl";
    const fs::path exported = dir.path() / "exported.ctrl";
    // Ground sample distance of the block, used to express the check-point figures in pixels on
    // the ground.
    double gsd = 0;
    std::string error;
    ASSERT_TRUE(truth::read_gsd(BlockSmall(), gsd, error)) << error;

    Expect(RunWithGeoids([&](StepRunner &steps, DialogAnswers &answers) {
        // These are shared pointers captured by copy, so the values stay alive for the steps after
        // the function that builds the steps has returned.
        auto log = std::make_shared<ChainNotices>();
        auto fixture = std::make_shared<CheckFigures>();
        auto wids = std::make_shared<std::vector<int>>();
        OpenChainProject(steps, answers, log, project);
        // Taken before anything is changed: these figures are first compared with the list and
        // later with the result of Adjust.
        steps.Do("the fixture's check points", [fixture] {
            *fixture = EngineCheckFigures();
            EXPECT_EQ(fixture->count, 2);
            EXPECT_EQ(MainListRows(), 8) << "the window's list after the open";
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
                        // ToCDouble reads a decimal point whatever the locale. Columns 2 to 4 hold
                        // the X, Y and Z differences; an empty cell fails to parse and ends this
                        // step.
                        for (int c = 0; c < 3; ++c) ASSERT_TRUE(list->GetItemText(r, 2 + c).ToCDouble(&d[c])) << name;
                        // X and Y are summed together and Z apart. Two check rows with (0.03,
                        // 0.04, 0.05) and (0, 0, 0) give h = 0.0025 and v = 0.0025, and each
                        // figure is then the root of 0.0025 / 2, about 0.035.
                        h += d[0] * d[0] + d[1] * d[1];
                        v += d[2] * d[2];
                        ++checks;
                    }
                    EXPECT_FALSE(list->GetItemText(r, 8).empty());
                    // The ids are collected now because the control entries that hold them are
                    // gone after the deletion, when the same ids are used to look for leftovers.
                    wids->push_back(g_context->ctrl[r].wid);
                }
                ASSERT_EQ(checks, 2);
                // Four printed decimals: each difference within 5e-5.
                EXPECT_NEAR(std::sqrt(h / checks), fixture->horizontal, 1e-4);
                // Rounding shifts the vertical figure by at most 5e-5 and the horizontal one by at
                // most 5e-5 times the square root of 2, about 7.1e-5, so 1e-4 covers both.
                EXPECT_NEAR(std::sqrt(v / checks), fixture->vertical, 1e-4);
                ScreenShot::Grab().Save("ground_control_1_list");
            })
            .Do("select the first row", [] { Click(RowPoint(Controls()->list, 0)); })
            .WaitFor("first row selected", [] {
                // The condition also does the clicking: it tests first, clicks when nothing is
                // selected and returns false, so the effect is judged at the next poll and a lost
                // click is repeated.
                if (SelectedCount(Controls()->list) >= 1) return true;
                Click(RowPoint(Controls()->list, 0));
                return false;
            });
        // Starts at 0 so that the first poll clicks at once; after that at least a second passes
        // between attempts, which gives the list time to take the selection before it is clicked
        // again.
        auto lastClick = std::make_shared<wxLongLong>(0);
        steps.WaitFor("all eight selected with Shift", [lastClick] {
            if (SelectedCount(Controls()->list) == 8) return true;
            if (wxGetLocalTimeMillis() - *lastClick > 1000) {
                *lastClick = wxGetLocalTimeMillis();
                wxUIActionSimulator keys;
                // Shift goes down before the click on the last row, which extends the selection
                // from row 0 to row 7, and comes up again within the same poll. If it stayed down,
                // later clicks would be taken as Shift clicks too.
                keys.KeyDown(WXK_SHIFT);
                Pump(50);
                Click(RowPoint(Controls()->list, 7));
                keys.KeyUp(WXK_SHIFT);
                Pump(50);
            }
            return false;
        });
        // The answer is registered ahead of the step that raises the question, since the modal
        // message would otherwise hold up the run.
        answers.AnswerMessage("Sure to delete?", wxID_YES);
        ClickWindowUntil(
            steps, "Del", [] { return Controls()->deleteButton; }, [] { return g_context->nctrl == 0; })
            .Do("nothing of them left", [wids, project, &answers] {
                // One question stands for the whole selection of eight, not one for each row.
                EXPECT_EQ(answers.CountMessages("Sure to delete?"), 1);
                EXPECT_EQ(Controls()->list->GetItemCount(), 0);
                EXPECT_EQ(MainListRows(), 0) << "the window's list follows";
                // A deleted control point must also be gone as a world point. That is checked in
                // memory by id, then in the track file, where the points and their observations
                // lie in separate tables and either could be left behind alone.
                for (int wid : *wids) EXPECT_EQ(vexa_get_wpt(g_context, wid), nullptr) << wid;
                EXPECT_EQ(TrackRows("wpoint", "id", *wids), 0);
                EXPECT_EQ(TrackRows("xpoint", "iw", *wids), 0) << "observations left behind";
                // The project file is read in two ways, through the engine's import and straight
                // from its table. Both must show that the deletion was written while the dialog is
                // still open.
                EXPECT_EQ(ReadProjectFile(project).controls, 0);
                EXPECT_EQ(varelto::test::sqlite3_cipher_value(project, kControlsKey, "select count(*) from ctrlpoint;"),
                          "0");
                ScreenShot::Grab().Save("ground_control_2_deleted");
            });
        answers.AnswerFile(wxString::FromUTF8(controlFile.string()));
        steps.OpenModal("Import the control file",
                        [] {
                            // The list was emptied before, so reaching eight can only come from
                            // the import.
                            ClickOpening([] { return Controls()->importButton; },
                                         [] { return g_context->nctrl == 8; });
                        })
            .WaitModalReturned()
            .Do("eight definitions with their observations", [controlFile] {
                // The expected values come from the test library's reader of the same file.
                // Entries are matched by name, so the order in which the program stores them does
                // not matter.
                const auto expected = ControlsByName(controlFile);
                ASSERT_EQ(Controls()->list->GetItemCount(), 8);
                EXPECT_EQ(MainListRows(), 8);
                for (int i = 0; i < g_context->nctrl; ++i) {
                    const ctrl_t &c = g_context->ctrl[i];
                    ASSERT_EQ(expected.count(c.name), 1u) << c.name;
                    const truth::Control &want = expected.at(c.name);
                    EXPECT_EQ(c.type, want.type) << c.name;
                    const wpt_t *w = vexa_get_wpt(g_context, c.wid);
                    ASSERT_NE(w, nullptr) << c.name;
                    // The number of observations must match as well: a definition without its
                    // photo observations would pass the checks on name and type but give the
                    // adjustment nothing to work with.
                    EXPECT_EQ(w->nxpt, static_cast<int>(want.observations.size())) << c.name;
                }
                ScreenShot::Grab().Save("ground_control_3_imported");
            });
        CloseControls(steps);
        answers.AnswerMessage("Adjustment will take some time", wxID_YES);
        // Notices of earlier jobs are dropped first, so an adjustment found at the end of the list
        // afterwards must be the one started here.
        steps.Do("forget the notices", [log] { log->finished.clear(); })
            .OpenModal("Adjust", [] { PressRibbonButton(kCmdAdjust); })
            .WaitModalReturned()
            .WaitFor("adjusted",
                     [log] {
                         // Three conditions together: no job is running, a notice has arrived and
                         // the latest one is the adjustment's. The test for an empty list has to
                         // come before back(), which is undefined on an empty list.
                         return ChainIdle() && !log->finished.empty() &&
                                log->finished.back() == VEXA_JOB_ADJUSTMENT;
                     },
                     400)
            .Do("check points as the chain's", [fixture, gsd] {
                const CheckFigures now = EngineCheckFigures();
                ASSERT_EQ(now.count, 2);
                // Differences are judged in ground sample distances. If the fixture has 0.80, a
                // new value of 0.81 passes and 0.83 fails. The two limits below hold on their own,
                // whatever the fixture's figures are.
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
                            // Export changes nothing in the context that could be watched, so the
                            // closing message is the sign that the file has been written.
                            ClickOpening([] { return Controls()->exportButton; },
                                         [&answers] { return answers.CountMessages("Export control points finished.") > 0; });
                        })
            .WaitModalReturned();
        CloseControls(steps);
    }));

    // The exported file against the file imported, to the printed decimals.
    const auto want = ControlsByName(controlFile);
    // The comparison works from the file on disk, because values set in the GUI process do not
    // come back to this one.
    const auto got = ControlsByName(exported);
    // Equal sizes, together with each wanted name being found below, mean that the export has
    // neither lost nor added a point.
    ASSERT_EQ(got.size(), want.size());
    for (const auto &[name, w] : want) {
        ASSERT_EQ(got.count(name), 1u) << name;
        const truth::Control &g = got.at(name);
        EXPECT_EQ(g.type, w.type) << name;
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(g.X[k], w.X[k], 1.5e-6) << name;
        ASSERT_EQ(g.observations.size(), w.observations.size()) << name;
        // Observations are matched by photo, so the export may list them in another order. The
        // equal counts checked just before make a photo missing from the export show up as well.
        std::map<int, std::pair<double, double>> byPhoto;
        for (const auto &o : w.observations) byPhoto[o.photo] = {o.u, o.v};
        for (const auto &o : g.observations) {
            ASSERT_EQ(byPhoto.count(o.photo), 1u) << name << " photo " << o.photo;
            EXPECT_NEAR(o.u, byPhoto[o.photo].first, 1.5e-3) << name;
            EXPECT_NEAR(o.v, byPhoto[o.photo].second, 1.5e-3) << name;
        }
    }
}


AddRefrenceDlg *PointDialog() { return FindShown<AddRefrenceDlg>(); }

// CHK01 of check.txt in latitude and longitude, by GDAL's gdaltransform.
bool Chk01Geographic(double &lat, double &lon)
{
    // The input is easting and northing in UTM zone 32 north. gdaltransform writes x before y, so
    // longitude comes first: here about 6.65, followed by a latitude of about 46.6. The option
    // -output_xy leaves out the height, so two numbers are expected.
    FILE *pipe = popen("echo '320022.2113 5163377.2962' | gdaltransform -s_srs EPSG:32632 -t_srs EPSG:4326 -output_xy",
                       "r");
    if (!pipe) return false;
    const int read = std::fscanf(pipe, "%lf %lf", &lon, &lat);
    pclose(pipe);
    return read == 2;
}

// A surveyed check point is typed in as latitude and longitude, converted outside the program by
// GDAL, and must come back as its surveyed project coordinates. The table holding the same point
// is then imported, which gives a second route to the same values without a conversion.
TEST(GroundControl, AddInLatitudeLongitudeAndImportATextTable)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    VARELTO_REQUIRE_TOOL("gdaltransform");
    double lat = 0, lon = 0;
    ASSERT_TRUE(Chk01Geographic(lat, lon));
    varelto::test::ScratchDir dir;
    const std::string project = CopyChainProject(chain::kOriented, dir.path() / "a");
    ASSERT_FALSE(project.empty());
    const auto checks = truth::read_surveyed(BlockSmall() / "check.txt");
    ASSERT_EQ(checks.size(), 2u);

    Expect(RunWithGeoids([&](StepRunner &steps, DialogAnswers &answers) {
        auto log = std::make_shared<ChainNotices>();
        // Set by the step that sees the point dialog closed. It ends the Add step, whose button
        // opens a second modal dialog on top of the control-point dialog.
        auto added = std::make_shared<bool>(false);
        OpenChainProject(steps, answers, log, project);
        OpenDialog<CtrlPointsDlg>(steps, kCmdControls, "Controls");
        steps.OpenModal("Add",
                        [added] { ClickOpening([] { return Controls()->addButton; }, [added] { return *added; }); })
            .WaitFor("the point dialog", [] { return PointDialog() != nullptr; })
            .Pause(500)
            .Do("a name of 64 bytes", [] {
                AddRefrenceDlg *d = PointDialog();
                EXPECT_EQ(d->nameField->GetValue(), "CPT9");  // counts the eight definitions
                EXPECT_EQ(d->typeChoice->GetSelection(), 0);
                d->nameField->SetValue(wxString(64, 'a'));
                // The coordinates are given valid numbers so that the name is the one thing left
                // to refuse.
                for (wxTextCtrl *field : {d->ctrlX, d->ctrlY, d->ctrlZ}) field->SetValue("1");
            });
        answers.AnswerMessage("The name is too long", wxID_OK);
        ClickWindowUntil(
            steps, "OK refused", [] { return PointDialog() ? PointDialog()->FindWindow(wxID_OK) : nullptr; },
            [&answers] { return answers.CountMessages("The name is too long") == 1; })
            .Do("CHK01 typed in LBH", [lat, lon] {
                ASSERT_NE(PointDialog(), nullptr) << "the dialog stays open";
                // A refused entry must leave no definition behind, so the count is still that of
                // the chain's project.
                EXPECT_EQ(g_context->nctrl, 8);
                AddRefrenceDlg *d = PointDialog();
                ASSERT_TRUE(d->coordSysChoice->IsEnabled()) << "the photos' positions are geographic";
                // The choice as the toolkit reports a pick.
                d->coordSysChoice->SetSelection(1);
                // SetSelection changes the shown choice without sending an event, so the event is
                // built by hand. ProcessWindowEvent runs the handlers before it returns, and the
                // label can be checked on the next line.
                wxCommandEvent pick(wxEVT_CHOICE, d->coordSysChoice->GetId());
                pick.SetEventObject(d->coordSysChoice);
                pick.SetInt(1);
                d->coordSysChoice->ProcessWindowEvent(pick);
                EXPECT_EQ(d->ctrlLabels[0]->GetLabel(), "Latitude");
                d->nameField->SetValue("CHK01-LBH");
                // The X field takes the latitude and the Y field the longitude. Nine decimals of a
                // degree are about 0.1 mm on the ground, well below the 1e-3 tolerance used on the
                // stored position.
                d->ctrlX->SetValue(wxString::Format("%.9f", lat));
                d->ctrlY->SetValue(wxString::Format("%.9f", lon));
                d->ctrlZ->SetValue("741.3426");
                // Repaints at once, so that the screen shot shows the values just typed.
                d->Update();
                ScreenShot::Grab().Save("ground_control_5_add_lbh");
            });
        ClickWindowUntil(
            steps, "OK", [] { return PointDialog() ? PointDialog()->FindWindow(wxID_OK) : nullptr; },
            [added] { return *added = PointDialog() == nullptr; })
            .WaitModalReturned()
            .Do("stored in the project's system", [checks] {
                ASSERT_EQ(g_context->nctrl, 9);
                // A new definition is appended, so it stands at index 8 behind the eight that were
                // there, and the list shows it in row 8.
                const ctrl_t &c = g_context->ctrl[8];
                EXPECT_STREQ(c.name, "CHK01-LBH");
                EXPECT_EQ(c.type, 0);
                EXPECT_NEAR(c.x, checks.at("CHK01")[0], 1e-3);
                EXPECT_NEAR(c.y, checks.at("CHK01")[1], 1e-3);
                const wpt_t *w = vexa_get_wpt(g_context, c.wid);
                ASSERT_NE(w, nullptr);
                // The world point behind a control point has type 3, whereas the ends of a scale
                // bar have type 4. It must be in the track file at once, not only in memory.
                EXPECT_EQ(w->type, 3);
                EXPECT_EQ(TrackRows("wpoint", "id", {c.wid}), 1);
                // No position yet: the differences stay empty.
                EXPECT_EQ(Controls()->list->GetItemText(8, 2), "");
                EXPECT_FALSE(Controls()->list->GetItemText(8, 8).empty());
            });
        answers.AnswerFile(wxString::FromUTF8((BlockSmall() / "check.txt").string()));
        steps.OpenModal("Import check.txt",
                        [] {
                            ClickOpening([] { return Controls()->importButton; },
                                         [] { return g_context->nctrl > 9; });
                        })
            .WaitModalReturned()
            .Do("its two points as definitions", [checks] {
                ASSERT_EQ(g_context->nctrl, 11);
                // Entries 9 and 10 are the table's two points, looked up by name so that either
                // order will do. They carry type 2, unlike the typed point with 0, and their
                // coordinates are taken over without a conversion, hence the much tighter
                // tolerance.
                for (int i = 9; i < 11; ++i) {
                    const ctrl_t &c = g_context->ctrl[i];
                    ASSERT_EQ(checks.count(c.name), 1u) << c.name;
                    EXPECT_EQ(c.type, 2) << c.name;
                    for (int k = 0; k < 3; ++k) EXPECT_NEAR((&c.x)[k], checks.at(c.name)[k], 1e-9) << c.name;
                }
                EXPECT_EQ(Controls()->list->GetItemCount(), 11);
                ScreenShot::Grab().Save("ground_control_6_text_table");
            });
        CloseControls(steps);
    }));
    // Eight from the chain, one typed and two from the table must be in the file once the program
    // has ended.
    EXPECT_EQ(ReadProjectFile(project).controls, 11);
}


// The observations of a target in gcp_observations.csv, moved from the
// corner of the top-left pixel to its centre, by the photo ids of the
// context.
std::vector<xpt_t> TargetObservations(vexa_t *ctx, const std::string &target)
{
    std::vector<xpt_t> out;
    std::ifstream in(BlockSmall() / "gcp_observations.csv");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        for (std::string v; std::getline(fields, v, ',');) f.push_back(v);
        // Lines with fewer than five fields are skipped. Field 0 is the target, field 2 the
        // photo's file name, and fields 3 and 4 the pixel position.
        if (f.size() < 5 || f[0] != target) continue;
        for (int i = 0; i < ctx->npht; ++i) {
            const std::string path = ctx->pht[i].path;
            // A photo matches when its full path ends with the file name in the table. The lengths
            // are compared first, because the unsigned subtraction would wrap around for a path
            // shorter than the name.
            if (path.size() < f[2].size() || path.compare(path.size() - f[2].size(), f[2].size(), f[2]) != 0) continue;
            xpt_t x{};
            x.iphoto = ctx->pht[i].id;
            // A position of 100.5 counted from the pixel's corner becomes 100.0 counted from its
            // centre.
            x.u = std::stod(f[3]) - 0.5;
            x.v = std::stod(f[4]) - 0.5;
            out.push_back(x);
        }
    }
    return out;
}

// Gives a scale-bar end the observations of a target and computes it.
bool ObserveBarEnd(vexa_t *ctx, int id, const std::string &target)
{
    wpt_t *w = vexa_get_wpt(ctx, id);
    if (!w) return false;
    std::vector<xpt_t> obs = TargetObservations(ctx, target);
    // The observations must carry the id of the point they are given to; the table knows only
    // targets and photos.
    for (xpt_t &x : obs) x.iw = id;
    // At least two observations are required, because a single ray does not fix a position in
    // space. The result is true only when the engine has also computed the position.
    if (obs.size() < 2 || !vexa_add_xpts2wpt(w, static_cast<int>(obs.size()), obs.data())) return false;
    return vexa_coord(ctx, w, 0) == 1;
}

double Distance(const wpt_t *a, const wpt_t *b) { return std::hypot(a->x - b->x, a->y - b->y, a->z - b->z); }

// The bar GCP01-GCP02 and vexa_rescale on a project outside the program:
// the factor (new over old distance of the ends) and photo 1's station.
struct Rescaled {
    double factor = 0;
    double station[3] = {};
};
// Repeats with plain engine calls what the scale-bar dialog does, on another copy of the same
// project, and so gives the values the program has to reach. On failure the factor stays 0, which
// the caller tests for.
Rescaled RescaleOutside(const std::string &project, double length)
{
    Rescaled r;
    vexa_t *ctx = static_cast<vexa_t *>(safe_calloc(1, sizeof(vexa_t)));
    vexa_init(ctx);
    // The project comes first and its world points second; without the import of the points the
    // new ends would not be added to the project's full set.
    if (vexa_import(ctx, project.c_str(), 0) >= 1 && vexa_import_wpt(ctx)) {
        wpt_t a{}, b{};
        a.type = b.type = 4;
        // The returned ids identify the new points from here on; a and b serve only as templates.
        // They have type 4, as the ends made by the dialog do.
        const int left = vexa_insert_wpt(ctx, &a), right = vexa_insert_wpt(ctx, &b);
        if (ObserveBarEnd(ctx, left, "GCP01") && ObserveBarEnd(ctx, right, "GCP02") &&
            vexa_insert_scale(ctx, left, right, length) > 0) {
            // Must be taken before vexa_rescale, which moves the points. If the ends were 98 apart
            // and the bar says 100, the factor is 100 / 98, about 1.0204. The points are looked up
            // again afterwards instead of through kept pointers.
            const double before = Distance(vexa_get_wpt(ctx, left), vexa_get_wpt(ctx, right));
            if (vexa_rescale(ctx) == 1) {
                r.factor = Distance(vexa_get_wpt(ctx, left), vexa_get_wpt(ctx, right)) / before;
                // The camera station shows that the whole block was scaled, not just the two ends
                // of the bar.
                r.station[0] = ctx->pht[0].ori.xs;
                r.station[1] = ctx->pht[0].ori.ys;
                r.station[2] = ctx->pht[0].ori.zs;
            }
        }
    }
    vexa_final(ctx);
    safe_free(ctx);
    return r;
}

// One answer typed into the length prompt and confirmed.
void AddBar(StepRunner &steps, const std::string &text, std::function<bool()> done)
{
    // Keeps the Add step open while the prompt is answered; the last step below sets it once the
    // effect given by done has been seen.
    auto answered = std::make_shared<bool>(false);
    steps.OpenModal("Add " + text,
                    [answered] { ClickOpening([] { return Bars()->addButton; }, [answered] { return *answered; }); })
        .WaitFor("the length prompt", [] { return FindShown<wxTextEntryDialog>() != nullptr; })
        .Pause(300)
        .Do("type " + text, [text] { FindShown<wxTextEntryDialog>()->SetValue(text); });
    ClickWindowUntil(
        steps, "prompt confirmed",
        [] { return FindShown<wxTextEntryDialog>() ? FindShown<wxTextEntryDialog>()->FindWindow(wxID_OK) : nullptr; },
        [] { return FindShown<wxTextEntryDialog>() == nullptr; });
    // The prompt disappearing is not enough, since the refusal message or the new bar follows it.
    // This waits for that result and then for the modal call to return.
    steps.WaitFor("the answer handled", [answered, done] { return *answered = done(); }).WaitModalReturned();
}

// The scale bars must survive closing by the close box, by the Close button and by Calculate, so
// the dialog is opened three times. After the first two the project file is read while the program
// still runs; after the last it is read when the program has ended. The rescaling is compared with
// the same work done outside on the second copy.
TEST(GroundControl, ScaleBarsKeptOnEveryWayOutAndRescaleTheBlock)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    varelto::test::ScratchDir dir;
    const std::string project = CopyChainProject(chain::kOriented, dir.path() / "a");
    const std::string other = CopyChainProject(chain::kOriented, dir.path() / "b");
    ASSERT_FALSE(project.empty());
    ASSERT_FALSE(other.empty());
    const auto gcps = truth::read_surveyed(BlockSmall() / "gcp.txt");
    const auto &p1 = gcps.at("GCP01"), &p2 = gcps.at("GCP02");
    // The length as typed, with six decimals, on both sides.
    const std::string typed = wxString::Format("%.6f", std::hypot(p1[0] - p2[0], p1[1] - p2[1], p1[2] - p2[2])).ToStdString();
    // Read back from the typed text, so the program and the outside run use the same number and
    // the stored length can later be compared exactly.
    const double length = std::stod(typed);
    const Rescaled outside = RescaleOutside(other, length);
    ASSERT_GT(outside.factor, 0);
    const char *const refused = "Enter a length greater than zero.";

    // What the program did, written by its process for this one.
    const std::string figures = dir.file("rescaled.txt");
    auto gui = std::make_shared<Rescaled>();
    Expect(RunWithGeoids([&](StepRunner &steps, DialogAnswers &answers) {
        auto log = std::make_shared<ChainNotices>();
        // The number of world points before any bar is added, kept to show that a refused length
        // leaves no end points behind.
        auto points = std::make_shared<int>(0);
        OpenChainProject(steps, answers, log, project);
        steps.Do("no bars", [points] {
            EXPECT_EQ(g_context->nscale, 0);
            *points = g_context->nwpt;
        });
        OpenDialog<AutoBarDlg>(steps, kCmdScalebar, "Scalebar");
        // Message counts add up over the run, so each refusal waits for its own total: "0" for 1,
        // "-1" for 2 and "abc" for 3. The number is captured by copy, which keeps each step's own
        // value.
        int refusals = 0;
        for (const char *bad : {"0", "-1", "abc"}) {
            answers.AnswerMessage(refused, wxID_OK);
            ++refusals;
            AddBar(steps, bad, [&answers, refused, refusals] { return answers.CountMessages(refused) == refusals; });
        }
        steps.Do("nothing created", [points] {
            EXPECT_EQ(g_context->nscale, 0);
            EXPECT_EQ(g_context->nwpt, *points);
            EXPECT_EQ(Bars()->list->GetItemCount(), 0);
        });
        AddBar(steps, "1.0", [] { return g_context->nscale == 1; });
        steps.Do("a bar of two new points", [] {
            const scale_t &bar = g_context->scale[0];
            // The two ends are inserted one after the other and so get consecutive ids.
            EXPECT_EQ(bar.right, bar.left + 1);
            EXPECT_EQ(bar.length, 1.0);
            for (int id : {bar.left, bar.right}) {
                const wpt_t *w = vexa_get_wpt(g_context, id);
                ASSERT_NE(w, nullptr);
                EXPECT_EQ(w->type, 4);
            }
            // A bar just added shows its length with three decimals; after reopening, the same bar
            // is listed with six.
            EXPECT_EQ(Bars()->list->GetItemText(0, 3), "1.000");
            ScreenShot::Grab().Save("ground_control_7_bar_added");
        })
            .Do("close box", [] { EXPECT_TRUE(PressCloseBox(Bars())); })
            .WaitModalReturned()
            .Do("kept", [project] { EXPECT_EQ(ReadProjectFile(project).bars.size(), 1u); });

        OpenDialog<AutoBarDlg>(steps, kCmdScalebar, "Scalebar again")
            .Do("six decimals on reopening", [] { EXPECT_EQ(Bars()->list->GetItemText(0, 3), "1.000000"); })
            .WaitFor("row selected", [] {
                if (Bars()->list->GetSelectedItemCount() == 1) return true;
                Click(RowPoint(Bars()->list, 0));
                return false;
            });
        answers.AnswerMessage("Are you sure to delete the scale bar?", wxID_YES);
        ClickWindowUntil(
            steps, "Del", [] { return Bars()->deleteButton; }, [] { return g_context->nscale == 0; });
        ClickWindowUntil(
            steps, "Close", [] { return Bars() ? Bars()->closeButton : nullptr; }, [] { return Bars() == nullptr; })
            .WaitModalReturned()
            .Do("deleted in the project", [project] { EXPECT_EQ(ReadProjectFile(project).bars.size(), 0u); });

        OpenDialog<AutoBarDlg>(steps, kCmdScalebar, "Scalebar a third time");
        AddBar(steps, typed, [] { return g_context->nscale == 1; });
        steps.Do("GCP01 and GCP02 marked in the photos", [gui] {
            const scale_t &bar = g_context->scale[0];
            // The ends are observed straight in the engine's context while the dialog is open, in
            // place of marking them by hand. New ends have no position, and without one there
            // would be no measured distance to scale from.
            ASSERT_TRUE(ObserveBarEnd(g_context, bar.left, "GCP01"));
            ASSERT_TRUE(ObserveBarEnd(g_context, bar.right, "GCP02"));
            // Holds the old distance for the moment; the step after Calculate divides the new
            // distance by it, and only then is it a factor.
            gui->factor = Distance(vexa_get_wpt(g_context, bar.left), vexa_get_wpt(g_context, bar.right));
        });
        ClickWindowUntil(
            steps, "Calculate", [] { return Bars() ? Bars()->calculateButton : nullptr; },
            [] { return Bars() == nullptr; })
            .WaitModalReturned()
            .Do("the ends the given length apart", [gui, figures] {
                const scale_t &bar = g_context->scale[0];
                const double now = Distance(vexa_get_wpt(g_context, bar.left), vexa_get_wpt(g_context, bar.right));
                EXPECT_NEAR(now / bar.length, 1.0, 1e-9);
                // The old distance stored here before is replaced by the ratio of new to old, the
                // same quantity RescaleOutside returns.
                gui->factor = now / gui->factor;
                gui->station[0] = g_context->pht[0].ori.xs;
                gui->station[1] = g_context->pht[0].ori.ys;
                gui->station[2] = g_context->pht[0].ori.zs;
                // Seventeen significant digits bring a double back unchanged, so the comparison
                // outside loses nothing through the text.
                std::ofstream(figures) << std::setprecision(17) << gui->factor << ' ' << gui->station[0] << ' '
                                       << gui->station[1] << ' ' << gui->station[2] << '\n';
                ScreenShot::Grab().Save("ground_control_8_rescaled");
            });
    }));
    // Fills this process's own copy from the file. It fails when the GUI run did not get as far as
    // writing all four numbers.
    ASSERT_TRUE(std::ifstream(figures) >> gui->factor >> gui->station[0] >> gui->station[1] >> gui->station[2]);
    EXPECT_NEAR(gui->factor / outside.factor, 1.0, 1e-9);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(gui->station[k], outside.station[k], 1e-6);
    const Reread saved = ReadProjectFile(project);
    ASSERT_EQ(saved.bars.size(), 1u) << "the bar stays after Calculate";
    // Exact equality is meant: both values come from the same typed text, and the length must pass
    // through the dialog and the project file unchanged.
    EXPECT_EQ(saved.bars[0].length, length);
    std::printf("scale bar GCP01-GCP02 %.4f m: factor %.9f (vexa_rescale outside %.9f)\n", length, gui->factor,
                outside.factor);
    RecordProperty("rescale_factor", std::to_string(gui->factor));
}


// ---- The neighbour-image panel ------------------------------------------------

NeiborImagePanel &Neighbours() { return *Frame().Neighbours(); }

// The computed position of a control point's world point.
bool ControlPosition(vexa_t *ctx, const char *name, double X[3])
{
    // A point that has no computed position is passed over, and X then stays untouched. In a
    // context of its own the world points have to be imported first, or the lookup by id has
    // nothing to find.
    for (int i = 0; i < ctx->nctrl; ++i)
        if (std::strcmp(ctx->ctrl[i].name, name) == 0)
            if (const wpt_t *w = vexa_get_wpt(ctx, ctx->ctrl[i].wid); w && w->coord) {
                X[0] = w->x, X[1] = w->y, X[2] = w->z;
                return true;
            }
    return false;
}

void ShowNeighbourPane()
{
    // Showing a pane only marks it in the manager; the layout changes with Update. A pane that is
    // already shown is left alone.
    VexFrame &f = Frame();
    if (f.auiManager.GetPane(f.neiborImagePanel).IsShown()) return;
    f.auiManager.GetPane(f.neiborImagePanel).Show();
    f.auiManager.Update();
}

// A measurement at the control point, set on the window as the multi-view
// tool sets it, and the panel shown and reloaded.
void BeginMeasurementAt(const char *name)
{
    // The ASSERT lines return from this function only, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop their own step as well.
    double X[3];
    ASSERT_TRUE(ControlPosition(g_context, name, X)) << name;
    VexFrame &f = Frame();
    // The window holds its measurement by a plain pointer, so the old one has to be ended and
    // deleted before it is replaced.
    if (f.multiViewMeasure) {
        meas2d_end(f.multiViewMeasure);
        delete f.multiViewMeasure;
    }
    auto *m = new meas2d_t{};
    ASSERT_EQ(meas2d_begin(m, g_context), 1);
    // The point must be seen in at least two photos, or moving its markers could not determine it
    // again.
    ASSERT_GE(meas2d_set_positon(m, X), 2);
    f.multiViewMeasure = m;
    ShowNeighbourPane();
    f.ApplyMultiViewPoint(true);
}

bool PageLoaded()
{
    const NeiborImagePanel &p = Neighbours();
    // A page holds four cells. With nine photos, page 0 covers slots 0 to 3 and page 2 only slot
    // 8, since the end is cut off at the count.
    for (int i = p.Page() * 4; i < std::min(p.Count(), p.Page() * 4 + 4); ++i)
        if (!p.Slot(i).loaded) return false;
    // Without this an empty panel would count as loaded, because the loop above then has nothing
    // to test.
    return p.Count() > 0;
}

wxPoint ScreenOf(const NeiborImageSlot &slot, double u, double v)
{
    // Adds up three steps: the marker's place inside its cell under the cell's current view, the
    // cell's corner in the panel, and the panel's place on the screen. The result holds until the
    // view changes, so it is computed just before it is used.
    return Neighbours().ClientToScreen(slot.rect.GetTopLeft() + NeighbourMarkerInCell(slot.view, u, v));
}

// The observation of a target in a photo, engine pixels.
bool TruePixel(vexa_t *ctx, const std::string &target, int photo, double &u, double &v)
{
    // Returns false and leaves u and v as they were when the target was not observed in that
    // photo.
    for (const xpt_t &x : TargetObservations(ctx, target))
        if (x.iphoto == photo) {
            u = x.u, v = x.v;
            return true;
        }
    return false;
}

// Two markers are dragged to the observed pixels of GCP01, and the position the program computes
// must equal what the engine gives for the same drops on another copy. The GUI process hands the
// drops and its result over in a text file.
TEST(NeighbourPanel, CellsFollowTheMeasurementAndDraggedMarkersRemeasureThePoint)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    varelto::test::ScratchDir dir;
    const std::string project = CopyChainProject(chain::kOriented, dir.path() / "a");
    const std::string other = CopyChainProject(chain::kOriented, dir.path() / "b");
    ASSERT_FALSE(project.empty());
    const std::string drops = dir.file("drops.txt");

    Expect(RunWithGeoids([&](StepRunner &steps, DialogAnswers &answers) {
        auto log = std::make_shared<ChainNotices>();
        OpenChainProject(steps, answers, log, project);
        steps.Do("the photos' thumbnails, and the pane", [] {
                 // The chain's project has no thumbnail files: the window holds
                 // its plain picture. The photos scaled down stand in, as the
                 // wizard's thumbnails would.
                 wxImageList *thumbnails = Frame().GetThumbnails();
                 ASSERT_NE(thumbnails, nullptr);
                 for (int i = 0; i < g_context->npht && i < thumbnails->GetImageCount(); ++i) {
                     wxImage photo(wxString::FromUTF8(g_context->pht[i].path), wxBITMAP_TYPE_JPEG);
                     if (photo.IsOk()) thumbnails->Replace(i, wxBitmap(photo.Scale(160, 120, wxIMAGE_QUALITY_NORMAL)));
                 }
                 ShowNeighbourPane();
             })
            .WaitFor("the pane shown", [] { return Neighbours().IsShownOnScreen(); })
            .Pause(300)
            .Do("a measurement at GCP01: thumbnails first", [] {
            ASSERT_NO_FATAL_FAILURE(BeginMeasurementAt("GCP01"));
            const NeiborImagePanel &p = Neighbours();
            const meas2d_t *m = Frame().multiViewMeasure;
            ASSERT_EQ(p.Count(), m->n);
            for (int i = 0; i < p.Count(); ++i) {
                // Two lookups: sel gives the view behind a cell, and that view gives the photo.
                // The observations, by contrast, are indexed by the cell itself.
                EXPECT_EQ(p.Slot(i).photoId, m->views[m->sel[i]].id) << i;
                EXPECT_FALSE(p.Slot(i).loaded) << i;  // its notice cannot have been handled yet
            }
            // Loading is limited to the page on show, so at most four loads have started.
            EXPECT_EQ(p.LoadsStarted(), std::min(4, p.Count()));
            // The reload painted the cells already (the notices of the
            // loaders wait for this step to end).
            ScreenShot::Grab().Save("neighbours_1_thumbnails");
        })
            .WaitFor("full photos of the first page", [] { return PageLoaded(); }, 60)
            .Pause(300)
            .Do("each cell centred on its marker", [] {
                const NeiborImagePanel &p = Neighbours();
                for (int i = 0; i < std::min(4, p.Count()); ++i) {
                    const NeiborImageSlot &slot = p.Slot(i);
                    const pht_t *photo = vexa_get_pht(g_context, slot.photoId);
                    ASSERT_NE(photo, nullptr);
                    EXPECT_GT(slot.source.GetWidth(), 160) << "the full photo";
                    EXPECT_TRUE(slot.markerShown);
                    const wxPoint m = NeighbourMarkerInCell(slot.view, slot.u, slot.v);
                    EXPECT_NEAR(m.x, p.Cells().width / 2, 1) << i;
                    EXPECT_NEAR(m.y, p.Cells().height / 2, 1) << i;
                }
                ScreenShot::Grab().Save("neighbours_2_full_photos");
            });
        // The cells are dragged one after the other. The first drop re-measures the point and
        // moves the markers, so the second drag reads its start and target positions only when its
        // step runs.
        for (int cell : {0, 1}) {
            auto target = std::make_shared<wxPoint>();
            steps.Do("drag the marker of cell " + std::to_string(cell), [cell, target] {
                const NeiborImageSlot &slot = Neighbours().Slot(cell);
                double u = 0, v = 0;
                ASSERT_TRUE(TruePixel(g_context, "GCP01", slot.photoId, u, v));
                *target = ScreenOf(slot, u, v);
                const wxPoint from = ScreenOf(slot, slot.u, slot.v);
                MouseMove(from);
                MouseDown();
                // The stop halfway makes the move a drag with motion in between, instead of a
                // single jump from press to release.
                MouseMove((from + *target) / 2);
                MouseMove(*target);
                MouseUp();
            })
                .WaitFor("dropped in cell " + std::to_string(cell), [cell] {
                    const meas2d_t *m = Frame().multiViewMeasure;
                    // The third value of an observation turns to 1.0 when its marker has been
                    // dropped; the first two are the pixel.
                    return m->obs[cell][2] == 1.0;
                });
        }
        steps.Do("the point re-measured from the drops", [drops] {
            const meas2d_t *m = Frame().multiViewMeasure;
            std::ofstream out(drops);
            out << std::setprecision(17);
            // One line per drop with photo id, u and v, then a line with the resulting position.
            // The reading code outside expects this order.
            for (int cell : {0, 1})
                out << m->views[m->sel[cell]].id << ' ' << m->obs[cell][0] << ' ' << m->obs[cell][1] << '\n';
            out << m->pos[0] << ' ' << m->pos[1] << ' ' << m->pos[2] << '\n';
            // The markers follow: every loaded cell centred on its new marker.
            for (int i = 0; i < std::min(4, Neighbours().Count()); ++i) {
                const NeiborImageSlot &slot = Neighbours().Slot(i);
                // The cell takes over the measurement's value unchanged, so equality is exact; the
                // centring below is tested to a pixel because it is rounded.
                EXPECT_EQ(slot.u, m->obs[i][0]) << i;
                const wxPoint c = NeighbourMarkerInCell(slot.view, slot.u, slot.v);
                EXPECT_NEAR(c.x, Neighbours().Cells().width / 2, 1) << i;
            }
            ScreenShot::Grab().Save("neighbours_3_markers_dragged");
        });
    }));

    // The same drops through meas2d_adjust on another copy.
    std::ifstream in(drops);
    int ids[2];
    double uv[2][2], gui[3];
    ASSERT_TRUE(in >> ids[0] >> uv[0][0] >> uv[0][1] >> ids[1] >> uv[1][0] >> uv[1][1] >> gui[0] >> gui[1] >> gui[2]);
    // A separate context on the second copy, which the program has not touched, so both
    // calculations start from the same data.
    vexa_t *ctx = static_cast<vexa_t *>(safe_calloc(1, sizeof(vexa_t)));
    vexa_init(ctx);
    ASSERT_GE(vexa_import(ctx, other.c_str(), 0), 1);
    ASSERT_EQ(vexa_import_wpt(ctx), 1);
    double X[3];
    ASSERT_TRUE(ControlPosition(ctx, "GCP01", X));
    meas2d_t m{};
    ASSERT_EQ(meas2d_begin(&m, ctx), 1);
    ASSERT_GE(meas2d_set_positon(&m, X), 2);
    // The drops are applied in the order of the drags and from the same starting position. Only
    // the second call must report success, since both markers are in place by then.
    meas2d_adjust(&m, ids[0], uv[0][0], uv[0][1]);
    ASSERT_EQ(meas2d_adjust(&m, ids[1], uv[1][0], uv[1][1]), 1);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(gui[k], m.pos[k], 1e-9) << k;
    const auto gcps = truth::read_surveyed(BlockSmall() / "gcp.txt");
    const auto &g = gcps.at("GCP01");
    // The distance from the surveyed position is printed and recorded but not compared with a
    // limit; the pass depends on agreement with the engine.
    const double off = std::hypot(gui[0] - g[0], gui[1] - g[1], gui[2] - g[2]);
    std::printf("GCP01 re-measured from two dragged markers: %.4f m from its surveyed position\n", off);
    RecordProperty("gcp01_remeasured_distance_m", std::to_string(off));
    // The measurement was begun on this context and so is ended before the context is.
    meas2d_end(&m);
    vexa_final(ctx);
    safe_free(ctx);
}

// Loads are overtaken on purpose: by two reloads, by quick paging and finally by the program
// closing. A crash in a late loader shows as an abnormal end of the GUI process, which Expect
// reports.
TEST(NeighbourPanel, LoadersReloadedPagedAndClosedWhileRunning)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    varelto::test::ScratchDir dir;
    const std::string project = CopyChainProject(chain::kOriented, dir.path() / "a");
    ASSERT_FALSE(project.empty());
    Expect(RunWithGeoids([&](StepRunner &steps, DialogAnswers &answers) {
        auto log = std::make_shared<ChainNotices>();
        OpenChainProject(steps, answers, log, project);
        steps.Do("GCP05, seen by nine photos", [] {
            ASSERT_NO_FATAL_FAILURE(BeginMeasurementAt("GCP05"));
            // Nine photos make three pages of four, four and one cells, which the paging steps
            // below depend on.
            ASSERT_EQ(Neighbours().Count(), 9);
            // Reloaded while the loaders run.
            Frame().ApplyMultiViewPoint(true);
            Frame().ApplyMultiViewPoint(true);
        });
        // Computes the button's place from the panel's size at the moment of the click. It
        // captures nothing, so the steps can keep a copy of it.
        const auto button = [](int page) {
            const wxSize size = Neighbours().GetClientSize();
            const wxRect r = NeighbourPageButton(size.x, size.y, page);
            return Neighbours().ClientToScreen(wxPoint(r.x + 12, r.y + 12));
        };
        // Pages clicked fast, before their photos arrive.
        for (int page : {1, 2, 0, 2}) {
            steps.WaitFor("page " + std::to_string(page + 1), [page, button] {
                if (Neighbours().Page() == page) return true;
                Click(button(page));
                return false;
            });
        }
        steps.Do("page 3 holds one cell", [] {
            EXPECT_EQ(Neighbours().Page(), 2);
            ScreenShot::Grab().Save("neighbours_4_page_3");
        })
            .WaitFor("its photo", [] { return PageLoaded(); }, 60)
            .Do("stale notices dropped, then quit while loading", [] {
                // More loads than there are photos shows that the reloads started new ones. How
                // many notices come too late depends on timing, so that number is printed and not
                // compared.
                EXPECT_GT(Neighbours().LoadsStarted(), 9);
                std::printf("loads started %d, stale notices dropped %d\n", Neighbours().LoadsStarted(),
                            Neighbours().StaleNotices());
                Frame().ApplyMultiViewPoint(true);  // loaders run while the program closes
            });
    }));
}

}  // namespace
