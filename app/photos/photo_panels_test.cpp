// The photo navigator, the photo list and the photo properties, driven as a
// user does on copies of block-small's oriented chain project: what they
// show, selecting, deleting, adding photos, moving the photos' folder, and
// what a running job leaves enabled.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/aui/auibook.h>
#include <wx/imaglist.h>
#include <wx/menu.h>
#include <wx/propgrid/propgrid.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>
#include <wx/uiaction.h>

#include <vexa.h>

#include "chain.h"
#include <opencv2/imgproc.hpp>

#include "photos/calib_board.h"
#include "photos/navi_panel.h"
#include "photos/photo_list_panel.h"
#include "photos/photo_property_dialog.h"
#include "shell/grid/dark_grid.h"
#include "sqlite3_cipher/sqlite3_cipher.h"
#include "test_support.h"
#include "testing/chain_session.h"
#include "testing/click_until.h"
#include "testing/context_menu.h"
#include "testing/gui_harness.h"
#include "testing/main_frame.h"
#include "testing/rekeyed_project.h"
#include "testing/screen_pixels.h"
#include "view/selection/scene_selection.h"

namespace {

using namespace varelto::gui_test;
namespace fs = std::filesystem;
namespace chain = varelto::test::chain;

// Drives the photo panels through scripted user actions and compares them with the engine context,
// the project file and the pixels on the screen. A test queues steps on a StepRunner and prepared
// replies on DialogAnswers; the steps run later, one after another, so a reply is set before the
// menu command that asks for it, and values pass between steps in captures or shared pointers. The
// three project tests work on a scratch copy and read it through StoredProject, whose context is
// separate from the program's own. The board test needs no project and measures a screenshot.
std::string FileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The project as the engine reads it from its file, apart from the program.
struct StoredProject {
    // Owned by this object: zeroed memory, then vexa_init, then the import, and the destructor
    // undoes it in reverse order.
    vexa_t *ctx = static_cast<vexa_t *>(safe_calloc(1, sizeof(vexa_t)));
    explicit StoredProject(const std::string &path)
    {
        vexa_init(ctx);
        // EXPECT, because the ASSERT macros return from the function and cannot be used in a
        // constructor. A failed import therefore goes on, and the tests check npht before they
        // index the photos.
        EXPECT_GE(vexa_import(ctx, path.c_str(), 0), 1) << path;
    }
    ~StoredProject()
    {
        vexa_final(ctx);
        safe_free(ctx);
    }
};

NaviPanel &Navigator() { return *Frame().navigator; }
DarkGrid &PhotoGrid() { return *Frame().photoList->Grid(); }

// The screen point of a navigator cell, scrolled into view first.
wxPoint CellOnScreen(int index)
{
    NaviPanel &navi = Navigator();
    // The cell is in unscrolled coordinates and is copied, so it stays as it was when the window
    // scrolls below. An index past the last photo throws here.
    const GridCell cell = navi.Layout().cells.at(static_cast<size_t>(index));
    int unitX = 0, unitY = 1;
    navi.GetScrollPixelsPerUnit(&unitX, &unitY);
    // Scroll counts in scroll units, not pixels, and -1 leaves the horizontal position alone. With
    // a row pitch of 120, the second row's top of 128 gives unit 1, so the view starts at 120 and
    // the cell appears 8 pixels below its top edge.
    if (unitY > 0) navi.Scroll(-1, cell.top / unitY);
    navi.Update();
    const wxPoint centre((cell.left + cell.right) / 2, (cell.top + cell.bottom) / 2);
    // Converted only after the scrolling: CalcScrolledPosition uses the current scroll offset, and
    // an earlier result would point at another row.
    return navi.ClientToScreen(navi.CalcScrolledPosition(centre));
}

// The screen point of a photo-list row's name cell, scrolled into view.
wxPoint RowOnScreen(int row)
{
    DarkGrid &grid = PhotoGrid();
    grid.MakeCellVisible(row, 1);
    grid.Update();
    const wxRect rect = grid.CellToRect(row, 1);
    const wxPoint centre = grid.CalcScrolledPosition(rect.GetPosition() + wxPoint(rect.width / 2, rect.height / 2));
    // The cells lie in a child window of the grid, beside the label windows, so the client point
    // has to be converted by that window and not by the grid itself.
    return grid.GetGridWindow()->ClientToScreen(centre);
}

void ShowPage(wxAuiNotebook *notebook, wxWindow *page)
{
    // The page must already be in the notebook: for another window GetPageIndex gives -1, which
    // the cast would turn into a huge index.
    notebook->SetSelection(static_cast<size_t>(notebook->GetPageIndex(page)));
}

// The list is compared as text, so expected numbers need the three decimals the list shows.
wxString Real3(double v) { return wxString::Format("%.3f", v); }

// Opens the copy and shows the navigator and the photo list.
void OpenWithPanels(StepRunner &steps, DialogAnswers &answers, const std::string &project,
                    const std::shared_ptr<MenuLog> &menus)
{
    // The project is opened first and the menu logs are attached afterwards, before a test makes
    // its first right click; the menu steps read the log to see that a menu has opened.
    OpenChainProject(steps, answers, std::make_shared<ChainNotices>(), project);
    steps.Do("show the panels", [menus] {
             // Room for a few rows of the list.
             Frame().SetSize(Frame().GetPosition().x, Frame().GetPosition().y, 1600, 1000);
             WatchMenus(Frame().navigator, menus);
             WatchMenus(Frame().photoList, menus);
             ShowPage(Frame().projectNotebook, Frame().naviPanel);
             ShowPage(Frame().objectNotebook, Frame().photoListPanel);
         })
        .WaitFor("laid out", [] { return Navigator().IsShownOnScreen() && PhotoGrid().IsShownOnScreen(); })
        .Pause(300);
}

// Both parts are needed: a child ended by a signal has not exited, and its status alone would say
// nothing about the checks made inside it.
void Expect(const ChildResult &result) { EXPECT_TRUE(result.exited && result.status == 0) << result.Describe(); }

ChildResult RunLong(const std::function<void(StepRunner &, DialogAnswers &)> &build)
{
    return RunScenario(build, {}, 280);
}

TEST(PhotoPanels, ShowThePhotosAsTheEngineHoldsThemAndPropertiesChangeNothing)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    varelto::test::ScratchDir dir;
    const std::string project = CopyChainProject(chain::kOriented, dir.path() / "p");
    ASSERT_FALSE(project.empty());
    StoredProject stored(project);
    ASSERT_EQ(stored.ctx->npht, 28);
    // The expected values come from a separate reading of the file made before the program opens
    // it, so a panel cannot agree with a mistake in the program's own context. The steps may use
    // the pointer because stored lives until the test ends.
    vexa_t *const truth = stored.ctx;
    auto menus = std::make_shared<MenuLog>();
    // Filled by one step and compared by a later one, after the function that queued them has
    // returned, so the steps share it by pointer.
    auto bytes = std::make_shared<std::string>();
    Expect(RunLong([&](StepRunner &steps, DialogAnswers &answers) {
        OpenWithPanels(steps, answers, project, menus);
        steps.Do("navigator and list", [truth] {
                 NaviPanel &navi = Navigator();
                 ASSERT_EQ(navi.Layout().cells.size(), 28u);
                 ASSERT_NE(Frame().GetThumbnails(), nullptr);
                 EXPECT_EQ(Frame().GetThumbnails()->GetImageCount(), 28);
                 // Every oriented photo's cell shows the camera badge at its top right.
                 ScreenShot shot = ScreenShot::Grab();
                 shot.Save("photo_panels_1_navigator");
                 // The screen position of the unscrolled point (0, 0). Adding a cell's own
                 // coordinates to it gives a screen pixel directly, whatever the scroll offset.
                 const wxPoint origin = navi.ClientToScreen(navi.CalcScrolledPosition(wxPoint(0, 0)));
                 const wxSize client = navi.GetClientSize();
                 int badges = 0, shown = 0;
                 for (int i = 0; i < 28; ++i) {
                     const GridCell &cell = navi.Layout().cells[static_cast<size_t>(i)];
                     const wxPoint top = navi.CalcScrolledPosition(wxPoint(cell.left, cell.top));
                     // A cell cut off at the top or bottom is left out, as its badge pixel may lie
                     // outside the window.
                     if (top.y < 0 || top.y + navi.Layout().thumbHeight > client.y) continue;
                     ++shown;
                     EXPECT_NE(truth->pht[i].scale, 0) << i;
                     // The badge's left pad column, beside the icon: the badge colour.
                     const int x = origin.x + cell.right - navi.FromDIP(4) - navi.FromDIP(4) - 16 + 1;
                     const int y = origin.y + cell.top + navi.FromDIP(4) + 10;
                     if (shot.At(x, y) == Rgb{39, 46, 56}) ++badges;
                     else ADD_FAILURE() << "no camera badge on cell " << i << ": " << ToString(shot.At(x, y));
                 }
                 // Without this, a navigator that shows no whole cell would pass the next line
                 // with 0 equal to 0.
                 EXPECT_GE(shown, 2);
                 EXPECT_EQ(badges, shown);

                 DarkGrid &grid = PhotoGrid();
                 ASSERT_EQ(grid.GetNumberRows(), 28);
                 // The engine holds the angles in radians and the list shows degrees: 0.1 becomes
                 // 5.730.
                 const double deg = 180.0 / M_PI;
                 for (int i = 0; i < 28; ++i) {
                     const pht_t &p = truth->pht[i];
                     SCOPED_TRACE(i);
                     EXPECT_EQ(grid.GetCellText(i, 0), wxString::Format("%d", p.id));
                     EXPECT_EQ(grid.GetCellText(i, 1), fs::path(p.path).filename().string());
                     EXPECT_EQ(grid.GetCellText(i, 2), Real3(p.ori.xs));
                     EXPECT_EQ(grid.GetCellText(i, 3), Real3(p.ori.ys));
                     EXPECT_EQ(grid.GetCellText(i, 4), Real3(p.ori.zs));
                     EXPECT_EQ(grid.GetCellText(i, 5), Real3(p.ori.phi * deg));
                     EXPECT_EQ(grid.GetCellText(i, 6), Real3(p.ori.omega * deg));
                     EXPECT_EQ(grid.GetCellText(i, 7), Real3(p.ori.kapa * deg));
                 }
             })
            .Do("click row 2", [] { Click(RowOnScreen(1)); })
            .WaitFor("photo 2 selected",
                     [truth] {
                         // Compared by id and not by row, since the selection holds the id that
                         // the list read from the clicked row.
                         return sceneSelection.kind == kSelectPhoto && sceneSelection.objectId == truth->pht[1].id;
                     })
            .Do("the property grid shows it", [truth] {
                ASSERT_NE(Frame().typeRow, nullptr);
                EXPECT_EQ(Frame().typeRow->GetValueAsString(), "Photo");
                ASSERT_NE(Frame().detailRows[0], nullptr);
                EXPECT_EQ(Frame().detailRows[0]->GetValueAsString(), wxString::Format("%d", truth->pht[1].id));
                ScreenShot::Grab().Save("photo_panels_1_list_selected");
            })
            .Do("remember the project file", [bytes, project] { *bytes = FileBytes(project); })
            .Do("select row 1", [] { Click(RowOnScreen(0)); })
            .WaitFor("row 1 selected", [] { return PhotoGrid().GetFirstSelectedRow() == 0; });
        // The project file's bytes were taken after the project was open, so the comparison at the
        // end covers only the selecting and the Properties dialog, not what opening may write.
        ChooseFromContextMenu(steps, menus, [] { return RowOnScreen(0); }, "Properties")
            .WaitFor("properties", [] { return FindShown<PhotoPropertyDlg>() != nullptr; })
            .Pause(300)
            .Do("photo 1's orientation", [truth] {
                PhotoPropertyDlg *d = FindShown<PhotoPropertyDlg>();
                ASSERT_NE(d, nullptr);
                const pht_t &p = truth->pht[0];
                EXPECT_EQ(d->idField->GetValue(), wxString::Format("%d", p.id));
                EXPECT_EQ(d->pathField->GetValue(), wxString::FromUTF8(p.path));
                EXPECT_EQ(d->widthField->GetValue(), wxString::Format("%d", p.width));
                EXPECT_EQ(d->cameraField->GetValue(), wxString::Format("%d", p.icam));
                const double deg = 180.0 / M_PI;
                const double ext[6] = {p.ori.xs, p.ori.ys, p.ori.zs, p.ori.phi * deg, p.ori.omega * deg,
                                       p.ori.kapa * deg};
                // The dialog shows six decimals where the list shows three, so Real3 would not
                // match here.
                for (int k = 0; k < 6; ++k) EXPECT_EQ(d->exteriorFields[k]->GetValue(), wxString::Format("%f", ext[k]));
                for (int k = 0; k < 6; ++k) EXPECT_TRUE(d->exteriorFields[k]->IsEditable() == false);
                d->Update();
                ScreenShot::Grab().Save("photo_panels_1_properties");
            });
        // The button is looked up anew at each call and the finder returns null once the dialog is
        // gone, so no pointer to a closed dialog is kept between clicks.
        ClickWindowUntil(
            steps, "closed",
            []() -> wxWindow * {
                return FindShown<PhotoPropertyDlg>() ? FindShown<PhotoPropertyDlg>()->FindWindow(wxID_OK) : nullptr;
            },
            [] { return FindShown<PhotoPropertyDlg>() == nullptr; })
            .WaitModalReturned()
            .WaitModalReturned()
            .Do("the project file is untouched", [bytes, project] { EXPECT_TRUE(FileBytes(project) == *bytes); });
    }));
    // Comparing the project's bytes would not notice a temporary file left beside it, so that is
    // checked by itself.
    EXPECT_FALSE(fs::exists(project + ".tmp"));
}

