// The camera parameter dialog, opened from the ribbon on copies of
// block-small's oriented chain project: what it shows, typing, camera files
// written and read back, "Ok" writing the cameras, "Cancel" writing nothing.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/choice.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/ribbon/page.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <vexa.h>

#include "chain.h"
#include "photos/camera_param_dialog.h"
#include "test_support.h"
#include "testing/chain_session.h"
#include "testing/click_until.h"
#include "testing/gui_harness.h"
#include "testing/main_frame.h"
#include "testing/screen_pixels.h"

namespace {

using namespace varelto::gui_test;
namespace fs = std::filesystem;
namespace chain = varelto::test::chain;

// Binary mode keeps every byte as it is on disk. A file that cannot be opened gives an empty
// string, so callers compare against content they know to exist.
std::string Bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The project's photos and cameras as the engine reads them from its file.
struct ProjectFile {
    vexa_t *ctx = static_cast<vexa_t *>(safe_calloc(1, sizeof(vexa_t)));
    explicit ProjectFile(const std::string &path)
    {
        vexa_init(ctx);
        // An EXPECT and not an ASSERT, which cannot be used in a constructor. A failed import
        // therefore lets the test run on, and tests that index photos check their number first.
        EXPECT_GE(vexa_import(ctx, path.c_str(), 0), 1) << path;
    }
    ~ProjectFile()
    {
        vexa_final(ctx);
        safe_free(ctx);
    }
    // Takes a position in the photo array, not a photo id, and dereferences the lookup: the photo
    // must exist and its camera must be stored.
    const cam_t &CameraOf(int photoIndex) const { return *vexa_get_cam(ctx, ctx->pht[photoIndex].icam); }
};

// Looked up afresh at each use, because the steps run while the dialog opens and closes. Null
// while none is shown, which the closing step takes as its sign of success.
ParaOfCameraDlg *Dialog() { return FindShown<ParaOfCameraDlg>(); }

// The group shown, as the dialog holds it.
const cam_t &ShownCamera() { return Dialog()->Groups().at(static_cast<size_t>(Dialog()->SelectedGroup())).camera; }

// Equal to a relative tolerance (file digits), members by name.
void ExpectSameSet(const cam_param_t &a, const cam_param_t &b, double tolerance, const std::string &what)
{
    // Names the set in each failure below, since the same member checks serve the nominal, the
    // calibrated, the engine's and the file's set.
    SCOPED_TRACE(what);
    // Relative above 1 and absolute below: at 1e-11 a focal length of 700 may be off by 7e-9, a
    // coefficient of 0.1 by 1e-11. A tolerance of 0 demands equal values.
    auto near = [tolerance](double x, double y) { return std::abs(x - y) <= tolerance * std::max(1.0, std::abs(y)); };
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    // k4 and the model type are not among the members compared; a test that cares about them
    // checks them itself.
    const std::pair<const char *, std::pair<double, double>> members[] = {
        {"fx", {a.fx, b.fx}}, {"fy", {a.fy, b.fy}}, {"px", {a.px, b.px}}, {"cx", {a.cx, b.cx}},
        {"cy", {a.cy, b.cy}}, {"k1", {a.k1, b.k1}}, {"k2", {a.k2, b.k2}}, {"k3", {a.k3, b.k3}},
        {"p1", {a.p1, b.p1}}, {"p2", {a.p2, b.p2}}};
    for (const auto &[name, v] : members) EXPECT_TRUE(near(v.first, v.second)) << name << ": " << v.first << " vs " << v.second;
}

// The ribbon button of a command on its page, on the screen.
wxPoint RibbonButtonPoint(RibbonCommand command)
{
    // The button is found by walking pages, their panels and the panels' button bars until one of
    // them knows this id.
    const int id = FrameIds().ribbonButton[command];
    wxRibbonBar *bar = Frame().ribbonBar;
    for (size_t i = 0; i < bar->GetPageCount(); ++i)
        for (wxWindow *panel : bar->GetPage(static_cast<int>(i))->GetChildren())
            for (wxWindow *inner : panel->GetChildren())
                if (auto *buttons = dynamic_cast<wxRibbonButtonBar *>(inner); buttons && buttons->GetItemById(id)) {
                    // The page has to be the active one before the button's place on the screen
                    // means anything, so it is switched and redrawn before the rectangle is read.
                    if (bar->GetActivePage() != static_cast<int>(i)) bar->SetActivePage(i);
                    bar->Update();
                    const wxRect rect = buttons->GetItemRect(id);
                    return buttons->ClientToScreen(rect.GetPosition() + wxPoint(rect.width / 2, rect.height / 3));
                }
    // Records the failure and still returns a point, as a function with a return value cannot use
    // a fatal assertion.
    ADD_FAILURE() << "no ribbon button";
    return {};
}

// Clicks the Camera button until the dialog shows; the steps after this run
// inside the dialog's loop until WaitModalReturned.
StepRunner &OpenCameraDialog(StepRunner &steps)
{
    // Set from inside the dialog's loop: a click returns once the dialog
    // has ended, and must not open it again.
    auto opened = std::make_shared<bool>(false);
    // The flag is shared by two steps: the wait sets it from within the dialog's loop, while the
    // click that opened the dialog has not returned yet. When that click does return, the loop
    // finds the flag set and ends. Up to five clicks are tried, half a second apart.
    return steps
        .OpenModal("Camera",
                   [opened] {
                       for (int i = 0; i < 5 && !*opened; ++i) {
                           Click(RibbonButtonPoint(kCmdCamera));
                           if (!*opened) Pump(500);
                       }
                   })
        .WaitFor("Camera Param shown",
                 [opened] { return *opened = Dialog() && Dialog()->IsShownOnScreen(); })
        .Pause(500);
}

// Types the text over a field's content, as a user does.
void TypeInto(wxTextCtrl *field, const char *text)
{
    // The click gives the field the keyboard. Select-all then marks the old content, so the typed
    // text replaces it instead of being added to it.
    Click(ScreenCentre(field));
    Pump(50);
    wxUIActionSimulator keys;
    keys.Char('a', wxMOD_CONTROL);
    keys.Text(text);
    Pump(100);
}

// Types until the field holds the text (a keystroke into a field still
// being placed is lost under load).
StepRunner &Type(StepRunner &steps, const std::string &name, std::function<wxTextCtrl *()> field, const char *text)
{
    // The condition is polled, and the counter decides when to type: on polls 0, 30, 60 and so on.
    // The polls between give the keystrokes time to arrive before anything is typed again. The
    // counter is behind a shared pointer so that copies of the condition go on counting together.
    return steps.WaitFor(name, [field, text, last = std::make_shared<int>(0)] {
        if (field()->GetValue() == text) return true;
        if ((*last)++ % 30 == 0) TypeInto(field(), text);
        return false;
    });
}

StepRunner &CloseWith(StepRunner &steps, int id)
{
    // The click is repeated until the dialog is gone; a null window covers a poll made after that.
    // WaitModalReturned then pairs with the OpenModal of OpenCameraDialog, so the steps after it
    // run outside the dialog.
    return ClickWindowUntil(
               steps, id == wxID_OK ? "Ok" : "Cancel",
               [id] { return Dialog() ? Dialog()->FindWindow(id) : nullptr; }, [] { return Dialog() == nullptr; })
        .WaitModalReturned();
}

// The "key:value" lines of a camera parameter file.
std::map<std::string, std::string> CamFileValues(const std::string &path)
{
    // Split at the first colon, so a value may contain more of them. Lines that are empty, start
    // with # or have no colon are skipped, and a key given twice keeps its last value.
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const size_t colon = line.find(':');
        if (colon != std::string::npos) values[line.substr(0, colon)] = line.substr(colon + 1);
    }
    return values;
}

