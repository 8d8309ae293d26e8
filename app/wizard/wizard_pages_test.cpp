// The wizard's pages in the running program, driven as a user would: "New"
// on the ribbon, the photo page with its folder import, deletion and the
// camera mode it leads to, the video capture, and Finish with its checks.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/imaglist.h>
#include <wx/ribbon/bar.h>
#include <wx/ribbon/buttonbar.h>
#include <wx/slider.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/dataview.h>
#include <wx/treelist.h>
#include <wx/uiaction.h>

#include <vexa.h>

#include "frame/ribbon/ribbon_table.h"
#include "frame/vex_frame.h"
#include "shell/vex_app.h"
#include "test_support.h"
#include "testing/gui_harness.h"
#include "testing/screen_pixels.h"
#include "wizard/create_project_dialog.h"
#include "wizard/testing/wizard_steps.h"
#include "wizard/cut_video_dialog.h"
#include "wizard/datum_dialog.h"
#include "dialogs/prj_datum_panel.h"

namespace {

using namespace varelto::gui_test;
namespace fs = std::filesystem;

// Reads the texts of one column from the first row to the last. The order is the list's own, so
// comparing the result with a vector checks the sorting as well as the content. An empty list
// gives an empty vector.
std::vector<wxString> Column(wxTreeListCtrl *list, int column)
{
    std::vector<wxString> texts;
    for (wxTreeListItem item = list->GetFirstItem(); item.IsOk(); item = list->GetNextItem(item))
        texts.push_back(list->GetItemText(item, column));
    return texts;
}

// Every header of a shown list is read whole: its column is wider than the
// label as the header draws it (bold).
void ExpectHeadersReadWhole(wxTreeListCtrl *list)
{
    wxFont bold = list->GetFont().Bold();
    for (unsigned col = 0; col < list->GetColumnCount(); ++col) {
        // The titles are read from the wxDataViewCtrl that the wxTreeListCtrl wraps, and the loop
        // counts columns in the same order for both.
        const wxString label = list->GetDataView()->GetColumn(col)->GetTitle();
        int labelWidth = 0;
        list->GetTextExtent(label, &labelWidth, nullptr, nullptr, nullptr, &bold);
        // The margin of 12 pixels is part of the rule: a label 60 pixels wide needs a column of at
        // least 72, and a column exactly as wide as its text fails.
        EXPECT_GE(list->GetColumnWidth(col), labelWidth + 12) << label;
    }
}

// `photos` is the total number of rows, not the number just added: a test that adds five photos to
// three waits for 8. The row count is needed beside Importing(), because the wizard is not
// importing before the import has begun either. Without a wizard the answer is false, so it can be
// polled at any time.
bool ImportDone(int photos)
{
    CreateProjectDialogImp *w = Wizard();
    return w && !w->Importing() && Rows(w->photoList) == photos;
}

// Distinct colours of a bitmap: a real picture has many, a placeholder few.
size_t Colours(const wxBitmap &bitmap)
{
    const wxImage image = bitmap.ConvertToImage();
    std::set<uint32_t> seen;
    // wxImage keeps its pixels as three bytes each, red, green and blue, without padding between
    // rows, so one pointer stepping by 3 walks the whole picture. The three bytes are packed into
    // one number as the key: (1, 2, 3) becomes 0x010203.
    const unsigned char *p = image.GetData();
    for (int i = 0; i < image.GetWidth() * image.GetHeight(); ++i, p += 3) seen.insert(p[0] << 16 | p[1] << 8 | p[2]);
    return seen.size();
}

// The number is padded to four digits, so 1 gives IMG_0001.JPG. The path is built without looking
// at the disk; a photo that is absent shows up when a test copies or reads it.
fs::path BlockPhoto(int n)
{
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%04d.JPG", n);
    return varelto::test::shared_data_dir() / "block-small" / "images" / name;
}

// The steps that open the wizard and go to the photo page, with a name and
// a folder for the project on the first.
void OpenWizardAtPhotos(StepRunner &steps)
{
    // The order matters: the fields and the question hook belong to the wizard window, so they can
    // be set only once it is on the screen, and they have to be set before Next is clicked.
    steps.OpenModal("New", [] { PressRibbonButton(kCmdNew); })
        .WaitFor("wizard", [] { return Wizard() && Wizard()->IsShownOnScreen(); })
        .Do("answer the pixel size", [] {
            // The hook takes the place of the question to the user and gives 0.004 whatever text
            // it is asked with, so no dialog for it has to be answered during the import.
            Wizard()->pixelSizeQuestion = [](const wxString &) { return std::optional<wxString>("0.004"); };
            // Leaving the first page is refused while the name is empty or the folder does not
            // exist, so both get valid values here; the temporary directory is one that exists.
            // ChangeValue sets the text without sending a text event.
            Wizard()->projectNameField->ChangeValue("pages");
            Wizard()->projectFolderField->ChangeValue(wxFileName::GetTempDir());
        });
    NextTo(steps, CreateProjectDialog::kPhotoPage);
}

// Follows one list of photos through import, a look at the camera page, a second import and a
// deletion. The folder holds names on both sides of the extension filter, so the expected three
// photos also show what is left out: x.jpeg, y.tiff and the photo in the subfolder.
TEST(WizardPages, AddDirDeleteAndTheCameraMode)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    varelto::test::ScratchDir dir;
    const fs::path one = dir.path() / "one", five = dir.path() / "five";
    fs::create_directories(one / "sub");
    fs::create_directories(five);
    fs::copy_file(BlockPhoto(1), one / "IMG.JPG");
    // This name differs from the one before in case alone, so the test needs a file system that
    // tells the two apart. On one that does not, copy_file finds the target already there and
    // throws.
    fs::copy_file(BlockPhoto(2), one / "img.jpg");
    fs::copy_file(BlockPhoto(3), one / "x.jpeg");
    fs::copy_file(BlockPhoto(4), one / "sub" / "z.JPG");
    std::ofstream(one / "y.tiff") << "not read";
    // The second folder gets photos 5 to 9 of the block as P1.JPG to P5.JPG, so it repeats none of
    // the pictures of the first.
    for (int i = 1; i <= 5; ++i) fs::copy_file(BlockPhoto(i + 4), five / ("P" + std::to_string(i) + ".JPG"));

