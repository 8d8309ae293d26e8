// The program as a new user meets it, on copies of block-small's oriented
// project: the welcome page's links, a failed open, New with unsaved changes,
// how jobs end, a photo that cannot be read, a project open in another
// program, commands that do not apply to the project, and ribbon buttons
// greyed while no project is open or a job runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <wx/aui/auibook.h>
#include <wx/button.h>
#include <wx/datetime.h>
#include <wx/html/htmlcell.h>
#include <wx/html/htmlwin.h>
#include <wx/treelist.h>
#include <wx/uiaction.h>

#include <vexa.h>

#include "chain.h"
#include "commands/command_dispatch.h"
#include "commands/project_lock.h"
#include "frame/vex_frame.h"
#include "frame/welcome/welcome_page.h"
#include "shell/settings_store.h"
#include "shell/status_view.h"
#include "shell/vex_app.h"
#include "test_support.h"
#include "testing/gui_harness.h"
#include "testing/main_frame.h"
#include "testing/screen_pixels.h"
#include "wizard/testing/wizard_steps.h"

namespace {

using namespace varelto::gui_test;
namespace fs = std::filesystem;
namespace chain = varelto::test::chain;

// A copy of the oriented step's folder; its project file.
std::string CopyOriented(const fs::path &to)
{
    // EXPECT, not ASSERT, because the function returns a value; a failed copy is recorded and the
    // path is returned all the same.
    EXPECT_TRUE(chain::copy_step(chain::kOriented, to)) << to;
    return (to / "local.qva").string();
}

// The whole file unchanged, for comparing a project before and after. A file that cannot be opened
// gives an empty string.
std::string FileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Points every photo of the project at another file, through the engine as
// the program saves.
bool RepointPhotos(const std::string &project, const std::string &file)
{
    // A context of its own, separate from the window's g_context. It is zeroed before vexa_init
    // and freed at the end on every path, also when the import fails.
    vexa_t *ctx = static_cast<vexa_t *>(safe_calloc(1, sizeof(vexa_t)));
    vexa_init(ctx);
    // A project without photos counts as a failure, since there would be nothing to repoint.
    bool ok = vexa_import(ctx, project.c_str(), 0) >= 1 && ctx->npht > 0;
    if (ok) {
        // A path longer than the field is cut to fit and still ends with a null character.
        for (int i = 0; i < ctx->npht; ++i) std::snprintf(ctx->pht[i].path, sizeof ctx->pht[i].path, "%s", file.c_str());
        ok = vexa_begin_save(ctx) == 1;
        ok = ok && vexa_export(ctx, ctx->path) == 1;
        // vexa_end_save stands before the && so that it runs even when the begin or the export
        // failed, and it is told which of the two happened. With ok last, an earlier failure still
        // makes the result false.
        ok = vexa_end_save(ctx, ok) == 1 && ok;
    }
    vexa_final(ctx);
    safe_free(ctx);
    return ok;
}


// The second column of the first tree row whose name starts with the given text, so a row name may
// carry more after it. No such row gives "?", which matches neither the "0" nor the "1" that the
// tests compare with.
wxString TreeStatusOf(const char *row)
{
    wxTreeListCtrl *tree = Frame().projectTree;
    for (wxTreeListItem item = tree->GetFirstItem(); item.IsOk(); item = tree->GetNextItem(item))
        if (tree->GetItemText(item, 0).StartsWith(row)) return tree->GetItemText(item, 1);
    return "?";
}

// No job runs and no operation shows in the status bar.
bool Settled() { return !vexa_thread_finish(g_context) && Frame().GetStatusView()->ShownLabel().empty(); }

// The oriented copy at path is open and its loading job has been told (the
// tree shows its tie points).
bool Opened(const std::string &path)
{
    // All of these must hold at once, as the tests wait on this function. The 28 is the number of
    // photos in the block, and the same count returns in the checks further down.
    return std::string(g_context->path) == path && g_context->npht == 28 && Settled() &&
           TreeStatusOf("Sparse point") == "1";
}

wxString Notice() { return Frame().GetStatusView()->ShownNotice(); }

// The innermost cell of the welcome page that links to href.
const wxHtmlCell *WelcomeLink(const wxHtmlCell *cell, const wxString &href)
{
    // Walks the siblings here and the children by recursion. A cell without children passes null
    // down, the loop does not run and the search goes on with the next sibling.
    for (; cell; cell = cell->GetNext()) {
        // A container may carry the same link as the cells within it. One that has children is
        // passed over, so that the click is aimed at the text or picture itself and not at the
        // middle of a wide box.
        if (const wxHtmlLinkInfo *link = cell->GetLink(); link && link->GetHref() == href && !cell->GetFirstChild())
            return cell;
        if (const wxHtmlCell *inner = WelcomeLink(cell->GetFirstChild(), href)) return inner;
    }
    return nullptr;
}

// Shows the welcome page and clicks the link, as a user does.
void ClickWelcomeLink(const wxString &href)
{
    VexFrame &f = Frame();
    // The welcome page must be the shown tab before its sizes and screen position are used; its
    // index in the notebook is 2.
    f.centreNotebook->SetSelection(2);
    const wxHtmlCell *cell = WelcomeLink(f.welcomePage->GetInternalRepresentation(), href);
    // ASSERT leaves only this function, so the step that called it goes on after the failure has
    // been recorded.
    ASSERT_NE(cell, nullptr) << href;
    // Scrolled into view first, as a user would.
    const wxPoint centre = cell->GetAbsPos() + wxPoint(cell->GetWidth() / 2, cell->GetHeight() / 2);
    // Scroll takes scroll units, not pixels, and -1 leaves a direction as it is, which also avoids
    // dividing by a unit of 0. With a link centre at y 900, a window 600 high and units of 16
    // pixels, (900 - 300) / 16 scrolls to unit 37.
    int unitX = 1, unitY = 1;
    f.welcomePage->GetScrollPixelsPerUnit(&unitX, &unitY);
    const wxSize client = f.welcomePage->GetClientSize();
    f.welcomePage->Scroll(unitX > 0 ? std::max(0, centre.x - client.x / 2) / unitX : -1,
                          unitY > 0 ? std::max(0, centre.y - client.y / 2) / unitY : -1);
    Pump(100);
    // From page to window coordinates, asked for after the scroll because the result depends on
    // it: y 900 at unit 37 becomes 900 - 592 = 308.
    const wxPoint at = f.welcomePage->CalcScrolledPosition(centre);
    // A link still outside the visible part would send the click to some other window or control,
    // so the test stops here.
    ASSERT_TRUE(wxRect(client).Contains(at)) << href;
    Click(f.welcomePage->ClientToScreen(at));
}

// The scenario ran as a child, so its result arrives as an exit status. Both parts are needed: a
// child that did not exit by itself fails too, whatever its status holds.
void Expect(const ChildResult &result) { EXPECT_TRUE(result.exited && result.status == 0) << result.Describe(); }

// RunScenario with room for opening block-small's project more than once in
// the sanitizer build.
ChildResult RunLong(const std::function<void(StepRunner &, DialogAnswers &)> &build,
                    const std::vector<std::string> &args = {})
{
    return RunScenario(build, args, 280);
}

// Runs on three recent projects: north and south are real copies whose project files share one
// name, and gone was never created. No project is passed to the program, so it starts with none
// open and each one opened later comes from a click on the page.
TEST(FirstUse, WelcomeLinksDoWhatTheySay)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    varelto::test::ScratchDir dir;
    const std::string north = CopyOriented(dir.path() / "north");
    const std::string south = CopyOriented(dir.path() / "south");
    // Only the path is made; neither the folder nor the file exists, which the page must show as
    // "file not found".
    const std::string gone = (dir.path() / "gone" / "old.qva").string();
    // "Latest modified" is the file's last save.
    const std::time_t saved = wxDateTime(15, wxDateTime::Mar, 2026, 9, 30, 5).GetTicks();
    // Access and modification time are both set, to the whole second, after the copy has been
    // made. The page's text for north can then be compared exactly.
    const timespec times[2] = {{saved, 0}, {saved, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, north.c_str(), times, 0), 0);
    Expect(RunLong([&](StepRunner &steps, DialogAnswers &answers) {
        steps.Do("recent projects", [&] {
                 // Every entry is emptied first, so that no project from an earlier list can
                 // appear. The list is changed behind the page's back, which is why the page is
                 // built again after it.
                 for (RecentProject &entry : g_recentProjects) entry = RecentProject{};
                 for (const std::string &p : {gone, south, north}) wxGetApp().AddRecentProject(p, "", 28);
                 Frame().BuildWelcomePage();
             })
            .Pause(300)
            .Do("two of one name told apart", [&] {
                const wxString text = Frame().welcomePage->ToText();
                // The file names are equal, so only the folder can tell the two apart. The
                // expected text goes through the program's ShortFolderName, so it is shortened in
                // the same way as on the page.
                EXPECT_TRUE(text.Contains(ShortFolderName((dir.path() / "north").string()))) << text;
                EXPECT_TRUE(text.Contains(ShortFolderName((dir.path() / "south").string()))) << text;
                EXPECT_TRUE(text.Contains("Latest modified:2026-03-15 09:30:05")) << text;
                EXPECT_TRUE(text.Contains("Latest modified:file not found")) << text;
                ScreenShot::Grab().Save("first_use_1_welcome");
            })
            .OpenModal("Create Project...", [] { ClickWelcomeLink("createproject"); })
            .WaitFor("the wizard", [] { return Wizard() && Wizard()->IsShownOnScreen(); })
            .Do("cancel it", [] { ScreenShot::Grab().Save("first_use_1_wizard_from_link"); });
        // The click that opened the wizard returns only when the wizard has closed, so the
        // scenario waits for that before it looks at the context. An empty path means that no
        // project is open.
        CancelWizard(steps)
            .WaitModalReturned()
            .Do("nothing opened", [] { EXPECT_EQ(g_context->path[0], '\0'); });
        // Set before the click, because the file dialog appears while the click is being handled
        // and needs its answer then.
        answers.AnswerFile(wxString::FromUTF8(south));
        steps.Do("Open Project...", [] { ClickWelcomeLink("openproject"); })
            .WaitFor("south opened", [south] { return Opened(south); }, 120)
            .Do("a recent project whose file is gone", [gone, &answers] {
                answers.AnswerMessage("The project file no longer exists", wxID_YES);
                // The link of a recent project is the project's path itself.
                ClickWelcomeLink(wxString::FromUTF8(gone));
            })
            .WaitFor("dropped from the list", [] { return !Frame().welcomePage->ToText().Contains("old"); })
            .Do("asked once", [&answers, gone, south] {
                // Exactly one question: the entry goes from both the page and g_recentProjects,
                // and south, opened just before, must remain the current project.
                EXPECT_EQ(answers.CountMessages("The project file no longer exists"), 1);
                for (const RecentProject &entry : g_recentProjects) EXPECT_NE(entry.name, gone);
                EXPECT_EQ(std::string(g_context->path), south) << "the open project stays";
                ScreenShot::Grab().Save("first_use_1_gone_dropped");
            })
            .Do("the north project", [north] { ClickWelcomeLink(wxString::FromUTF8(north)); })
            .WaitFor("north opened", [north] { return Opened(north); }, 120)
            .Do("opened", [] {
                EXPECT_EQ(TreeStatusOf("Sparse point"), "1");
                ScreenShot::Grab().Save("first_use_1_north_opened");
            });
    }));
}

