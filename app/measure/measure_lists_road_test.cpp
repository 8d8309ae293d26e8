// The marked-point list and the measurement panel on a copy of block-small's
// oriented chain project, driven as a user drives them: the "Reference" list
// against the track file, a double click that opens a check point, a
// measured observation deleted and applied (the track file loses exactly
// that row), and the close with pending changes (Cancel keeps them, No
// leaves the track file as it was).

#include <gtest/gtest.h>

#include <wx/aui/auibook.h>
#include <wx/button.h>
#include <wx/choicebk.h>
#include <wx/grid.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>
#include <wx/uiaction.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <vexa.h>

#include "chain.h"
#include "coordinates/testing/pile_scene.h"
#include "measure/measure_kind.h"
#include "measure/measure_panel.h"
#include "measure/measure_pile_panel.h"
#include "measure/object_lists.h"
#include "shell/grid/dark_grid.h"
#include "shell/theme/number_field.h"
#include "sqlite3_cipher/sqlite3_cipher.h"
#include "test_support.h"
#include "testing/chain_session.h"
#include "testing/click_until.h"
#include "testing/context_menu.h"
#include "testing/grid_cells.h"
#include "testing/measured_seed.h"
#include "testing/rekeyed_project.h"
#include "truth/truth.h"
#include "view/canvas/model_view.h"
#include "view/selection/scene_selection.h"
#include "view/tools/tool_modes.h"

namespace {

using namespace varelto::gui_test;
namespace fs = std::filesystem;
namespace chain = varelto::test::chain;

// Passes only when the child ended by itself with status 0. The scenario's outcome reaches the
// test through this check, so each RunScenario call is wrapped in it.
void Expect(const ChildResult &result) { EXPECT_TRUE(result.exited && result.status == 0) << result.Describe(); }

// One value of the track file, read by the sqlite3-cipher shell under the
// project's data key.
std::string TrackValue(const std::string &sql)
{
    // The key goes in as a view with the array's full size, so a zero byte inside it does not cut
    // it short as a C string would be.
    char path[VEXA_DAT_PATH_MAX];
    vexa_get_dat_path(g_context, VEXA_DAT_TRACK, path);
    return varelto::test::sqlite3_cipher_value(path, std::string_view(g_context->data_key, sizeof g_context->data_key),
                                               sql);
}

// One value of the geometry file.
std::string GeometryValue(const std::string &sql)
{
    char path[VEXA_DAT_PATH_MAX];
    vexa_get_dat_path(g_context, VEXA_DAT_GEO, path);
    return varelto::test::sqlite3_cipher_value(path, std::string_view(g_context->data_key, sizeof g_context->data_key),
                                               sql);
}

// Returns the whole track file as raw bytes. Comparing two such strings shows a change anywhere in
// the file, also one that a count or a single column would miss.
std::string TrackBytes()
{
    char path[VEXA_DAT_PATH_MAX];
    vexa_get_dat_path(g_context, VEXA_DAT_TRACK, path);
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// gcp_observations.csv: per point name, photo file name → (u, v).
std::map<std::string, std::map<std::string, std::pair<double, double>>> ControlObservations()
{
    // The result is keyed by point first, then by image, so a test can take one point's map and
    // look up each photo by file name.
    std::map<std::string, std::map<std::string, std::pair<double, double>>> out;
    std::ifstream in(varelto::test::shared_data_dir() / "block-small" / "gcp_observations.csv");
    std::string line;
    // The first line holds the column titles, so it is read and dropped before the loop.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::stringstream s(line);
        std::string name, role, image, u, v;
        std::getline(s, name, ',');
        // The role is read only to move the stream on to the image field; it is not kept.
        std::getline(s, role, ',');
        std::getline(s, image, ',');
        std::getline(s, u, ',');
        std::getline(s, v, ',');
        // A line "P1,x,a.jpg,100.5,200.25" becomes out["P1"]["a.jpg"] = (100.5, 200.25). A second
        // line for the same point and image replaces the first.
        out[name][image] = {std::atof(u.c_str()), std::atof(v.c_str())};
    }
    return out;
}

WPointPanel *Reference() { return Frame().wpointList; }

// Double-clicks the pile's row every three seconds until the pile panel
// shows that pile.
StepRunner &OpenPilePanel(StepRunner &steps, int pile)
{
    // The condition runs after this function has returned, so the time of the last click lives on
    // the heap and is shared by the copies of the lambda. It starts at 0, so the first poll clicks
    // at once.
    auto last = std::make_shared<wxLongLong>(0);
    return steps.WaitFor("double click opens the pile panel", [last, pile] {
        // Both parts matter: the pane can be visible while it still shows another pile.
        if (Frame().auiManager.GetPane(Frame().measurePilePanel).IsShown() && Frame().measurePile->PileId() == pile)
            return true;
        // Three seconds between tries give the panel time to open, and keep one double click from
        // running into the next.
        if (wxGetLocalTimeMillis() - *last > 3000) {
            *last = wxGetLocalTimeMillis();
            DoubleClick(CellPoint(Frame().pileList->Grid(), 0, 2));
        }
        return false;
    }, 60);
}

// The pile as applied with a horizontal base at `altitude`: what the engine
// computed for the same base on another copy.
const geo_t *ExpectPileAsComputed(int pile, double altitude, const geo_t &expected)
{
    // Works on the engine's record in memory; callers look at the geometry file themselves where
    // that matters. The null return lets them stop with an ASSERT, since an EXPECT in a helper
    // does not end the test.
    const geo_t *g = vexa_get_pile(g_context, pile);
    EXPECT_NE(g, nullptr);
    if (!g) return nullptr;
    EXPECT_EQ(g->type, 0);
    // The altitude is compared exactly. This holds because the tests round it to three decimals
    // before it is typed, so the text converts back to the same double.
    EXPECT_EQ(g->pparam1, altitude);
    EXPECT_NEAR(g->fill, expected.fill, 1e-9);
    EXPECT_NEAR(g->exca, expected.exca, 1e-9);
    return g;
}

MeasurePanel *Measure() { return Frame().measure; }

// Clicks a grid cell every three seconds until `done` holds.
StepRunner &ClickCellUntil(StepRunner &steps, const std::string &name, std::function<wxGrid *()> grid, int row,
                           std::function<bool()> done)
{
    // Takes the grid as a function, so that the control is looked up when a step runs and not
    // while the steps are being queued.
    auto last = std::make_shared<wxLongLong>(0);
    return steps.WaitFor(name, [grid, row, done, last] {
        // The condition is tested before any click, so a state that already holds costs no click
        // and is not disturbed by one.
        if (done()) return true;
        // The grid has to be visible and the row has to exist before its cell has a usable screen
        // point. Until then the poll just waits, without using up the three-second interval.
        if (wxGetLocalTimeMillis() - *last > 3000 && grid()->IsShownOnScreen() && row < grid()->GetNumberRows()) {
            *last = wxGetLocalTimeMillis();
            Click(CellPoint(grid(), row, 1));
        }
        return false;
    });
}

// The text field of the shown text-entry dialog (its GetValue changes only
// at OK).
wxString EntryText()
{
    // Takes the first text control among the dialog's children. Without a shown dialog the loop
    // runs over an empty list.
    wxTextEntryDialog *d = FindShown<wxTextEntryDialog>();
    for (wxWindow *child : d ? d->GetChildren() : wxWindowList())
        if (auto *text = dynamic_cast<wxTextCtrl *>(child)) return text->GetValue();
    // A placeholder that differs from the names typed here, so a wait for typed text goes on while
    // the dialog or its field is missing.
    return "?";
}

bool MeasurePaneShown() { return Frame().auiManager.GetPane(Frame().measurePanel).IsShown(); }

// Three stages share one project copy: the ids and photos are read before the program opens it,
// the window is driven through the deletions, and the project is then opened afresh to see what
// was really stored. The ids found in the first stage are the yardstick of the third.
TEST(MeasureLists, ReferenceListOpensACheckPointAndAppliesADeletion)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    varelto::test::ScratchDir dir;
    const std::string project = CopyChainProject(chain::kOriented, dir.path() / "a");
    ASSERT_FALSE(project.empty());
    const auto truth = ControlObservations();
    ASSERT_EQ(truth.count("CHK01"), 1u);
    // The project database under a key the sqlite3 shell knows.
    const char *key = "measure-lists-key";
    // Declared before the key changes, so it is already in scope if the ASSERT below, or any later
    // one, leaves the test early.
    DefaultProjectKeyAtExit keyAtExit;
    ASSERT_TRUE(RekeyProject(project, key));
    // What the project holds before: CHK01's observations, the control point
    // with the highest id.
    int chkId = 0;
    std::vector<int> chkPhotos;
    std::pair<int, std::string> highest{0, ""};
    {
        // The braces end this seed's life before the scenario opens the same project. What is
        // needed later is therefore copied out into locals.
        MeasuredSeed before(project);
        ASSERT_TRUE(before.ok());
        vexa_t *ctx = before.context();
        for (int i = 0; i < ctx->nctrl; ++i) {
            const ctrl_t &c = ctx->ctrl[i];
            // strnlen stops at the end of the array, so a name that fills it without a closing
            // zero is still read within bounds.
            const std::string name(c.name, strnlen(c.name, sizeof c.name));
            if (name == "CHK01") chkId = c.wid;
            // Keeps the largest id seen: ids 4, 9, 7 leave 9 with its name. The start value 0
            // loses to every positive id.
            if (c.wid > highest.first) highest = {c.wid, name};
        }
        const wpt_t *w = vexa_get_wpt(ctx, chkId);
        ASSERT_NE(w, nullptr);
        for (int i = 0; i < w->nxpt; ++i) chkPhotos.push_back(w->xpt[i].iphoto);
        // The highest control point is deleted later while CHK01 is examined again after
        // reopening, so the two must be different points.
        ASSERT_NE(highest.second, "CHK01");
    }