    ExpectScenario([&](StepRunner &steps, DialogAnswers &answers) {
        steps.Do("a TIFF without metadata", [one] {
            // The gradient gives 256 x 240 = 61440 different colours at full size, so that its
            // thumbnail can pass the same check for more than 200 colours as the real photos. The
            // size of 320 x 240 has the 4:3 shape of the 160 x 120 thumbnails, and its width tells
            // this photo from the others, which are 1000 wide.
            wxImage tif(320, 240);
            for (int y = 0; y < 240; ++y)
                for (int x = 0; x < 320; ++x) tif.SetRGB(x, y, x % 256, y, 128);
            EXPECT_TRUE(tif.SaveFile(wxString((one / "a.Tif").string()), wxBITMAP_TYPE_TIFF));
        });
        OpenWizardAtPhotos(steps);
        answers.AnswerMessage("Please add at least one image before continuing.", wxID_OK);
        steps.Do("Next without photos", [] { ClickNext(); })
            .WaitFor("No images", [&answers] {
                return answers.CountMessages("Please add at least one image before continuing.") == 1;
            })
            .Pause(300)
            .Do("refused", [&answers] {
                // The count is checked again after the pause: the wait ended at the first message,
                // and a second one for the same click would show up here.
                EXPECT_EQ(answers.CountMessages("Please add at least one image before continuing."), 1);
                EXPECT_EQ(answers.SeenDialogs().back().title, "No images");
                EXPECT_EQ(PageIndex(), CreateProjectDialog::kPhotoPage);
            });
        answers.AnswerFolder(wxString(one.string()));
        // The answer No keeps sub/z.JPG out; with it the import would end at four rows and the
        // wait for three would not be met.
        answers.AnswerMessage("Whether to include sub directories?", wxID_NO);
        steps.Do("Add dir", [] { Click(ScreenCentre(Wizard()->addDirButton)); })
            .WaitFor("three photos", [] { return ImportDone(3); }, 60)
            .Do("three photos listed", [one] {
                CreateProjectDialogImp *w = Wizard();
                ScreenShot::Grab().Save("wizard_add_dir");
                EXPECT_EQ(w->photoCountLabel->GetLabel(), "Photo number: 3");
                const std::vector<wxString> paths = Column(w->photoList, 1);
                // The expected order is by character code, where capitals come before small
                // letters: 'I' is 73, 'a' is 97 and 'i' is 105. A sort that ignores case would put
                // a.Tif first.
                EXPECT_EQ(paths, (std::vector<wxString>{(one / "IMG.JPG").string(), (one / "a.Tif").string(),
                                                        (one / "img.jpg").string()}));
                EXPECT_EQ(Column(w->photoList, 0), (std::vector<wxString>{"1", "2", "3"}));
                ExpectHeadersReadWhole(w->photoList);
                // The counts are asserted before the loop indexes the records and thumbnails. An
                // ASSERT returns from the lambda it stands in, so it ends this step's checks and
                // not the whole test function.
                ASSERT_EQ(g_context->npht, 3);
                ASSERT_EQ(w->Thumbnails()->GetImageCount(), 3);
                for (int i = 0; i < 3; ++i) {
                    const wxBitmap b = w->Thumbnails()->GetBitmap(i);
                    EXPECT_EQ(b.GetSize(), wxSize(160, 120));
                    EXPECT_GT(Colours(b), 200u) << "thumbnail " << i << " is a picture";
                    // Index 1 is a.Tif by the sorting above, hence 320 there and 1000 for its two
                    // neighbours.
                    EXPECT_EQ(w->Metadata()[i].width, i == 1 ? 320 : 1000) << i;
                }
                for (int i : {0, 2}) {  // the block's photos carry their position
                    EXPECT_NEAR(g_context->pht[i].raw.xs, 46.6, 0.01);
                    EXPECT_NEAR(g_context->pht[i].raw.ys, 6.65, 0.01);
                    EXPECT_EQ(g_context->pht[i].width, 1000);
                }
                // The TIFF has no metadata, so its position stays 0. The next check shows that one
                // photo without a position does not keep usepos from being 1.
                EXPECT_EQ(g_context->pht[1].raw.xs, 0);
                EXPECT_EQ(g_context->poscfg.usepos, 1);
                EXPECT_EQ(g_context->poscfg.possys, 0);
                EXPECT_EQ(w->CameraRecords().size(), 3u);
            })
            .Do("Next: one folder, one camera", [] { ClickNext(); })
            .WaitFor("camera page", [] { return PageIndex() == CreateProjectDialog::kCameraPage; })
            .Do("one camera for all", [] {
                CreateProjectDialogImp *w = Wizard();
                // Photos from a single folder lead to the first camera mode and one camera, even
                // though the TIFF differs in size from the JPG files. After the second folder is
                // added, the same choice is expected at 2 with two cameras.
                EXPECT_EQ(w->cameraModeChoice->GetSelection(), 0);
                EXPECT_EQ(g_context->ncam, 1);
                EXPECT_EQ(Rows(w->cameraList), 1);
                ExpectHeadersReadWhole(w->cameraList);
                ScreenShot::Grab().Save("wizard_cameras");
                // The list can be changed on the photo page, so the test goes back there. The
                // second import then adds to the three photos already listed.
                Click(ScreenCentre(w->FindWindow(wxID_BACKWARD)));
            })
            .WaitFor("back on the photo page", [] { return PageIndex() == CreateProjectDialog::kPhotoPage; });
        answers.AnswerFolder(wxString(five.string()));
        steps.Do("Add a second folder", [] { Click(ScreenCentre(Wizard()->addDirButton)); })
            .WaitFor("eight photos", [] { return ImportDone(8); }, 60)
            .Do("select rows 2 and 4 of the second folder's", [] {
                CreateProjectDialogImp *w = Wizard();
                w->photoList->UnselectAll();
                int row = 0;
                for (wxTreeListItem item = w->photoList->GetFirstItem(); item.IsOk();
                     item = w->photoList->GetNextItem(item), ++row)
                    if (row == 4 || row == 6) w->photoList->Select(item);
            });
        // Rows 5 and 7 overall are photos 2 and 4 of the five.
        auto before = std::make_shared<std::vector<std::pair<wxString, size_t>>>();
        answers.AnswerMessage("Confrim to delete!", wxID_YES);
        steps.Do("Delete", [before] {
                 CreateProjectDialogImp *w = Wizard();
                 // The state is recorded before the click, since the deletion changes both lists.
                 // The number of colours serves as a fingerprint of a thumbnail, which has no name
                 // to compare. The shared_ptr lets this step fill the vector that the later step
                 // reads.
                 for (int i = 0; i < 8; ++i) before->emplace_back(w->PhotoPaths()[i], Colours(w->Thumbnails()->GetBitmap(i)));
                 Click(ScreenCentre(w->deletePhotoButton));
             })
            .WaitFor("six rows", [] { return Rows(Wizard()->photoList) == 6; })
            .Do("the rest stays aligned", [before, five] {
                CreateProjectDialogImp *w = Wizard();
                ScreenShot::Grab().Save("wizard_deleted");
                EXPECT_EQ(w->photoCountLabel->GetLabel(), "Photo number: 6");
                EXPECT_EQ(Column(w->photoList, 0), (std::vector<wxString>{"1", "2", "3", "4", "5", "6"}));
                // Maps a row after the deletion to its row before it: 4 and 6 are missing, so new
                // row 4 was row 5 and new row 5 was row 7.
                const int kept[] = {0, 1, 2, 3, 5, 7};
                ASSERT_EQ(g_context->npht, 6);
                ASSERT_EQ(w->Thumbnails()->GetImageCount(), 6);
                ASSERT_EQ(w->Metadata().size(), 6u);
                ASSERT_EQ(w->CameraRecords().size(), 6u);
                // The list rows, the paths, the context's photos, the thumbnails, the metadata and
                // the camera records are parallel lists joined by the index alone. A deletion has
                // to take the same entries out of each of them; if one list lagged behind, a photo
                // would be shown or computed with another photo's data.
                for (int i = 0; i < 6; ++i) {
                    const wxString path = (*before)[kept[i]].first;
                    EXPECT_EQ(w->PhotoPaths()[i], path);
                    EXPECT_EQ(Column(w->photoList, 1)[i], path);
                    EXPECT_EQ(wxString::FromUTF8(g_context->pht[i].path), path);
                    EXPECT_EQ(Colours(w->Thumbnails()->GetBitmap(i)), (*before)[kept[i]].second) << i;
                    EXPECT_EQ(w->Metadata()[i].width, g_context->pht[i].width) << i;
                    EXPECT_EQ(w->CameraRecords()[i].nominal.width, g_context->pht[i].width) << i;
                }
                // A check that does not rest on the recorded state: row 5 before the deletion was
                // P3.JPG, the third of the five.
                EXPECT_EQ(w->PhotoPaths()[4], (five / "P3.JPG").string());
                ClickNext();
            })
            .WaitFor("camera page", [] { return PageIndex() == CreateProjectDialog::kCameraPage; })
            .Do("two folders, a camera each", [] {
                EXPECT_EQ(Wizard()->cameraModeChoice->GetSelection(), 2);
                EXPECT_EQ(g_context->ncam, 2);
                EXPECT_EQ(Rows(Wizard()->cameraList), 2);
                Wizard()->EndModal(wxID_CANCEL);
            })
            .WaitModalReturned()
            .Do("cancelled: nothing stays", [] { EXPECT_EQ(g_context->npht, 0); });
    });
}

