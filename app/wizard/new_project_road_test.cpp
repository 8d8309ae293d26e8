// The whole road as a user takes it, on block-small: an empty program,
// "New", the wizard's six pages, the aerial triangulation from the ribbon,
// Ctrl+S and quit; the saved project read back through the engine; then a
// second start of the program with the project on its command line.
#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/html/htmlwin.h>
#include <wx/ribbon/bar.h>
#include <wx/ribbon/buttonbar.h>
#include <wx/textctrl.h>
#include <wx/treelist.h>
#include <wx/uiaction.h>

#include <vexa.h>

#include "commands/job_notices.h"
#include "frame/ribbon/ribbon_table.h"
#include "testing/main_frame.h"
#include "frame/vex_frame.h"
#include "shell/status_view.h"
#include "shell/vex_app.h"
#include "sqlite3_cipher/sqlite3_cipher.h"
#include "test_support.h"
#include "testing/gui_harness.h"
#include "testing/screen_pixels.h"
#include "truth/truth.h"
#include "wizard/create_project_dialog.h"
#include "wizard/testing/wizard_steps.h"
#include "wizard/load_pos_dialog.h"
#include "wizard/testing/pos_file_steps.h"

namespace {

using namespace varelto::gui_test;
namespace fs = std::filesystem;

constexpr double kGsd = 0.087;  // block-small, metres
// The project key of the programs this test starts, so that it can read the
// project database with the cipher-enabled sqlite3 command.
constexpr const char *kRoadKey = "new-project-road-test";

// Finds the first row of the project tree whose first column starts with the given text and
// returns its second column. A missing row gives "?", which fails a comparison with "1" and shows
// up in the test's message.
wxString TreeStatus(const char *row)
{
    wxTreeListCtrl *tree = g_mainFrame->projectTree;
    // GetNextItem walks the tree depth first, so nested rows are found as well as top-level ones.
    for (wxTreeListItem item = tree->GetFirstItem(); item.IsOk(); item = tree->GetNextItem(item))
        if (tree->GetItemText(item, 0).StartsWith(row)) return tree->GetItemText(item, 1);
    return "?";
}

// Two conditions make the program idle: vexa_thread_finish returns 0, and the status view shows no
// label. The second keeps a step waiting while the window still displays a job's stage.
bool Idle()
{
    return !vexa_thread_finish(g_context) && g_mainFrame->GetStatusView()->ShownLabel().empty();
}

// What the steps of the first run observe. The steps share it through a shared_ptr, and it lives
// in the child process, so whatever the test needs afterwards is written to files.
struct Watch {
    std::vector<int> finished;
    std::string notice;  // the status bar's notice when the AT ended
    std::vector<int> percents;
    int snapshotMax = 0;
};

// What a project holds when read back from disk. The defaults stay in place when the import fails,
// so the photo counts expected by the test then do not match.
struct Saved {
    int photos = 0, oriented = 0, cameras = 0;
    std::string args;
    double rmse = 0;
    // One line per photo (path and camera) and per camera (id and name), so
    // that the reopened project can be compared photo by photo.
    std::vector<std::string> photoRows, cameraRows;
};

// One row looks like "<path> camera 0". The rows keep the order of the context's array, so
// comparing two lists also catches photos that changed places.
std::vector<std::string> PhotoRows(const vexa_t *ctx)
{
    std::vector<std::string> rows;
    for (int i = 0; i < ctx->npht; ++i)
        rows.push_back(std::string(ctx->pht[i].path) + " camera " + std::to_string(ctx->pht[i].icam));
    return rows;
}

std::vector<std::string> CameraRows(const vexa_t *ctx)
{
    std::vector<std::string> rows;
    for (int i = 0; i < ctx->ncam; ++i) rows.push_back(std::to_string(ctx->cam[i].id) + " " + ctx->cam[i].name);
    return rows;
}

// Opens the project in a context of its own, apart from g_context, and copies out what the test
// compares before releasing it. The RMSE stays 0 when no truth block is passed.
Saved ReadProject(const std::string &path, const varelto::truth::Block *block)
{
    Saved s;
    vexa_t *ctx = static_cast<vexa_t *>(safe_malloc(sizeof(vexa_t)));
    // The allocated memory has to be initialised before the import uses it. At the end vexa_final
    // comes before safe_free, as it still needs the structure.
    vexa_init(ctx);
    if (vexa_import(ctx, path.c_str(), 0) > 0) {
        s.photos = ctx->npht;
        // The comparison adds 1 or 0, so this counts the photos whose scale is 1, the test's mark
        // of an oriented photo.
        for (int i = 0; i < ctx->npht; ++i) s.oriented += ctx->pht[i].scale == 1;
        s.cameras = ctx->ncam;
        s.args = ctx->projcfg.args;
        s.photoRows = PhotoRows(ctx);
        s.cameraRows = CameraRows(ctx);
        if (block) s.rmse = varelto::truth::aligned_centre_rmse(ctx, *block);
    }
    vexa_final(ctx);
    safe_free(ctx);
    return s;
}

// The reprojection RMS of the last adjustment as the project database holds
// it, read by the cipher-enabled sqlite3 command (-1 when it cannot be read).
double StoredAdjustmentRms(const std::string &path)
{
    const std::string value = varelto::test::sqlite3_cipher_value(path, kRoadKey, "select rms from sbares;");
    char *end = nullptr;
    const double rms = std::strtod(value.c_str(), &end);
    // Accepts the text only if a number was read and nothing follows it: "0.512" gives 0.512,
    // while an empty result or "0.5 x" gives -1.
    return end != value.c_str() && *end == '\0' ? rms : -1;
}

// Two child processes run the program in turn and share the scratch folder. Between them the
// parent reads the saved project through the engine, and the second run is then held against those
// values, so nothing kept in the memory of the first run can make the reopened project look right.
TEST(NewProjectRoad, FromNewToAReopenedOrientedProject)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const fs::path data = varelto::test::shared_data_dir() / "block-small";
    varelto::test::ScratchDir dir;
    // The name follows from the wizard: "e2e" is typed on the project page, and the created
    // project is expected at this path.
    const std::string project = (dir.path() / "e2e.qva").string();
    // Set before either run and before ReadProject, so that the project is written and read with
    // one key.
    vexa_set_project_key(kRoadKey);
    const auto start = std::chrono::steady_clock::now();