// The ids of the context's photos, in order.
std::vector<int> PhotoIds(vexa_t *ctx)
{
    std::vector<int> ids;
    // Ids are collected because a photo keeps its id when a deletion in front of it shifts its
    // index; lists taken before and after can then be compared.
    for (int i = 0; i < ctx->npht; ++i) ids.push_back(ctx->pht[i].id);
    return ids;
}

// The views agree with the context: one row, one thumbnail and one cell per
// photo, row i naming photo i.
void ExpectViewsInStep(int photos)
{
    // Must hold before the loop below indexes the photos. An ASSERT leaves only this helper, so
    // the calling step still goes on with its own checks.
    ASSERT_EQ(g_context->npht, photos);
    EXPECT_EQ(PhotoGrid().GetNumberRows(), photos);
    EXPECT_EQ(Frame().GetThumbnails()->GetImageCount(), photos);
    EXPECT_EQ(Navigator().Layout().cells.size(), static_cast<size_t>(photos));
    for (int i = 0; i < photos; ++i)
        EXPECT_EQ(PhotoGrid().GetCellText(i, 0), wxString::Format("%d", g_context->pht[i].id)) << i;
}

// Deletes two rows that are not neighbours, moves the remaining photos to a copied folder and
// opens the project again. The result is checked three times: in the running program, after
// reopening, and from the file once the scenario is over.
TEST(PhotoPanels, ListDeletesTheSelectedRowsAndChangeDirMovesEveryPhoto)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    varelto::test::ScratchDir dir;
    const std::string project = CopyChainProject(chain::kOriented, dir.path() / "p");
    ASSERT_FALSE(project.empty());
    // A copy of the photos' folder.
    std::vector<int> expectedIds;
    std::string oldFolder;
    {
        // The block closes this reading before the program opens the same file; only the folder
        // and the ids outlive it.
        StoredProject stored(project);
        ASSERT_EQ(stored.ctx->npht, 28);
        oldFolder = fs::path(stored.ctx->pht[0].path).parent_path().string();
        expectedIds = PhotoIds(stored.ctx);
        // Index 4 goes before index 2, because erasing 2 first would move the wanted photo to
        // index 3. These are the rows the scenario calls 5 and 3.
        expectedIds.erase(expectedIds.begin() + 4);
        expectedIds.erase(expectedIds.begin() + 2);
    }
    // The space in the folder's name takes such a path through Change Dir, the photo table and the
    // image loader.
    const fs::path images = dir.path() / "moved images";
    fs::create_directories(images);
    // The comparison is case-sensitive: only files ending in .JPG are copied, and a photo with
    // another ending would be missing when the images are loaded later.
    for (const auto &entry : fs::directory_iterator(oldFolder))
        if (entry.path().extension() == ".JPG") fs::copy_file(entry.path(), images / entry.path().filename());
    auto menus = std::make_shared<MenuLog>();
    Expect(RunLong([&](StepRunner &steps, DialogAnswers &answers) {
        OpenWithPanels(steps, answers, project, menus);
        steps.Do("click row 3", [] { Click(RowOnScreen(2)); })
            .WaitFor("row 3 selected", [] { return PhotoGrid().GetFirstSelectedRow() == 2; })
            .Pause(800)  // not a double click
            .Do("ctrl-click row 5", [] {
                // The list asks the keyboard whether Ctrl is down, since its selection event does
                // not carry the keys. The key therefore has to be really held during the click,
                // with time for it to be noticed, and released afterwards so that later clicks are
                // plain ones.
                wxUIActionSimulator keys;
                keys.KeyDown(WXK_CONTROL);
                Pump(50);
                Click(RowOnScreen(4));
                keys.KeyUp(WXK_CONTROL);
                Pump(50);
            })
            .WaitFor("rows 3 and 5 selected",
                     [] {
                         DarkGrid &g = PhotoGrid();
                         // The count of two rules out a further row selected along with the wanted
                         // ones.
                         return g.IsInSelection(2, 0) && g.IsInSelection(4, 0) && g.GetSelectedRows().size() == 2;
                     })
            .Do("delete them", [&answers] { answers.AnswerMessage("Are you sure to delete selected photos?", wxID_YES); });
        // The right click is on a row that is already selected. OnCellRightClick keeps an existing
        // selection, so both rows are still marked when Del runs.
        ChooseFromContextMenu(steps, menus, [] { return RowOnScreen(2); }, "Del")
            .WaitFor("26 photos", [] { return g_context->npht == 26; })
            .WaitModalReturned()
            .WaitModalReturned()
            .Pause(300)
            .Do("rows, thumbnails and cells follow", [expectedIds] {
                ExpectViewsInStep(26);
                EXPECT_EQ(PhotoIds(g_context), expectedIds);
                ScreenShot::Grab().Save("photo_panels_2_rows_deleted");
            })
            .Do("the new folder", [&answers, images] { answers.AnswerFolder(wxString::FromUTF8(images.string())); });
        ChooseFromContextMenu(steps, menus, [] { return CellOnScreen(0); }, "Change Dir")
            .WaitFor("paths moved",
                     [images] {
                         // One photo left in the old folder keeps the step waiting, so the project
                         // is not opened again before the change has reached every photo in the
                         // context.
                         for (int i = 0; i < g_context->npht; ++i)
                             if (fs::path(g_context->pht[i].path).parent_path() != images) return false;
                         return true;
                     })
            .WaitModalReturned()
            .WaitModalReturned();
        // Opened again: the photo table holds the new paths.
        OpenChainProject(steps, answers, std::make_shared<ChainNotices>(), project);
        steps.Do("every photo from the new folder", [images, expectedIds] {
            ASSERT_EQ(g_context->npht, 26);
            EXPECT_EQ(PhotoIds(g_context), expectedIds);
            for (int i = 0; i < g_context->npht; ++i) {
                const fs::path path(g_context->pht[i].path);
                EXPECT_EQ(path.parent_path(), images) << path;
                // The path alone could name a file that is not there. Loading the image and
                // comparing its width with the photo's shows that the new path leads to a usable
                // picture; init and free enclose the load for each photo.
                Mat image;
                vexa_init_image(&image);
                EXPECT_TRUE(vexa_load_image(&image, g_context->pht[i].path)) << path;
                EXPECT_EQ(image.width, g_context->pht[i].width);
                vexa_free_image(&image);
            }
            ExpectViewsInStep(26);
        });
    }));
    // Read once more when the scenario has ended, so that the deletion is seen in the file and not
    // only in the program's memory.
    StoredProject stored(project);
    EXPECT_EQ(PhotoIds(stored.ctx), expectedIds);
}