// Both conditions count: a run that ended without exiting fails even if its status reads 0. The
// description goes into the failure message.
void ExpectCameraRun(const ChildResult &result) { EXPECT_TRUE(result.exited && result.status == 0) << result.Describe(); }

TEST(CameraDialog, ShowsEditsWritesAndReadsCameraFilesAndOkWritesTheCamera)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    varelto::test::ScratchDir dir;
    const std::string project = CopyChainProject(chain::kOriented, dir.path() / "p");
    ASSERT_FALSE(project.empty());
    // Read before the dialog starts, this is the yardstick for the whole test. truth is a copy, so
    // nothing the dialog does later can alter it.
    ProjectFile before(project);
    ASSERT_EQ(before.ctx->npht, 28);
    const cam_t truth = before.CameraOf(0);
    // The calibrated set differs from the nominal one after the adjustment.
    ASSERT_NE(truth.calib.fx, truth.nominal.fx);
    // Counts the cameras that have at least one photo, each once thanks to the break. The dialog
    // shows no group for a camera without photos, so this and not ncam is the number of rows to
    // expect.
    int used = 0;
    for (int c = 0; c < before.ctx->ncam; ++c)
        for (int p = 0; p < before.ctx->npht; ++p)
            if (before.ctx->pht[p].icam == before.ctx->cam[c].id) {
                ++used;
                break;
            }
    const std::string camFile = dir.file("adjusted.cam"), sbaFile = dir.file("initial.scbacmr");
    const int cameraId = truth.id;
    ExpectCameraRun(RunScenario(
        [&](StepRunner &steps, DialogAnswers &answers) {
            OpenChainProject(steps, answers, std::make_shared<ChainNotices>(), project);
            OpenCameraDialog(steps).Do("the project's cameras", [&] {
                ParaOfCameraDlg *d = Dialog();
                EXPECT_EQ(d->GetTitle(), "Camera Param");
                // Fatal on purpose: the checks below read row 0, which a wrong count may not
                // provide.
                ASSERT_EQ(d->groupList->GetItemCount(), used);
                EXPECT_EQ(d->groupList->GetItemText(0), wxString::FromUTF8(truth.name));
                EXPECT_EQ(ShownCamera().id, cameraId);
                int photos = 0;
                // Each comparison adds 0 or 1, so the sum is the number of photos of the first
                // photo's camera.
                for (int p = 0; p < before.ctx->npht; ++p) photos += before.ctx->pht[p].icam == cameraId;
                ASSERT_EQ(d->photoList->GetItemCount(), photos);
                EXPECT_EQ(d->photoList->GetItemText(0, 0), fs::path(before.ctx->pht[0].path).filename().string());
                EXPECT_EQ(d->photoList->GetItemText(0, 1), wxString::Format("%d", before.ctx->pht[0].id));
                // "Adjusted" shows the calibrated set as the engine holds it, "Initial" the nominal one.
                for (int f = kFieldFx; f < kCameraFieldCount; ++f) {
                    EXPECT_EQ(d->adjustedFields[f]->GetValue(), CameraFieldText(truth.calib, f, kUnitNormal)) << f;
                    EXPECT_EQ(d->initialFields[f]->GetValue(), CameraFieldText(truth.nominal, f, kUnitNormal)) << f;
                    EXPECT_FALSE(d->adjustedFields[f]->IsEditable());
                }
                EXPECT_EQ(d->initialFields[kFieldPixel]->GetValue(), CameraFieldText(truth.nominal, kFieldPixel, 0));
                ScreenShot::Grab().Save("camera_dialog_1_shown");
            });
            // The first wait sees the text in the field, the second sees the number in the
            // dialog's group. Only the second proves that typing reached the camera that the later
            // export writes.
            Type(steps, "type fx", [] { return Dialog()->initialFields[kFieldFx]; }, "1234.5")
                .WaitFor("fx stored", [] { return ShownCamera().nominal.fx == 1234.5; })
                .Do("the Adjusted page", [&answers, camFile] {
                    // The page shown decides which set is exported: page 1 gives the calibrated
                    // set, so the 1234.5 typed into the nominal one must not turn up in this file.
                    // Both answers are prepared before the click, because the file and message
                    // dialogs come up during it.
                    Dialog()->notebook->SetSelection(1);
                    answers.AnswerFile(wxString::FromUTF8(camFile));
                    answers.AnswerMessage("Export complete!", wxID_OK);
                });
            // A file exists as soon as it is opened for writing. The wait for the message comes
            // next so that the content is read only after the export has reported its end.
            ClickWindowUntil(steps, "export .cam", [] { return Dialog()->exportButton; },
                             [camFile] { return fs::exists(camFile); })
                .WaitFor("export complete", [&answers] { return answers.CountMessages("Export complete!") == 1; })
                .Do("the calibrated set in the file", [camFile, truth] {
                    auto v = CamFileValues(camFile);
                    EXPECT_EQ(v["name"], truth.name);
                    EXPECT_EQ(std::stoi(v["width"]), truth.calib.width);
                    const std::pair<const char *, double> expected[] = {
                        {"fx", truth.calib.fx}, {"fy", truth.calib.fy}, {"px", truth.calib.px},
                        {"cx", truth.calib.cx}, {"cy", truth.calib.cy}, {"k1", truth.calib.k1},
                        {"k2", truth.calib.k2}, {"k3", truth.calib.k3}, {"p1", truth.calib.p1},
                        {"p2", truth.calib.p2}};
                    // Text is compared as numbers, within 1e-11 of the value's size for values
                    // above 1 and within plain 1e-11 below, which leaves the file free in how it
                    // writes its digits.
                    for (const auto &[key, value] : expected)
                        EXPECT_NEAR(std::stod(v[key]), value, 1e-11 * std::max(1.0, std::abs(value))) << key;
                    EXPECT_EQ(v["unit"], "2");
                })
                .Do("the Initial page", [&answers, sbaFile] {
                    Dialog()->notebook->SetSelection(0);
                    answers.AnswerFile(wxString::FromUTF8(sbaFile));
                    answers.AnswerMessage("Export complete!", wxID_OK);
                });
            // The message count runs on from the first export, hence the 2 in the wait that
            // follows.
            ClickWindowUntil(steps, "export .scbacmr", [] { return Dialog()->exportButton; },
                             [sbaFile] { return fs::exists(sbaFile); })
                .WaitFor("export complete", [&answers] { return answers.CountMessages("Export complete!") == 2; })
                .Do("the edited nominal set in millimetres", [sbaFile, truth] {
                    std::ifstream in(sbaFile);
                    int count = 0;
                    // The file starts with the number of cameras, then twelve numbers for this
                    // one. By the checks below the first are cx, cy, the mean focal length and fx,
                    // with the pixel size at index 5 and k1 at 6.
                    double v[12] = {};
                    in >> count;
                    for (double &x : v) in >> x;
                    ASSERT_TRUE(in) << Bytes(sbaFile);
                    EXPECT_EQ(count, 1);
                    const cam_param_t &n = truth.nominal;
                    // The format has one focal length, the mean of the two. With the typed 1234.5
                    // and an fy of 693.5 it would be 964 pixels.
                    const double F = (1234.5 + n.fy) / 2;
                    // Pixels times the pixel size give millimetres; the tolerance of 1e-6 matches
                    // a file with six decimals.
                    EXPECT_NEAR(v[0], n.cx * n.px, 1e-6);
                    EXPECT_NEAR(v[1], n.cy * n.px, 1e-6);
                    EXPECT_NEAR(v[2], F * n.px, 1e-6);
                    EXPECT_NEAR(v[3], 1234.5 * n.px, 1e-6);
                    EXPECT_NEAR(v[5], n.px, 1e-6);
                    // In millimetres k1 is divided by the square of the focal length. The bound is
                    // relative because the result can be very small, and the added 1e-30 keeps it
                    // above zero when k1 is 0.
                    EXPECT_NEAR(v[6], n.k1 / (F * n.px * F * n.px), 1e-6 * std::abs(v[6]) + 1e-30);
                })
                .Do("read the .scbacmr back", [&answers, sbaFile] { answers.AnswerFile(wxString::FromUTF8(sbaFile)); });
            // Waits on the calibrated set, which did not hold 1234.5 before. The nominal one
            // already did from the typing, so it could not show that the import has happened.
            ClickWindowUntil(steps, "import .scbacmr", [] { return Dialog()->importButton; },
                             [] { return std::abs(ShownCamera().calib.fx - 1234.5) < 1; })
                .Do("size, k4 and model kept, k3 0", [truth] {
                    // The import fills both sets from the one camera in the file. What the format
                    // does not carry has to stay as it was in each of them, except k3, which
                    // becomes 0.
                    const cam_t &shown = ShownCamera();
                    for (const cam_param_t *set : {&shown.nominal, &shown.calib}) {
                        EXPECT_EQ(set->width, truth.nominal.width);
                        EXPECT_EQ(set->height, truth.nominal.height);
                        EXPECT_EQ(set->k4, truth.nominal.k4);
                        EXPECT_EQ(set->type, truth.nominal.type);
                        EXPECT_EQ(set->k3, 0);
                        EXPECT_NEAR(set->px, truth.nominal.px, 1e-6);
                        // Millimetres to six decimals, the pixel size among them.
                        EXPECT_NEAR(set->fx, 1234.5, 1234.5 * 1e-4);
                        // Rounding the pixel size to six decimals costs up to 5e-7. On 0.0127 that
                        // is about 4e-5 of the value, and the focal lengths in pixels inherit it,
                        // hence the allowance of 1e-4.
                        EXPECT_NEAR(set->fy, truth.nominal.fy, truth.nominal.fy * 1e-4);
                    }
                })
                .Do("read the .cam back", [&answers, camFile] { answers.AnswerFile(wxString::FromUTF8(camFile)); });
            // Here the nominal set is the one to watch: it stood near 1234.5 after the last import
            // and now has to take the calibrated focal length from the first exported file.
            ClickWindowUntil(steps, "import .cam", [] { return Dialog()->importButton; },
                             [truth] { return std::abs(ShownCamera().nominal.fx - truth.calib.fx) < 1e-6; })
                .Do("both pages hold the calibrated set", [truth] {
                    ParaOfCameraDlg *d = Dialog();
                    const cam_t &shown = ShownCamera();
                    ExpectSameSet(shown.nominal, truth.calib, 1e-11, "nominal");
                    ExpectSameSet(shown.calib, truth.calib, 1e-11, "calibrated");
                    // Unlike the .scbacmr import, which kept k4, reading a .cam file sets it to 0.
                    EXPECT_EQ(shown.nominal.k4, 0);
                    EXPECT_STREQ(shown.name, truth.name);
                    for (int f = kFieldFx; f < kCameraFieldCount; ++f)
                        EXPECT_EQ(d->initialFields[f]->GetValue(), d->adjustedFields[f]->GetValue()) << f;
                    EXPECT_EQ(d->groupList->GetItemText(0), wxString::FromUTF8(truth.name));
                    ScreenShot::Grab().Save("camera_dialog_2_imported");
                });
            // The group kept its id of 1 or more throughout, so the values are written over the
            // engine's camera and it is found under its old id. The dialog is gone by now; this
            // looks at the engine's context alone.
            CloseWith(steps, wxID_OK).Do("the engine's camera", [truth, cameraId] {
                const cam_t *cam = vexa_get_cam(g_context, cameraId);
                ASSERT_NE(cam, nullptr);
                ExpectSameSet(cam->nominal, truth.calib, 1e-11, "engine nominal");
                ExpectSameSet(cam->calib, truth.calib, 1e-11, "engine calibrated");
            });
        },
        {}, 280));
    // The project file holds it: a fresh read.
    ProjectFile after(project);
    // Fatal, because the next line takes photo 0 of this freshly read file.
    ASSERT_EQ(after.ctx->npht, 28);
    const cam_t &stored = after.CameraOf(0);
    EXPECT_EQ(stored.id, cameraId);
    ExpectSameSet(stored.nominal, truth.calib, 1e-11, "file nominal");
    ExpectSameSet(stored.calib, truth.calib, 1e-11, "file calibrated");
}