    Expect(RunScenario(
        [&](StepRunner &steps, DialogAnswers &answers) {
            // The lambda queues steps that run later. Values handed from one step to another
            // therefore live in shared pointers captured by value; a reference to a local of this
            // lambda could outlive it. The truth map may be captured by reference because the test
            // itself owns it.
            auto log = std::make_shared<ChainNotices>();
            auto chk = std::make_shared<int>(0);
            auto dropped = std::make_shared<int>(0);
            auto rowsBefore = std::make_shared<int>(0);
            auto bytes = std::make_shared<std::string>();
            OpenChainProject(steps, answers, log, project);
            steps.Do("the Reference page", [] {
                    Frame().objectNotebook->SetSelection(
                        static_cast<size_t>(Frame().objectNotebook->GetPageIndex(Frame().wpointPanel)));
                })
                .WaitFor("listed", [] { return Reference()->IsShownOnScreen() && Reference()->Grid()->GetNumberRows() > 0; })
                .Do("GCP01 to GCP06, CHK01, CHK02 with the track file's coordinates", [chk] {
                    // In this grid column 1 is the id, column 2 the name, and columns 3 to 5 are
                    // x, y and z.
                    DarkGrid *grid = Reference()->Grid();
                    std::vector<std::string> names;
                    for (int r = 0; r < grid->GetNumberRows(); ++r) {
                        names.push_back(grid->GetCellValue(r, 2).ToStdString());
                        const wxString id = grid->GetCellValue(r, 1);
                        for (int c = 0; c < 3; ++c) {
                            const char *column[] = {"x", "y", "z"};
                            // SQLite formats the number to four decimals itself, so the cell and
                            // the stored value are compared as text, digit for digit, with no
                            // tolerance.
                            const std::string stored = TrackValue(std::string("select printf('%.4f',") + column[c] +
                                                                  ") from wpoint where id=" + id.ToStdString() + ";");
                            EXPECT_EQ(grid->GetCellValue(r, 3 + c).ToStdString(), stored) << names.back() << c;
                        }
                    }
                    const std::vector<std::string> expected{"GCP01", "GCP02", "GCP03", "GCP04",
                                                            "GCP05", "GCP06", "CHK01", "CHK02"};
                    std::vector<std::string> sorted = names;
                    // Puts names that start with G ahead of the others and sorts by text within
                    // each group, so GCP06 comes before CHK01. The check is thus about which
                    // points are listed, not about the order of the rows.
                    std::sort(sorted.begin(), sorted.end(), [](const std::string &a, const std::string &b) {
                        return (a[0] == 'G') != (b[0] == 'G') ? a[0] == 'G' : a < b;
                    });
                    EXPECT_EQ(sorted, expected);
                    const int row = RowOf(grid, 2, "CHK01");
                    // RowOf gives -1 for a name that is not listed, so the row is checked before
                    // it is used to fetch the id.
                    ASSERT_GE(row, 0);
                    *chk = Reference()->RowId(row);
                    ScreenShot::Grab().Save("measure_lists_1_reference");
                });
            auto lastClick = std::make_shared<wxLongLong>(0);
            steps.WaitFor("double click on CHK01 opens it", [chk, lastClick] {
                // Waits for the point's id as well as for the pane, since a visible pane alone
                // does not tell which point is loaded.
                if (MeasurePaneShown() && Measure()->Model().EditPoint().id == *chk) return true;
                if (wxGetLocalTimeMillis() - *lastClick > 3000) {
                    *lastClick = wxGetLocalTimeMillis();
                    DarkGrid *grid = Reference()->Grid();
                    // The row is searched again for each try, so the click follows CHK01 if the
                    // list has been rebuilt in the meantime.
                    DoubleClick(CellPoint(grid, RowOf(grid, 2, "CHK01"), 2));
                }
                return false;
            }, 60)
                .Do("one green row per observation of gcp_observations.csv, less half a pixel",
                    [chk, &truth, rowsBefore] {
                        const MeasureEditModel &m = Measure()->Model();
                        const auto &expected = truth.at("CHK01");
                        int green = 0;
                        for (int i = 0; i < m.EditPoint().nxpt; ++i) {
                            const xpt_t &o = m.EditPoint().xpt[i];
                            // Rows with code 1 are measured observations. The others, such as
                            // predicted positions with code 0, have no line in the CSV and are
                            // left out.
                            if (o.code != 1) continue;
                            ++green;
                            const pht_t *photo = vexa_get_pht(g_context, o.iphoto);
                            ASSERT_NE(photo, nullptr);
                            const std::string file = fs::path(photo->path).filename().string();
                            // The CSV names images by file name while the project keeps a path, so
                            // only the last part of the path is compared. The count is checked
                            // first because at() below throws for a missing key.
                            ASSERT_EQ(expected.count(file), 1u) << file;
                            EXPECT_NEAR(o.u, expected.at(file).first - 0.5, 6e-4) << file;  // the control file keeps 3 decimals
                            // The CSV is half a pixel ahead of the stored position: 100.500 there
                            // means 100.000 here. Rounding to three decimals errs by up to 0.0005,
                            // which 6e-4 just covers.
                            EXPECT_NEAR(o.v, expected.at(file).second - 0.5, 6e-4) << file;
                            // Row i of the photo grid stands for element i of the edited point's
                            // observations, so the same index serves both.
                            EXPECT_EQ(Measure()->PhotoGrid()->GetCellTextColour(i, 3), *wxGREEN);
                        }
                        // The loop shows that each measured row is expected; the equal count shows
                        // that no expected observation is missing.
                        EXPECT_EQ(green, static_cast<int>(expected.size()));
                        EXPECT_EQ(Measure()->PointGrid()->GetNumberRows(), 1);
                        *rowsBefore = std::atoi(TrackValue("select count(*) from xpoint where iw=" +
                                                           std::to_string(*chk) + ";")
                                                    .c_str());
                        // Predicted rows are not in the track file, so its count equals the green
                        // rows alone. It is kept as the base for the count after the deletion.
                        EXPECT_EQ(*rowsBefore, green);
                        ScreenShot::Grab().Save("measure_lists_2_point");
                    });
            // Select the first (green) photo row, "Delete", "Apply".
            ClickCellUntil(steps, "the first photo row selected", [] { return Measure()->PhotoGrid(); }, 0,
                           [] { return Measure()->PhotoGrid()->GetFirstSelectedRow() == 0; });
            // The photo id is taken from row 0 while that row is selected and before "Delete" is
            // pressed, because the deletion changes what the model holds for it.
            steps.WaitFor("selected", [dropped] {
                *dropped = Measure()->Model().EditPoint().xpt[0].iphoto;
                return Measure()->PhotoGrid()->GetFirstSelectedRow() == 0;
            });
            // Builds a function that finds the button at the moment of use. Capturing the bare
            // pointer is enough, since the names passed in are string literals and live for the
            // whole run.
            auto findButton = [](const char *name) {
                return [name]() -> wxWindow * { return Measure()->FindWindow(name); };
            };
            ClickWindowUntil(steps, "Delete", findButton("ID_BUTTON2"), [] { return Measure()->Model().Pending(); });
            // A finished apply shows as Pending going back to false, which is why the file is read
            // only in the step after it.
            ClickWindowUntil(steps, "Apply", findButton("ID_BUTTON3"), [] { return !Measure()->Model().Pending(); })
                .Do("the track file lost exactly that row", [chk, dropped, rowsBefore] {
                    const std::string id = std::to_string(*chk);
                    // Two counts work together: one row fewer in total, and none left for the
                    // dropped photo. With 8 rows before, 7 must remain, and the missing one must
                    // be the chosen one.
                    EXPECT_EQ(TrackValue("select count(*) from xpoint where iw=" + id + ";"),
                              std::to_string(*rowsBefore - 1));
                    EXPECT_EQ(TrackValue("select count(*) from xpoint where iw=" + id +
                                         " and iphoto=" + std::to_string(*dropped) + ";"),
                              "0");
                    // The record in memory has to agree with the file, because the lists and
                    // panels read from it.
                    EXPECT_EQ(vexa_get_xpt(vexa_get_wpt(g_context, *chk), *dropped), nullptr);
                    ScreenShot::Grab().Save("measure_lists_3_applied");
                });
            // Pending changes again, then "Close": Cancel keeps them, No drops them.
            ClickCellUntil(steps, "another row selected", [] { return Measure()->PhotoGrid(); }, 0,
                           [] { return Measure()->PhotoGrid()->GetFirstSelectedRow() >= 0; });
            // Taken after the applied deletion and before the next one, so the later comparison
            // covers just the changes that are dropped at the close.
            steps.Do("the track file's bytes", [bytes] { *bytes = TrackBytes(); });
            ClickWindowUntil(steps, "Delete again", findButton("ID_BUTTON2"),
                             [] { return Measure()->Model().Pending(); });
            // The answer is registered before the click that raises the question, so that it is
            // there when the message appears.
            steps.Do("answers", [&answers] {
                answers.AnswerMessage(_("Save measurement changes before closing?"), wxID_CANCEL);
            });
            // After Cancel the pane stays as it was, so nothing in the window marks the end of
            // this step. The count of answered messages does.
            ClickWindowUntil(steps, "Close, Cancel", findButton("ID_BUTTON4"), [&answers] {
                return answers.CountMessages(_("Save measurement changes before closing?")) >= 1;
            }).Do("kept", [] {
                EXPECT_TRUE(MeasurePaneShown());
                EXPECT_TRUE(Measure()->Model().Pending());
                EXPECT_TRUE(Measure()->Model().PointLoaded());
            });
            steps.Do("answer No", [&answers] {
                // The same question comes up a second time and needs its own answer, now the one
                // that drops the changes.
                answers.AnswerMessage(_("Save measurement changes before closing?"), wxID_NO);
            });
            ClickWindowUntil(steps, "Close, No", findButton("ID_BUTTON4"), [] { return !MeasurePaneShown(); })
                .Do("nothing stored", [bytes] {
                    EXPECT_FALSE(Measure()->Model().Pending());
                    EXPECT_FALSE(Measure()->Model().PointLoaded());
                    // Equal bytes mean that the discarded deletion did not touch the file at all.
                    EXPECT_EQ(TrackBytes(), *bytes);
                    ScreenShot::Grab().Save("measure_lists_4_closed");
                });
            // "Del" on the control point with the highest id: its definition,
            // point and observations leave the project.
            auto menus = std::make_shared<MenuLog>();
            auto victim = std::make_shared<std::pair<int, std::string>>(0, "");
            steps.Do("the highest control point", [menus, victim] {
                // The menu log has to be attached before the first right click, or that menu would
                // not be recorded.
                WatchMenus(Reference(), menus);
                for (int i = 0; i < g_context->nctrl; ++i)
                    if (g_context->ctrl[i].wid > victim->first) *victim = {g_context->ctrl[i].wid, g_context->ctrl[i].name};
                // Guards the steps below: with no control point found the id would still be 0 and
                // there would be no row to click.
                ASSERT_GT(victim->first, 0);
            });
            // Finds the row by id each time it is called, since a row number may change when the
            // list is filled again.
            auto victimRow = [victim] { return RowOf(Reference()->Grid(), 1, wxString::Format("%d", victim->first)); };
            steps.WaitFor("its row selected", [victimRow] {
                DarkGrid *grid = Reference()->Grid();
                const int row = victimRow();
                // Goes on only once the list itself reports the row as selected, because "Del"
                // works on the selected points.
                if (row >= 0 && grid->GetFirstSelectedRow() == row) return true;
                if (row >= 0) Click(CellPoint(grid, row, 2));
                // Lets the window handle the click before the next poll asks for the selection
                // again.
                Pump(300);
                return false;
            })
                // While a job runs every item of the menu is disabled.
                .Do("a job runs", [menus] {
                    // A non-null thread marks a job as running. The value 1 points to no real
                    // thread_t, so it serves for comparison with null and must be reset before the
                    // steps that need a free context.
                    g_context->thread = reinterpret_cast<thread_t *>(1);
                    // Cleared so that the wait below sees this menu and not one recorded earlier.
                    menus->opened = 0;
                    menus->entries.clear();
                })
                .OpenModal("right click while busy",
                           [victimRow] { RightClick(CellPoint(Reference()->Grid(), victimRow(), 2)); })
                .WaitFor("the menu", [menus] { return menus->opened > 0; })
                .Pause(200)
                .Do("every item disabled", [menus] {
                    // An empty list would let the loop below pass without checking anything.
                    EXPECT_FALSE(menus->entries.empty());
                    for (const auto &[label, enabled] : menus->entries) EXPECT_FALSE(enabled) << label;
                    // The menu runs its own event loop until it is closed. Escape ends it without
                    // choosing an item, and the wait for the modal call can then finish.
                    wxUIActionSimulator().Char(WXK_ESCAPE);
                })
                .WaitModalReturned()
                .Do("the job ends", [] { g_context->thread = nullptr; })
                .Do("answer Yes", [&answers] { answers.AnswerMessage(_("Are you sure to delete selected points?"), wxID_YES); });
            ChooseFromContextMenu(steps, menus, [victimRow] { return CellPoint(Reference()->Grid(), victimRow(), 2); },
                                  _("Del"))
                .WaitModalReturned()
                .WaitModalReturned()
                .WaitFor("deleted", [victim] { return vexa_get_wpt(g_context, victim->first) == nullptr; })
                .Do("definition, point and observations gone", [victim, project, key] {
                    // From here the deletion is followed through the places that hold the point:
                    // the track file's two tables, the project database and the visible list.
                    const std::string id = std::to_string(victim->first);
                    EXPECT_EQ(TrackValue("select count(*) from wpoint where id=" + id + ";"), "0");
                    EXPECT_EQ(TrackValue("select count(*) from xpoint where iw=" + id + ";"), "0");
                    EXPECT_EQ(varelto::test::sqlite3_cipher_value(project, key, "select count(*) from ctrlpoint where name='" + victim->second + "';"), "0");
                    // Eight control points were listed at the start, so one deletion leaves 7 here
                    // and 7 rows in the grid. A larger loss would show as a smaller number.
                    EXPECT_EQ(varelto::test::sqlite3_cipher_value(project, key, "select count(*) from ctrlpoint;"), "7");
                    EXPECT_EQ(Reference()->Grid()->GetNumberRows(), 7);
                    EXPECT_EQ(RowOf(Reference()->Grid(), 2, wxString::FromUTF8(victim->second)), -1);
                });
        },
        {}, 600));