// The project comes in as the program's argument and is open first. The failed open must then
// leave the context, the title and the tree as they were, so each of them is checked and not just
// the message.
TEST(FirstUse, AFailedOpenKeepsTheOpenProject)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    varelto::test::ScratchDir dir;
    const std::string project = CopyOriented(dir.path() / "block");
    const std::string bad = dir.file("notes.qva");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // program starts.
    std::ofstream(bad) << "not a project\n";
    Expect(RunLong(
        [&](StepRunner &steps, DialogAnswers &answers) {
            steps.WaitFor("opened", [project] { return Opened(project); }, 120);
            answers.AnswerFile(wxString::FromUTF8(bad));
            answers.AnswerMessage("Open project failed.", wxID_OK);
            steps.Do("Open a file that is no project", [] { PressRibbonButton(kCmdOpen); })
                .Pause(300)
                .Do("the project is still open", [&answers, project] {
                    // One message for one failed open; a second box for the same failure would
                    // make this 2.
                    EXPECT_EQ(answers.CountMessages("Open project failed."), 1);
                    EXPECT_EQ(std::string(g_context->path), project);
                    EXPECT_EQ(g_context->npht, 28);
                    EXPECT_EQ(Frame().GetTitle(), "Varelto Lite[" + wxString::FromUTF8(project) + "]");
                    EXPECT_EQ(TreeStatusOf("Sparse point"), "1");
                    ScreenShot::Grab().Save("first_use_5_failed_open");
                });
        },
        {project}));
}