TEST(CameraDialog, CancelAfterEditsLeavesTheProjectAsItWas)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    varelto::test::ScratchDir dir;
    const std::string project = CopyChainProject(chain::kOriented, dir.path() / "p");
    ASSERT_FALSE(project.empty());
    // Kept for the last line of the test, which compares the whole file and so also notices
    // changes outside the cameras.
    const std::string bytes = Bytes(project);
    ProjectFile before(project);
    const cam_t truth = before.CameraOf(0);
    // Camera files that cannot be read: text that is no camera, an empty file.
    const std::string garbageCam = dir.file("garbage.cam"), emptySba = dir.file("empty.scbacmr");
    // The unnamed stream is closed at the end of the statement, so the text is on disk before the
    // dialog is asked to read it.
    std::ofstream(garbageCam) << "\x01\x02 no camera here\n<<<>>>\n";
    // Braces are needed: with parentheses this line would declare a new variable called emptySba
    // instead of creating the file.
    std::ofstream{emptySba};
    ExpectCameraRun(RunScenario(
        [&](StepRunner &steps, DialogAnswers &answers) {
            OpenChainProject(steps, answers, std::make_shared<ChainNotices>(), project);
            OpenCameraDialog(steps);
            // Import of each: told which file, nothing shown changes.
            int told = 0;
            // This loop runs while the steps are being put together, not while they are carried
            // out. The lambdas therefore capture file, message and told by value, and told == 1
            // later still means the first file.
            for (const std::string &file : {garbageCam, emptySba}) {
                // The path is part of the text, so the two messages differ and each can be waited
                // for with a count of 1.
                const wxString message = "Cannot read the camera file " + wxString::FromUTF8(file) + ".";
                ++told;
                steps.Do("import " + file, [&answers, file, message] {
                    answers.AnswerFile(wxString::FromUTF8(file));
                    answers.AnswerMessage(message, wxID_OK);
                });
                ClickWindowUntil(steps, "told about " + file, [] { return Dialog()->importButton; },
                                 [&answers, message] { return answers.CountMessages(message) == 1; })
                    .Do("nothing changed after " + file, [truth, told] {
                        const cam_t &shown = ShownCamera();
                        // Tolerance 0: after a refused import both sets must equal the file's
                        // values exactly.
                        ExpectSameSet(shown.nominal, truth.nominal, 0, "nominal");
                        ExpectSameSet(shown.calib, truth.calib, 0, "calibrated");
                        for (int f = kFieldFx; f < kCameraFieldCount; ++f) {
                            EXPECT_EQ(Dialog()->initialFields[f]->GetValue(),
                                      CameraFieldText(truth.nominal, f, kUnitNormal)) << f;
                            EXPECT_EQ(Dialog()->adjustedFields[f]->GetValue(),
                                      CameraFieldText(truth.calib, f, kUnitNormal)) << f;
                        }
                        if (told == 1) ScreenShot::Grab().Save("camera_dialog_0_unreadable_import");
                    });
            }
            Type(steps, "type k1", [] { return Dialog()->initialFields[kFieldK1]; }, "0.5")
                .WaitFor("k1 stored", [] { return ShownCamera().nominal.k1 == 0.5; });
            // Typed on the Initial page, the pixel size must also reach the calibrated set, so the
            // wait looks there.
            Type(steps, "type the pixel size", [] { return Dialog()->initialFields[kFieldPixel]; }, "0.01")
                .WaitFor("both pixel sizes", [] { return ShownCamera().calib.px == 0.01; })
                .Do("screenshot", [] { ScreenShot::Grab().Save("camera_dialog_3_edited"); });
            // A field that holds no number stops "Ok": told, the dialog stays.
            Type(steps, "type no number", [] { return Dialog()->initialFields[kFieldCx]; }, "x1")
                .Do("expect the refusal", [&answers] { answers.AnswerMessage("Enter a valid finite number.", wxID_OK); });
            // The step is done when the message has been given once. The pause after it leaves
            // time for a dialog that wrongly accepted the input to close before the check that it
            // is still open.
            ClickWindowUntil(steps, "Ok refused", [] { return Dialog()->okButton; },
                             [&answers] { return answers.CountMessages("Enter a valid finite number.") == 1; })
                .Pause(300)
                .Do("still open", [] { EXPECT_NE(Dialog(), nullptr); });
            // k1 and the pixel size were accepted into the dialog's groups before Cancel, so these
            // members would show it if an edit had gone straight to the engine.
            CloseWith(steps, wxID_CANCEL).Do("the engine's camera is untouched", [truth] {
                const cam_t *cam = vexa_get_cam(g_context, truth.id);
                ASSERT_NE(cam, nullptr);
                EXPECT_EQ(cam->nominal.k1, truth.nominal.k1);
                EXPECT_EQ(cam->nominal.px, truth.nominal.px);
                EXPECT_EQ(cam->calib.px, truth.calib.px);
            });
        },
        {}, 280));
    // Written as a plain truth check so that a failure prints the short message and not the
    // content of two project files.
    EXPECT_TRUE(Bytes(project) == bytes) << "the project file changed";
}

