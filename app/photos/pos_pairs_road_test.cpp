// The POS and pairs dialog and the feature exchange driven as a user drives
// them, on copies of the chain's project of block-small's photos with their
// features (no coordinate system, no pairs): clear, POS from pos.txt with the
// datum dialog, heights modified, positions from the photos' metadata; a pair
// linked, matched, looked at and unlinked, the keys held back while a job
// runs; features and matching graph exported and imported into a project of
// the same photos.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/listctrl.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/radiobox.h>
#include <wx/ribbon/buttonbar.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <vexa.h>

#include "chain.h"
#include "core/testing/store_fixture.h"
#include "dialogs/prj_datum_panel.h"
#include "frame/view_flags.h"
#include "photos/file_exchange_dialog.h"
#include "photos/match_detail_dialog.h"
#include "photos/modify_height_dialog.h"
#include "photos/pairs_dialog.h"
#include "sqlite3_cipher/sqlite3_cipher.h"
#include "test_support.h"
#include "testing/chain_session.h"
#include "testing/click_until.h"
#include "testing/context_menu.h"
#include "testing/rekeyed_project.h"
#include "truth/truth.h"
#include "wizard/datum_dialog.h"
#include "wizard/load_pos_dialog.h"
#include "wizard/testing/pos_file_steps.h"

namespace {

using namespace varelto::gui_test;
namespace fs = std::filesystem;
namespace chain = varelto::test::chain;

// Drives the real dialogs with simulated clicks and keys and checks the outcome against the
// engine's global context, the project's database and reference data. Each test prepares its
// project outside the GUI, then hands RunWithGeoids a callback that queues steps. The step lambdas
// run later than the lines that queue them, so values filled in by one step and read by another
// live in shared_ptr objects. Answers to message boxes and choosers are registered before the
// click that raises them. An OpenModal has to be matched by a later WaitModalReturned, with the
// steps between them running while the dialog is open.
constexpr const char *kKey = "pos-pairs-test";

fs::path BlockSmall() { return varelto::test::shared_data_dir() / "block-small"; }

// Passes only for a run that ended by exiting with status 0; another ending prints the result's
// own description. The check is not fatal, so the test goes on after it.
void Expect(const ChildResult &result) { EXPECT_TRUE(result.exited && result.status == 0) << result.Describe(); }

// A copy of the features step's folder and its project file.
std::string CopyFeatures(const fs::path &to)
{
    // An empty string stands for a failed copy; the callers stop on it with ASSERT_FALSE.
    if (!chain::copy_step(chain::kFeatures, to)) return {};
    return (to / "block.qva").string();
}

// Looks the dialog up anew on each call, so a step needs no pointer kept from an earlier one. Null
// means that it is not shown, which OpenPos and ClosePos use as their conditions.
PairsDlg *Pairs() { return FindShown<PairsDlg>(); }

// The press goes through OpenModal because the dialog is modal: the steps queued after this one
// run while the dialog is open. Each call needs a ClosePos later on.
StepRunner &OpenPos(StepRunner &steps, const std::string &name)
{
    return steps.OpenModal(name, [] { PressRibbonButton(kCmdPos); })
        .WaitFor(name + " shown", [] { return Pairs() != nullptr; })
        .Pause(500);
}

// The finder gives null once the dialog is gone, so a further poll does not reach for its button.
// The final wait belongs to the OpenModal in OpenPos.
StepRunner &ClosePos(StepRunner &steps)
{
    return ClickWindowUntil(
               steps, "POS closed", [] { return Pairs() ? Pairs()->closeButton : nullptr; },
               [] { return Pairs() == nullptr; })
        .WaitModalReturned();
}

// Rows of "name v1 v2 v3 ..." of a data set's text table.
std::map<std::string, std::vector<double>> Table(const fs::path &file)
{
    std::map<std::string, std::vector<double>> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        // Blank lines and lines beginning with # carry no row.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        std::vector<double> values;
        // Reading stops at the first field that is not a number: "a.jpg 1 2 x 5" yields {1, 2}.
        for (double v; fields >> v;) values.push_back(v);
        // A name that occurs twice keeps the values of its last line.
        out[name] = values;
    }
    return out;
}

// Reduces a path to its last component, the key by which photos are found in the position tables
// and exiftool's output and compared between projects in different folders.
std::string FileName(const char *path) { return fs::path(path).filename().string(); }

// Reads the project file itself, so a check sees what was stored and not just what the context
// holds in memory. The file must be under kKey, which is what RekeyProject is called for. Values
// come back as text, hence comparisons with "1" or "0".
std::string Sql(const std::string &project, const std::string &sql)
{
    return varelto::test::sqlite3_cipher_value(project, kKey, sql);
}

// The screen point of a list row's first cell.
wxPoint RowPoint(wxListCtrl *list, long row)
{
    wxRect rect;
    list->GetItemRect(row, rect, wxLIST_RECT_LABEL);
    // The rectangle is in the list's own coordinates, while the simulated mouse works on the
    // screen. A label at x 0, y 40 with height 20 gives the client point (20, 50).
    return list->ClientToScreen(wxPoint(rect.x + 20, rect.y + rect.height / 2));
}