    // The calls on steps only queue work; nothing is clicked until RunApp gets the list at the
    // end. That is why the lambdas call Wizard() or FindShown afresh instead of holding pointers
    // to windows that do not exist yet.
    const ChildResult first = RunInChild([&] {
        DialogAnswers answers;
        StepRunner steps;
        auto watch = std::make_shared<Watch>();
        auto asked = std::make_shared<int>(0);
        steps.WaitForMainWindow()
            .Do("empty store", [watch] {
                EXPECT_EQ(g_context->npht, 0);
                EXPECT_EQ(g_context->path[0], '\0');
                ScreenShot::Grab().Save("road_1_empty");
                // Listens in on the frame's job events. Skip() passes each one on; without it the
                // frame's own handler would miss the event and the program would not react to its
                // jobs.
                g_mainFrame->Bind(wxEventTypeTag<ProgThreadEvent>(ProgThreadEventType), [watch](ProgThreadEvent &e) {
                    if (e.GetId() == ID_JOB_FINISHED) watch->finished.push_back(e.prog.type);
                    // Not every event carries a snapshot, so the pointer is tested first. The
                    // largest count is kept, to be compared with the 28 photos once the AT has
                    // ended.
                    if (e.snapshot) watch->snapshotMax = std::max(watch->snapshotMax, e.snapshot->orientedCount);
                    e.Skip();
                });
            })
            .OpenModal("New", [] { PressRibbonButton(kCmdNew); })
            .WaitFor("wizard", [] { return Wizard() && Wizard()->IsShownOnScreen(); })
            .Do("project page", [&dir, asked] {
                CreateProjectDialogImp *w = Wizard();
                // Replaces the pixel-size prompt with a function that counts its calls and answers
                // at once. The camera step expects a count of 0; if the wizard did ask, the run
                // would go on and the count would report it instead of a prompt blocking the
                // steps.
                w->pixelSizeQuestion = [asked](const wxString &) {
                    ++*asked;
                    return std::optional<wxString>("0.00154");
                };
                w->projectNameField->SetFocus();
                w->projectNameField->ChangeValue("e2e");
                w->projectFolderField->ChangeValue(wxString(dir.path().string()));
                ScreenShot::Grab().Save("road_2_project_page");
            });
        NextTo(steps, CreateProjectDialog::kPhotoPage);
        // The answer is registered before the click is queued, ready for the folder dialog that
        // the button opens.
        answers.AnswerFolder(wxString((data / "images").string()));
        // The wait that follows asks for 28 rows and for Importing() to be false, so the next page
        // is not opened while the import is still running.
        steps.Do("Add dir", [] { Click(ScreenCentre(Wizard()->addDirButton)); })
            .WaitFor("28 photos", [] { return Wizard() && !Wizard()->Importing() && Rows(Wizard()->photoList) == 28; },
                     120)
            .Do("photos", [] { ScreenShot::Grab().Save("road_3_photos"); });
        NextTo(steps, CreateProjectDialog::kCameraPage);
        steps.Do("one camera", [asked] {
            ScreenShot::Grab().Save("road_4_camera");
            EXPECT_EQ(*asked, 0) << "no pixel-size question";
            // An ASSERT leaves only this lambda, which is enough to keep the lines below from
            // reading cam[0] when there is no camera.
            ASSERT_EQ(g_context->ncam, 1);
            EXPECT_STREQ(g_context->cam[0].name, "SB-10_8.8mm_1000X750");
            // The tolerance is a thousandth of the value, 0.69, so a focal length from about
            // 692.71 to 694.09 passes.
            EXPECT_NEAR(g_context->cam[0].nominal.fx, 693.4, 0.001 * 693.4);
            EXPECT_EQ(Rows(Wizard()->cameraList), 1);
        });
        NextTo(steps, CreateProjectDialog::kPosPage);
        answers.AnswerFile(wxString((data / "pos.txt").string()));
        // OpenModal and the WaitModalReturned further down belong together: the click's handler
        // stays inside ShowModal while the steps between them operate the dialog.
        steps.OpenModal("POS From file", [] { Click(ScreenCentre(Wizard()->posFromFileButton)); })
            .WaitFor("Pos Data", [] { return FindShown<LoadPosDialog>() != nullptr; });
        ChoosePosFile(steps).Do("the other defaults", [] {
            LoadPosDialog *d = FindShown<LoadPosDialog>();
            EXPECT_EQ(d->coordSysChoice->GetStringSelection(), "Lat&Lon");
            ScreenShot::Grab().Save("road_5_pos_dialog");
        });
        // The window is looked up anew for the click and may be null, since the dialog can vanish
        // between two attempts. The step is done when no LoadPosDialog is shown.
        ClickWindowUntil(
            steps, "OK",
            []() -> wxWindow * { return FindShown<LoadPosDialog>() ? FindShown<LoadPosDialog>()->FindWindow(wxID_OK) : nullptr; },
            [] { return FindShown<LoadPosDialog>() == nullptr; })
            .WaitModalReturned()
            .Do("positions", [] {
                ScreenShot::Grab().Save("road_6_pos");
                EXPECT_EQ(Rows(Wizard()->posList), 28);
                // Nothing but the file was chosen in the dialog, so these are its defaults as they
                // arrive in the engine: coordinate entry 0, direction 90 and incline 0.
                EXPECT_EQ(g_context->poscfg.usepos, 1);
                EXPECT_EQ(g_context->poscfg.possys, 0);
                EXPECT_EQ(g_context->poscfg.camdir, 90.0);
                EXPECT_EQ(g_context->poscfg.caminc, 0.0);
                EXPECT_EQ(g_context->sbacfg.gpsh, 2.0);  // "Common pos"
                // Shows that the coordinate order was understood. UTM zone 32 spans 6 to 12
                // degrees east, so 46.6 can only be the latitude; with the two swapped, a value
                // from that span would stand here.
                EXPECT_NEAR(g_context->pht[0].raw.xs, 46.6, 0.01);
            });
        NextTo(steps, CreateProjectDialog::kCoordinatePage);
        steps.Do("coordinate reference", [] {
            ScreenShot::Grab().Save("road_7_coordinates");
            // No step selects anything on this page: the datum and zone have to be the wizard's
            // own proposal for the loaded positions.
            EXPECT_EQ(Wizard()->datumChoice->GetStringSelection(), "WGS 84");
            EXPECT_EQ(Wizard()->systemChoice->GetStringSelection(), "WGS 84 / UTM zone 32N");
        });
        NextTo(steps, CreateProjectDialog::kProcessingPage);
        // Auto start is switched off so that finishing the wizard only creates the project; the AT
        // is started from the ribbon further down.
        ClickWindowUntil(
            steps, "Auto start off", [] { return Wizard()->autoStartCheck; },
            [] { return !Wizard()->autoStartCheck->IsChecked(); })
            .Do("processing page", [] { ScreenShot::Grab().Save("road_8_processing"); });
        // wxWizard uses one button, wxID_FORWARD, for both Next and Finish, so on the last page
        // this click ends the wizard.
        ClickUntil(steps, "Finish", wxID_FORWARD, [] { return Wizard() == nullptr; })
            .WaitModalReturned()
            .WaitFor("created", [] { return g_context->path[0] != '\0' && Idle(); })
            .Do("project made", [project] {
                EXPECT_EQ(std::string(g_context->path), project);
                // The projection string has to agree with the system seen on the coordinate page,
                // zone 32 on WGS84.
                EXPECT_STREQ(g_context->projcfg.args, "+proj=utm +zone=32 +datum=WGS84 +units=m +no_defs");
                EXPECT_EQ(g_mainFrame->GetTitle(), "Varelto Lite[" + wxString(project) + "]");
                ScreenShot::Grab().Save("road_9_created");
            });
        answers.AnswerMessage("AT will clear old data and take some time,will you continue?", wxID_YES);
        steps.Do("Process > AT", [watch] {
                 // Drops the jobs recorded while the project was created, so the wait for type 9
                 // below can be met only by a job that finishes after this point.
                 watch->finished.clear();
                 g_mainFrame->ribbonBar->SetActivePage(1);
                 PressRibbonButton(kCmdAerialTriangulation);
             })
            .WaitFor("stages with a rising percentage", [watch] {
                const wxString label = g_mainFrame->GetStatusView()->ShownLabel();
                if (label.Contains("%")) {
                    // Rounds to the nearest whole percent: 0.347 becomes 35, and 0.004 becomes 0
                    // and is not recorded.
                    const int percent = static_cast<int>(g_mainFrame->GetStatusView()->GetProgress() * 100 + 0.5);
                    if (percent > 0) watch->percents.push_back(percent);
                }
                // Needs two samples with the last above the first: 3, 3, 7 ends the wait, while 5,
                // 5 goes on. A percentage that never moves therefore runs into the time limit.
                return watch->percents.size() >= 2 && watch->percents.back() > watch->percents.front();
            }, 120)
            .Do("running", [] { ScreenShot::Grab().Save("road_10_at_running"); })
            .WaitFor("AT ended", [watch] { return !watch->finished.empty() && watch->finished.back() == 9 && Idle(); },
                     600)
            .WaitFor("its end notice", [] { return !g_mainFrame->GetStatusView()->ShownNotice().empty(); })
            .Do("oriented", [watch, &dir] {
                // The parent process cannot see this context, so the number of tie points goes
                // through a file. The temporary stream is closed at the end of the statement,
                // which puts the text on disk.
                std::ofstream(dir.file("points.txt")) << g_context->nwpt;
                ScreenShot::Grab().Save("road_11_at_done");
                watch->notice = g_mainFrame->GetStatusView()->ShownNotice().utf8_string();
                std::ofstream(dir.file("notice.txt")) << watch->notice;
                // The snapshots sent during the run must have reached all 28 photos; the loop
                // below checks the same in the final context.
                EXPECT_EQ(watch->snapshotMax, 28);
                int oriented = 0;
                for (int i = 0; i < g_context->npht; ++i) oriented += g_context->pht[i].scale == 1;
                EXPECT_EQ(oriented, 28);
                for (const char *row : {"Raw pos position", "Calibrated position", "Sparse point"})
                    EXPECT_EQ(TreeStatus(row), "1") << row;
                // The simulated Ctrl+S goes to whichever window has the keyboard focus, so the
                // main window gets it first, and the pause gives the change time to take effect.
                FocusMainWindow();
            })
            .Pause(300)
            .Do("Ctrl+S", [] { wxUIActionSimulator().Char('s', wxMOD_CONTROL); })
            .WaitFor("saved", [&answers] { return answers.CountMessages("Save complete!") == 1; })
            .Do("quit", [&answers] { QuitApp(answers); });
        // Comes after the steps that rely on it but still in time, because the queue does not
        // start before RunApp.
        answers.AnswerMessage("Save complete!", wxID_OK);
        return RunApp({}, steps);
    }, 700);
    // A normal exit and status 0 are both required; a child that was killed has no meaningful exit
    // status. The checks below need the project this run saved.
    ASSERT_TRUE(first.exited && first.status == 0) << first.Describe();
    // "egm96-15", the wizard's default height correction, is the grid read.
    EXPECT_EQ(first.output.find("geoid grid egm96-5"), std::string::npos) << first.output;