// The pixel-size question when it comes (a camera met for the first time in
// this run): the pitch typed and confirmed; then the photo count reached.
void AnswerPixelSizeUntil(StepRunner &steps, int photos, const wxString &pitch)
{
    steps.WaitFor("added or asked",
                  [photos] { return g_context->npht == photos || FindShown<wxTextEntryDialog>() != nullptr; }, 60)
        .Do("type the pixel size", [pitch] {
            // No question means the photo was added without one, and the step does nothing. The
            // helper thus serves a first photo of a camera as well as later ones.
            auto *ask = FindShown<wxTextEntryDialog>();
            if (!ask) return;
            wxTextCtrl *field = nullptr;
            for (wxWindow *child : ask->GetChildren())
                if (auto *text = dynamic_cast<wxTextCtrl *>(child)) field = text;
            // A failure here ends only this step; the wait for the photo count that follows then
            // fails too, as nothing has confirmed the dialog.
            ASSERT_NE(field, nullptr);
            Click(ScreenCentre(field));
            wxUIActionSimulator keys;
            // Selects whatever the field already holds, so that the typed number replaces it
            // instead of being added to it.
            keys.Char('a', wxMOD_CONTROL);
            keys.Text(pitch.utf8_str());
            Pump(100);
            // Checked before OK is clicked, because a lost keystroke would otherwise show up only
            // later, as a wrong focal length.
            EXPECT_EQ(field->GetValue(), pitch);
            ScreenShot::Grab().Save("photo_panels_3_pixel_size");
            Click(ScreenCentre(ask->FindWindow(wxID_OK)));
        })
        .WaitFor("photo added", [photos] { return g_context->npht == photos; }, 60);
}