// The "Pos Data" dialog filled with pos.txt (chosen with its "..."),
// "Lat&Lon", then the datum dialog with the given height model, both
// confirmed; the steps run inside From File's click.
StepRunner &PosFromFile(StepRunner &steps, DialogAnswers &answers, int altitudeModel, const std::string &shot)
{
    // Both answers must be in place before the click, because the chooser and the closing report
    // appear while From File's click is still being handled.
    answers.AnswerFile(wxString::FromUTF8((BlockSmall() / "pos.txt").string()));
    answers.AnswerMessage("Import pos data finished!", wxID_OK);
    auto before = std::make_shared<int>(0);
    steps.Do("count the reports", [before, &answers] { *before = answers.CountMessages("Import pos data finished!"); })
        .OpenModal("From File",
                   [before, &answers] {
                       // PosRoad imports twice in one run, so the report may have been counted
                       // before. Comparing with the count taken just before the click tells the
                       // new report from the old one: the second import is finished at 2, not at
                       // 1.
                       ClickOpening([] { return Pairs()->fromFileButton; },
                                    [before, &answers] { return answers.CountMessages("Import pos data finished!") > *before; });
                   })
        .WaitFor("Pos Data", [] { return FindShown<LoadPosDialog>() != nullptr; });
    ChoosePosFile(steps).Do("latitude and longitude", [] {
        EXPECT_EQ(FindShown<LoadPosDialog>()->coordSysChoice->GetStringSelection(), "Lat&Lon");
    });
    // The dialog is looked up again at each poll, and the null test keeps FindWindow from being
    // called once OK has closed it.
    ClickWindowUntil(
        steps, "Pos Data OK",
        []() -> wxWindow * { return FindShown<LoadPosDialog>() ? FindShown<LoadPosDialog>()->FindWindow(wxID_OK) : nullptr; },
        [] { return FindShown<LoadPosDialog>() == nullptr; })
        .WaitFor("Datum & Projection", [] { return FindShown<DatumDialog>() != nullptr; })
        .Pause(500)
        .Do("preselected, the height model chosen", [altitudeModel, shot] {
            PrjDatumPanel *panel = FindShown<DatumDialog>()->panel;
            EXPECT_EQ(panel->datumChoice->GetStringSelection(), "WGS 84");
            EXPECT_EQ(panel->systemChoice->GetStringSelection(), "WGS 84 / UTM zone 32N");
            panel->altitudeChoice->SetSelection(altitudeModel);
            // In wxWidgets SetSelection sends no event, so the panel would not react to the new
            // height model. The event a user's choice would cause is therefore built by hand and
            // given to the control's handler.
            wxCommandEvent chosen(wxEVT_CHOICE, panel->altitudeChoice->GetId());
            chosen.SetEventObject(panel->altitudeChoice);
            chosen.SetInt(altitudeModel);
            panel->altitudeChoice->GetEventHandler()->ProcessEvent(chosen);
            // Only model 3 has a value typed into the field; PosRoad then expects positions within
            // a millimetre of the projected reference. Model 1 leaves the field as it is.
            if (altitudeModel == 3) panel->altitudeField->SetValue("0.0");
            ScreenShot::Grab().Save(shot);
        });
    // Confirming here lets From File's click run to its end; the closing wait holds back later
    // steps until that modal call has returned.
    return ClickWindowUntil(
               steps, "Datum OK",
               []() -> wxWindow * { return FindShown<DatumDialog>() ? FindShown<DatumDialog>()->FindWindow(wxID_OK) : nullptr; },
               [] { return FindShown<DatumDialog>() == nullptr; })
        .WaitModalReturned();
}