// Adjust on the oriented block: its end notice (the job writes the project
// itself). Then an edit not saved, and New: Cancel keeps everything; No opens
// the wizard, whose Cancel brings the project back as saved; Yes saves first.
TEST(FirstUse, JobEndNoticeAndNewWithUnsavedChanges)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    varelto::test::ScratchDir dir;
    const std::string project = CopyOriented(dir.path() / "block");
    // Shared pointers copied into the steps, so that the step which notes the file's bytes and the
    // setting and the later ones which compare with them use the same objects.
    auto saved = std::make_shared<std::string>();
    auto setting = std::make_shared<int>(0);
    Expect(RunLong(
        [&](StepRunner &steps, DialogAnswers &answers) {
            steps.WaitFor("opened", [project] { return Opened(project); }, 120);
            answers.AnswerMessage("Adjustment will take some time,will you continue?", wxID_YES);
            steps.Do("Adjust", [] {
                     // The Adjust button is on this ribbon page, so the page is made active before
                     // the press.
                     Frame().ribbonBar->SetActivePage(1);
                     PressRibbonButton(kCmdAdjust);
                 })
                .WaitFor("its end notice", [] { return Settled() && !Notice().empty(); }, 200)
                .Do("finished, with the stored summary", [project, saved, setting] {
                    ScreenShot::Grab().Save("first_use_7_adjust_notice");
                    int oriented = 0;
                    // The comparison adds 0 or 1, which counts the photos whose scale is 1; this
                    // is how these tests recognise an oriented photo.
                    for (int i = 0; i < g_context->npht; ++i) oriented += g_context->pht[i].scale == 1;
                    EXPECT_EQ(oriented, 28);
                    // Built from the context's stored result and not from a fixed number, so the
                    // check holds when the adjustment ends on a slightly different RMS. Only the
                    // start is compared, since the part on the control points may follow.
                    const wxString expected =
                        wxString::Format("Adjustment finished. 28 of 28 photos oriented, reprojection RMS %.3f px",
                                         g_context->sbares.rms);
                    EXPECT_TRUE(Notice().StartsWith(expected)) << Notice() << " / " << expected;
                    // The control points' residuals, taken here from the points themselves.
                    double sum = 0;
                    int n = 0;
                    for (int i = 0; i < g_context->nctrl; ++i) {
                        const ctrl_t &c = g_context->ctrl[i];
                        const wpt_t *w = vexa_get_wpt(g_context, c.wid);
                        // Left out are points of type 3 and those whose world point is missing or
                        // has no coordinates, for which there is no residual to take.
                        if (c.type == 3 || !w || !w->coord) continue;
                        // The squared distance in space; x, y and z go into one sum and the point
                        // counts once in n.
                        sum += (w->x - c.x) * (w->x - c.x) + (w->y - c.y) * (w->y - c.y) + (w->z - c.z) * (w->z - c.z);
                        ++n;
                    }
                    // Without a usable control point the notice need not mention them, and the
                    // division by n is avoided.
                    if (n > 0) {
                        // The root of the mean squared distance. Two points that are 0.03 m and
                        // 0.04 m off give a sum of 0.0025, a mean of 0.00125 and the text "control
                        // points RMS 0.035 m (2)".
                        EXPECT_TRUE(Notice().Contains(
                            wxString::Format("control points RMS %.3f m (%d)", std::sqrt(sum / n), n)))
                            << Notice();
                    }
                    EXPECT_FALSE(Frame().ProjectChanged()) << "the job wrote what it changed";
                    *saved = FileBytes(project);
                    *setting = g_context->featcfg.nmatch;
                    // An edit in the window, as a panel makes one.
                    g_context->featcfg.nmatch = *setting + 7;
                    // The value was written straight into the context, so the window is told of it
                    // as after an edit in a panel; ProjectChanged must then be true.
                    Frame().RefreshAfterEdit();
                    EXPECT_TRUE(Frame().ProjectChanged());
                });
            // The same question comes three times in this test, and its answers are given in the
            // order of asking: Cancel here, then No, then Yes.
            answers.AnswerMessage("changes that are not saved", wxID_CANCEL);
            steps.Do("New, then Cancel at the question", [&answers, project, setting] {
                // The press returns only after the question has been answered, so the checks can
                // follow in the same step without a wait.
                PressRibbonButton(kCmdNew);
                EXPECT_EQ(answers.CountMessages("changes that are not saved"), 1);
                EXPECT_EQ(Wizard(), nullptr);
                EXPECT_EQ(std::string(g_context->path), project);
                EXPECT_EQ(g_context->featcfg.nmatch, *setting + 7) << "the edit stays";
            });
            answers.AnswerMessage("changes that are not saved", wxID_NO);
            // This time the wizard opens and keeps the press from returning until it is closed.
            // OpenModal lets the steps go on meanwhile, and WaitModalReturned below picks up the
            // return.
            steps.OpenModal("New, not saving", [] { PressRibbonButton(kCmdNew); })
                .WaitFor("the wizard", [] { return Wizard() && Wizard()->IsShownOnScreen(); })
                .Do("the wizard over the project", [] { ScreenShot::Grab().Save("first_use_6_wizard_over_project"); });
            CancelWizard(steps)
                .WaitModalReturned()
                .WaitFor("the project is back", [project] { return Opened(project); }, 120)
                .Do("as saved", [project, saved, setting] {
                    EXPECT_EQ(Frame().GetTitle(), "Varelto Lite[" + wxString::FromUTF8(project) + "]");
                    EXPECT_EQ(TreeStatusOf("Sparse point"), "1");
                    EXPECT_FALSE(Frame().ProjectChanged());
                    EXPECT_EQ(g_context->featcfg.nmatch, *setting) << "the edit was not kept";
                    // Compared with the bytes noted after the adjustment. The comparison is inside
                    // EXPECT_TRUE so that a difference does not print two whole project files.
                    EXPECT_TRUE(FileBytes(project) == *saved) << "nothing was saved unasked";
                    ScreenShot::Grab().Save("first_use_6_new_cancelled");
                    // Answering No dropped the first edit, so the same one is made again for the
                    // round that saves.
                    g_context->featcfg.nmatch = *setting + 7;
                    Frame().RefreshAfterEdit();
                });
            answers.AnswerMessage("changes that are not saved", wxID_YES);
            steps.OpenModal("New, saving first", [] { PressRibbonButton(kCmdNew); })
                .WaitFor("the wizard", [] { return Wizard() && Wizard()->IsShownOnScreen(); });
            CancelWizard(steps)
                .WaitModalReturned()
                .WaitFor("the project is back", [project] { return Opened(project); }, 120)
                .Do("with the saved edit", [&answers, setting] {
                    // One question each for Cancel, No and Yes.
                    EXPECT_EQ(answers.CountMessages("changes that are not saved"), 3);
                    EXPECT_EQ(answers.CountMessages("Save complete!"), 0) << "saved without a second box";
                    // The project has been read back from its file by now, so finding the edit
                    // here shows that Yes wrote it before the wizard opened.
                    EXPECT_EQ(g_context->featcfg.nmatch, *setting + 7);
                    EXPECT_FALSE(Frame().ProjectChanged());
                });
        },
        {project}));
}