    // Reopened: the photo whose observation was deleted is a predicted row
    // of CHK01, off its truth observation by no more than the shift that the
    // stored point's error makes through the true camera, plus half a pixel.
    varelto::truth::Block block;
    std::string error;
    ASSERT_TRUE(varelto::truth::load_block(varelto::test::shared_data_dir() / "block-small", block, error)) << error;
    // The surveyed coordinates come from the shared data, not from the project, so they are
    // independent of what the engine computed.
    const auto surveyed = varelto::truth::read_surveyed(varelto::test::shared_data_dir() / "block-small" / "check.txt");
    ASSERT_EQ(surveyed.count("CHK01"), 1u);
    int newId = 0;
    {
        // Opens the project from disk again. What is checked from here on was stored, and does not
        // come from the memory of the finished run.
        MeasuredSeed reopened(project);
        ASSERT_TRUE(reopened.ok());
        vexa_t *ctx = reopened.context();
        const wpt_t *w = vexa_get_wpt(ctx, chkId);
        ASSERT_NE(w, nullptr);
        std::vector<int> dropped;
        // Compares CHK01's photos from before the run with those it has now. With photos 3, 5, 8
        // before and 5, 8 now, 3 ends up in the list.
        for (int photo : chkPhotos)
            if (!vexa_get_xpt(const_cast<wpt_t *>(w), photo)) dropped.push_back(photo);
        ASSERT_EQ(dropped.size(), 1u);
        // Together with the single missing photo this also rules out that an observation was
        // added.
        ASSERT_EQ(w->nxpt, static_cast<int>(chkPhotos.size()) - 1);
        const pht_t *photo = vexa_get_pht(ctx, dropped[0]);
        ASSERT_NE(photo, nullptr);
        const std::string file = fs::path(photo->path).filename().string();
        size_t k = 0;
        while (k < block.images.size() && block.images[k].name != file) ++k;
        // When no image has the name, k equals the number of images; the check stops the test
        // before k is used as an index.
        ASSERT_LT(k, block.images.size()) << file;
        const double stored[3] = {w->x, w->y, w->z};
        const double *surveyedChk = surveyed.at("CHK01").data();
        double us = 0, vs = 0, ut = 0, vt = 0;
        // The stored and the surveyed point go through the same true camera, so the gap between
        // their two image positions comes from the point's error alone.
        ASSERT_TRUE(block.project(k, stored, us, vs));
        ASSERT_TRUE(block.project(k, surveyedChk, ut, vt));
        // Differences of 0.3 and 0.4 pixels give d = 0.5, and the limit used below is then 1.0
        // pixel.
        const double d = std::hypot(us - ut, vs - vt);
        const auto &observed = truth.at("CHK01").at(file);

        // The selection is global and is shared with the model code. It is saved before the model
        // is used and put back after the point is loaded.
        const SceneSelection selection = sceneSelection;
        MeasureEditModel model(&ctx);
        // The object kind is set before the point is loaded, as the model needs to know that it
        // edits tie points here and not ground points.
        model.SetObject(kMeasureControlPoints, -1, 0);
        model.LoadPoint(w);
        sceneSelection = selection;
        ASSERT_TRUE(model.PointLoaded());
        const int row = model.PhotoRowOf(dropped[0]);
        // A deleted observation still has a row, because the model offers a predicted position for
        // the photo. The row is looked up by photo id, not by its place before the deletion.
        ASSERT_GE(row, 0) << file;
        const xpt_t &predicted = model.EditPoint().xpt[row];
        EXPECT_EQ(predicted.code, 0) << file;
        // Subtracting 0.5 brings the CSV position to the stored pixel convention before the
        // distance is taken.
        EXPECT_LE(std::hypot(predicted.u - (observed.first - 0.5), predicted.v - (observed.second - 0.5)), d + 0.5)
            << file << " d " << d;

        // The highest control point is gone with its observations; a new
        // tie point takes its id and, stored and read again, holds only its
        // own observations.
        ASSERT_EQ(vexa_get_wpt(ctx, highest.first), nullptr);
        wpt_t fresh{};
        newId = vexa_insert_wpt(ctx, &fresh);
        // The new point gets the id that the deletion freed. Rows left behind under that id would
        // now belong to the new point, which makes this the place to look for them.
        ASSERT_EQ(newId, highest.first);
        wpt_t *added = vexa_get_wpt(ctx, newId);
        ASSERT_NE(added, nullptr);
        // Empty in memory at first; the read from disk further down settles the same question for
        // the file.
        EXPECT_EQ(added->nxpt, 0);
        // Gives the point (100, 200) on the first photo and (101, 201) on the second, so each can
        // be told from the other and from real data.
        for (int i = 0; i < 2; ++i) {
            xpt_t o{};
            o.code = 1;
            o.iphoto = ctx->pht[i].id;
            o.u = 100 + i;
            o.v = 200 + i;
            vexa_add_xpt2wpt(added, &o);
        }
        // Only this call writes the new point with its observations to the file; the insert and
        // the additions above work on the context.
        ASSERT_EQ(vexa_save_insert_wpt(ctx, newId), 1);
    }
    {
        // A second fresh opening, so that the point is read through the same path as in a new
        // session.
        MeasuredSeed again(project);
        ASSERT_TRUE(again.ok());
        const wpt_t *w = vexa_get_wpt(again.context(), newId);
        ASSERT_NE(w, nullptr);
        // One leftover observation of the deleted point would make this 3 or more.
        ASSERT_EQ(w->nxpt, 2);
        for (int i = 0; i < 2; ++i) {
            const xpt_t *o = vexa_get_xpt(const_cast<wpt_t *>(w), again.context()->pht[i].id);
            ASSERT_NE(o, nullptr);
            // Small whole numbers are held exactly in floating point, so equality is the right
            // test.
            EXPECT_EQ(o->u, 100 + i);
            EXPECT_EQ(o->v, 200 + i);
        }
    }
}