// Takes the POS page through Clear, two file imports with different height models, Modify and From
// Exif in a single run. Each stage starts from the state the one before left: Modify, for
// instance, is measured against the heights of the second import. Moving a stage therefore changes
// what the later ones have to expect.
TEST(PosPairsDialog, PosRoad)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kFeatures);
    varelto::test::ScratchDir dir;
    const std::string project = CopyFeatures(dir.path() / "a");
    ASSERT_FALSE(project.empty());
    DefaultProjectKeyAtExit keyAtExit;
    ASSERT_TRUE(RekeyProject(project, kKey));
    {
        // Positions in use before Clear.
        varelto::test::Context ctx;
        ASSERT_GT(vexa_import(ctx.get(), project.c_str(), 0), 0);
        // Without this the check for 0 after Clear could pass on a value that had been 0 from the
        // start.
        ctx->poscfg.usepos = 1;
        // With the old file gone, the export has to create the project anew instead of writing
        // into the existing one.
        fs::remove(project);
        ASSERT_EQ(vexa_export(ctx.get(), project.c_str()), 1);
    }
    // Confirms the starting state on disk and, at the same time, that the newly written file opens
    // with kKey.
    ASSERT_EQ(Sql(project, "select usepos from poscfg;"), "1");
    const auto geographic = Table(BlockSmall() / "pos.txt");
    const auto projected = Table(BlockSmall() / "pos_projected_opk.txt");
    // One row for each of the block's 28 photos. The lookups further down use at(), which throws
    // for a name that is missing from the table.
    ASSERT_EQ(projected.size(), 28u);
    // The EGM96 undulation at the block's origin from dataset.json.
    double undulation = 0;
    {
        std::ifstream in(BlockSmall() / "dataset.json");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The value is found by text search, not by parsing the JSON, so the quoted key must be
        // followed directly by its colon. atof then skips blanks and stops at the first character
        // that does not belong to the number.
        const size_t at = text.find("\"egm96_undulation_at_origin_m\":");
        ASSERT_NE(at, std::string::npos);
        undulation = std::atof(text.c_str() + at + std::strlen("\"egm96_undulation_at_origin_m\":"));
    }
    // exiftool's GPS of every photo.
    std::map<std::string, std::array<double, 3>> gps;
    {
        // The option -n asks for plain numbers instead of degrees, minutes and seconds, and -T for
        // one tab-separated line per photo, which the stream extraction below can read field by
        // field.
        const std::string command = "exiftool -q -n -T -FileName -GPSLatitude -GPSLongitude -GPSAltitude '" +
                                    (BlockSmall() / "images").string() + "'";
        FILE *pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char line[512];
        while (std::fgets(line, sizeof line, pipe)) {
            std::istringstream fields(line);
            std::string name;
            std::array<double, 3> v{};
            // For a missing tag exiftool prints a dash, the extraction fails and the photo is left
            // out; the count of 28 below then stops the test.
            if (fields >> name >> v[0] >> v[1] >> v[2]) gps[name] = v;
        }
        pclose(pipe);
        ASSERT_EQ(gps.size(), 28u);
    }

    Expect(RunWithGeoids([&](StepRunner &steps, DialogAnswers &answers) {
        OpenChainProject(steps, answers, std::make_shared<ChainNotices>(), project);
        OpenPos(steps, "POS").Do("the list", [] {
            // Inside a step a failed ASSERT returns from that lambda only, not from the test.
            ASSERT_EQ(Pairs()->posList->GetItemCount(), 28);
            EXPECT_EQ(Pairs()->posList->GetItemText(0, 1), "IMG_0001.JPG");
            EXPECT_EQ(Pairs()->notebook->GetPageText(0), "POS");
            for (wxButton *b : {Pairs()->clearButton, Pairs()->fromFileButton, Pairs()->linkButton})
                EXPECT_TRUE(b->IsEnabled());
        });
        // Clear: the stored settings say no positions.
        answers.AnswerMessage("Confirm to clear all pos data,will you continue ?", wxID_YES);
        // The condition shows only that the question has come up. The pause after it gives the
        // clearing time to finish before the context and the database are read.
        ClickWindowUntil(
            steps, "Clear", [] { return Pairs()->clearButton; },
            [&answers] { return answers.CountMessages("Confirm to clear all pos data,will you continue ?") > 0; })
            .Pause(300)
            .Do("cleared", [project] {
                EXPECT_EQ(g_context->poscfg.usepos, 0);
                EXPECT_EQ(Sql(project, "select usepos from poscfg;"), "0");
                // Clearing takes away the values, not the photos: the 28 rows and 8 columns stay,
                // with blank text where the first coordinate was.
                EXPECT_EQ(Pairs()->posList->GetItemCount(), 28);
                EXPECT_EQ(Pairs()->posList->GetItemText(0, 2), "");
                EXPECT_EQ(Pairs()->posList->GetColumnCount(), 8);
            });
        // pos.txt in latitude and longitude, heights as they are.
        PosFromFile(steps, answers, 3, "pos_pairs_1_datum_utm32").Do("projected positions", [projected, geographic] {
            ScreenShot::Grab().Save("pos_pairs_2_pos_list");
            const std::string args = g_context->projcfg.args;
            std::printf("args: %s\n", args.c_str());
            // The same projection can be written in two ways: the central meridian of UTM zone 32
            // is 32 * 6 - 183 = 9 degrees. The blank after the 9 keeps a meridian such as 90 or
            // 9.5 from matching.
            EXPECT_TRUE(args.find("+zone=32") != std::string::npos || args.find("+lon_0=9 ") != std::string::npos) << args;
            EXPECT_NE(args.find("WGS84"), std::string::npos) << args;
            EXPECT_EQ(g_context->poscfg.usepos, 1);
            EXPECT_EQ(g_context->poscfg.possys, 0);
            double worst = 0;
            for (int i = 0; i < g_context->npht; ++i) {
                const pht_t &p = g_context->pht[i];
                const auto want = projected.at(FileName(p.path));
                // Keeps the largest deviation over the three coordinates and the photos so far:
                // differences of 0.0002, 0.0004 and 0.0001 leave 0.0004. A single number can then
                // be printed and held against the limit.
                worst = std::max({worst, std::abs(p.pos.xs - want[0]), std::abs(p.pos.ys - want[1]),
                                  std::abs(p.pos.zs - want[2])});
                // The list is expected to show the file's own two numbers, latitude first,
                // although pos already holds projected coordinates. Both kinds are therefore
                // checked for the same photo.
                const auto raw = geographic.at(FileName(p.path));
                // The list shows pos.txt's latitude and longitude.
                EXPECT_EQ(Pairs()->posList->GetItemText(i, 2), wxString::Format("%.6f", raw[0]));
                EXPECT_EQ(Pairs()->posList->GetItemText(i, 3), wxString::Format("%.6f", raw[1]));
            }
            std::printf("largest difference to pos_projected_opk.txt: %.6f m\n", worst);
            EXPECT_LT(worst, 0.001);
            wxListItem heading;
            // GetColumn fills in just the parts named in the mask; without this the heading's text
            // would stay empty.
            heading.SetMask(wxLIST_MASK_TEXT);
            ASSERT_TRUE(Pairs()->posList->GetColumn(2, heading));
            EXPECT_EQ(heading.GetText(), "Latitude");
        });
        // The same with the EGM96 grid: the engine's transform adds the
        // undulation on the way into the project (the file's heights are
        // taken as heights above the geoid).
        PosFromFile(steps, answers, 1, "pos_pairs_3_datum_egm96").Do("heights by the undulation", [projected, undulation] {
            EXPECT_EQ(g_context->projcfg.useegm, 1);
            double worst = 0, mean = 0;
            for (int i = 0; i < g_context->npht; ++i) {
                const pht_t &p = g_context->pht[i];
                // The reference height is ellipsoidal, so the difference should be the undulation
                // itself: with a reference of 500 and an undulation of 47, pos.zs has to be about
                // 547 and the shift 47.
                const double shift = p.pos.zs - projected.at(FileName(p.path))[2];
                mean += shift / g_context->npht;
                worst = std::max(worst, std::abs(shift - undulation));
            }
            std::printf("EGM96: corrected minus ellipsoidal heights %+.4f m on average; largest difference to "
                        "+%.4f: %.4f m\n", mean, undulation, worst);
            // The undulation is known for the block's origin alone, while the grid varies slightly
            // from photo to photo. Hence 5 cm here instead of the millimetre allowed after the
            // first import.
            EXPECT_LT(worst, 0.05);
        });
        // Modify...: rows 1 to 3 raised by 1.5.
        auto before = std::make_shared<std::vector<exori_t>>();
        // Both sets are kept because Modify is expected to change the raw height and pos to follow
        // it. The vectors are still empty while the steps are being queued and are filled when the
        // next step runs.
        auto rawBefore = std::make_shared<std::vector<exori_t>>();
        steps.Do("keep the heights",
                 [before, rawBefore] {
                     for (int i = 0; i < g_context->npht; ++i) {
                         before->push_back(g_context->pht[i].pos);
                         rawBefore->push_back(g_context->pht[i].raw);
                     }
                     Click(RowPoint(Pairs()->posList, 0));
                 })
            .WaitFor("row 1 selected", [] {
                // Clicks again at each poll while nothing is selected, so one click without effect
                // does not hold up the run.
                if (Pairs()->posList->GetSelectedItemCount() >= 1) return true;
                Click(RowPoint(Pairs()->posList, 0));
                return false;
            })
            .Do("shift to row 3", [] {
                wxUIActionSimulator keys;
                // Shift extends the selection from the row clicked before, index 0, to index 2,
                // which makes three rows. The short pump lets the key press arrive ahead of the
                // click. The key is released within the same step, since later clicks and typing
                // would otherwise still carry Shift.
                keys.KeyDown(WXK_SHIFT);
                Pump(50);
                Click(RowPoint(Pairs()->posList, 2));
                keys.KeyUp(WXK_SHIFT);
            })
            .WaitFor("three rows", [] { return Pairs()->posList->GetSelectedItemCount() == 3; });
        // One answer for each of the two refused inputs, first 1e999 and then the empty field; the
        // waits below look for counts of exactly 1 and 2.
        answers.AnswerMessage("Enter a valid finite number.", wxID_OK);
        answers.AnswerMessage("Enter a valid finite number.", wxID_OK);
        // Tells ClickOpening that its click has done its work. The last step inside the dialog
        // sets it before OK is pressed, so Modify... is not clicked once more after the dialog has
        // closed.
        auto modified = std::make_shared<bool>(false);
        steps.OpenModal("Modify...",
                        [modified] { ClickOpening([] { return Pairs()->modifyButton; }, [modified] { return *modified; }); })
            .WaitFor("Modify Height", [] { return FindShown<ModifyHeightDlg>() != nullptr; })
            .Pause(300)
            .Do("the first row's height, then 1e999", [rawBefore] {
                ModifyHeightDlg *d = FindShown<ModifyHeightDlg>();
                // The field starts with the raw height of the first selected row. The pos height
                // would be wrong here, as it includes the undulation since the second import.
                EXPECT_EQ(d->valueField->GetValue(), wxString::Format("%.3f", (*rawBefore)[0].zs));
                EXPECT_EQ(d->GetMode(), 0);
                ScreenShot::Grab().Save("pos_pairs_4_modify_height");
                // Beyond the largest double, about 1.8e308, so the text has no finite value. The
                // dialog has to report it and stay open, which the next step relies on.
                d->valueField->SetValue("1e999");
                Click(ScreenCentre(d->FindWindow(wxID_OK)));
            })
            .WaitFor("refused", [&answers] { return answers.CountMessages("Enter a valid finite number.") == 1; })
            .Do("empty", [] {
                ModifyHeightDlg *d = FindShown<ModifyHeightDlg>();
                ASSERT_NE(d, nullptr) << "the dialog stays open";
                d->valueField->SetValue("");
                // A plain click instead of ClickWindowUntil, because OK must not close the dialog
                // this time; the message count shows when the click has been handled.
                Click(ScreenCentre(d->FindWindow(wxID_OK)));
            })
            .WaitFor("refused again", [&answers] { return answers.CountMessages("Enter a valid finite number.") == 2; })
            .Do("add 1.5", [modified] {
                ModifyHeightDlg *d = FindShown<ModifyHeightDlg>();
                ASSERT_NE(d, nullptr);
                // Operation 1 adds the typed value to each selected height, so a raw height of
                // 500.0 becomes 501.5. The dialog opened with operation 0.
                d->operationBox->SetSelection(1);
                d->valueField->SetValue("1.5");
                *modified = true;
            });
        ClickWindowUntil(
            steps, "Modify OK",
            []() -> wxWindow * {
                return FindShown<ModifyHeightDlg>() ? FindShown<ModifyHeightDlg>()->FindWindow(wxID_OK) : nullptr;
            },
            [] { return FindShown<ModifyHeightDlg>() == nullptr; })
            .WaitModalReturned()
            .Do("rows 1 to 3 higher by 1.5", [before, rawBefore, project] {
                for (int i = 0; i < g_context->npht; ++i) {
                    // Rows from the fourth on must stay as they were. The raw heights are compared
                    // exactly, because the same sum of the same doubles is formed here; pos is
                    // held in the project's system and gets a small tolerance.
                    const double rise = i < 3 ? 1.5 : 0.0;
                    EXPECT_EQ(g_context->pht[i].raw.zs, (*rawBefore)[i].zs + rise) << i;
                    EXPECT_NEAR(g_context->pht[i].pos.zs, (*before)[i].zs + rise, 1e-6) << i;
                    EXPECT_NEAR(g_context->pht[i].pos.xs, (*before)[i].xs, 1e-6) << i;
                }
                // The list follows the raw height as well, with three decimals, as soon as the
                // dialog has closed.
                EXPECT_EQ(Pairs()->posList->GetItemText(1, 4), wxString::Format("%.3f", (*rawBefore)[1].zs + 1.5));
            });
        // From Exif...: the photos' own GPS.
        answers.AnswerMessage("Importing Exif info will replace the positions,will you continue?", wxID_YES);
        answers.AnswerMessage("Import exif info finished!", wxID_OK);
        steps.OpenModal("From Exif",
                        [&answers] {
                            // Comparing with 0 is enough here, unlike in PosFromFile, because this
                            // report comes up only once in the run.
                            ClickOpening([] { return Pairs()->fromExifButton; },
                                         [&answers] { return answers.CountMessages("Import exif info finished!") > 0; });
                        })
            .WaitFor("Datum & Projection after Exif", [] { return FindShown<DatumDialog>() != nullptr; })
            .Pause(300);
        ClickWindowUntil(
            steps, "Datum OK after Exif",
            []() -> wxWindow * { return FindShown<DatumDialog>() ? FindShown<DatumDialog>()->FindWindow(wxID_OK) : nullptr; },
            [] { return FindShown<DatumDialog>() == nullptr; })
            .WaitModalReturned()
            .Do("the metadata's positions", [gps] {
                ScreenShot::Grab().Save("pos_pairs_5_exif");
                EXPECT_EQ(g_context->poscfg.usepos, 1);
                EXPECT_EQ(g_context->poscfg.possys, 0);
                EXPECT_EQ(g_context->poscfg.camdir, 90.0);
                for (int i = 0; i < g_context->npht; ++i) {
                    const pht_t &p = g_context->pht[i];
                    const auto &want = gps.at(FileName(p.path));
                    // The expected value is narrowed to float and widened again, because raw is
                    // expected to carry single precision. Between 32 and 64 degrees neighbouring
                    // floats lie about 0.0000038 apart, so an exact comparison with the unrounded
                    // double would fail for nearly any latitude.
                    EXPECT_EQ(p.raw.xs, static_cast<double>(static_cast<float>(want[0]))) << p.path;
                    EXPECT_EQ(p.raw.ys, static_cast<double>(static_cast<float>(want[1]))) << p.path;
                    EXPECT_EQ(p.raw.zs, static_cast<double>(static_cast<float>(want[2]))) << p.path;
                }
            });
        ClosePos(steps);
    }));
}