// Photos that no image reader can decode (a text file named as one): the
// aerial triangulation fails, says why in a message box and the status bar,
// and the tree shows no product that it did not make.
TEST(FirstUse, AFailingJobSaysWhy)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    varelto::test::ScratchDir dir;
    const std::string project = CopyOriented(dir.path() / "block");
    const std::string fake = dir.file("IMG_9999.JPG");
    std::ofstream(fake) << "This is a text file, not a photo.\n";
    // Done before the program starts, as the change goes through the project file. The block's
    // orientation stays in it, and that is why Opened can still find its tie points.
    ASSERT_TRUE(RepointPhotos(project, fake));
    auto failure = std::make_shared<wxString>();
    Expect(RunLong(
        [&](StepRunner &steps, DialogAnswers &answers) {
            steps.WaitFor("opened", [project] { return Opened(project); }, 120);
            answers.AnswerMessage("AT will clear old data and take some time,will you continue?", wxID_YES);
            answers.AnswerMessage("There was old match result,would you please rematch agin?", wxID_YES);
            // A part of the message is enough to match, so the answer fits whichever stage of the
            // processing fails.
            answers.AnswerMessage("failed", wxID_OK);
            steps.Do("Process > AT", [] {
                     Frame().ribbonBar->SetActivePage(1);
                     PressRibbonButton(kCmdAerialTriangulation);
                 })
                .WaitFor("it ends", [] { return Settled() && !Notice().empty(); }, 600)
                .Pause(300)
                .Do("told why", [&answers, failure] {
                    ScreenShot::Grab().Save("first_use_3_failed_job");
                    EXPECT_EQ(answers.CountMessages("failed"), 1);
                    EXPECT_TRUE(Notice().StartsWith("Processing failed during ")) << Notice();
                    // The box and the status bar must give the same reason, word for word.
                    for (const auto &seen : answers.SeenDialogs())
                        if (seen.message.Contains("failed")) {
                            EXPECT_EQ(seen.message, Notice());
                        }
                    *failure = Notice();
                    int oriented = 0;
                    for (int i = 0; i < g_context->npht; ++i) oriented += g_context->pht[i].scale == 1;
                    // The job may fail after it has cleared the old orientation or before. The
                    // tree must show "0" only when the context holds no oriented photo, so the
                    // check depends on the count.
                    if (oriented == 0) {
                        EXPECT_EQ(TreeStatusOf("Calibrated position"), "0");
                    }
                    int placed = 0;
                    for (int i = 0; i < g_context->nwpt; ++i) placed += g_context->wpt[i].coord != 0;
                    // The same rule for the points: with none placed, the row that read "1" when
                    // the project opened must have gone back to "0".
                    if (placed == 0) {
                        EXPECT_EQ(TreeStatusOf("Sparse point"), "0");
                    }
                });
        },
        {project}));
    std::printf("failure notice: %s\n", static_cast<const char *>(failure->utf8_str()));
}