// The screen point of a list row's first cell.
wxPoint ListRow(wxListCtrl *list, long row)
{
    // A row scrolled out of view has no place to click, so it is brought into view before its
    // rectangle is read. The point lies 20 pixels into the label and halfway down the row.
    list->EnsureVisible(row);
    wxRect rect;
    list->GetItemRect(row, rect, wxLIST_RECT_LABEL);
    return list->ClientToScreen(wxPoint(rect.x + 20, rect.y + rect.height / 2));
}

std::vector<int> ListSelection(wxListCtrl *list)
{
    // Starts before the first row with -1 and ends when no selected row follows. The rows come out
    // ascending, so callers can compare them with a written list.
    std::vector<int> rows;
    for (long r = list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); r >= 0;
         r = list->GetNextItem(r, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED))
        rows.push_back(static_cast<int>(r));
    return rows;
}

// Shows group 0 and makes its first seven photos a group of their own with
// "Create Group" from the photo list's context menu.
void CreateGroupOfFirstSeven(StepRunner &steps, const std::shared_ptr<int> &menus, size_t groupsAfter)
{
    // The helper runs four times in one scenario; the expected number of groups goes into the step
    // names to tell the rounds apart.
    const std::string n = std::to_string(groupsAfter);
    // Polled like the typing: a click on polls 0, 30 and so on, until row 0 and nothing else is
    // selected. The new groups are taken from group 0, so it has to be the one shown.
    steps.WaitFor("show group 0 (" + n + ")", [last = std::make_shared<int>(0)] {
        if (ListSelection(Dialog()->groupList) == std::vector<int>{0}) return true;
        if ((*last)++ % 30 == 0) Click(ListRow(Dialog()->groupList, 0));
        return false;
    });
    // A click on row 0 and a shift-click on row 6 select the seven rows between them, ends
    // included. The short pumps let the pressed shift key be seen before the click and released
    // after it. The right click that follows aims at row 3, inside this range.
    steps.WaitFor("photo rows 1 to 7 selected (" + n + ")", [last = std::make_shared<int>(0)] {
            wxListCtrl *photos = Dialog()->photoList;
            if (ListSelection(photos) == std::vector<int>{0, 1, 2, 3, 4, 5, 6}) return true;
            if ((*last)++ % 30 == 0) {
                Click(ListRow(photos, 0));
                Pump(100);
                wxUIActionSimulator keys;
                keys.KeyDown(WXK_SHIFT);
                Pump(50);
                Click(ListRow(photos, 6));
                keys.KeyUp(WXK_SHIFT);
                Pump(50);
            }
            return false;
        })
        .Do("before the menu", [menus] { *menus = 0; })
        .OpenModal("right click", [] { RightClick(ListRow(Dialog()->photoList, 3)); })
        .WaitFor("the menu", [menus] { return *menus > 0; })
        .Pause(200)
        .OpenModal("Create Group", [] {
            // Down moves to the first entry of the open menu and Return chooses it. The right
            // click and this choice are two OpenModal steps, so two WaitModalReturned close them
            // at the end.
            wxUIActionSimulator keys;
            keys.Char(WXK_DOWN);
            keys.Char(WXK_RETURN);
        })
        .WaitFor("group created (" + n + ")", [groupsAfter] { return Dialog()->Groups().size() == groupsAfter; })
        .WaitModalReturned()
        .WaitModalReturned();
}