// The first page's name and folder are checked on leaving it; a folder
// without photos and files that are no images are told on "Add dir".
TEST(WizardPages, NameFolderAndPhotosCheckedWhereGiven)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    varelto::test::ScratchDir dir;
    const fs::path empty = dir.path() / "empty", photos = dir.path() / "photos";
    fs::create_directories(empty);
    fs::create_directories(photos);
    std::ofstream(empty / "notes.txt") << "no photo\n";
    fs::copy_file(BlockPhoto(1), photos / "IMG_0001.JPG");
    fs::copy_file(BlockPhoto(2), photos / "IMG_0002.JPG");
    // The name passes the filter by extension, so the file is turned down only when its content is
    // read as an image.
    std::ofstream(photos / "IMG_9999.JPG") << "This is a text file, not a photo.\n";
    const char *const noName = "The project name must not be empty or hold a path separator.";
    const char *const noFolder = "The project folder does not exist:";
    ExpectScenario([&](StepRunner &steps, DialogAnswers &answers) {
        answers.AnswerMessage(noName, wxID_OK);
        steps.OpenModal("New", [] { PressRibbonButton(kCmdNew); })
            .WaitFor("wizard", [] { return Wizard() && Wizard()->IsShownOnScreen(); });
        // NextUntil may click more than once, and each click that arrives can raise the message
        // again. The condition is therefore "at least one", unlike the exact counts used where a
        // single click is made.
        NextUntil(steps, "Next without a name refused", [&answers, noName] { return answers.CountMessages(noName) >= 1; })
            .Pause(300)
            .Do("still on the first page", [&answers, noFolder] {
                EXPECT_EQ(answers.SeenDialogs().back().title, "Check input");
                EXPECT_EQ(PageIndex(), CreateProjectDialog::kProjectPage);
                ScreenShot::Grab().Save("wizard_9_no_name");
                // The answer for the second message is set before the folder is changed and Next
                // is clicked again. The name is made valid in the same step, so the folder is what
                // remains to be refused.
                answers.AnswerMessage(noFolder, wxID_OK);
                Wizard()->projectNameField->ChangeValue("checked");
                Wizard()->projectFolderField->ChangeValue("/no/such/folder");
            });
        NextUntil(steps, "Next with no such folder refused",
                  [&answers, noFolder] { return answers.CountMessages(noFolder) >= 1; })
            .Pause(300)
            .Do("a folder that exists", [&dir] {
                EXPECT_EQ(PageIndex(), CreateProjectDialog::kProjectPage);
                Wizard()->projectFolderField->ChangeValue(wxString(dir.path().string()));
            });
        NextTo(steps, CreateProjectDialog::kPhotoPage);
        answers.AnswerFolder(wxString(empty.string()));
        answers.AnswerMessage("No photos (JPG, PNG, TIF or DNG files) were found in:", wxID_OK);
        steps.Do("Add dir on a folder without photos", [] { Click(ScreenCentre(Wizard()->addDirButton)); })
            .WaitFor("told", [&answers] { return answers.CountMessages("No photos (JPG, PNG, TIF or DNG") == 1; })
            .Do("nothing added", [] { EXPECT_EQ(g_context->npht, 0); });
        answers.AnswerFolder(wxString(photos.string()));
        // A part of the message is enough here; the full text, with the count and the path, is
        // compared in the step below.
        answers.AnswerMessage("could not be read as images", wxID_OK);
        steps.Do("Add dir with a text file named as a photo", [] { Click(ScreenCentre(Wizard()->addDirButton)); })
            .WaitFor("refused with its name",
                     [&answers] { return ImportDone(2) && answers.CountMessages("could not be read as images") == 1; },
                     60)
            .Do("two photos", [&answers, photos] {
                ScreenShot::Grab().Save("wizard_3_refused_photo");
                const wxString told = answers.SeenDialogs().back().message;
                // The number in brackets counts the refused files, and their paths follow on the
                // next line.
                EXPECT_EQ(told, "These files could not be read as images and were not added (1):\n" +
                                    wxString((photos / "IMG_9999.JPG").string()));
                CreateProjectDialogImp *w = Wizard();
                EXPECT_EQ(Column(w->photoList, 1), (std::vector<wxString>{(photos / "IMG_0001.JPG").string(),
                                                                        (photos / "IMG_0002.JPG").string()}));
                EXPECT_EQ(w->photoCountLabel->GetLabel(), "Photo number: 2");
                ASSERT_EQ(g_context->npht, 2);
                for (int i = 0; i < 2; ++i) EXPECT_GT(g_context->pht[i].width, 0);
                Click(ScreenCentre(w->FindWindow(wxID_CANCEL)));
            })
            .WaitModalReturned();
    });
}