// A photo whose GPS tags were removed: From Exif says so and changes nothing.
TEST(PosPairsDialog, ExifWithoutPositionsChangesNothing)
{
    // Needs just the shared photos, not the chain's features, since the project is built below
    // from a single picture.
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    varelto::test::ScratchDir dir;
    const fs::path photo = dir.path() / "IMG_0001.JPG";
    fs::copy_file(BlockSmall() / "images" / "IMG_0001.JPG", photo);
    // Works on the copy in the scratch folder, so the shared picture keeps its tags. Overwriting
    // in place stops exiftool from leaving a backup beside it.
    ASSERT_EQ(std::system(("exiftool -q -overwrite_original -gps:all= '" + photo.string() + "'").c_str()), 0);
    const std::string project = dir.file("nogps.qva");
    {
        varelto::test::Context ctx;
        ASSERT_GT(ctx.add_photo(photo.c_str()), 0);
        ASSERT_EQ(vexa_export(ctx.get(), project.c_str()), 1);
    }
    Expect(RunWithGeoids([&](StepRunner &steps, DialogAnswers &answers) {
        OpenChainProject(steps, answers, std::make_shared<ChainNotices>(), project);
        struct Before {
            vexa_poscfg_t poscfg{};
            double gpsh = 0, gpsv = 0;
            exori_t raw{}, pos{};
        };
        // Holds what an import could alter. It is filled in a step, once the project is open and
        // the dialog shown, so that changes made by opening do not count.
        auto before = std::make_shared<Before>();
        OpenPos(steps, "POS").Do("as it was", [before] {
            before->poscfg = g_context->poscfg;
            before->gpsh = g_context->sbacfg.gpsh;
            before->gpsv = g_context->sbacfg.gpsv;
            before->raw = g_context->pht[0].raw;
            before->pos = g_context->pht[0].pos;
        });
        answers.AnswerMessage("Importing Exif info will replace the positions,will you continue?", wxID_YES);
        answers.AnswerMessage("No position found in the photos' metadata.", wxID_OK);
        // No datum dialog is waited for: with no position found, the message comes in its place
        // and the road leads straight to the comparison.
        ClickWindowUntil(
            steps, "From Exif", [] { return Pairs()->fromExifButton; },
            [&answers] { return answers.CountMessages("No position found in the photos' metadata.") > 0; })
            .Do("nothing changed", [&answers, before] {
                EXPECT_EQ(answers.CountMessages("Import exif info finished!"), 0);
                // Comparing bytes covers the whole settings record without naming its fields, so a
                // field added later is included too.
                EXPECT_EQ(std::memcmp(&g_context->poscfg, &before->poscfg, sizeof before->poscfg), 0);
                EXPECT_EQ(g_context->sbacfg.gpsh, before->gpsh);
                EXPECT_EQ(g_context->sbacfg.gpsv, before->gpsv);
                EXPECT_EQ(std::memcmp(&g_context->pht[0].raw, &before->raw, sizeof(exori_t)), 0);
                EXPECT_EQ(std::memcmp(&g_context->pht[0].pos, &before->pos, sizeof(exori_t)), 0);
                ScreenShot::Grab().Save("pos_pairs_12_exif_without_positions");
            });
        ClosePos(steps);
    }));
}