// One camera per strip of seven photos, made with "Create Group" four times:
// the old camera loses all its photos and is removed at "Ok".
TEST(CameraDialog, AGroupPerStripBecomesFourCamerasAtOk)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    varelto::test::ScratchDir dir;
    const std::string project = CopyChainProject(chain::kOriented, dir.path() / "p");
    ASSERT_FALSE(project.empty());
    ProjectFile before(project);
    ASSERT_EQ(before.ctx->npht, 28);
    ASSERT_EQ(before.ctx->ncam, 1);
    const int oldId = before.ctx->cam[0].id;
    // The strips are addressed by photo id later on: strip k is 7k + 1 to 7k + 7, so strip 1 is
    // photos 8 to 14. That holds only if the ids run from 1 without gaps.
    for (int p = 0; p < 28; ++p) ASSERT_EQ(before.ctx->pht[p].id, p + 1);
    auto menus = std::make_shared<int>(0);
    // Used twice, on the engine's context after Ok and on the project file read afresh, so that
    // memory and file have to agree on the same four cameras.
    auto check = [oldId](vexa_t *ctx) {
        ASSERT_EQ(ctx->ncam, 4);
        for (int k = 0; k < 4; ++k) {
            const int strip = vexa_get_pht(ctx, 7 * k + 1)->icam;
            // The old camera is still stored while the four groups are inserted, so its id is not
            // given out again and the new ones follow it: oldId + 1 for the first strip up to
            // oldId + 4 for the last.
            EXPECT_EQ(strip, oldId + 1 + k) << "strip " << k;  // new ids in group order
            for (int p = 7 * k + 1; p <= 7 * k + 7; ++p) EXPECT_EQ(vexa_get_pht(ctx, p)->icam, strip) << p;
        }
        EXPECT_EQ(vexa_get_cam(ctx, oldId), nullptr);
    };
    ExpectCameraRun(RunScenario(
        [&](StepRunner &steps, DialogAnswers &answers) {
            OpenChainProject(steps, answers, std::make_shared<ChainNotices>(), project);
            OpenCameraDialog(steps).Do("watch the menus", [menus] {
                // Counts menu openings so that the keys are sent only once a menu is up. Skip
                // passes the event on, leaving any other handling of it undisturbed.
                Dialog()->photoList->Bind(wxEVT_MENU_OPEN, [menus](wxMenuEvent &e) {
                    ++*menus;
                    e.Skip();
                });
            });
            // Each new group comes last; the old one shrinks and, given its
            // last seven photos, goes.
            for (size_t groups : {2u, 3u, 4u, 4u}) CreateGroupOfFirstSeven(steps, menus, groups);
            steps.Do("four groups of seven", [] {
                ScreenShot::Grab().Save("camera_dialog_4_strips");
                const auto &groups = Dialog()->Groups();
                for (size_t k = 0; k < 4; ++k) {
                    // None of the groups left is the original one. An id of -1 makes Ok insert
                    // each as a new camera, and the old camera goes for want of photos.
                    EXPECT_EQ(groups[k].camera.id, -1);
                    std::vector<int> ids;
                    for (int p = 1; p <= 7; ++p) ids.push_back(static_cast<int>(7 * k) + p);
                    EXPECT_EQ(groups[k].photoIds, ids) << k;
                }
            });
            CloseWith(steps, wxID_OK).Do("the engine's cameras", [check] { check(g_context); });
        },
        {}, 280));
    ProjectFile after(project);
    check(after.ctx);
}