// Goes through the wizard to its last page, empties fields that belong to the first, and expects
// Finish to refuse them without leaving the page. With valid values the second Finish closes the
// wizard and creates the project file.
TEST(WizardPages, FinishChecksAndTheAnswers)
{
    varelto::test::ScratchDir dir;
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    ExpectScenario([&](StepRunner &steps, DialogAnswers &answers) {
        OpenWizardAtPhotos(steps);
        answers.AnswerFolder(wxString(BlockPhoto(1).parent_path().string()));
        steps.Do("Add dir", [] { Click(ScreenCentre(Wizard()->addDirButton)); })
            .WaitFor("28 photos", [] { return ImportDone(28); }, 120);

        // Each page gets its own NextTo, which clicks until that page shows, so a lost click on
        // one page cannot upset the count of the others. This relies on the page constants being
        // consecutive and in the order in which Next visits them.
        for (int page = CreateProjectDialog::kCameraPage; page <= CreateProjectDialog::kProcessingPage; ++page)
            NextTo(steps, page);
        answers.AnswerMessage("The project name must not be empty or hold a path separator.", wxID_OK);
        steps.Do("processing page", [] {
                 CreateProjectDialogImp *w = Wizard();
                 EXPECT_EQ(w->gpuChoice->GetCount(), 1u);
                 EXPECT_EQ(w->gpuChoice->GetString(0), "Auto");
                 EXPECT_TRUE(w->autoStartCheck->IsChecked());
                 EXPECT_EQ(w->serverAddressField->GetValue(), "0.0.0.0");
                 EXPECT_EQ(w->serverPortField->GetValue(), "3000");
                 ScreenShot::Grab().Save("wizard_processing");
                 w->projectNameField->ChangeValue("");
                 w->projectFolderField->ChangeValue("");
                 // A wxWizard uses one button, wxID_FORWARD, for both Next and Finish, so
                 // ClickNext also presses Finish on the last page.
                 ClickNext();  // Finish with empty fields
             })
            .WaitFor("refused", [&answers] {
                return answers.CountMessages("The project name must not be empty or hold a path separator.") == 1;
            })
            .Pause(300)
            .Do("still open", [&answers, &dir] {
                EXPECT_EQ(answers.CountMessages("The project name must not be empty or hold a path separator."), 1);
                EXPECT_EQ(answers.SeenDialogs().back().title, "Check input");
                EXPECT_EQ(PageIndex(), CreateProjectDialog::kProcessingPage);
                Wizard()->projectNameField->ChangeValue("pages");
                Wizard()->projectFolderField->ChangeValue(wxString(dir.path().string()));
                Wizard()->autoStartCheck->SetValue(false);
                ClickNext();
            })
            .WaitModalReturned()
            .WaitFor("created", [] { return g_context->path[0] != '\0'; })
            .Do("the project", [&dir] {
                // The path is put together from the folder and the name given in the wizard, with
                // .qva added: the name "pages" gives pages.qva.
                EXPECT_EQ(std::string(g_context->path), (dir.path() / "pages.qva").string());
                // The GPU choice was left on its one entry, "Auto", which is stored as -1.
                EXPECT_EQ(g_context->featcfg.bestgpu, -1);
                EXPECT_EQ(g_context->edition, 1);
                EXPECT_EQ(g_context->type, 2);
                EXPECT_EQ(g_context->npht, 28);
                EXPECT_TRUE(fs::exists(dir.path() / "pages.qva"));
            });
    });
}