    varelto::truth::Block block;
    std::string error;
    ASSERT_TRUE(varelto::truth::load_block(data, block, error)) << error;
    const Saved saved = ReadProject(project, &block);
    EXPECT_EQ(saved.photos, 28);
    EXPECT_EQ(saved.oriented, 28);
    EXPECT_EQ(saved.args, "+proj=utm +zone=32 +datum=WGS84 +units=m +no_defs");
    // The error is measured in ground pixels: 1.2 times 0.087 m allows a little over 0.104 m.
    EXPECT_LT(saved.rmse / kGsd, 1.2) << "centre RMSE " << saved.rmse << " m";
    // Tie points live in the track data file, which the program's loading
    // job reads: the second start must find as many as the first made.
    int points = 0;
    // If the file is missing, the read fails and points stays 0, which the next line reports.
    std::ifstream(dir.file("points.txt")) >> points;
    EXPECT_GT(points, 0);
    RecordProperty("centre_rmse_gsd", std::to_string(saved.rmse / kGsd));

    // The AT's end notice: every photo oriented, and the reprojection RMS
    // the project stores (read by the cipher-enabled sqlite3 command, not the
    // engine).
    std::string notice;
    std::getline(std::ifstream(dir.file("notice.txt")), notice);
    const double storedRms = StoredAdjustmentRms(project);
    // Stops here on -1, before a meaningless value is formatted into the expected notice.
    ASSERT_GT(storedRms, 0) << varelto::test::sqlite3_cipher_value(project, kRoadKey, "select rms from sbares;");
    char expected[128];
    std::snprintf(expected, sizeof expected,
                  "Processing finished. 28 of 28 photos oriented, reprojection RMS %.3f px", storedRms);
    // rfind with position 0 matches only at the very start, so this is a prefix test: the notice
    // may go on after the RMS. Both sides show three decimals.
    EXPECT_EQ(notice.rfind(expected, 0), 0u) << notice << "\n" << expected;