// The project is open in another program (which holds its lock): opened
// read-only on request, neither saved nor processed; refused otherwise.
TEST(FirstUse, ASecondProgramOpensReadOnly)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    varelto::test::ScratchDir dir;
    const std::string project = CopyOriented(dir.path() / "block");
    const std::string before = FileBytes(project);
    // The first program: a process of its own holding the lock.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t first = fork();
    ASSERT_GE(first, 0);
    // The child does nothing but hold the lock: it says whether it got it, blocks in the read
    // until the test writes a byte, then releases.
    if (first == 0) {
        ProjectLock lock;
        const char ok = lock.Acquire(project) == ProjectLock::Result::acquired ? '1' : '0';
        (void)!write(ready[1], &ok, 1);
        char c;
        (void)!read(release[0], &c, 1);
        lock.Release();
        // Ends the child at once, without running the exit handlers and destructors copied from
        // the test process; the lock is therefore released by hand just before.
        _exit(0);
    }
    char ok = 0;
    // Blocks until the child has tried for the lock, so the program below cannot start ahead of
    // it.
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');

    // First run, with No as the answer. The pause after the question leaves time for a project
    // that opens in spite of it to show up.
    Expect(RunLong(
        [&](StepRunner &steps, DialogAnswers &answers) {
            answers.AnswerMessage("The project is open in another program", wxID_NO);
            steps.WaitFor("asked", [&answers] {
                     return answers.CountMessages("The project is open in another program") == 1;
                 })
                .Pause(500)
                .Do("refused: nothing open", [] { EXPECT_EQ(g_context->path[0], '\0'); });
        },
        {project}));
    // Second run against the same held lock, with Yes. Saving and processing are each tried once
    // and must each end in a message.
    Expect(RunLong(
        [&](StepRunner &steps, DialogAnswers &answers) {
            answers.AnswerMessage("The project is open in another program", wxID_YES);
            steps.WaitFor("opened read-only", [project] { return Opened(project); }, 120)
                .Do("read-only", [project] {
                    EXPECT_TRUE(Frame().ProjectReadOnly());
                    EXPECT_EQ(Frame().GetTitle(),
                              "Varelto Lite[" + wxString::FromUTF8(project) + "] (read-only)");
                    ScreenShot::Grab().Save("first_use_10_read_only");
                    // The next step sends a real key press, which goes to whatever window has the
                    // focus.
                    FocusMainWindow();
                })
                .Pause(300);
            answers.AnswerMessage("It is not saved.", wxID_OK);
            steps.Do("Ctrl+S", [] { wxUIActionSimulator().Char('s', wxMOD_CONTROL); })
                .WaitFor("not saved", [&answers] { return answers.CountMessages("It is not saved.") == 1; });
            // The command's usual question gets a Yes, so that a refusal can come only from the
            // read-only state.
            answers.AnswerMessage("Adjustment will take some time,will you continue?", wxID_YES);
            answers.AnswerMessage("It cannot be processed here.", wxID_OK);
            steps.Do("Adjust", [&answers] {
                PressRibbonButton(kCmdAdjust);
                EXPECT_EQ(answers.CountMessages("It cannot be processed here."), 1);
                EXPECT_FALSE(vexa_thread_finish(g_context));
            });
        },
        {project}));
    // Covers both runs: neither the refused open nor the read-only one may have changed a byte.
    EXPECT_EQ(FileBytes(project), before);
    (void)!write(release[1], "x", 1);
    int status = 0;
    // Waits for the child's end before looking for the lock file; after the write alone the child
    // might not have released it yet.
    waitpid(first, &status, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
    EXPECT_FALSE(fs::exists(ProjectLock::LockPath(project))) << "the first program's lock went with it";

    // Once the other program has let go, the project opens as usual.
    Expect(RunLong(
        [&](StepRunner &steps, DialogAnswers &) {
            steps.WaitFor("opened", [project] { return Opened(project); }, 120).Do("writable", [project] {
                EXPECT_FALSE(Frame().ProjectReadOnly());
                // The program now holds a lock of its own while the project is open.
                EXPECT_TRUE(fs::exists(ProjectLock::LockPath(project)));
            });
        },
        {project}));
}