// The dense points of the project's tiles inside the ring: their RMSE
// against the raster (NaN when none lies inside).
double DenseRmseInside(vexa_t *ctx, const std::vector<varelto::test::Xyz> &ring, const varelto::truth::Raster &dsm,
                       long *count)
{
    // Adds up squared height differences over the tiles. Differences of 0.3 and 0.4 m give a sum
    // of 0.25 and a count of 2, hence an RMSE of about 0.354 m.
    double sum = 0;
    *count = 0;
    // A failed begin returns at once with the count at 0; the matching end call belongs only to a
    // begin that worked.
    if (vexa_begin_import_dpt(ctx) != 1) return NAN;
    for (int t = 0; t < ctx->ntile; ++t) {
        // A tile that cannot be loaded is skipped and adds nothing to the sum or the count.
        if (vexa_import_dpt(ctx, t) != 1) continue;
        const tile_t &tile = ctx->tile[t];
        for (int i = 0; i < tile.ndpt; ++i) {
            const dpoint_t &d = tile.dpt[i];
            if (!varelto::test::ring_contains(ring, d.x, d.y)) continue;
            const double h = varelto::test::raster_height(dsm, d.x, d.y);
            // The raster has no height at some positions. One NaN added to the sum would turn the
            // whole result into NaN, so such points are left out of the sum and the count alike.
            if (std::isnan(h)) continue;
            sum += (d.z - h) * (d.z - h);
            ++*count;
        }
        // Each tile is released before the next is loaded, so the dense points of one tile at a
        // time are held.
        vexa_free_dpt(ctx, t);
    }
    vexa_end_import_dpt(ctx);
    // The count guards the division; without a point inside the ring the answer is NaN, not zero,
    // which would look like a perfect match.
    return *count ? std::sqrt(sum / *count) : NAN;
}