// The features step's photos have no camera: the block's camera (engine
// pixel convention) given to every photo of a project through the engine.
bool GiveCamera(const std::string &project)
{
    // Returns false when the block cannot be loaded, the project cannot be imported or the result
    // cannot be exported.
    varelto::truth::Block block;
    std::string error;
    if (!varelto::truth::load_block(BlockSmall(), block, error)) return false;
    varelto::test::Context ctx;
    if (vexa_import(ctx.get(), project.c_str(), 0) <= 0) return false;
    cam_t camera = varelto::truth::camera_record(block, varelto::truth::PixelOrigin::centre);
    const int id = vexa_insert_cam(ctx.get(), &camera);
    // Photos refer to their camera by the id that the insertion returned, not by its place in an
    // array.
    for (int i = 0; i < ctx->npht; ++i) ctx->pht[i].icam = id;
    // Up to here the change exists in memory only; the project file is replaced as a whole.
    fs::remove(project);
    return vexa_export(ctx.get(), project.c_str()) == 1;
}

// The window position of the matrix cell (column, row) at zoom 1.
wxPoint CellPoint(int column, int row)
{
    // A cell is 16 pixels wide and high, and the 8 aims at its middle: column 3, row 9 is the
    // client point (56, 152).
    return Pairs()->pairView->ClientToScreen(wxPoint(16 * column + 8, 16 * row + 8));
}

StepRunner &SelectCell(StepRunner &steps, int column, int row)
{
    // Time of the last click in milliseconds. Starting at 0 makes the first poll click at once,
    // unless the cell is already selected.
    auto last = std::make_shared<wxLongLong>(0);
    return steps.WaitFor("cell " + std::to_string(column) + "," + std::to_string(row), [column, row, last] {
        if (Pairs()->selectedFirst == column && Pairs()->selectedSecond == row) return true;
        // Polls come faster than the view may react, so a click is repeated only after 1.5 seconds
        // without the wanted selection.
        if (wxGetLocalTimeMillis() - *last > 1500) {
            *last = wxGetLocalTimeMillis();
            Click(CellPoint(column, row));
        }
        return false;
    });
}

StepRunner &ShowPairsPage(StepRunner &steps)
{
    // The wait matters because CellPoint turns a place in the matrix into a screen position, which
    // can be clicked only once the view is visible.
    return steps.Do("the Pairs page", [] { Pairs()->notebook->SetSelection(1); })
        .WaitFor("matrix shown", [] { return Pairs()->pairView->IsShownOnScreen(); })
        .Pause(300);
}

// The matches stored for pair `index`.
std::vector<match_t> StoredMatches(vexa_t *ctx, int index)
{
    match_t *buffer = nullptr;
    int capacity = 0;
    // Starting from a null buffer with capacity 0 leaves the allocation to the engine; the caller
    // frees it after copying.
    const int n = vexa_import_match_ext(ctx, index, &buffer, &capacity);
    // A negative count, the sign of a failure, is treated as 0 and gives an empty vector.
    std::vector<match_t> out(buffer, buffer + std::max(n, 0));
    safe_free(buffer);
    return out;
}

// Matches the pair of the first two photos through the engine alone.
int EngineMatchCount(const std::string &project)
{
    varelto::test::Context ctx;
    // A failed import gives -1, which the caller's minimum of 32 matches also rejects.
    if (vexa_import(ctx.get(), project.c_str(), 0) <= 0) return -1;
    const int k = vexa_insert_pair(ctx.get(), ctx->pht[0].id, ctx->pht[1].id, 0);
    vexa_export_pair(ctx.get());
    // The pair is inserted and written first; then pair updates, feature reading and match writing
    // are opened before the matcher runs. Each begin call has its end call below, after the match.
    // ExchangeRoad follows the same order.
    vexa_begin_update_pair(ctx.get());
    vexa_begin_import_fpt(ctx.get());
    vexa_begin_export_match(ctx.get());
    cascade_hash_t matcher{};
    cascade_hash_init(&matcher, 128, 6, 10);
    const int n = vexa_sift_match_pht(ctx.get(), k, &matcher);
    cascade_hash_free(&matcher);
    vexa_end_import_fpt(ctx.get());
    vexa_end_export_match(ctx.get());
    vexa_end_update_pair(ctx.get());
    return n;
}