// A 10.5 s test clip of 160 x 120 made by ffmpeg in `dir`; empty on failure.
std::string MakeTestClip(const varelto::test::ScratchDir &dir)
{
    // The half second beyond 10 matters: the dialog is expected to offer 10 as the end, and a
    // frame can still be taken at exactly 10 s because the clip goes on after it.
    const std::string clip = dir.file("clip.mp4");
    const std::string make = "ffmpeg -loglevel error -y -f lavfi -i testsrc=duration=10.5:size=160x120:rate=30 "
                             "-pix_fmt yuv420p '" + clip + "'";
    // The shell's exit status decides: anything but 0 gives an empty string, which the tests
    // assert against before they open the wizard.
    return std::system(make.c_str()) == 0 ? clip : std::string();
}

// The video dialog opened from the photo page with `clip` chosen through its
// "..." button, up to the moment its sliders know the clip's length.
void ChooseVideo(StepRunner &steps)
{
    // The clip is not passed in: the caller has to set it with AnswerFile first, as the "..."
    // button opens a file chooser. Waiting for a maximum of 10 ties this helper to the 10.5 s clip
    // of MakeTestClip.
    steps.OpenModal("Videp Capture", [] { Click(ScreenCentre(Wizard()->videoButton)); })
        .WaitFor("video dialog", [] { return FindShown<CutVideoDialog>() != nullptr; })
        .Do("choose the video", [] {
            CutVideoDialog *d = FindShown<CutVideoDialog>();
            // The "..." beside the video field.
            wxWindow *browse = nullptr;
            // The dialog can have several buttons labelled "...". The test for an empty `browse`
            // keeps the first one in the order of the children, although the loop runs to its end.
            for (wxWindow *w : d->GetChildren())
                if (auto *b = dynamic_cast<wxButton *>(w); b && b->GetLabel() == "..." && !browse) browse = b;
            Click(ScreenCentre(browse));
        })
        .WaitFor("sliders", [] { return FindShown<CutVideoDialog>()->endSlider->GetMax() == 10; });
}