// Mean absolute difference of two images of one size (255 when they differ in size).
double MeanDifference(const wxImage &a, const wxImage &b)
{
    // The largest difference two bytes can have, so an image that failed to load or has the wrong
    // size fails each check for a small difference.
    if (!a.IsOk() || !b.IsOk() || a.GetSize() != b.GetSize()) return 255;
    // wxImage holds three bytes a pixel, red, green and blue: a 160 x 120 thumbnail has 57600.
    const size_t n = static_cast<size_t>(a.GetWidth()) * a.GetHeight() * 3;
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += std::abs(int(a.GetData()[i]) - int(b.GetData()[i]));
    return sum / static_cast<double>(n);
}

// The photo count goes 28, 29, still 29 for the same file chosen again, 30, and back to 29 after a
// deletion. Since that deletion is in front of the two added photos, it shows whether the
// thumbnails shift together with the photos.
TEST(PhotoPanels, NavigatorAddsAndDeletesPhotosKeepingThumbnailsInStep)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const fs::path data = varelto::test::shared_data_dir() / "block-small";
    varelto::test::ScratchDir dir;
    const std::string project = CopyChainProject(chain::kOriented, dir.path() / "p");
    ASSERT_FALSE(project.empty());
    // Written anew under a key of the test's own, so that the sqlite3 shell
    // counts the rows of its photo table.
    static constexpr const char *kKey = "photo-panels-test";
    DefaultProjectKeyAtExit keyAtExit;
    ASSERT_TRUE(RekeyProject(project, kKey));
    // Counts the rows with the sqlite3 shell and not with the engine, so it sees what has really
    // been written, also while the program has the project open. The answer is text, hence the
    // comparison with a string.
    const auto photoRows = [project] {
        return varelto::test::sqlite3_cipher_value(project, kKey, "select count(*) from photo;");
    };
    ASSERT_EQ(photoRows(), "28");
    const fs::path extra = dir.path() / "extra.jpg", extra2 = dir.path() / "extra2.jpg";
    // The pictures are copied under new paths because a path already in the project is not added
    // again, as the second choice of extra.jpg below shows.
    fs::copy_file(data / "images" / "IMG_0001.JPG", extra);
    fs::copy_file(data / "images" / "IMG_0002.JPG", extra2);
    const wxString pitch = "0.012691540489633245";  // cameras.json's pixel pitch of SB-10
    auto menus = std::make_shared<MenuLog>();
    // No real job is started at first: any pointer that is not null makes the panels take a job as
    // running. Nothing may follow that pointer, and it is set back to null before the first Add,
    // which would otherwise stay disabled.
    Expect(RunLong([&](StepRunner &steps, DialogAnswers &answers) {
        OpenWithPanels(steps, answers, project, menus);
        // While a job runs only the properties are offered.
        steps.Do("a job runs", [] { g_context->thread = reinterpret_cast<thread_t *>(1); })
            .OpenModal("right click during the job", [] { RightClick(CellOnScreen(0)); })
            .WaitFor("menu", [menus] { return menus->opened > 0; })
            .Do("only Properties", [menus] {
                // Each entry is a label and whether it is enabled. The vectors are compared whole,
                // so a missing, additional or reordered entry fails as well.
                const std::vector<std::pair<wxString, bool>> expected = {
                    {"Add", false}, {"Del", false}, {"Properties", true}, {"Change Dir", false}};
                EXPECT_EQ(menus->entries, expected);
                // The popup menu blocks the handler that opened it until it closes, so without
                // Escape the wait for the modal call to return would not end.
                wxUIActionSimulator().Char(WXK_ESCAPE);
            })
            .WaitModalReturned()
            .OpenModal("right click the list during the job", [] { RightClick(RowOnScreen(0)); })
            .WaitFor("list menu", [menus] { return menus->opened > 1; })
            .Do("no Del", [menus] {
                // Both panels write to the same log, which is why this menu is awaited as the
                // second one opened; the entries now are those of the list's menu.
                const std::vector<std::pair<wxString, bool>> expected = {{"Del", false}, {"Properties", true}};
                EXPECT_EQ(menus->entries, expected);
                wxUIActionSimulator().Char(WXK_ESCAPE);
            })
            .WaitModalReturned()
            .Do("the job ends", [] { g_context->thread = nullptr; })
            .Do("choose extra.jpg", [&answers, extra] { answers.AnswerFile(wxString::FromUTF8(extra.string())); });
        ChooseFromContextMenu(steps, menus, [] { return CellOnScreen(0); }, "Add");
        // Called at once after Add, because the question holds up the command until it is
        // answered.
        AnswerPixelSizeUntil(steps, 29, pitch);
        steps.WaitModalReturned()
            .WaitModalReturned()
            .Do("photo 29 with its camera", [photoRows] {
                ExpectViewsInStep(29);
                EXPECT_EQ(photoRows(), "29");
                // An added photo goes to the end, so with 28 photos before it the new one has
                // index 28.
                const pht_t &p = g_context->pht[28];
                EXPECT_EQ(p.width, 1000);
                EXPECT_EQ(p.height, 750);
                const cam_t *camera = vexa_get_cam(g_context, p.icam);
                // The lookup can give null, and the lines below read through the pointer.
                ASSERT_NE(camera, nullptr);
                // The tolerance is one part in a thousand, about 0.69 pixel.
                EXPECT_NEAR(camera->nominal.fx, 693.375, 693.375 * 0.001);
                EXPECT_NEAR(camera->nominal.fy, 693.375, 693.375 * 0.001);
            })
            .Do("the same file again", [&answers, extra] { answers.AnswerFile(wxString::FromUTF8(extra.string())); });
        // The pixel-size helper is left out here: the file is already in the project, so no
        // question is expected and the count has to stay at 29.
        ChooseFromContextMenu(steps, menus, [] { return CellOnScreen(0); }, "Add")
            .WaitModalReturned()
            .WaitModalReturned()
            .Do("nothing added", [] { ExpectViewsInStep(29); })
            .Do("choose extra2.jpg", [&answers, extra2] { answers.AnswerFile(wxString::FromUTF8(extra2.string())); });
        ChooseFromContextMenu(steps, menus, [] { return CellOnScreen(0); }, "Add");
        AnswerPixelSizeUntil(steps, 30, pitch);
        steps.WaitModalReturned()
            .WaitModalReturned()
            .Do("delete photo 5", [&answers] { answers.AnswerMessage("Sure to delete?", wxID_YES); });
        // Photo 5 has index 4. Removing it moves the two added photos from 28 and 29 to 27 and 28,
        // where the next step looks for them.
        ChooseFromContextMenu(steps, menus, [] { return CellOnScreen(4); }, "Del")
            .WaitFor("29 photos", [] { return g_context->npht == 29; })
            .WaitModalReturned()
            .WaitModalReturned()
            .Pause(300)
            .Do("the added photos' thumbnails at 27 and 28", [extra, extra2] {
                ExpectViewsInStep(29);
                EXPECT_EQ(std::string(g_context->pht[27].path), extra.string());
                EXPECT_EQ(std::string(g_context->pht[28].path), extra2.string());
                wxImage reduced[2], stored[2];
                for (int k = 0; k < 2; ++k) {
                    const pht_t &p = g_context->pht[27 + k];
                    // The expected thumbnail is made here from the photo's own file. At 1000 x 750
                    // the photo has the same 4:3 shape as 160 x 120, so scaling does not distort
                    // it.
                    reduced[k] = wxImage(wxString::FromUTF8(p.path)).Scale(160, 120, wxIMAGE_QUALITY_NORMAL);
                    char slt[VEXA_DAT_PATH_MAX] = {};
                    // The thumbnail file is found by the photo's id, which the deletion has not
                    // changed, and not by its index, which it has.
                    vexa_get_slt_path(g_context, p.id, slt);
                    ASSERT_TRUE(stored[k].LoadFile(wxString::FromUTF8(slt), wxBITMAP_TYPE_JPEG)) << slt;
                }
                // A second loop, because each stored thumbnail is also compared with the other
                // photo's reduction, and that exists only when the first loop is done.
                for (int k = 0; k < 2; ++k) {
                    // The photo's own reduction, not the placeholder or a neighbour's.
                    const wxImage shown = Frame().GetThumbnails()->GetBitmap(27 + k).ConvertToImage();
                    EXPECT_LT(MeanDifference(shown, reduced[k]), 1.0) << k;
                    // The thumbnail file, a JPEG of it, closer to it than to the other.
                    EXPECT_LT(MeanDifference(stored[k], reduced[k]), MeanDifference(stored[k], reduced[1 - k])) << k;
                }
                // Were the two pictures nearly alike, the checks above could not tell a swapped
                // pair from a right one. A missing bitmap would count as 255 and pass here, but
                // the limit of 1.0 has already failed it.
                EXPECT_GT(MeanDifference(Frame().GetThumbnails()->GetBitmap(27).ConvertToImage(),
                                         Frame().GetThumbnails()->GetBitmap(28).ConvertToImage()),
                          3.0);
                // Far more units than the navigator has; the scroll stops at its end, where the
                // added photos are, for the screenshot.
                Navigator().Scroll(-1, 1000);
                Navigator().Update();
                ScreenShot::Grab().Save("photo_panels_3_added");
            });
    }));
    // As stored: 29 photos, the thumbnail file of photo 29 a 160 x 120 JPEG.
    StoredProject stored(project);
    ASSERT_EQ(stored.ctx->npht, 29);
    EXPECT_EQ(photoRows(), "29");
    char slt[VEXA_DAT_PATH_MAX] = {};
    vexa_get_slt_path(stored.ctx, stored.ctx->pht[27].id, slt);
    // An outside tool names the format from the file's content, so a file that merely carries a
    // JPEG name would be noticed. The path stands in single quotes and may contain spaces.
    const std::string command = "identify -format '%m %wx%h' '" + std::string(slt) + "'";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[128] = {};
    // The result is kept and the pipe closed before the ASSERT, which would otherwise leave it
    // open. No line at all means that the command printed nothing, for example because the tool is
    // not installed.
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    ASSERT_TRUE(read) << command;
    EXPECT_STREQ(line, "JPEG 160x120");
}