// Works on two copies of the same project. In the reference the engine matches the first two
// photos by itself, which gives the number the dialog has to reach. The dialog gets the other
// copy, so that the pair made for the reference does not show up there and npair starts at 0.
TEST(PosPairsDialog, PairsRoad)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kFeatures);
    varelto::test::ScratchDir dir;
    const std::string project = CopyFeatures(dir.path() / "a");
    const std::string reference = CopyFeatures(dir.path() / "b");
    ASSERT_FALSE(project.empty());
    ASSERT_FALSE(reference.empty());
    ASSERT_TRUE(GiveCamera(project));
    ASSERT_TRUE(GiveCamera(reference));
    const int engineMatches = EngineMatchCount(reference);
    std::printf("vexa_sift_match_pht alone: %d matches\n", engineMatches);
    // The dialog's count is later compared with this one, and agreement on a failure or a handful
    // of matches would prove little.
    ASSERT_GE(engineMatches, 32);
    DefaultProjectKeyAtExit keyAtExit;
    ASSERT_TRUE(RekeyProject(project, kKey));

    Expect(RunWithGeoids([&](StepRunner &steps, DialogAnswers &answers) {
        OpenChainProject(steps, answers, std::make_shared<ChainNotices>(), project);
        OpenPos(steps, "POS");
        ShowPairsPage(steps);
        // Column 0 and row 1 stand for the first two photos, the same pair that EngineMatchCount
        // has matched. Selecting the cell must not create a pair yet.
        SelectCell(steps, 0, 1).Do("labels", [] {
            EXPECT_EQ(Pairs()->leftLabel->GetLabel(), wxString::Format("Left(%d)", g_context->pht[0].id));
            EXPECT_EQ(Pairs()->rightLabel->GetLabel(), wxString::Format("Right(%d)", g_context->pht[1].id));
            EXPECT_EQ(g_context->npair, 0);
        });
        ClickWindowUntil(steps, "Link", [] { return Pairs()->linkButton; }, [] { return g_context->npair == 1; })
            .Pause(300)
            .Do("a pair row", [project] {
                EXPECT_EQ(Sql(project, "select count(*) from photopair;"), "1");
                ScreenShot::Grab().Save("pos_pairs_6_linked");
            });
        ClickWindowUntil(
            steps, "Match", [] { return Pairs()->matchButton; }, [] { return g_context->pair[0].nfeat > 0; }, 240)
            .Pause(300)
            .Do("matched as the engine alone", [engineMatches, project] {
                const int n = g_context->pair[0].nfeat;
                std::printf("Match from the dialog: %d matches\n", n);
                EXPECT_GE(n, 32);
                // Both runs start from the same features and the same camera, so the counts have
                // to be equal. The lines that follow ask for the same number from the stored
                // matches, the dialog's field and the database row.
                EXPECT_EQ(n, engineMatches);
                EXPECT_EQ(static_cast<int>(StoredMatches(g_context, 0).size()), n);
                EXPECT_EQ(Pairs()->featureField->GetValue(), wxString::Format("0/0/%d", n));
                EXPECT_EQ(Sql(project, "select nfeat from photopair;"), std::to_string(n));
                // Only requests a repaint; the pause after this step lets it happen before the
                // screenshot is taken.
                Pairs()->pairView->Refresh();
            })
            .Pause(300)
            .Do("green cell", [] { ScreenShot::Grab().Save("pos_pairs_7_matched"); });
        // Detail: the viewer draws exactly the stored matches.
        auto sawDetail = std::make_shared<bool>(false);
        steps.OpenModal("Detail",
                        [sawDetail] { ClickOpening([] { return Pairs()->detailButton; }, [sawDetail] { return *sawDetail; }); })
            .WaitFor("MatchDetail", [] { return FindShown<MatchDetailDlg>() != nullptr; })
            .Pause(800)
            .Do("the stored matches at their places", [sawDetail] {
                MatchDetailDlg *d = FindShown<MatchDetailDlg>();
                // Read from the project again, so the viewer's list is compared with what was
                // stored, entry by entry in the same order.
                const std::vector<match_t> stored = StoredMatches(g_context, 0);
                ASSERT_EQ(d->matches.size(), stored.size());
                ASSERT_TRUE(d->layout.usable);
                const ScreenShot shot = ScreenShot::Grab();
                shot.Save("pos_pairs_8_match_detail");
                // First, middle and last match: with 100 stored these are 0, 50 and 99. The last
                // index needs at least one stored match.
                for (size_t i : {size_t{0}, stored.size() / 2, stored.size() - 1}) {
                    const match_t &m = stored[i];
                    // The conversion cuts off the fraction, so 123.9 becomes 123; the viewer's
                    // list is expected to hold the same whole pixels.
                    const ViewMatch v{static_cast<int>(m.u1), static_cast<int>(m.v1), static_cast<int>(m.u2),
                                      static_cast<int>(m.v2)};
                    EXPECT_EQ(d->matches[i].lx, v.lx);
                    EXPECT_EQ(d->matches[i].ry, v.ry);
                    for (const ScreenPoint p : {MatchLeftPoint(d->layout, v), MatchRightPoint(d->layout, v)}) {
                        const wxPoint at = d->panel->ClientToScreen(wxPoint(p.x, p.y));
                        const Rgb c = shot.At(at.x, at.y);
                        // A strong blue with little red and green counts as a drawn point. Ranges
                        // are used instead of one exact colour, so a slightly blended pixel still
                        // passes.
                        EXPECT_TRUE(c.b > 180 && c.r < 80 && c.g < 80) << i << " at " << p.x << "," << p.y << ": "
                                                                       << ToString(c);
                    }
                }
                *sawDetail = true;
                // Closed by its close box after the flag has been set, so that ClickOpening takes
                // the dialog as seen and does not open it a second time.
                EXPECT_TRUE(PressCloseBox(d));
            })
            .WaitModalReturned();
        // A lost mouse capture in the middle of a press.
        steps.Do("press in the matrix", [] {
                 MouseMove(CellPoint(3, 9));
                 MouseDown();
             })
            .Pause(200)
            .Do("the pointer taken away", [] {
                // The button is still held when the capture goes. wxWidgets raises an assertion if
                // a capturing window does not handle that loss, and the selection that follows
                // shows whether the matrix still takes clicks.
                LoseMouseCapture();
                MouseUp();
            })
            .Pause(200);
        // The press at column 3, row 9 may have moved the selection, and Unlink has to act on the
        // linked pair.
        SelectCell(steps, 0, 1);
        ClickWindowUntil(steps, "Unlink", [] { return Pairs()->unlinkButton; }, [] { return g_context->npair == 0; })
            .Pause(300)
            .Do("the row gone", [project] { EXPECT_EQ(Sql(project, "select count(*) from photopair;"), "0"); });
        // The C key links as Link does.
        steps.Do("C", [] {
                 // The simulated key goes to the window that has the focus, so the matrix must
                 // have it first.
                 Pairs()->pairView->SetFocus();
                 wxUIActionSimulator().Char('c');
             })
            .WaitFor("linked by the key", [] { return g_context->npair == 1; });
        ClosePos(steps);
        // A job runs while the dialog opens: no change of pairs, not by keys.
        steps.Do("busy", [] { g_context->thread = reinterpret_cast<thread_t *>(1); });
        // The pointer value 1 only marks the context as busy: it is not null, but no object stands
        // behind it, so it must not be followed. It is set while the dialog is closed, so that the
        // dialog meets the job on opening.
        OpenPos(steps, "POS while busy").Do("operations disabled", [] {
            PairsDlg *d = Pairs();
            for (wxButton *b : {d->linkButton, d->unlinkButton, d->matchButton, d->detailButton, d->clearButton,
                                d->fromFileButton, d->fromExifButton, d->modifyButton})
                EXPECT_FALSE(b->IsEnabled()) << b->GetLabel();
            // Closing changes no data and has to stay possible; ClosePos depends on it.
            EXPECT_TRUE(d->closeButton->IsEnabled());
        });
        ShowPairsPage(steps);
        // Disabled buttons do not hold back key presses, so the keys are tried separately: D on
        // the linked cell here, C on an unlinked one below. If either took effect, npair would no
        // longer be 1.
        SelectCell(steps, 0, 1)
            .Do("D", [] {
                Pairs()->pairView->SetFocus();
                wxUIActionSimulator().Char('d');
            })
            .Pause(500)
            .Do("still linked", [] { EXPECT_EQ(g_context->npair, 1); });
        // A key that must do nothing offers no event to wait for, so a fixed pause gives an
        // unwanted change time to show before the count is read.
        SelectCell(steps, 0, 2)
            .Do("C", [] {
                ScreenShot::Grab().Save("pos_pairs_9_busy");
                Pairs()->pairView->SetFocus();
                wxUIActionSimulator().Char('c');
            })
            .Pause(500)
            .Do("no new pair", [] { EXPECT_EQ(g_context->npair, 1); });
        ClosePos(steps);
        // Takes the pretended job away before the program ends, so that nothing on the way out
        // deals with a thread that does not exist.
        steps.Do("idle", [] { g_context->thread = nullptr; });
    }));
}