// Cuts five frames from the clip and expects each to become a photo with the position the track
// gives for its time. Frames at 2.5 s and 7.5 s fall between the track's points, so the
// interpolation is tested too.
TEST(WizardPages, VideoCaptureWithATrack)
{
    VARELTO_REQUIRE_TOOL("ffmpeg");
    varelto::test::ScratchDir dir;
    const std::string clip = MakeTestClip(dir);
    ASSERT_FALSE(clip.empty());
    // Constant speed northwards: 46.600 at 0 s, 46.602 at 10 s.
    std::string srt;
    // Each block covers five seconds and its values belong to its start: 46.600 and 750 at 0 s,
    // 46.601 and 760 at 5 s, 46.602 and 770 at 10 s. GPS gives longitude before latitude.
    for (int k = 0; k < 3; ++k) {
        char block[400];
        std::snprintf(block, sizeof block,
                      "%d\n00:00:%02d,000 --> 00:00:%02d,999\nHOME(6.65,46.6) 2020.01.01 10:00:00\n"
                      "GPS(6.650000,%.6f,16) BAROMETER:%.1f\nISO:100 Shutter:100 EV:0 Fnum:F2.8\n\n",
                      k + 1, 5 * k, 5 * k + 4, 46.600 + 0.001 * k, 750.0 + 10 * k);
        srt += block;
    }
    const std::string track = dir.file("FLIGHT.SRT");
    std::ofstream(track) << srt;
    const fs::path frames = dir.path() / "frames";
    fs::create_directories(frames);

    ExpectScenario([&](StepRunner &steps, DialogAnswers &answers) {
        OpenWizardAtPhotos(steps);
        answers.AnswerFile(clip);
        ChooseVideo(steps);
        steps.Do("settings", [&] {
                CutVideoDialog *d = FindShown<CutVideoDialog>();
                EXPECT_EQ(d->startSlider->GetMin(), 0);
                EXPECT_EQ(d->startField->GetValue(), "0");
                EXPECT_EQ(d->endField->GetValue(), "10");
                EXPECT_EQ(d->videoField->GetValue(), clip);
                // The extension is in capitals on purpose for the path taken: the capture compares
                // it in lower case, so FLIGHT.SRT still goes to the SRT reader.
                d->positionField->ChangeValue(track);
                d->folderField->ChangeValue(wxString(frames.string()));
                // From 0 to 10 in steps of 2.5 gives the times 0, 2.5, 5, 7.5 and 10, both ends
                // included, hence five frames.
                d->intervalField->ChangeValue("2.5");
                ScreenShot::Grab().Save("wizard_video");
                Click(ScreenCentre(d->FindWindow(wxID_OK)));
            })
            .WaitModalReturned()
            .WaitFor("five frames", [] { return ImportDone(5); }, 60)
            .Do("frames and positions", [frames] {
                // The names are the frame times in seconds, padded so that sorting by name is
                // sorting by time. The capture drops the last four characters and reads the rest
                // as a number: "00002.500.jpg" gives 2.5, the time looked up in the track.
                const char *names[] = {"00000.000.jpg", "00002.500.jpg", "00005.000.jpg", "00007.500.jpg",
                                       "00010.000.jpg"};
                ASSERT_EQ(g_context->npht, 5);
                for (int i = 0; i < 5; ++i) {
                    EXPECT_TRUE(fs::exists(frames / names[i])) << names[i];
                    EXPECT_EQ(std::string(g_context->pht[i].path), (frames / names[i]).string());
                    const pht_t &p = g_context->pht[i];
                    // Frame 1, at 2.5 s, lies halfway between the first two points: 46.6005 in
                    // latitude and 755 in height. The height follows the BAROMETER value and not
                    // the 16 in the GPS entry.
                    EXPECT_NEAR(p.raw.xs, 46.600 + 0.0005 * i, 1e-7) << i;
                    EXPECT_NEAR(p.raw.ys, 6.65, 1e-9) << i;
                    EXPECT_NEAR(p.raw.zs, 750.0 + 5 * i, 1e-6) << i;
                    EXPECT_EQ(p.raw.kapa, 0);
                }
                EXPECT_EQ(g_context->poscfg.usepos, 1);
                ScreenShot::Grab().Save("wizard_video_frames");
                Wizard()->EndModal(wxID_CANCEL);
            })
            .WaitModalReturned();
    });
}