// Checks the board by measuring a screenshot, so it depends on the screen: 1920 pixels at 96 dpi
// are 508 mm, and the expected counts and distances follow from that. Afterwards a click must
// leave the board open and Escape must close it.
TEST(PhotoPanels, BoardShowsDotsInTrueMillimetresUntilEscape)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &) {
        steps.Do("Board", [] { PressRibbonButton(kCmdBoard); })
            .WaitFor("the board over the screen",
                     [] {
                         auto *board = FindShown<CalibBoardDlg>();
                         return board && board->IsFullScreen() && board->GetScreenRect().GetWidth() == 1920;
                     })
            .Pause(500)
            .Do("dots, rings and the cored ring", [] {
                auto *board = FindShown<CalibBoardDlg>();
                ASSERT_NE(board, nullptr);
                EXPECT_TRUE(board->HidesCursor());
                board->Update();
                const ScreenShot shot = ScreenShot::Grab();
                ASSERT_TRUE(shot.ok());
                shot.Save("photo_panels_4_board");
                cv::Mat grey(shot.height(), shot.width(), CV_8UC1);
                // Dark pixels become 255 because findContours takes whatever is not zero as an
                // object. The board is black on white, so green alone is enough to tell the two
                // apart.
                for (int y = 0; y < shot.height(); ++y)
                    for (int x = 0; x < shot.width(); ++x) grey.at<uint8_t>(y, x) = shot.At(x, y).g < 128 ? 255 : 0;
                std::vector<std::vector<cv::Point>> contours;
                // Only outermost outlines are taken. A ring's hole and the core inside it add no
                // contour of their own, so each dot counts once, whatever its marking.
                cv::findContours(grey, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
                std::vector<cv::Rect> dots;
                for (const auto &c : contours) dots.push_back(cv::boundingRect(c));
                // 508 x 285.75 mm at 96 dpi: 21 x 11 dots of 10 mm (37.8 px) every 24 mm (90.7 px).
                ASSERT_EQ(dots.size(), 21u * 11u);
                std::sort(dots.begin(), dots.end(), [](const cv::Rect &a, const cv::Rect &b) {
                    return a.x + a.width / 2 != b.x + b.width / 2 ? a.x < b.x : a.y < b.y;
                });
                const double mm = 96.0 / 25.4;
                auto centre = [](const cv::Rect &r) { return cv::Point2d(r.x + r.width / 2.0, r.y + r.height / 2.0); };
                for (const cv::Rect &r : dots) {
                    EXPECT_NEAR(r.width, 10 * mm, 1.0);
                    EXPECT_NEAR(r.height, 10 * mm, 1.0);
                }
                // Column by column (a column's x differs by far less than a pitch).
                std::sort(dots.begin(), dots.end(), [&](const cv::Rect &a, const cv::Rect &b) {
                    const cv::Point2d ca = centre(a), cb = centre(b);
                    // Twenty pixels lies well between the small scatter inside a column and the
                    // pitch of 90.7, so the order is by column first and by height inside it.
                    return std::abs(ca.x - cb.x) > 20 ? ca.x < cb.x : ca.y < cb.y;
                });
                for (int i = 0; i < 21; ++i)
                    for (int j = 0; j < 11; ++j) {
                        // After the sort, the dot in column i and row j is at i * 11 + j: column
                        // 7, row 3 is number 80.
                        const cv::Point2d c = centre(dots[static_cast<size_t>(i * 11 + j)]);
                        // Distances are measured between neighbours, not from the board's edge, so
                        // rounding does not add up across the screen and one pixel of tolerance is
                        // enough.
                        if (j > 0) EXPECT_NEAR(c.y - centre(dots[static_cast<size_t>(i * 11 + j - 1)]).y, 24 * mm, 1.0);
                        if (i > 0) EXPECT_NEAR(c.x - centre(dots[static_cast<size_t>((i - 1) * 11 + j)]).x, 24 * mm, 1.0);
                        // White at 2 mm from the centre: a ring; black at the centre too: the cored one.
                        const bool ring = shot.At(int(c.x + 2 * mm), int(c.y)).g > 128;
                        const bool core = shot.At(int(c.x), int(c.y)).g < 128;
                        // A plain dot is black at the centre as well, so the core counts only when
                        // there is a ring: 0 is a plain dot, 1 a ring and 2 a ring with a core.
                        int level = ring ? (core ? 2 : 1) : 0;
                        int expected = 0;
                        // The markers start at column 7 and row 3, with the others 6 columns and 4
                        // rows further on; only the first has a core.
                        if (i == 7 && j == 3) expected = 2;
                        else if ((i == 13 && j == 3) || (i == 13 && j == 7) || (i == 7 && j == 7)) expected = 1;
                        EXPECT_EQ(level, expected) << i << "," << j;
                    }
            })
            .Do("a click does nothing", [] { Click(wxPoint(960, 540)); })
            .Pause(300)
            .Do("Escape", [] {
                ASSERT_NE(FindShown<CalibBoardDlg>(), nullptr) << "a click closed the board";
                // The key as the user presses it, the pointer over the board.
                MouseMove(wxPoint(900, 500));
                wxUIActionSimulator keys;
                keys.Char(WXK_ESCAPE);
            })
            .WaitFor("closed", [] { return FindShown<CalibBoardDlg>() == nullptr; })
            .Do("the pointer shows again", [] {
                // Closing hides the board without destroying it, so it is no longer found as shown
                // but is still a child of the main window. The count makes sure that the loop did
                // look at one.
                int boards = 0;
                for (wxWindow *w : Frame().GetChildren())
                    if (auto *board = dynamic_cast<CalibBoardDlg *>(w)) {
                        ++boards;
                        EXPECT_FALSE(board->HidesCursor());
                        // A cursor that is not valid means that the window has none of its own, so
                        // the usual pointer appears over it.
                        EXPECT_FALSE(board->GetCursor().IsOk());
                    }
                EXPECT_EQ(boards, 1);
            });
    });
}

}  // namespace