// Features and the matching graph out of one project and into another of
// the same photos.
struct SourceFacts {
    // Entry i here and in positions belongs to photo i of the context.
    std::vector<int> counts;
    // The u and v of a photo's features, in the order in which the engine returned them.
    std::vector<std::vector<std::pair<double, double>>> positions;
    std::vector<std::pair<std::string, std::string>> pairs;  // file names
};

SourceFacts ReadFacts(vexa_t *ctx)
{
    SourceFacts f;
    vexa_begin_import_fpt(ctx);
    for (int i = 0; i < ctx->npht; ++i) {
        fpt_t *array = nullptr;
        int capacity = 0;
        const int n = vexa_import_fpt_ext(ctx, ctx->pht[i].id, &capacity, &array);
        // The count comes from the photo's record and the positions from the features actually
        // read, so a record that disagrees with its features shows up in the comparison.
        f.counts.push_back(ctx->pht[i].nf);
        std::vector<std::pair<double, double>> at;
        // A negative n runs no iteration, which leaves the photo with an empty list.
        for (int k = 0; k < n; ++k) at.emplace_back(array[k].u, array[k].v);
        f.positions.push_back(at);
        safe_free(array);
    }
    vexa_end_import_fpt(ctx);
    for (int k = 0; k < ctx->npair; ++k) {
        // Pairs name their photos by id. File names make them comparable between two projects,
        // whose ids need not agree; a pair with a photo that cannot be found is left out.
        const pht_t *a = vexa_get_pht(ctx, ctx->pair[k].left), *b = vexa_get_pht(ctx, ctx->pair[k].right);
        if (a && b) f.pairs.emplace_back(FileName(a->path), FileName(b->path));
    }
    // Sorting makes the comparison independent of the order in which a project holds its pairs.
    std::sort(f.pairs.begin(), f.pairs.end());
    return f;
}

// Project > File > Export > "File exchange" with both fields chosen in their
// choosers, then `button`; the steps wait for `message`.
void FileExchange(StepRunner &steps, DialogAnswers &answers, const std::shared_ptr<MenuLog> &menus,
                  const fs::path &folder, const fs::path &graph, bool import, const wxString &message,
                  const std::string &shot)
{
    answers.AnswerFolder(wxString::FromUTF8(folder.string()));
    answers.AnswerFile(wxString::FromUTF8(graph.string()));
    answers.AnswerMessage(message, wxID_OK);
    // The number of menus opened so far. Later steps recognise the drop-down by a higher number,
    // so a menu from earlier in the run is not mistaken for it.
    auto before = std::make_shared<int>(0);
    ShowRibbonPage(steps, kCmdExport)
        .Do("before the menu", [menus, before] { *before = menus->opened; })
        .OpenModal("Export drop-down",
                   [menus, before] {
                       // At most five tries: while the count has not risen, events are handled for
                       // half a second and the button is clicked again.
                       for (int i = 0; i < 5 && menus->opened == *before; ++i) {
                           ClickRibbonButton(kCmdExport);
                           if (menus->opened == *before) Pump(500);
                       }
                   })
        .WaitFor("the menu", [menus, before] { return menus->opened > *before; })
        .Pause(300)
        .OpenModal("choose File exchange", [menus] { ChooseEntry(menus, "File exchange"); })
        .WaitFor("File Exchange", [] { return FindShown<FileExchangeDialog>() != nullptr; })
        .Pause(300);
    // The choosers are answered with the paths registered above; a field that is no longer empty
    // shows that the answer has arrived.
    ClickWindowUntil(
        steps, "folder chosen", []() -> wxWindow * { return FindShown<FileExchangeDialog>()->featuresButton; },
        [] { return !FindShown<FileExchangeDialog>()->featuresField->GetValue().empty(); });
    ClickWindowUntil(
        steps, "file chosen", []() -> wxWindow * { return FindShown<FileExchangeDialog>()->graphButton; },
        [] { return !FindShown<FileExchangeDialog>()->graphField->GetValue().empty(); })
        .Do("fields", [folder, graph, shot] {
            EXPECT_EQ(FindShown<FileExchangeDialog>()->featuresField->GetValue().utf8_string(), folder.string());
            EXPECT_EQ(FindShown<FileExchangeDialog>()->graphField->GetValue().utf8_string(), graph.string());
            ScreenShot::Grab().Save(shot);
        });
    // Completion is judged by the final message. Two modal calls are still open at this point, the
    // drop-down's and the menu entry's, so the chain ends with two waits.
    ClickWindowUntil(
        steps, import ? "Import" : "Export",
        [import]() -> wxWindow * {
            FileExchangeDialog *d = FindShown<FileExchangeDialog>();
            return d ? (import ? d->importButton : d->exportButton) : nullptr;
        },
        [&answers, message] { return answers.CountMessages(message) > 0; }, 300)
        .WaitModalReturned()
        .WaitModalReturned();
}