// Both commands are refused on this kind of project with a message and no job. The project is
// opened normally first, so the refusal is due to its kind and not to a missing project.
TEST(FirstUse, CodeAndCalibSayWhyOnAReconstructionProject)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    varelto::test::ScratchDir dir;
    const std::string project = CopyOriented(dir.path() / "block");
    Expect(RunLong(
        [&](StepRunner &steps, DialogAnswers &answers) {
            steps.WaitFor("opened", [project] { return Opened(project); }, 120);
            // One answer for each of the two commands, whose messages share this text.
            answers.AnswerMessage("3D reconstruction project", wxID_OK);
            answers.AnswerMessage("3D reconstruction project", wxID_OK);
            steps.Do("Code and Calib", [&answers] {
                PressRibbonButton(kCmdCode);
                PressRibbonButton(kCmdCalib);
                EXPECT_EQ(answers.CountMessages("3D reconstruction project"), 2);
                // The messages are alike, so the box's title is what names the refused command.
                for (const auto &seen : answers.SeenDialogs()) EXPECT_TRUE(seen.title == "Code" || seen.title == "Calib");
                EXPECT_FALSE(vexa_thread_finish(g_context));
                ScreenShot::Grab().Save("first_use_11_code_calib");
            });
        },
        {project}));
}