// block-small's true camera in the engine's convention typed into "Initial"
// as stored ("norm"), then the focal length in millimetres over the typed
// pitch: "Ok" stores the typed digits.
TEST(CameraDialog, TypedTrueCameraIsWhatOkStores)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    varelto::test::ScratchDir dir;
    const std::string project = CopyChainProject(chain::kOriented, dir.path() / "p");
    ASSERT_FALSE(project.empty());
    ProjectFile before(project);
    const int cameraId = before.CameraOf(0).id;
    // cameras.json: SB-10, "engine_convention", and its pixel pitch.
    const std::pair<int, const char *> typed[] = {
        {kFieldPixel, "0.012691540489633245"}, {kFieldFy, "693.3752452815363"}, {kFieldCx, "4.300000000000011"},
        {kFieldCy, "3.1000000000000227"},       {kFieldK1, "-0.105"},            {kFieldK2, "0.085"},
        {kFieldK3, "-0.018"},                   {kFieldP1, "-0.0004"},           {kFieldP2, "-0.0006"}};
    // The same digits as the text typed for the pixel size, so both convert to the same double and
    // can be compared without tolerance.
    const double pitch = 0.012691540489633245;
    // The context holds the typed doubles; the project file lengths and the
    // pixel size to its twelve decimals, distortion to seventeen digits.
    auto check = [cameraId, pitch](vexa_t *ctx, double fixed, double relative) {
        const cam_t *cam = vexa_get_cam(ctx, cameraId);
        ASSERT_NE(cam, nullptr);
        const cam_param_t &n = cam->nominal;
        EXPECT_NEAR(n.px, pitch, fixed);
        EXPECT_NEAR(cam->calib.px, pitch, fixed);
        // 8.8 mm over the pitch is about 693.3752 pixels, practically the typed fy. The next check
        // compares it with a rounded 693.4 and allows about 0.69.
        EXPECT_NEAR(n.fx, 8.8 / pitch, fixed);
        EXPECT_NEAR(n.fx, 693.4, 693.4 * 1e-3);
        EXPECT_NEAR(n.fy, 693.3752452815363, fixed);
        EXPECT_NEAR(n.cx, 4.300000000000011, fixed);
        EXPECT_NEAR(n.cy, 3.1000000000000227, fixed);
        const std::pair<double, double> distortion[] = {
            {n.k1, -0.105}, {n.k2, 0.085}, {n.k3, -0.018}, {n.p1, -0.0004}, {n.p2, -0.0006}};
        // Distortion is judged relative to each coefficient, as these range from 0.0004 to 0.105
        // and one absolute bound would not suit them all.
        for (const auto &[value, typed] : distortion) EXPECT_NEAR(value, typed, std::abs(typed) * relative);
    };
    ExpectCameraRun(RunScenario(
        [&](StepRunner &steps, DialogAnswers &answers) {
            OpenChainProject(steps, answers, std::make_shared<ChainNotices>(), project);
            OpenCameraDialog(steps);
            // The pixel size comes first in the list, and fx is absent from it: fx is typed later
            // in millimetres, and that conversion divides by the new pixel size.
            for (const auto &[field, text] : typed) {
                // A plain copy, because lambdas cannot portably capture a structured binding
                // before C++20.
                const int f = field;
                Type(steps, std::string("type ") + text, [f] { return Dialog()->initialFields[f]; }, text);
            }
            // Tab from "fy" to the Unit choice; Home picks its first entry, "mm".
            steps.WaitFor("unit mm", [last = std::make_shared<int>(0)] {
                     // Tried again every 30 polls until the choice reads mm, since a Tab or Home
                     // sent too early can be lost.
                     if (Dialog()->initialUnit->GetSelection() == kUnitMm) return true;
                     if ((*last)++ % 30 == 0) {
                         Click(ScreenCentre(Dialog()->initialFields[kFieldFy]));
                         Pump(50);
                         wxUIActionSimulator keys;
                         keys.Char(WXK_TAB);
                         Pump(50);
                         keys.Char(WXK_HOME);
                     }
                     return false;
                 })
                .Do("lengths in millimetres", [] {
                    // The unit changes only how the lengths are shown. The stored fy stays in
                    // pixels, and the exact comparison after Ok would reveal a rounding through
                    // the shown text.
                    EXPECT_EQ(Dialog()->initialFields[kFieldFy]->GetValue(),
                              CameraFieldText(ShownCamera().nominal, kFieldFy, kUnitMm));
                });
            Type(steps, "type 8.8 mm", [] { return Dialog()->initialFields[kFieldFx]; }, "8.8")
                .WaitFor("fx stored", [pitch] { return ShownCamera().nominal.fx == 8.8 / pitch; })
                .Do("screenshot", [] { ScreenShot::Grab().Save("camera_dialog_5_true_camera"); });
            // Tolerances of 0: in memory the engine must hold exactly the doubles that the typed
            // text stands for.
            CloseWith(steps, wxID_OK).Do("the engine's camera", [check] { check(g_context, 0, 0); });
        },
        {}, 280));
    ProjectFile after(project);
    // Twelve decimals leave a rounding error of at most 5e-13, inside the 1e-12 allowed for
    // lengths; seventeen digits bring the distortion within 1e-15 of its value.
    check(after.ctx, 1e-12, 1e-15);
}

}  // namespace