// Exports features and pairs from one project and imports them into another with the same photos
// but neither features nor pairs. ReadFacts describes both sides, before the export and after the
// import, and the two descriptions are compared.
TEST(PosPairsDialog, ExchangeRoad)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kFeatures);
    varelto::test::ScratchDir dir;
    const std::string source = CopyFeatures(dir.path() / "a");
    ASSERT_FALSE(source.empty());
    ASSERT_TRUE(GiveCamera(source));
    // Three matched pairs of consecutive photos in the source.
    SourceFacts facts;
    std::vector<std::string> photos;
    {
        varelto::test::Context ctx;
        ASSERT_GT(vexa_import(ctx.get(), source.c_str(), 0), 0);
        // Links photos 0-1, 1-2 and 2-3, which takes at least four photos.
        for (int i = 0; i < 3; ++i) vexa_insert_pair(ctx.get(), ctx->pht[i].id, ctx->pht[i + 1].id, 0);
        vexa_export_pair(ctx.get());
        vexa_begin_update_pair(ctx.get());
        vexa_begin_import_fpt(ctx.get());
        vexa_begin_export_match(ctx.get());
        cascade_hash_t matcher{};
        cascade_hash_init(&matcher, 128, 6, 10);
        for (int k = 0; k < ctx->npair; ++k) EXPECT_GE(vexa_sift_match_pht(ctx.get(), k, &matcher), 32);
        cascade_hash_free(&matcher);
        vexa_end_import_fpt(ctx.get());
        vexa_end_export_match(ctx.get());
        vexa_end_update_pair(ctx.get());
        // Called after the end calls, because ReadFacts opens and closes the feature reading
        // itself.
        facts = ReadFacts(ctx.get());
        // Copied as strings, since the context and its photo records are gone after this block.
        for (int i = 0; i < ctx->npht; ++i) photos.push_back(ctx->pht[i].path);
    }
    ASSERT_EQ(facts.pairs.size(), 3u);
    // The same photos without features, made through the engine.
    const std::string target = dir.file("target.qva");
    {
        varelto::test::Context ctx;
        // Adding the photos in the source's order keeps photo i the same picture in both projects,
        // which the comparison by index at the end relies on.
        for (const std::string &p : photos) ASSERT_GT(ctx.add_photo(p.c_str()), 0);
        ASSERT_EQ(vexa_export(ctx.get(), target.c_str()), 1);
    }
    ASSERT_TRUE(GiveCamera(target));
    const fs::path folder = dir.path() / "features";
    // The folder starts out empty, so the number of files in it after the export is the number the
    // export wrote.
    fs::create_directories(folder);
    const fs::path graph = dir.path() / "graph.txt";

    Expect(RunWithGeoids([&](StepRunner &steps, DialogAnswers &answers) {
        auto menus = std::make_shared<MenuLog>();
        steps.Do("watch the drop-down", [menus] {
            wxRibbonPage *page = nullptr;
            WatchMenus(RibbonBarOf(kCmdExport, &page), menus);
        });
        OpenChainProject(steps, answers, std::make_shared<ChainNotices>(), source);
        FileExchange(steps, answers, menus, folder, graph, false, "Export features and matching graph finished.",
                     "pos_pairs_10_exchange_export");
        steps.Do("a file per photo and the graph", [folder, graph, photos] {
            // The suffix is added to the full file name: IMG_0001.JPG becomes IMG_0001.JPG.txt.
            for (const std::string &p : photos) EXPECT_TRUE(fs::exists(folder / (FileName(p.c_str()) + ".txt"))) << p;
            // Counting the entries also rules out files beyond one per photo.
            EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator())),
                      photos.size());
            ASSERT_TRUE(fs::exists(graph));
            EXPECT_GT(fs::file_size(graph), 0u);
        });
    }));
    // A second run with a menu log of its own; the first run's export reaches it only through the
    // feature folder and the graph file.
    Expect(RunWithGeoids([&](StepRunner &steps, DialogAnswers &answers) {
        auto menus = std::make_shared<MenuLog>();
        steps.Do("watch the drop-down", [menus] {
            wxRibbonPage *page = nullptr;
            WatchMenus(RibbonBarOf(kCmdExport, &page), menus);
        });
        OpenChainProject(steps, answers, std::make_shared<ChainNotices>(), target);
        steps.Do("no features yet", [] {
            // Makes sure that the features found at the end come from the import.
            for (int i = 0; i < g_context->npht; ++i) EXPECT_EQ(g_context->pht[i].nf, 0);
        });
        FileExchange(steps, answers, menus, folder, graph, true, "Import features and matching graph finished.",
                     "pos_pairs_11_exchange_import");
        steps.Do("the source's features and pairs", [facts] {
            const SourceFacts got = ReadFacts(g_context);
            // Fatal on purpose, because the loops below index both sides with the source's sizes.
            ASSERT_EQ(got.counts.size(), facts.counts.size());
            double worst = 0;
            for (size_t i = 0; i < facts.counts.size(); ++i) {
                EXPECT_EQ(got.counts[i], facts.counts[i]) << i;
                ASSERT_EQ(got.positions[i].size(), facts.positions[i].size()) << i;
                for (size_t k = 0; k < facts.positions[i].size(); ++k)
                    worst = std::max({worst, std::abs(got.positions[i][k].first - facts.positions[i][k].first),
                                      std::abs(got.positions[i][k].second - facts.positions[i][k].second)});
            }
            // The exchange files hold positions with one decimal.
            std::printf("largest feature position difference after the exchange: %.6f px\n", worst);
            // Rounding to one decimal moves a coordinate by at most 0.05: 12.34 is written as 12.3
            // and comes back 0.04 off. The tiny extra covers floating-point error right at the
            // limit.
            EXPECT_LE(worst, 0.05 + 1e-9);
            // Both lists were sorted by ReadFacts, so they can be compared directly.
            EXPECT_EQ(got.pairs, facts.pairs);
        });
    }));
}

}  // namespace