// The pointer rests on a ribbon button, as a user's before reading its tooltip.
void RestPointerOn(RibbonCommand command)
{
    wxRibbonPage *page = nullptr;
    // The page is handed back through a pointer and is not needed here; the bar is what the
    // button's rectangle refers to.
    wxRibbonButtonBar *buttons = RibbonBarOf(command, &page);
    const wxRect rect = buttons->GetItemRect(FrameIds().ribbonButton[command]);
    // Half way across and a third of the way down the button: for one 60 wide and 66 high that is
    // 30 and 22 pixels from its corner.
    const wxPoint at = buttons->ClientToScreen(rect.GetPosition() + wxPoint(rect.width / 2, rect.height / 3));
    // Two moves, so that the pointer really moves over the button even if it already rested on the
    // target.
    MouseMove(at - wxPoint(3, 0));
    MouseMove(at);
}

// The tooltip of the bar under the pointer is the command's help with why it
// is greyed in that state.
bool TooltipSays(RibbonCommand command, const RibbonState &state)
{
    wxRibbonPage *page = nullptr;
    // The whole text is compared, built by the same function for the given state, so a tooltip
    // left over from another button or state does not match.
    return RibbonBarOf(command, &page)->GetToolTipText() == RibbonCommandHelp(RibbonButtons()[command], state);
}

// Asks for the reason under the state the ribbon currently shows; an empty reason means that the
// command is enabled.
bool Greyed(RibbonCommand command) { return !RibbonCommandRefusal(command, Frame().ShownRibbonState()).empty(); }