    // The project is opened by its command-line argument alone, with no wizard and no open dialog.
    const ChildResult second = RunInChild([&] {
        DialogAnswers answers;
        StepRunner steps;
        steps.WaitForMainWindow()
            .WaitFor("loaded", [] { return g_context->npht == 28 && Idle(); }, 120)
            .Pause(500)
            .Do("reopened", [project, saved, points] {
                ScreenShot::Grab().Save("road_12_reopened");
                EXPECT_EQ(g_mainFrame->GetTitle(), "Varelto Lite[" + wxString(project) + "]");
                for (const char *row : {"Raw pos position", "Calibrated position", "Sparse point"})
                    EXPECT_EQ(TreeStatus(row), "1") << row;
                EXPECT_TRUE(g_mainFrame->welcomePage->ToText().Contains("Photo num:28"))
                    << g_mainFrame->welcomePage->ToText();
                EXPECT_EQ(g_context->ncam, saved.cameras);
                // Equal to the count the first run wrote to points.txt, so the reopened project
                // has lost no tie points and gained none.
                EXPECT_EQ(g_context->nwpt, points);
                int oriented = 0;
                for (int i = 0; i < g_context->npht; ++i) oriented += g_context->pht[i].scale == 1;
                EXPECT_EQ(oriented, 28);
                // The same photos in the same order with the same cameras.
                EXPECT_EQ(PhotoRows(g_context), saved.photoRows);
                EXPECT_EQ(CameraRows(g_context), saved.cameraRows);
                char name[32];
                // Builds "IMG_0028.JPG". Index 27 is the last of the 28 photos, so finding that
                // name there also confirms their order.
                std::snprintf(name, sizeof name, "IMG_%04d.JPG", 28);
                EXPECT_TRUE(std::string(g_context->pht[27].path).find(name) != std::string::npos);
            })
            .Do("quit", [&answers] { QuitApp(answers); });
        return RunApp({project}, steps);
    }, 150);
    EXPECT_TRUE(second.exited && second.status == 0) << second.Describe();
    // Covers both runs and the reading back between them, so it exceeds the sum of the two run
    // times printed below.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    RecordProperty("seconds", std::to_string(seconds));
    std::printf("road: %.1f s (first run %.1f s, second %.1f s), centre RMSE %.3f m = %.2f GSD\n", seconds,
                first.seconds, second.seconds, saved.rmse, saved.rmse / kGsd);
}

}  // namespace