// A stockpile ring in open ground on the dense project: opened from its
// list, the base altitude typed and applied as the engine computes it, the
// volume against the true DSM; a base point picked on the model; a slope
// that is no number refused; while a job runs, the list's menu all disabled
// and the panel writing nothing.
TEST(MeasureLists, PileOnTheDenseProject)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kDense);
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    namespace vt = varelto::test;
    // The true surface is read before any project is copied, since the ring's heights and the
    // altitude to be typed both come from it.
    const fs::path data = vt::shared_data_dir() / "block-small";
    varelto::truth::Raster dsm;
    std::string error;
    ASSERT_TRUE(varelto::truth::read_raster(data / "dsm.tif", dsm, error)) << error;
    const double cx = 319961.0, cy = 5163375.0, r = 20.0;
    // A ring of 32 points, 20 m from the centre. Each takes its height from the true surface, so
    // the outline lies on the ground.
    const auto ring = vt::circle(cx, cy, r, 32, [&](double x, double y) { return vt::raster_height(dsm, x, y); });
    double mean = 0;
    for (const vt::Xyz &p : ring) mean += p[2] / ring.size();
    // The field is filled with "%.3f", so the altitude is rounded the same way first: 123.45678
    // becomes 123.457, and the value read back can be compared exactly.
    const double altitude = std::round(mean * 1000) / 1000;  // as typed, three decimals

    vt::ScratchDir dir;
    const std::string project = CopyChainProject(chain::kDense, dir.path() / "a");
    // The first copy is driven through the window. The second gets the same pile and is computed
    // directly by the engine, which gives the expected numbers without using the panel.
    const std::string second = CopyChainProject(chain::kDense, dir.path() / "b");
    ASSERT_FALSE(project.empty());
    ASSERT_FALSE(second.empty());
    int pile = 0;
    geo_t expected{};
    long denseInside = 0;
    double rmse = NAN;
    for (const std::string &copy : {project, second}) {
        MeasuredSeed seed(copy);
        ASSERT_TRUE(seed.ok());
        vexa_t *ctx = seed.context();
        // The dense points are reached through the tiles, so these must be in the context before
        // anything is computed from them.
        if (ctx->ntile == 0) ASSERT_EQ(vexa_import_tile(ctx), 1);
        // Stored with a fitted base; the user switches it to a given altitude.
        pile = vt::add_pile(ctx, ring, 1);
        // The id left after the loop comes from the second copy but is used to open the pile in
        // the first. It works because both copies start out equal and take the same insertions in
        // the same order.
        ASSERT_GT(pile, 0);
        // The outline's ground points stored too, as the program reads them.
        const geo_t *outline = vexa_get_pile(ctx, pile);
        for (int k = 0; k < outline->npt; ++k) ASSERT_EQ(vexa_save_insert_gpt(ctx, outline->pts[k]), 1) << k;
        // The stored altitude is deliberately a metre off, so a correct value after "Apply" can
        // only come from what was typed.
        vexa_get_pile(ctx, pile)->pparam1 = altitude - 1;
        ASSERT_EQ(vexa_cal_pile(ctx, pile), 1);
        // Only the second copy gets the final base. The first keeps the fitted one, so that the
        // window has something to change.
        if (copy == second) {
            geo_t *g = vexa_get_pile(ctx, pile);
            g->type = 0;
            g->pparam1 = altitude;
            ASSERT_EQ(vexa_cal_pile(ctx, pile), 1);
            // Copied out because the seed, and the record with it, goes away at the end of the
            // loop body. Later only fill and exca are read from the copy.
            expected = *g;
            rmse = DenseRmseInside(ctx, ring, dsm, &denseInside);
        }
    }
    // Makes sure that the RMSE rests on enough points to serve as a tolerance at the end; it would
    // be NaN with none.
    ASSERT_GT(denseInside, 100) << "dense points inside the ring";

    // Holds a snapshot of the stored pile parameters, taken in one step and compared in a later
    // one.
    auto geometry = std::make_shared<std::string>();
    auto picked = std::make_shared<std::array<double, 3>>();
    Expect(RunScenario(
        [&](StepRunner &steps, DialogAnswers &answers) {
            auto log = std::make_shared<ChainNotices>();
            auto menus = std::make_shared<MenuLog>();
            OpenChainProject(steps, answers, log, project);
            auto grid = [] { return Frame().pileList->Grid(); };
            steps.Do("the Pile page", [menus] {
                    WatchMenus(Frame().pileList, menus);
                    Frame().objectNotebook->SetSelection(
                        static_cast<size_t>(Frame().objectNotebook->GetPageIndex(Frame().pilePanel)));
                })
                .WaitFor("the pile listed",
                         [grid] { return Frame().pileList->IsShownOnScreen() && grid()->GetNumberRows() == 1; });
            // While a job runs every item of the list's menu is disabled.
            steps.Do("a job runs", [menus] {
                    // The same marking as in the reference list's test: the menu code sees a job
                    // in progress although no thread is started.
                    g_context->thread = reinterpret_cast<thread_t *>(1);
                    menus->opened = 0;
                    menus->entries.clear();
                })
                .OpenModal("right click while busy", [grid] { RightClick(CellPoint(grid(), 0, 2)); })
                .WaitFor("the menu", [menus] { return menus->opened > 0; })
                .Pause(200)
                .Do("every item disabled", [menus] {
                    EXPECT_FALSE(menus->entries.empty());
                    for (const auto &[label, enabled] : menus->entries) EXPECT_FALSE(enabled) << label;
                    wxUIActionSimulator().Char(WXK_ESCAPE);
                })
                .WaitModalReturned()
                .Do("the job ends", [] { g_context->thread = nullptr; });
            // Comes after the thread pointer has been reset, so the panel opens in the normal,
            // idle state.
            OpenPilePanel(steps, pile)
                .Pause(300)
                .Do("choose Specified and type the ring's mean height", [altitude] {
                    MeasurePilePanel *p = Frame().measurePile;
                    // Page 1 answers to the stored type 1, the fitted base. It shows that the
                    // panel took its state from the record before the test changes it.
                    EXPECT_EQ(p->MethodBook()->GetSelection(), 1);
                    p->MethodBook()->SetSelection(0);
                    p->AltitudeModeChoice()->SetSelection(2);
                    // Setting a wxChoice from code sends no event, so the panel's handler would
                    // not run and the altitude field would stay disabled. The event is built by
                    // hand with the same selection, 2, and sent to the control.
                    wxCommandEvent choice(wxEVT_CHOICE, p->AltitudeModeChoice()->GetId());
                    choice.SetInt(2);
                    choice.SetEventObject(p->AltitudeModeChoice());
                    p->AltitudeModeChoice()->GetEventHandler()->ProcessEvent(choice);
                })
                .WaitFor("the field enabled", [] { return Frame().measurePile->AltitudeField()->IsEnabled(); })
                .WaitFor("typed", TypeInto([] { return Frame().measurePile->AltitudeField(); },
                                           wxString::Format("%.3f", altitude)), 60);
            // Busy: Apply refuses and writes nothing.
            steps.Do("a job runs again", [&answers, geometry] {
                    *geometry = GeometryValue("select group_concat(type || ',' || param1 || ',' || fill || ',' || exca) "
                                              "from wpile_param;");
                    g_context->thread = reinterpret_cast<thread_t *>(1);
                    answers.AnswerMessage(_("A job is running; wait until it ends."), wxID_OK);
                });
            // The button may be clicked more than once before the message is counted, hence "at
            // least one" and not an exact number.
            ClickWindowUntil(steps, "Apply while busy", [] { return Frame().measurePile->FindWindow("ID_BUTTON1"); },
                             [&answers] {
                                 return answers.CountMessages(_("A job is running; wait until it ends.")) >= 1;
                             })
                .Do("nothing written", [geometry, pile] {
                    // The refusal must keep the typed altitude as a pending change, since the next
                    // step applies it without typing again.
                    EXPECT_TRUE(Frame().measurePile->Pending());
                    // Type 1 shows that the record in memory is still the fitted base; the file is
                    // compared with the snapshot next.
                    EXPECT_EQ(vexa_get_pile(g_context, pile)->type, 1);
                    EXPECT_EQ(GeometryValue("select group_concat(type || ',' || param1 || ',' || fill || ',' || exca) "
                                            "from wpile_param;"),
                              *geometry);
                    // Reset at the end of the check, or the following "Apply" would be refused
                    // too.
                    g_context->thread = nullptr;
                });
            ClickWindowUntil(steps, "Apply", [] { return Frame().measurePile->FindWindow("ID_BUTTON1"); },
                             [] { return !Frame().measurePile->Pending(); })
                .Do("stored as the engine computes it", [pile, altitude, expected] {
                    ASSERT_NE(ExpectPileAsComputed(pile, altitude, expected), nullptr);
                    // The record in memory is checked above; from here on the same values are read
                    // back from the geometry file.
                    const std::string id = std::to_string(pile);
                    EXPECT_EQ(GeometryValue("select type from wpile_param where id=" + id + ";"), "0");
                    EXPECT_NEAR(std::atof(GeometryValue("select param1 from wpile_param where id=" + id + ";").c_str()),
                                altitude, 1e-9);
                    // The number comes back as text from the shell, so this tolerance is wider
                    // than the one used between two results in memory.
                    EXPECT_NEAR(std::atof(GeometryValue("select exca from wpile_param where id=" + id + ";").c_str()),
                                expected.exca, 1e-6);
                    ScreenShot::Grab().Save("measure_pile_1_specified");
                })
                .Do("To specified plane", [] { Frame().measurePile->MethodBook()->SetSelection(3); });
            // "Base1", then a click on the model: the 3D view's pick fills
            // base 1 and the view is back in select mode.
            ClickWindowUntil(steps, "Base1", [] { return Frame().measurePile->FindWindow("ID_BUTTON3"); },
                             [] { return Frame().modelView->toolMode == kToolPileBase; })
                .Do("picking", [] { EXPECT_EQ(Frame().measurePile->PickingBase(), 0); });
            // Holds the time of the last click and the number of tries so far, both kept between
            // polls.
            auto modelClick = std::make_shared<std::pair<wxLongLong, int>>(0, 0);
            steps.WaitFor("a click on the model picks", [modelClick] {
                // PickingBase gives the index of the base being picked, 0 for the first one, and a
                // negative number once the pick is done.
                if (Frame().measurePile->PickingBase() < 0) return true;
                if (wxGetLocalTimeMillis() - modelClick->first > 1500) {
                    modelClick->first = wxGetLocalTimeMillis();
                    // The centre, then points around it until one hits.
                    const int k = modelClick->second++;
                    // The try number walks a 5 by 5 pattern with steps of 40 pixels. Try 0 lies 80
                    // pixels left of and above the centre, try 2 straight above it, try 12 on the
                    // centre itself, and try 25 begins again.
                    const wxPoint c = ScreenCentre(Frame().modelView);
                    Click(c + wxPoint((k % 5 - 2) * 40, (k / 5 % 5 - 2) * 40));
                }
                return false;
            }, 60)
                .Do("base 1 holds the pick", [picked] {
                    MeasurePilePanel *p = Frame().measurePile;
                    for (int i = 0; i < 3; ++i) {
                        (*picked)[static_cast<size_t>(i)] = sceneSelection.pickedPosition[i];
                        double value = 0;
                        // The field holds text, so it is converted first. The 1e-3 tolerance
                        // allows for the decimals lost when the picked coordinate was written into
                        // it.
                        EXPECT_TRUE(p->BaseField(i)->GetValue().ToCDouble(&value)) << i;
                        EXPECT_NEAR(value, sceneSelection.pickedPosition[i], 1e-3) << i;
                    }
                    // Picking is a one-time mode: after a hit the view must select again, or the
                    // next click would pick once more.
                    EXPECT_EQ(Frame().modelView->toolMode, kToolSelect);
                    EXPECT_TRUE(p->Pending());
                    ScreenShot::Grab().Save("measure_pile_2_base1");
                })
                .Do("slope abc", [&answers] { answers.AnswerMessage(VexaDialogs::NumberMessage(0), wxID_OK); })
                .WaitFor("typed abc", TypeInto([] { return Frame().measurePile->BaseField(6); }, "abc"), 60);
            ClickWindowUntil(steps, "Apply refused", [] { return Frame().measurePile->FindWindow("ID_BUTTON1"); },
                             [&answers] { return answers.CountMessages(VexaDialogs::NumberMessage(0)) >= 1; })
                .Do("nothing stored", [pile, altitude] {
                    // The refused input stays pending, while the record and the file still hold
                    // the horizontal base from the earlier "Apply": type 0 at the typed altitude.
                    EXPECT_TRUE(Frame().measurePile->Pending());
                    EXPECT_EQ(vexa_get_pile(g_context, pile)->type, 0);
                    EXPECT_EQ(vexa_get_pile(g_context, pile)->pparam1, altitude);
                    EXPECT_EQ(GeometryValue("select type from wpile_param where id=" + std::to_string(pile) + ";"),
                              "0");
                })
                .Do("answer No at the close", [&answers] {
                    answers.AnswerMessage(_("Save measurement changes before closing?"), wxID_NO);
                });
            ClickWindowUntil(steps, "Close", [] { return Frame().measurePile->FindWindow("ID_BUTTON2"); },
                             [] { return !Frame().auiManager.GetPane(Frame().measurePilePanel).IsShown(); });
        },
        {}, 600));

    // The applied volume against the true DSM integrated over the ring:
    // within area × 2 × the dense points' RMSE there.
    const double horizontal[4] = {0, 0, 1, -altitude};
    // The four numbers are the plane 0x + 0y + 1z - altitude = 0, that is, the horizontal base at
    // the typed height.
    const vt::RasterVolume ref = vt::integrate_raster(dsm, ring, horizontal);
    // Elements 1 and 5 are the pixel width and height. The height is negative in a north-up
    // raster, hence fabs: 0.5 and -0.5 give 0.25 square metres per cell.
    const double cell = std::fabs(dsm.geotransform[1] * dsm.geotransform[5]);
    const double area = ref.cells * cell;
    // Compares the net volume, excavation minus fill, so small errors around the base plane that
    // move volume from one side to the other largely cancel.
    const double net = expected.exca - expected.fill, refNet = ref.exca - ref.fill;
    std::printf("pile: altitude %.3f m, fill %.3f exca %.3f m3 (engine), dsm fill %.3f exca %.3f m3 over %ld cells "
                "(%.1f m2), dense points inside %ld, RMSE %.4f m, |net diff| %.3f <= %.3f m3\n",
                altitude, expected.fill, expected.exca, ref.fill, ref.exca, ref.cells, area, denseInside, rmse,
                std::fabs(net - refNet), area * 2 * rmse);
    // A height error spread over the area gives a volume error of area times that error. With
    // about 1250 square metres and an RMSE of 0.05 m the limit is 125 cubic metres, the factor 2
    // included.
    EXPECT_LE(std::fabs(net - refNet), area * 2 * rmse);
}