// A position file that yields no track: the frames still come in, without
// positions, and the user is told why.
TEST(WizardPages, VideoCaptureWithAnUnreadableTrack)
{
    VARELTO_REQUIRE_TOOL("ffmpeg");
    varelto::test::ScratchDir dir;
    const std::string clip = MakeTestClip(dir);
    ASSERT_FALSE(clip.empty());
    const std::string track = dir.file("BROKEN.SRT");
    // The extension sends this file to the SRT reader, but the time line has no valid end and no
    // position follows, so no track comes out of it.
    std::ofstream(track) << "1\n00:00:00,000 --> garbage\n";
    const fs::path frames = dir.path() / "frames";
    fs::create_directories(frames);
    const wxString warning = "No positions could be read from this file; the frames are added without positions:\n";

    ExpectScenario([&](StepRunner &steps, DialogAnswers &answers) {
        OpenWizardAtPhotos(steps);
        answers.AnswerFile(clip);
        answers.AnswerMessage(warning + wxString::FromUTF8(track), wxID_OK);
        ChooseVideo(steps);
        steps.Do("settings", [&] {
                CutVideoDialog *d = FindShown<CutVideoDialog>();
                d->positionField->ChangeValue(track);
                d->folderField->ChangeValue(wxString(frames.string()));
                // The times are 0, 5 and 10 s, hence three frames.
                d->intervalField->ChangeValue("5");
                Click(ScreenCentre(d->FindWindow(wxID_OK)));
            })
            .WaitModalReturned()
            .WaitFor("three frames", [] { return ImportDone(3); }, 60)
            .Do("frames without positions", [&answers] {
                EXPECT_EQ(answers.CountMessages("No positions could be read from this file"), 1);
                ASSERT_EQ(g_context->npht, 3);
                // Positions are applied only when there is one for each added frame. Here none is
                // found for three frames, so nothing is handed on and the photos keep 0.
                for (int i = 0; i < 3; ++i) EXPECT_EQ(g_context->pht[i].raw.xs, 0) << i;
                Wizard()->EndModal(wxID_CANCEL);
            })
            .WaitModalReturned();
    });
}

}  // namespace