// Without a project the commands that need one are greyed and say why, and a
// click on them does nothing; once a project is open they are enabled; while
// a job runs the commands that would start one are greyed and say why.
TEST(FirstUse, GreyedRibbonButtonsSayWhy)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    varelto::test::ScratchDir dir;
    const std::string project = CopyOriented(dir.path() / "block");
    Expect(RunLong([&](StepRunner &steps, DialogAnswers &answers) {
        const RibbonState none{false, false};
        // Waits until the start has settled, so that the checks do not meet a ribbon which is
        // still being set up.
        steps.WaitFor("no project", [] { return Settled() && !Frame().ShownRibbonState().projectOpen; });
        // Adds the same group of steps for three commands. The steps take the command and its name
        // by value, since both are gone when the loop moves on.
        for (RibbonCommand command : {kCmdAerialTriangulation, kCmdDense, kCmdCamera}) {
            const std::string name = RibbonButtons()[command].label;
            ShowRibbonPage(steps, command)
                .Do(name + " greyed", [command] {
                    EXPECT_TRUE(Greyed(command));
                    EXPECT_TRUE(RibbonCommandHelp(RibbonButtons()[command], {false, false})
                                    .EndsWith("\nOpen or create a project first."));
                    // The tooltip follows the pointer's movement, so its text is waited for in the
                    // next step and not read here.
                    RestPointerOn(command);
                })
                .WaitFor(name + " says why", [command, none] { return TooltipSays(command, none); });
            // One picture is enough, and the pause is there only to let the tooltip appear on the
            // screen for it.
            if (command == kCmdAerialTriangulation)
                steps.Pause(1500).Do("the tooltip", [] { ScreenShot::Grab().Save("first_use_8_no_project_tooltip"); });
            steps.Do("click " + name, [command] { ClickRibbonButton(command); })
                .Pause(400)
                .Do(name + " did nothing", [&answers, name] {
                    // No dialog of any kind may have been seen since the start of the run. That is
                    // why this part comes before the project is opened, which needs a file dialog.
                    EXPECT_TRUE(answers.SeenDialogs().empty()) << name;
                    EXPECT_EQ(FindShown<wxDialog>(), nullptr) << name;
                    EXPECT_FALSE(vexa_thread_finish(g_context));
                });
        }
        steps.Do("the commands that need no project", [] {
            for (RibbonCommand command : {kCmdOpen, kCmdNew, kCmdAbout, kCmdHelp, kCmdLanguage})
                EXPECT_FALSE(Greyed(command)) << RibbonButtons()[command].label;
        });

        answers.AnswerFile(wxString::FromUTF8(project));
        ShowRibbonPage(steps, kCmdOpen).Do("Open", [] { ClickRibbonButton(kCmdOpen); });
        steps.WaitFor("opened", [project] { return Opened(project); }, 120)
            .WaitFor("enabled", [] {
                // A separate wait, because the ribbon's state is another thing than the conditions
                // in Opened and may follow a little later.
                return !Greyed(kCmdAerialTriangulation) && !Greyed(kCmdDense) && !Greyed(kCmdCamera);
            });

        // AT with a new match runs long enough to be looked at, then is cancelled.
        answers.AnswerMessage("AT will clear old data and take some time,will you continue?", wxID_YES);
        answers.AnswerMessage("There was old match result,would you please rematch agin?", wxID_YES);
        ShowRibbonPage(steps, kCmdAerialTriangulation)
            .Do("AT", [] { ClickRibbonButton(kCmdAerialTriangulation); })
            .WaitFor("the job runs", [] { return Frame().ShownRibbonState().jobRunning; }, 60)
            .Do("greyed while it runs", [] {
                // Open and New were enabled without a project, so a running job greys more than a
                // missing project does. About stays available in both states.
                for (RibbonCommand command : {kCmdAerialTriangulation, kCmdDense, kCmdCamera, kCmdOpen, kCmdNew})
                    EXPECT_TRUE(Greyed(command)) << RibbonButtons()[command].label;
                EXPECT_FALSE(Greyed(kCmdAbout));
                RestPointerOn(kCmdAerialTriangulation);
            })
            .WaitFor("AT says why", [] { return TooltipSays(kCmdAerialTriangulation, {true, true}); })
            .Pause(1500)
            .Do("the job's tooltip", [] {
                ScreenShot::Grab().Save("first_use_8_job_running_tooltip");
                EXPECT_TRUE(RibbonCommandHelp(RibbonButtons()[kCmdAerialTriangulation], {true, true})
                                .EndsWith("\nA job is running; wait until it ends."));
                // Clicked while greyed. The step after the pause finds the AT question counted
                // once, from the start of this job; a second start would have asked again and made
                // it 2.
                ClickRibbonButton(kCmdAerialTriangulation);
            })
            .Pause(400)
            .Do("the click did nothing", [&answers] {
                EXPECT_EQ(answers.CountMessages("AT will clear old data"), 1);
            });
        answers.AnswerMessage("Are you sure to cancel progressing?", wxID_YES);
        steps.Do("Cancel", [] {
                 // The button is taken from the status view and clicked at its centre on the
                 // screen, so it has to be visible at this moment.
                 wxButton *cancel = Frame().GetStatusView()->GetCancelButton();
                 ASSERT_TRUE(cancel->IsShownOnScreen());
                 Click(ScreenCentre(cancel));
             })
            .WaitFor("the job ended", [] { return !vexa_thread_finish(g_context); }, 300)
            .WaitFor("enabled again", [] { return !Greyed(kCmdAerialTriangulation) && !Greyed(kCmdDense); }, 30)
            .Do("cancelled", [&answers] { EXPECT_EQ(answers.CountMessages("Are you sure to cancel progressing?"), 1); });
    }));
}

}  // namespace