// Four seeded lines: renamed through the context menu (the typed name
// stored as typed, a 64-byte name refused), rows 2 and 3 deleted at once.
TEST(MeasureLists, LinesRenamedAndDeletedFromTheirList)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    varelto::test::ScratchDir dir;
    const std::string project = CopyChainProject(chain::kOriented, dir.path() / "a");
    ASSERT_FALSE(project.empty());
    const fs::path observations = varelto::test::shared_data_dir() / "block-small" / "gcp_observations.csv";
    std::vector<int> lines;
    int surface = 0;
    {
        MeasuredSeed seed(project);
        ASSERT_TRUE(seed.ok());
        // Neighbouring lines share an end point, so four lines need just five ground points. The
        // counts after the deletion depend on this.
        const char *ends[][2] = {{"GCP01", "GCP02"}, {"GCP02", "GCP03"}, {"GCP03", "GCP04"}, {"GCP04", "GCP05"}};
        const char *names[] = {"\xe6\xb5\x8b\xe7\xba\xbf\xe4\xb8\x80", "L2", "L3", "L4"};  // 测线一
        for (int i = 0; i < 4; ++i) {
            // The leading number of the entry is the seed's own code: 1 makes a line, 4 a surface
            // and 5 a pile. These are not the MeasureKindId values, where a line is 3.
            lines.push_back(seed.Add(observations, {1, {ends[i][0], ends[i][1]}, names[i]}));
            ASSERT_GT(lines.back(), 0) << i;
        }
        surface = seed.Add(observations, {4, {"GCP01", "GCP02", "GCP03"}, "S1"});
        ASSERT_GT(surface, 0);
    }
    // A pile over four control points, in this copy and in a second one on
    // which the test computes the same base through the engine.
    const std::vector<std::string> outline{"GCP01", "GCP02", "GCP03", "GCP04"};
    const std::string second = CopyChainProject(chain::kOriented, dir.path() / "b");
    ASSERT_FALSE(second.empty());
    int pile = 0;
    double altitude = 0;
    // The second copy comes first, so that pile and altitude end up with the values from the
    // project that the window opens.
    for (const std::string &copy : {second, project}) {
        MeasuredSeed seed(copy);
        ASSERT_TRUE(seed.ok());
        // The same ground points as the lines' (in the second copy made anew).
        for (int i = 0; i < seed.context()->ngpt; ++i)
            seed.Known("GCP0" + std::to_string(i + 1), seed.context()->gpt[i].id);
        // The loop above names ground point i as "GCP0" plus i + 1, so index 0 is GCP01. That fits
        // because the lines created the points in this order; a change to the line ends would
        // break it.
        pile = seed.Add(observations, {5, outline, "pile"});
        ASSERT_GT(pile, 0);
        // Reset for each copy, since the mean is built up by adding a quarter of each of the four
        // heights.
        altitude = 0;
        for (const std::string &name : outline)
            altitude += vexa_get_gpt(seed.context(), seed.GroundPoint(observations, name))->z / 4;
        // Three decimals again, to match the text that will be typed into the field.
        altitude = std::round(altitude * 1000) / 1000;
        // Stored with a horizontal base a metre lower.
        geo_t *g = vexa_get_pile(seed.context(), pile);
        g->type = 0;
        // The difference of one metre gives the panel a known value to show at first and makes the
        // typed one a real change.
        g->pparam1 = altitude - 1;
        ASSERT_EQ(vexa_cal_pile(seed.context(), pile), 1);
    }
    geo_t expected{};
    {
        // Opened again, so the expected result is computed from the stored pile, as the program
        // does with its own copy.
        MeasuredSeed engine(second);
        ASSERT_TRUE(engine.ok());
        geo_t *g = vexa_get_pile(engine.context(), pile);
        ASSERT_NE(g, nullptr);
        g->type = 0;
        g->pparam1 = altitude;
        ASSERT_EQ(vexa_cal_pile(engine.context(), pile), 1);
        // Copied while the context is still open; the scenario and the checks use just the numbers
        // in it.
        expected = *vexa_get_pile(engine.context(), pile);
    }
    // The name holds a quote, a double quote, a semicolon and two dashes. Each has a meaning in
    // SQL, so the name comes back unchanged only if it is stored as a value and not as part of the
    // statement's text.
    const wxString typed = "L'1\"; --";

    Expect(RunScenario(
        [&](StepRunner &steps, DialogAnswers &answers) {
            auto log = std::make_shared<ChainNotices>();
            auto menus = std::make_shared<MenuLog>();
            OpenChainProject(steps, answers, log, project);
            auto grid = [] { return Frame().lineList->Grid(); };
            // Gives a function that computes the cell's screen point when the step runs, by which
            // time the list may have moved or been refilled.
            auto rowPoint = [grid](int row) { return [grid, row] { return CellPoint(grid(), row, 2); }; };
            steps.Do("the Line page", [menus] {
                    WatchMenus(Frame().lineList, menus);
                    Frame().objectNotebook->SetSelection(
                        static_cast<size_t>(Frame().objectNotebook->GetPageIndex(Frame().linePanel)));
                })
                .WaitFor("four lines listed",
                         [grid] { return Frame().lineList->IsShownOnScreen() && grid()->GetNumberRows() == 4; })
                .Do("their names and lengths", [grid, lines] {
                    // Expects the rows in the order in which the lines were seeded, which lets row
                    // r be compared with lines[r].
                    for (int r = 0; r < 4; ++r) {
                        const geo_t *l = vexa_get_line(g_context, lines[static_cast<size_t>(r)]);
                        ASSERT_NE(l, nullptr);
                        EXPECT_EQ(grid()->GetCellValue(r, 1), wxString::Format("%d", l->id));
                        EXPECT_EQ(grid()->GetCellValue(r, 2), wxString::FromUTF8(l->name));
                        EXPECT_EQ(grid()->GetCellValue(r, 4), wxString::Format("%.3f", l->length));
                    }
                    ScreenShot::Grab().Save("measure_lists_5_lines");
                });
            ClickCellUntil(steps, "row 1 selected", grid, 0, [grid] { return grid()->GetFirstSelectedRow() == 0; });
            // Rename: the dialog shows the stored name; the typed one is stored as typed.
            ChooseFromContextMenu(steps, menus, rowPoint(0), _("Rename"))
                .WaitFor("the rename dialog", [] { return FindShown<wxTextEntryDialog>() != nullptr; })
                .Pause(300)
                .Do("type the new name", [typed] {
                    // The stored name must appear decoded from UTF-8. The text is read before
                    // anything is typed, as the typing replaces it.
                    EXPECT_EQ(EntryText(), wxString::FromUTF8("\xe6\xb5\x8b\xe7\xba\xbf\xe4\xb8\x80"));
                    wxUIActionSimulator keys;
                    // Selects the old name, so the typed text replaces it and is not added to it.
                    keys.Char('a', wxMOD_CONTROL);
                    TypeKeys(typed.utf8_str());
                })
                .WaitFor("typed", [typed] { return EntryText() == typed; })
                .Do("OK", [] { Click(ScreenCentre(FindShown<wxTextEntryDialog>()->FindWindow(wxID_OK))); })
                .WaitModalReturned()
                .WaitModalReturned()
                .Do("stored as typed", [grid, lines, typed] {
                    const int id = lines[0];
                    // The new name is checked in three places: the record in memory, the visible
                    // cell and the geometry file.
                    EXPECT_EQ(wxString::FromUTF8(vexa_get_line(g_context, id)->name), typed);
                    EXPECT_EQ(grid()->GetCellValue(0, 2), typed);
                    EXPECT_EQ(GeometryValue("select name from wline_name where id=" + std::to_string(id) + ";"),
                              std::string(typed.utf8_str()));
                });
            // 64 bytes are refused with a message; nothing is stored.
            steps.Do("answer the refusal", [&answers] {
                // Registered before the dialog is confirmed, as the refusal appears in answer to
                // OK.
                answers.AnswerMessage(_("The name is too long: at most 63 bytes of UTF-8."), wxID_OK);
            });
            ChooseFromContextMenu(steps, menus, rowPoint(0), _("Rename"))
                .WaitFor("the rename dialog again", [] { return FindShown<wxTextEntryDialog>() != nullptr; })
                .Pause(300)
                .Do("type 64 bytes", [] {
                    wxUIActionSimulator keys;
                    keys.Char('a', wxMOD_CONTROL);
                    // 64 one-byte characters are one more than the limit, so this is the shortest
                    // name that has to be refused.
                    TypeKeys(std::string(64, 'n').c_str());
                })
                .WaitFor("typed", [] { return EntryText() == wxString(64, 'n'); })
                .Do("OK", [] { Click(ScreenCentre(FindShown<wxTextEntryDialog>()->FindWindow(wxID_OK))); })
                .WaitModalReturned()
                .WaitModalReturned()
                .Do("refused", [&answers, lines, typed] {
                    // Exactly one message, because OK is clicked a single time here. The name from
                    // the first rename must have survived in memory and in the file.
                    EXPECT_EQ(answers.CountMessages(_("The name is too long: at most 63 bytes of UTF-8.")), 1);
                    EXPECT_EQ(wxString::FromUTF8(vexa_get_line(g_context, lines[0])->name), typed);
                    EXPECT_EQ(GeometryValue("select name from wline_name where id=" + std::to_string(lines[0]) + ";"),
                              std::string(typed.utf8_str()));
                });
            // Rows 2 and 3 deleted at once: "Index" 1, 4 stay; the ground points stay.
            ClickCellUntil(steps, "row 2 selected", grid, 1, [grid] { return grid()->GetFirstSelectedRow() == 1; });
            steps.Pause(800)  // not a double click
                .Do("ctrl-click row 3", [grid] {
                    wxUIActionSimulator keys;
                    // The control key is held during the click so that the row is added to the
                    // selection; a plain click would replace it. The short pumps let the key state
                    // arrive before the click and the click before the release.
                    keys.KeyDown(WXK_CONTROL);
                    Pump(50);
                    Click(CellPoint(grid(), 2, 2));
                    keys.KeyUp(WXK_CONTROL);
                    Pump(50);
                })
                .WaitFor("rows 2 and 3 selected", [grid] { return grid()->GetSelectedRows().size() == 2; })
                .Do("answer Yes", [&answers] {
                    answers.AnswerMessage(_("Are you sure to delete selected lines?"), wxID_YES);
                });
            // The menu is opened on a row that belongs to the selection, since the deletion is
            // meant to take both selected lines.
            ChooseFromContextMenu(steps, menus, rowPoint(1), _("Del"))
                .WaitModalReturned()
                .WaitModalReturned()
                .WaitFor("two lines left", [] { return g_context->nline == 2; })
                .Do("rows, records and files", [grid, lines] {
                    ASSERT_EQ(grid()->GetNumberRows(), 2);
                    // The first column keeps the numbers 1 and 4 and is not counted anew, so it
                    // still tells which lines were there at first.
                    EXPECT_EQ(grid()->GetCellValue(0, 0), "1");
                    EXPECT_EQ(grid()->GetCellValue(1, 0), "4");
                    EXPECT_EQ(grid()->GetCellValue(1, 1), wxString::Format("%d", lines[3]));
                    const std::string gone = std::to_string(lines[1]) + "," + std::to_string(lines[2]);
                    // Looks for the two ids and then for the total. The first shows that the right
                    // lines went, the second that no other line went with them.
                    EXPECT_EQ(GeometryValue("select count(*) from wline where id in (" + gone + ");"), "0");
                    EXPECT_EQ(GeometryValue("select count(*) from wline;"), "2");
                    // The five points GCP01 to GCP05 are also used by the surface and the pile, so
                    // they must outlive the lines, in the file and in memory.
                    EXPECT_EQ(GeometryValue("select count(*) from wpoint;"), "5");
                    EXPECT_EQ(g_context->ngpt, 5);
                    // -1 means that no object is selected; a deleted line must not stay behind as
                    // the selection.
                    EXPECT_EQ(sceneSelection.objectId, -1);
                    ScreenShot::Grab().Save("measure_lists_6_deleted");
                });
            // While a job runs: every menu item disabled; the measurement
            // panel's buttons refuse and store nothing.
            steps.Do("a job runs", [] { g_context->thread = reinterpret_cast<thread_t *>(1); })
                .Do("before the menu", [menus] { menus->opened = 0; })
                .OpenModal("right click while busy", [grid] { RightClick(CellPoint(grid(), 0, 2)); })
                .WaitFor("the menu", [menus] { return menus->opened > 0; })
                .Pause(200)
                .Do("every item disabled", [menus] {
                    ASSERT_EQ(menus->entries.size(), 3u);
                    for (const auto &[label, enabled] : menus->entries) EXPECT_FALSE(enabled) << label;
                    wxUIActionSimulator().Char(WXK_ESCAPE);
                })
                .WaitModalReturned()
                .Do("the job ends", [] { g_context->thread = nullptr; });
            // Zero lets the first poll click at once; later tries are three seconds apart.
            auto lastClick = std::make_shared<wxLongLong>(0);
            steps.WaitFor("double click opens line 1", [grid, lastClick, lines] {
                // The panel is ready when it shows and holds the first line's id, not merely when
                // it is visible.
                if (MeasurePaneShown() && Measure()->Model().ObjectId() == lines[0]) return true;
                if (wxGetLocalTimeMillis() - *lastClick > 3000) {
                    *lastClick = wxGetLocalTimeMillis();
                    DoubleClick(CellPoint(grid(), 0, 2));
                }
                return false;
            }, 60);
            // The photo grid belongs to the loaded point, so a point has to be loaded before a
            // photo row can be selected.
            ClickCellUntil(steps, "its first point loaded", [] { return Measure()->PointGrid(); }, 0,
                           [] { return Measure()->Model().PointLoaded(); });
            ClickCellUntil(steps, "a photo row selected", [] { return Measure()->PhotoGrid(); }, 0,
                           [] { return Measure()->PhotoGrid()->GetFirstSelectedRow() == 0; });
            // Will hold the coordinates of all stored ground points joined into one string, so a
            // change to any of them shows in one comparison.
            auto geometry = std::make_shared<std::string>();
            steps.Do("a job runs again", [&answers, geometry] {
                    *geometry = GeometryValue("select group_concat(x || ',' || y || ',' || z) from wpoint;");
                    g_context->thread = reinterpret_cast<thread_t *>(1);
                    answers.AnswerMessage(_("A job is running; wait until it ends."), wxID_OK);
                })
                .Do("Delete refused", [] { Click(ScreenCentre(Measure()->FindWindow("ID_BUTTON2"))); })
                .WaitFor("refused", [&answers] {
                    // The refused buttons are clicked once each, without the usual repeating, so
                    // the message count can be exact: 1, 2, then 3.
                    return answers.CountMessages(_("A job is running; wait until it ends.")) == 1;
                })
                .Do("Mark refused", [&answers] {
                    // Each refusal raises its own message box and needs an answer registered
                    // before the click.
                    answers.AnswerMessage(_("A job is running; wait until it ends."), wxID_OK);
                    Click(ScreenCentre(Measure()->FindWindow("ID_BUTTON1")));
                })
                .WaitFor("refused again", [&answers] {
                    return answers.CountMessages(_("A job is running; wait until it ends.")) == 2;
                })
                .Do("Apply refused", [&answers] {
                    answers.AnswerMessage(_("A job is running; wait until it ends."), wxID_OK);
                    Click(ScreenCentre(Measure()->FindWindow("ID_BUTTON3")));
                })
                .WaitFor("refused a third time", [&answers] {
                    return answers.CountMessages(_("A job is running; wait until it ends.")) == 3;
                })
                .Do("nothing written", [geometry] {
                    // "Delete" and "Mark" must not even have left a pending change, which a later
                    // "Apply" would store.
                    EXPECT_FALSE(Measure()->Model().Pending());
                    EXPECT_EQ(GeometryValue("select group_concat(x || ',' || y || ',' || z) from wpoint;"), *geometry);
                    g_context->thread = nullptr;
                });
            // The job over: the observation deleted and applied; the line is
            // computed again from its stored points, its row follows.
            ClickWindowUntil(steps, "Delete", [] { return Measure()->FindWindow("ID_BUTTON2"); },
                             [] { return Measure()->Model().Pending(); });
            // Applying stores the point and then computes the line anew, so the next step can
            // compare the two.
            ClickWindowUntil(steps, "Apply", [] { return Measure()->FindWindow("ID_BUTTON3"); },
                             [] { return !Measure()->Model().Pending(); })
                .Do("the line's length from its stored points", [lines, grid] {
                    const geo_t *l = vexa_get_line(g_context, lines[0]);
                    ASSERT_NE(l, nullptr);
                    // The end points are read from the file and not from memory, so the length is
                    // checked against what was really stored.
                    double ends[2][3];
                    for (int k = 0; k < 2; ++k) {
                        const std::string xyz = GeometryValue("select x || ' ' || y || ' ' || z from wpoint where id=" +
                                                              std::to_string(l->pts[k]) + ";");
                        // The query joins the three columns with blanks, so one stream reads x, y
                        // and z in turn.
                        std::istringstream in(xyz);
                        in >> ends[k][0] >> ends[k][1] >> ends[k][2];
                    }
                    const double length =
                        std::hypot(ends[0][0] - ends[1][0], ends[0][1] - ends[1][1], ends[0][2] - ends[1][2]);
                    const double stored = std::atof(
                        GeometryValue("select length from wline where id=" + std::to_string(lines[0]) + ";").c_str());
                    // The stored length and the one in memory are both held against the same
                    // independent distance. Differences of 3, 4 and 12 m would have to give 13 m.
                    EXPECT_NEAR(stored, length, 1e-6);
                    EXPECT_NEAR(l->length, length, 1e-6);
                    EXPECT_EQ(grid()->GetCellValue(0, 4), wxString::Format("%.3f", l->length));
                    EXPECT_EQ(sceneSelection.objectId, -1);  // the change reached the main window
                    ScreenShot::Grab().Save("measure_lists_8_line_applied");
                    // Closes the line's panel before the pile steps begin, so that they start from
                    // a window without it.
                    Frame().HideMeasurePanel();
                });
            // The pile: a double click opens the pile panel; the typed
            // altitude is applied as the engine computes it; "abc" is refused.
            steps.Do("the Pile page", [menus] {
                    Frame().objectNotebook->SetSelection(
                        static_cast<size_t>(Frame().objectNotebook->GetPageIndex(Frame().pilePanel)));
                })
                .WaitFor("the pile listed", [] {
                    return Frame().pileList->IsShownOnScreen() && Frame().pileList->Grid()->GetNumberRows() == 1;
                });
            OpenPilePanel(steps, pile)
                .Pause(300)
                .Do("type the altitude", [altitude] {
                    MeasurePilePanel *p = Frame().measurePile;
                    // Page 0 answers to the stored type 0. With the field at altitude - 1 and
                    // nothing pending, this shows that loading a pile does not count as a change.
                    EXPECT_EQ(p->MethodBook()->GetSelection(), 0);
                    EXPECT_EQ(p->AltitudeField()->GetValue(), wxString::Format("%.3f", altitude - 1));
                    EXPECT_FALSE(p->Pending());
                    // The click gives the field the focus; select-all then makes the typed number
                    // replace the old one.
                    Click(ScreenCentre(p->AltitudeField()));
                    wxUIActionSimulator().Char('a', wxMOD_CONTROL);
                    TypeKeys(wxString::Format("%.3f", altitude).c_str());
                })
                .WaitFor("typed", [altitude] {
                    return Frame().measurePile->AltitudeField()->GetValue() == wxString::Format("%.3f", altitude);
                });
            ClickWindowUntil(steps, "Apply", [] { return Frame().measurePile->FindWindow("ID_BUTTON1"); },
                             [] { return !Frame().measurePile->Pending(); })
                .Do("stored as the engine computes it", [pile, altitude, expected] {
                    const geo_t *g = ExpectPileAsComputed(pile, altitude, expected);
                    ASSERT_NE(g, nullptr);
                    // The total volume is compared here as well, in addition to the fill and
                    // excavation that the helper checks.
                    EXPECT_NEAR(g->volume, expected.volume, 1e-9);
                    // If both volumes were zero, the comparisons above would agree without proving
                    // anything.
                    EXPECT_GT(g->fill + g->exca, 0);
                    EXPECT_EQ(Frame().pileList->Grid()->GetCellValue(0, 6), wxString::Format("%.3f", g->fill));
                    EXPECT_EQ(sceneSelection.kind, kSelectPile);
                    ScreenShot::Grab().Save("measure_lists_7_pile");
                })
                .Do("type abc", [&answers] {
                    // As before, the answer waits for the message that "Apply" will raise on text
                    // that is not a number.
                    answers.AnswerMessage(VexaDialogs::NumberMessage(0), wxID_OK);
                    Click(ScreenCentre(Frame().measurePile->AltitudeField()));
                    wxUIActionSimulator().Char('a', wxMOD_CONTROL);
                    TypeKeys("abc");
                })
                .WaitFor("typed abc", [] { return Frame().measurePile->AltitudeField()->GetValue() == "abc"; });
            ClickWindowUntil(steps, "Apply refused", [] { return Frame().measurePile->FindWindow("ID_BUTTON1"); },
                             [&answers] { return answers.CountMessages(VexaDialogs::NumberMessage(0)) >= 1; })
                .Do("nothing stored", [pile, altitude] {
                    // The text stays in the panel as a pending change while the record keeps the
                    // altitude applied before.
                    EXPECT_TRUE(Frame().measurePile->Pending());
                    EXPECT_EQ(vexa_get_pile(g_context, pile)->pparam1, altitude);
                })
                .Do("answer No at the close", [&answers] {
                    // Without this answer the question about the pending text would hold up the
                    // close.
                    answers.AnswerMessage(_("Save measurement changes before closing?"), wxID_NO);
                });
            ClickWindowUntil(steps, "Close", [] { return Frame().measurePile->FindWindow("ID_BUTTON2"); },
                             [] { return !Frame().auiManager.GetPane(Frame().measurePilePanel).IsShown(); });
        },
        {}, 600));

    // Reopened: the line's length and the surface's area against the
    // surveyed points, within what the stored points' errors allow.
    const auto surveyed = varelto::truth::read_surveyed(varelto::test::shared_data_dir() / "block-small" / "gcp.txt");
    // From here the project is read from disk in the test itself, so the results are those that a
    // new session would find.
    MeasuredSeed reopened(project);
    ASSERT_TRUE(reopened.ok());
    vexa_t *ctx = reopened.context();
    // Pairs a point as stored with its surveyed position; the error is the distance between the
    // two and feeds the limits below.
    struct End {
        std::array<double, 3> stored, truth;
        double error;
    };
    // The names have to follow the order of the object's points, since name i is matched with
    // point i. A missing point or name gives an empty list, which the size check after each call
    // catches.
    auto ends = [&](const geo_t *g, const std::vector<std::string> &names) {
        std::vector<End> out;
        for (size_t i = 0; i < names.size(); ++i) {
            const wpt_t *w = vexa_get_gpt(ctx, g->pts[i]);
            if (!w || !surveyed.count(names[i])) return std::vector<End>{};
            End e{{w->x, w->y, w->z}, surveyed.at(names[i]), 0};
            // Stored (1, 2, 2) against a surveyed (0, 0, 0) would give an error of 3.
            e.error = std::hypot(e.stored[0] - e.truth[0], e.stored[1] - e.truth[1], e.stored[2] - e.truth[2]);
            out.push_back(e);
        }
        return out;
    };
    auto distance = [](const std::array<double, 3> &a, const std::array<double, 3> &b) {
        return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
    };
    const geo_t *line = vexa_get_line(ctx, lines[0]);
    ASSERT_NE(line, nullptr);
    ASSERT_EQ(line->npt, 2);
    const std::vector<End> lineEnds = ends(line, {"GCP01", "GCP02"});
    ASSERT_EQ(lineEnds.size(), 2u);
    // First the inner agreement: the length must fit the stored end points closely, whatever their
    // own errors are.
    EXPECT_NEAR(line->length, distance(lineEnds[0].stored, lineEnds[1].stored), 1e-6);
    // By the triangle inequality, moving the two ends changes a distance by no more than the sum
    // of the moves. Errors of 0.02 and 0.03 m allow 0.05 m.
    EXPECT_LE(std::fabs(line->length - distance(lineEnds[0].truth, lineEnds[1].truth)),
              lineEnds[0].error + lineEnds[1].error);

    const geo_t *s = vexa_get_surface(ctx, surface);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->npt, 3);
    const std::vector<End> corners = ends(s, {"GCP01", "GCP02", "GCP03"});
    ASSERT_EQ(corners.size(), 3u);
    double perimeter = 0, largest = 0;
    for (size_t i = 0; i < 3; ++i) {
        // The remainder closes the outline: for i = 2 the next corner is 0 again.
        perimeter += distance(corners[i].truth, corners[(i + 1) % 3].truth);
        largest = std::max(largest, corners[i].error);
    }
    const auto &a = corners[0].truth, &b = corners[1].truth, &c = corners[2].truth;
    // Two edges from the first corner span the triangle; half the length of their cross product is
    // its area in space, however it is tilted. Legs of 3 and 4 at a right angle give 12 / 2 = 6.
    const double ab[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, ac[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const double area = 0.5 * std::hypot(ab[1] * ac[2] - ab[2] * ac[1], ab[2] * ac[0] - ab[0] * ac[2],
                                         ab[0] * ac[1] - ab[1] * ac[0]);
    // Moving one corner by e changes the area by at most half the opposite side times e, so three
    // corners come to about half the perimeter times e. Using the full perimeter leaves room for
    // the corners moving together: 300 m and 0.02 m allow 6 square metres.
    EXPECT_LE(std::fabs(s->area - area), perimeter * largest) << s->area << " " << area;
}

}  // namespace