namespace {

using namespace varelto::gui_test;

// The datum dialog on geographic positions: its preselection, and every way
// out writing the panel's answer (no geoid model: the constant offset).
TEST(DatumDialog, PreselectsAndWritesOnEveryWayOut)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &) {
        steps.Do("positions in China", [] {
                 // Latitudes 30 to 32 with longitudes 110 to 112 lie in China, and the datum
                 // preselected below depends on that. The `{}` sets the other members of the
                 // record to zero.
                 for (int i = 0; i < 3; ++i) {
                     pht_t p{};
                     std::snprintf(p.path, sizeof p.path, "/photos/%d.JPG", i);
                     p.raw.xs = 30 + i;   // latitude
                     p.raw.ys = 110 + i;  // longitude
                     vexa_insert_pht(g_context, &p);
                 }
                 g_context->poscfg.usepos = 1;
                 g_context->poscfg.possys = 0;
                 // Starts from a value other than the 3 expected at the end, so the last step can
                 // tell that the dialog wrote its answer.
                 g_context->projcfg.useegm = 1;
             })
            .OpenModal("Datum & Projection", [] {
                // ShowModal does not return until the dialog closes, and the dialog is destroyed
                // when this lambda ends. The pointers that FindShown gives below are therefore
                // good only until Escape has closed it.
                DatumDialog dialog(g_mainFrame);
                dialog.ShowModal();
            })
            .WaitFor("shown", [] { return FindShown<DatumDialog>() != nullptr; })
            .Pause(300)
            .Do("preselected", [] {
                DatumDialog *d = FindShown<DatumDialog>();
                EXPECT_EQ(d->panel->datumChoice->GetSelection(), 2);
                EXPECT_EQ(d->panel->datumChoice->GetStringSelection(), "China Geodetic Coordinate System 2000");
                EXPECT_NE(d->panel->systemChoice->GetSelection(), wxNOT_FOUND);
                EXPECT_TRUE(d->panel->altitudeField->IsEnabled());
                ScreenShot::Grab().Save("datum_dialog");
                // The simulated key goes to the window that has the focus, so the dialog takes it
                // first. Escape is the way out that would normally discard the input, yet the
                // answer is expected to be written here as well.
                d->SetFocus();
                wxUIActionSimulator().Char(WXK_ESCAPE);
            })
            .WaitModalReturned()
            .Do("written", [] {
                EXPECT_EQ(g_context->projcfg.useegm, 3);
                EXPECT_EQ(g_context->projcfg.egmdelta, 0.0);
                EXPECT_NE(std::string(g_context->projcfg.args).find("+proj=tmerc"), std::string::npos)
                    << g_context->projcfg.args;
            });
    });
}

}  // namespace
